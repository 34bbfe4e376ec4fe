/*
 * Formats log records into text lines and appends them to a file, taking an exclusive file lock
 * around a write where it can get one. Log composes a line and either writes it at once or
 * collects it in pending_, from which WritePending hands it to FlushStream. A path is only
 * remembered when set; EnsureFile opens the file when a record or waiting text first needs it. One
 * recursive mutex guards the shared state, and a per-thread marker turns away records logged from
 * inside the handler itself.
 */
#include "logging/FileLogHandler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/InsideFileHandler.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"

namespace {

using qvlog_detail::InsideFileHandler;
using qvlog_detail::t_insideFileHandler;

}  // namespace

FileLogHandler::FileLogHandler(Logger* owner)
    : BaseStdioLogHandler(owner, kLogTargetFile), lastFlush_(CurrentLogTime()) {
    SetLogFilePath(GetDefaultLogFilePath());
}

// Closing comes last because both steps before it need stream_. Text still waiting is lost here if
// no file can be opened.
FileLogHandler::~FileLogHandler() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    InsideFileHandler inside;
    EnsureFileForPending();
    FlushPending();
    CloseFiles();
}

void FileLogHandler::Flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    InsideFileHandler inside;
    EnsureFileForPending();
    FlushPending();
}

void FileLogHandler::EnsureFileForPending() {
    // Text buffered before a path change waits for the new file; when no record has opened it yet, writing the
    // text out opens it.
    if (stream_ == nullptr && (pending_.tellp() > 0 || repeatCount_ != 0))
        EnsureFile();
}

std::string FileLogHandler::GetDefaultLogFilePath() {
    return GetUserDataDirectory() + "logfile.txt";
}

// No separator is added, so directory_ has to end with its own: "/tmp/" and "app.log" give
// "/tmp/app.log", while "./" and "app.log" give plain "app.log".
std::string FileLogHandler::BuildPath(const std::string& name) const {
    return directory_ == "./" || directory_ == ".\\" ? name : directory_ + name;
}

void FileLogHandler::SetLogFilePath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    CloseFiles();
    directory_ = GetDirectory(path);
    std::string fileName = GetFileName(path);
    // The last dot splits the name, so "a.b.log" becomes "a.b" and ".log". The extension keeps its
    // dot, which lets the parts be joined again unchanged.
    size_t dot = fileName.rfind('.');
    baseName_ = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    extension_ = dot == std::string::npos ? std::string() : fileName.substr(dot);
    path_ = BuildPath(baseName_ + extension_);
}

std::string FileLogHandler::GetLogFilePath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return path_;
}

void FileLogHandler::SetMaxSize(int64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    InsideFileHandler inside;
    maxSize_ = bytes;
    // An open file is held to the new limit at once; 0 means no text is about to be added. If the
    // lock can't be had, the limit is still stored and FlushStream applies it at a later write.
    if (stream_ != nullptr && LockFileExclusive(stream_, rotationLockWaitSeconds_)) {
        CheckLogFileSize(0);
        ReleaseFileLock(stream_);
    }
}

int64_t FileLogHandler::GetMaxSize() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return maxSize_;
}

void FileLogHandler::SetBuffered(bool buffered) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (buffered == buffered_)
        return;
    InsideFileHandler inside;
    EnsureFileForPending();
    // Only finished lines go out here; a held repeat line stays in repeatLine_ until FlushPending
    // runs.
    WritePending();  // kept for the next file that opens when none does now
    buffered_ = buffered;
}

bool FileLogHandler::IsBuffered() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return buffered_;
}

void FileLogHandler::SetLockWaits(int64_t writeLockWaitSeconds, int64_t rotationLockWaitSeconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    writeLockWaitSeconds_ = writeLockWaitSeconds;
    rotationLockWaitSeconds_ = rotationLockWaitSeconds;
}

// Log tests these limits when a record arrives, so the interval running out writes nothing by
// itself.
void FileLogHandler::SetFlushLimits(int64_t flushSizeBytes, int64_t flushIntervalMs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    flushSize_ = flushSizeBytes;
    flushIntervalMs_ = flushIntervalMs;
}

void FileLogHandler::ComposeBody(std::ostream& out, const LogRecord& record) const {
    SetColor(out, kColorPrefix);
    if (record.tag != nullptr)
        out << record.tag;
    out << GetLevelLetter(record.level) << ' ';
    WriteFileLine(out, record);
    SetColor(out, GetLevelColor(record.level));
    out << record.message;
    SetColor(out, kColorReset);
}

void FileLogHandler::Log(const LogRecord& record) {
    // The mutex is recursive and would let the same thread in again, so this marker is what stops
    // a message about a file problem from recursing into Log.
    if (t_insideFileHandler)
        return;
    InsideFileHandler inside;
    {
        // The file is opened before anything is formatted, and a record that finds none is
        // dropped, not buffered. Even an empty record gets this far, so it can open the file.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        EnsureFile();
        if (stream_ == nullptr)
            return;
    }
    if (record.IsEmpty())
        return;

    std::ostringstream head;
    SetColor(head, kColorDim);
    WriteTimestamp(head, record.time, false);
    head << " <" << GetExecutableName() << '~' << GetCurrentThreadName() << "> ";

    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Each further copy replaces repeatLine_ instead of adding a line. Three equal records in
        // a row leave one normal line and one ending in "(repeated 2 times)", with the time of the
        // third.
        if (buffered_ && record == lastRecord_) {
            ++repeatCount_;
            std::ostringstream repeat;
            repeat << head.str();
            ComposeBody(repeat, record);
            repeat << " (repeated " << repeatCount_ << (repeatCount_ == 1 ? " time" : " times") << ")\n";
            repeatLine_ = repeat.str();
            return;
        }
        if (repeatCount_ != 0) {
            FlushPending();
        } else {
            lastRecord_ = record;
        }
    }

    std::ostringstream line;
    line << head.str();
    ComposeBody(line, record);
    line << '\n';

    // Another thread may have changed the path since the file was opened above: the text goes to the file the path
    // now names, and stays pending, as text buffered across a path change does, when none opens.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Writing directly is allowed only when nothing waits; otherwise the new line would overtake
    // older text, so it is appended to pending_ and both go out together below.
    if (!buffered_ && pending_.tellp() <= 0) {
        EnsureFile();
        if (!FlushStream(line.str()))
            pending_ << line.str();
        return;
    }
    pending_ << line.str();
    const int64_t pendingSize = static_cast<int64_t>(pending_.tellp());
    // The factor turns milliseconds into the clock's units: an interval of 500 adds 5,000,000 to
    // lastFlush_.
    if (!buffered_ || pendingSize >= flushSize_ || CurrentLogTime() >= lastFlush_ + flushIntervalMs_ * 10000) {
        EnsureFile();
        WritePending();
    }
}

void FileLogHandler::FlushPending() {
    if (repeatCount_ != 0) {
        // The repeat line follows the text buffered before it, and waits with it while no file is open.
        pending_ << repeatLine_;
        // Clearing lastRecord_ as well makes the next equal record after a flush appear in full
        // instead of counting towards a line already handed over.
        repeatCount_ = 0;
        lastRecord_ = LogRecord();
        repeatLine_.clear();
    }
    WritePending();
}

// pending_ is emptied only after FlushStream reports success, so a failed attempt keeps the text,
// in order, for a later one.
void FileLogHandler::WritePending() {
    const std::string text = pending_.str();
    if (!text.empty() && FlushStream(text))
        pending_.str(std::string());
}

bool FileLogHandler::FlushStream(const std::string& text) {
    if (stream_ == nullptr)
        return false;
    if (text.empty())
        return true;
    InsideFileHandler inside;
    bool locked = LockFileExclusive(stream_, writeLockWaitSeconds_);
    if (locked) {
        // The size of the coming text is passed along so that the limit is checked before the
        // write, while the lock is held.
        CheckLogFileSize(text.size());
    } else {
        if (lockFile_ != nullptr) {
            // This lock is released as soon as it is gained: it only serves to wait until another
            // holder is done. One short try comes first, and the message and the longer wait
            // follow only if that fails.
            if (LockFileExclusive(lockFile_, 1)) {
                ReleaseFileLock(lockFile_);
            } else {
                QV_FILE_HANDLER_MESSAGE(kLogLevelError, "waiting for log rotation on %s", path_.c_str());
                if (LockFileExclusive(lockFile_, rotationLockWaitSeconds_))
                    ReleaseFileLock(lockFile_);
            }
        }
        locked = LockFileExclusive(stream_, writeLockWaitSeconds_);
        if (!locked)
            QV_FILE_HANDLER_MESSAGE(kLogLevelError, "log stream %s is stuck, writing anyway", path_.c_str());
    }
    // Checked again after the steps above; false makes the caller keep the text pending.
    if (stream_ == nullptr)
        return false;
    fputs(text.c_str(), stream_);
    fflush(stream_);
    if (locked)
        ReleaseFileLock(stream_);
    lastFlush_ = CurrentLogTime();
    return true;
}

void FileLogHandler::EnsureFile() {
    if (stream_ != nullptr)
        return;
    InsideFileHandler inside;
    // Rebuilt on each attempt because a double failure below leaves path_ empty.
    path_ = BuildPath(baseName_ + extension_);
    if (TryEnsureFile())
        return;
    QV_FILE_HANDLER_MESSAGE(kLogLevelError, "*** failed to open log stream: %s (%s)", path_.c_str(), strerror(errno));
    if (directory_ == GetUserDataDirectory() && baseName_ == "logfile")
        return;
    // The fallback keeps directory and extension, so "/tmp/app.log" becomes "/tmp/logfile.log".
    // The changed name stays in use until SetLogFilePath sets another.
    baseName_ = "logfile";
    path_ = BuildPath(baseName_ + extension_);
    if (TryEnsureFile())
        return;
    QV_FILE_HANDLER_MESSAGE(kLogLevelError, "failed to open fallback %s (%s)", path_.c_str(), strerror(errno));
    path_.clear();
}

bool FileLogHandler::TryEnsureFile() {
    if (TryEnsureLogRotateLockFile())
        CheckLogFileDate();
    stream_ = OpenSharedFile(path_, "a+t");
    if (stream_ == nullptr)
        return false;
    if (!LockFileExclusive(stream_, writeLockWaitSeconds_)) {
        CloseFiles();
        // Set after CloseFiles, whose fclose calls may change errno, because EnsureFile prints it
        // as the reason.
        errno = EDEADLK;
        return false;
    }
    // Measured before the header is written, so that 0 still means a new or empty file.
    uint64_t size = GetCurrentFileSize();
    std::ostringstream header;
    header << "*** " << GetExecutableName() << " pid " << GetProcessId() << " started logging at ";
    WriteTimestamp(header, CurrentLogTime(), true);
    header << '\n';
    fputs(header.str().c_str(), stream_);
    fflush(stream_);
    if (size == 0)
        QV_FILE_HANDLER_MESSAGE(kLogLevelInfo, "Logging to %s", path_.c_str());
    ReleaseFileLock(stream_);
    return true;
}

uint64_t FileLogHandler::GetCurrentFileSize() {
    if (stream_ == nullptr)
        return 0;
    struct stat info {};
    if (fstat(fileno(stream_), &info) == 0)
        return static_cast<uint64_t>(info.st_size);
    QV_FILE_HANDLER_MESSAGE(kLogLevelError, "Failed to query log file %s size: %s", path_.c_str(), strerror(errno));
    // When fstat fails, the end position serves as the size; if that fails too, the result is 0,
    // the same as for an empty file.
    fseeko(stream_, 0, SEEK_END);
    off_t end = ftello(stream_);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Both pointers are reset, so a second call does nothing and EnsureFile knows to open again.
// pending_ is left alone.
void FileLogHandler::CloseFiles() {
    if (stream_ != nullptr)
        fclose(stream_);
    stream_ = nullptr;
    if (lockFile_ != nullptr)
        fclose(lockFile_);
    lockFile_ = nullptr;
}
