// Rotation of the shared log file into dated backups, by size while writing and by date on open.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <thread>

#include "logging/FileLogHandler.h"
#include "logging/InsideFileHandler.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

namespace {
constexpr int64_t kRotationGiveUpSeconds = 60;
constexpr size_t kCopyChunkBytes = 16384;
constexpr size_t kBackupBufferBytes = 0x100000;
}  // namespace

// Keeps the lock file open once it is made, so later calls return at once. For baseName_ "logfile"
// the name is ".logfile.lock"; its leading dot keeps it out of DoGetLogsAtLocation, which takes
// only names that begin with baseName_.
bool FileLogHandler::TryEnsureLogRotateLockFile() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    if (lockFile_ != nullptr)
        return true;
    std::string lockPath = directory_ + "." + baseName_ + ".lock";
    lockFile_ = OpenSharedFile(lockPath, "w+");
    if (lockFile_ == nullptr) {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "failed to create lockfile %s, cannot rotate logs (%s)",
                                lockPath.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool FileLogHandler::RunUnderLogRotateLockFile(const std::function<void()>& operation) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    // With no lock file the operation still runs, guarded only by mutex_ against the other threads
    // of this process.
    if (lockFile_ == nullptr) {
        operation();
        return true;
    }
    auto start = std::chrono::steady_clock::now();
    while (!LockFileExclusive(lockFile_, rotationLockWaitSeconds_)) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kRotationGiveUpSeconds)) {
            QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Timed out waiting for logfile directory lock... forging ahead...");
            return false;
        }
        QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "Waiting for logfile directory lock...");
        if (rotationLockWaitSeconds_ <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FILE* locked = lockFile_;
    try {
        operation();
    } catch (...) {
        // Without this release an exception would leave the lock held on a handle that stays open,
        // and other processes would wait on it.
        ReleaseFileLock(locked);
        throw;
    }
    ReleaseFileLock(locked);
    return true;
}

void FileLogHandler::CheckLogFileSize(uint64_t pendingLength) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    if (stream_ == nullptr || lockFile_ == nullptr)
        return;
    uint64_t size = GetCurrentFileSize();
    // An empty log is never rotated. With maxSize_ at 134217728, a log of 134217700 bytes stays
    // for 27 pending bytes and is rotated for 28, because reaching the maximum already counts.
    if (size == 0 || size + pendingLength < static_cast<uint64_t>(maxSize_))
        return;
    QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "Log file is %llu bytes, rotating...",
                            static_cast<unsigned long long>(size));
    RunUnderLogRotateLockFile([this] { RotateOpenLog(); });
    QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "... done!");
}

void FileLogHandler::CheckLogFileDate() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    if (lockFile_ == nullptr)
        return;
    for (const auto& entry : GetLogsBeforeMidnight()) {
        // The list can also hold dated backups; only the entry whose path equals path_ is the live
        // log.
        if (entry.path != path_)
            continue;
        QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "Moving old log file out of the way...");
        RunUnderLogRotateLockFile([this] { RotateExistingLog(); });
        QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "... done!");
        break;
    }
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::DoGetLogsAtLocation() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<LogFileEntry> entries;
    for (const auto& name : ListDirectory(directory_)) {
        if (name.compare(0, baseName_.size(), baseName_) != 0)
            continue;
        // With baseName_ "logfile" and extension_ ".txt", "logfile-0001.txt" leaves ".txt" after
        // the dashes and digits and is taken; "logfile-old.txt" leaves "old.txt" and is skipped.
        std::string rest = name.substr(baseName_.size());
        size_t digits = rest.find_first_not_of("-0123456789");
        if (digits == std::string::npos)
            digits = rest.size();
        if (rest.substr(digits) != extension_)
            continue;
        // The same path form as the log's own path, so that the date check can compare them.
        std::string full = BuildPath(name);
        struct stat info {};
        if (stat(full.c_str(), &info) != 0) {
            QV_LOG_WARNING("Failed to get file attributes for %s", full.c_str());
            continue;
        }
        entries.push_back({static_cast<int64_t>(info.st_mtime), full});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
        return a.modificationTime < b.modificationTime;
    });
    return entries;
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::GetLogsBeforeMidnight() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<LogFileEntry> entries;
    // If the lock is not obtained the list stays empty, and CheckLogFileDate then finds nothing to
    // rotate.
    RunUnderLogRotateLockFile([this, &entries] { entries = DoGetLogsAtLocation(); });
    int64_t midnight = 0;
    if (GetMidnightTime(midnight)) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [midnight](const LogFileEntry& e) { return e.modificationTime >= midnight; }),
                      entries.end());
    }
    return entries;
}

bool FileLogHandler::GetMidnightTime(int64_t& midnight) {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "The clock is broken.  I have no idea what today is.");
        return false;
    }
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving applied at midnight; the flag of the current
    // hour would shift the result by an hour on a day when the clocks change.
    local.tm_isdst = -1;
    midnight = static_cast<int64_t>(mktime(&local));
    return true;
}

// Rotates a log that is not open yet, lending it to RotateOpenLog through stream_. Since stream_
// is overwritten here and set to null at the end, it must be null on entry.
void FileLogHandler::RotateExistingLog() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    if (lockFile_ == nullptr)
        return;
    stream_ = OpenSharedFile(path_, "r+t");
    if (stream_ == nullptr) {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Failed to open log file %s (%s)", path_.c_str(), strerror(errno));
        return;
    }
    // Held over both the copy and the truncation: a process that takes this lock for its writes
    // cannot add a line between the two, where it would be lost.
    if (LockFileExclusive(stream_, writeLockWaitSeconds_)) {
        RotateOpenLog();
        ReleaseFileLock(stream_);
    } else {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Failed to open log file %s (%s)", path_.c_str(), strerror(errno));
    }
    // Nothing is written through this stream: it stands at the start of a log that may not have been rotated, and
    // the rotation lock is held. Text still pending goes to the end of the log once it is opened for appending.
    fclose(stream_);
    stream_ = nullptr;
}

// Copies the log into a dated backup and then empties it in place. A rename would take the handles
// that other processes hold along to the backup, and they would go on writing there. The caller
// must hold the rotation lock, as the backup's name is only checked, not reserved.
void FileLogHandler::RotateOpenLog() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qvlog_detail::InsideFileHandler inside;
    if (lockFile_ == nullptr || stream_ == nullptr)
        return;
    std::string backupPath;
    if (!MakeUniqueDatedLogFile(backupPath))
        return;
    QV_FILE_HANDLER_MESSAGE(kLogLevelVerbose, "Rotating log into %s...", backupPath.c_str());

    struct stat info {};
    // Read before the copy, so that the backup can be given the log's own times;
    // DoGetLogsAtLocation sorts and GetLogsBeforeMidnight filters by the modification time.
    bool haveTimes = fstat(fileno(stream_), &info) == 0;

    FILE* backup = OpenSharedFile(backupPath, "at");
    if (backup == nullptr) {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Failed to open backup log file %s: %s", backupPath.c_str(),
                                strerror(errno));
        return;
    }
    std::vector<char> backupBuffer(kBackupBufferBytes);
    // The stream uses this memory until fclose, so each return below has to close backup before
    // the vector goes.
    setvbuf(backup, backupBuffer.data(), _IOFBF, backupBuffer.size());

    // Puts text still in the stdio buffer into the file; the seek is also what allows reading
    // after writing on one stream.
    fflush(stream_);
    fseeko(stream_, 0, SEEK_SET);
    std::vector<char> chunk(kCopyChunkBytes);
    for (;;) {
        size_t read = fread(chunk.data(), 1, chunk.size(), stream_);
        if (read == 0)
            break;
        if (fwrite(chunk.data(), 1, read, backup) != read) {
            QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Log file backup to %s failed: %s", backupPath.c_str(),
                                    strerror(errno));
            fclose(backup);
            return;
        }
    }
    // Flushed before the times are set, since a later write would move the modification time
    // again, and before the log is emptied, so that a full disk shows up while the log is still
    // whole.
    if (fflush(backup) != 0) {
        QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Log file backup to %s failed: %s", backupPath.c_str(),
                                strerror(errno));
        fclose(backup);
        return;
    }
    if (haveTimes && info.st_mtime != 0) {
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (futimens(fileno(backup), times) != 0) {
            QV_FILE_HANDLER_MESSAGE(kLogLevelWarning, "Failed to restore timestamps on %s: %s", backupPath.c_str(),
                                    strerror(errno));
        }
    }
    fclose(backup);
    TruncateFile(stream_, 0);
}

// Names the backup by the day the log was last modified, so a log from yesterday rotated today
// carries yesterday's day; the current time serves if stat fails. The path is set only on success.
bool FileLogHandler::MakeUniqueDatedLogFile(std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    struct stat info {};
    time_t date = stat(path_.c_str(), &info) == 0 ? info.st_mtime : time(nullptr);
    struct tm local {};
    localtime_r(&date, &local);
    char day[32];
    strftime(day, sizeof day, "-%Y%m%d", &local);
    std::string stem = BuildPath(baseName_ + day);
    // With maxDatedFiles_ at 100 the names tried are the plain dated one, then those ending in
    // -0001 to -0099.
    for (int i = 0; i < maxDatedFiles_; ++i) {
        std::string candidate = stem;
        if (i > 0) {
            char number[16];
            snprintf(number, sizeof number, "-%04d", i);
            candidate += number;
        }
        candidate += extension_;
        if (!IsFile(candidate)) {
            path = candidate;
            return true;
        }
    }
    QV_FILE_HANDLER_MESSAGE(kLogLevelWarning, "All %d existing files at %s%s exist, cannot rotate", maxDatedFiles_,
                            stem.c_str(), extension_.c_str());
    return false;
}
