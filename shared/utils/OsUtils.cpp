/*
 * Thin wrappers over Linux calls that give the rest of the program plain return values in place of
 * raw system conventions. Most stand alone, but the thread-name pair shares a per-thread buffer,
 * and the file functions work together on one FILE stream: open it, lock it, cut it, unlock it.
 * File locks use flock, so they bind those who also ask for the lock and do not stop plain reads
 * or writes.
 */
#include "shared/utils/OsUtils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/PathUtils.h"

std::string FormatErrorCode(uint32_t code) {
    char buffer[256];
    // This is the GNU form of strerror_r, which may return a constant string and leave the buffer
    // untouched, so the returned pointer is what counts.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    std::string result = text != nullptr ? text : "";
    if (result.size() > 2 && result.compare(result.size() - 2, 2, "\r\n") == 0)
        result.resize(result.size() - 2);
    // The C library answers an unknown number with this prefix, which is replaced by a uniform
    // text: 5000 gives "Error code 5000 (1388)".
    if (result.empty() || result.rfind("Unknown error", 0) == 0) {
        if (code == 193)
            return "The specified executable is not a Win32 application or has the wrong architecture.";
        char fallback[64];
        snprintf(fallback, sizeof fallback, "Error code %d (%x)", static_cast<int>(code), code);
        return fallback;
    }
    return result;
}

uint32_t GetProcessId() {
    return static_cast<uint32_t>(getpid());
}

std::string GetCurrentWorkingDirectory() {
    std::vector<char> buffer(512);
    // ERANGE means the path did not fit, so the buffer doubles from 512 to 1024 and on; other
    // errors end the loop.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            QV_LOG_ERROR("GetCurrentDirectory() failed with error code: %ld", static_cast<long>(errno));
            return "./";
        }
        buffer.resize(buffer.size() * 2);
    }
    return EnsureTrailingSeparator(buffer.data());
}

std::vector<std::string> ListDirectory(const std::string& directory) {
    std::vector<std::string> names;
    std::string path = directory.empty() ? std::string(".") : directory;
    // The length test keeps the root directory "/" from becoming an empty path.
    if (path.size() > 1 && EndsWithSeparator(path))
        path.resize(path.size() - 1);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

bool GetDiskFreeBytes(const std::string& path, uint64_t& bytes) {
    struct statvfs info {};
    if (statvfs(path.empty() ? "." : path.c_str(), &info) != 0) {
        bytes = 0;
        return false;
    }
    // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize, not
    // f_bsize.
    bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}

bool GetOSVersion(int& major, int& minor) {
    major = 0;
    minor = 0;
    struct utsname name {};
    if (uname(&name) != 0) {
        LogMessage(false, "", __FILE__, __LINE__, "GetOSVersion", kLogLevelError, "uname() failed: %s",
                   FormatErrorCode(errno).c_str());
        return false;
    }
    // A release such as 6.8.0-45 gives 6 and 8. One number is enough; minor then stays 0.
    if (sscanf(name.release, "%d.%d", &major, &minor) < 1) {
        LogMessage(false, "", __FILE__, __LINE__, "GetOSVersion", kLogLevelError, "Unexpected kernel release '%s'",
                   name.release);
        return false;
    }
    return true;
}

std::string GetPlatformName() {
    return "Linux";
}

uint64_t GetPageSize() {
    static const uint64_t pageSize = [] {
        long size = sysconf(_SC_PAGESIZE);
        // The fallback of 1 keeps the division in RoundUpToPageSize valid.
        return size > 0 ? static_cast<uint64_t>(size) : uint64_t(1);
    }();
    return pageSize;
}

uint64_t RoundUpToPageSize(uint64_t size) {
    uint64_t page = GetPageSize();
    if (size == 0)
        return page;
    // Subtracting first keeps an exact multiple as it is: with pages of 4096, 4096 stays 4096 and
    // 4097 becomes 8192. It also avoids overflow in the sum size + page - 1.
    return ((size - 1) / page + 1) * page;
}

int GetSocketError() {
    // Must be called right after the failed socket call, before anything else changes errno.
    return errno;
}

std::string GetStackTrace() {
    return "<GetStackTrace not implemented>";
}

bool IsInteractiveConsole() {
    return true;
}

namespace {
// Zero-initialised for each thread; an empty first byte means that no name was set.
thread_local char t_threadName[256];
}

void SetCurrentThreadName(const std::string& name) {
    // Linux takes at most 15 characters and the terminating NUL and rejects longer names outright,
    // so the name is cut beforehand.
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name.c_str());
    pthread_setname_np(pthread_self(), shortName);
    size_t length = name.size() < 255 ? name.size() : 255;
    memcpy(t_threadName, name.data(), length);
    t_threadName[length] = '\0';
}

std::string GetCurrentThreadName() {
    // Stores the id as the name, so later calls skip the system call. Setting an empty name brings
    // this default back.
    if (t_threadName[0] == '\0')
        snprintf(t_threadName, sizeof t_threadName, "%u", static_cast<unsigned>(gettid()));
    return t_threadName;
}

void OnThreadStart() {}

FILE* OpenSharedFile(const std::string& path, const char* mode) {
    // Dropping 't' first lets a mode such as "rt+" be read as "r+", both for the flags and for
    // fdopen.
    std::string fmode;
    for (const char* c = mode; *c != '\0'; ++c) {
        if (*c != 't')
            fmode += *c;
    }
    bool plus = fmode.find('+') != std::string::npos;
    int flags = O_CLOEXEC;
    switch (fmode.empty() ? '\0' : fmode[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, fmode.c_str());
    if (stream == nullptr) {
        // close may overwrite errno, and the caller should see why fdopen failed.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

bool LockFileExclusive(FILE* stream, int64_t waitSeconds, bool* timedOut) {
    if (timedOut != nullptr)
        *timedOut = false;
    if (stream == nullptr)
        return false;
    int fd = fileno(stream);
    if (waitSeconds == FileLockWaitForever) {
        int result;
        while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        return result == 0;
    }
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // A negative wait counts as 0, which still makes one attempt before timing out.
    auto wait = std::chrono::seconds(waitSeconds < 0                    ? 0
                                     : waitSeconds > (int64_t(1) << 40) ? (int64_t(1) << 40)
                                                                        : waitSeconds);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // Another holder or a signal leads to a retry; other errors return false with timedOut
        // still false, so the caller can tell failure from timeout.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (Clock::now() >= start + wait)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timedOut != nullptr)
        *timedOut = true;
    return false;
}

bool ReleaseFileLock(FILE* stream) {
    return stream != nullptr && flock(fileno(stream), LOCK_UN) == 0;
}

bool TruncateFile(FILE* stream, int64_t offset) {
    if (stream == nullptr || offset < 0)
        return false;
    // Buffered bytes must reach the file before the cut, or a later flush could write them behind
    // it. An offset past the end makes the file longer, filled with zeros.
    fflush(stream);
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return ftruncate(fileno(stream), static_cast<off_t>(offset)) == 0;
}
