/*
 * Locates the executable, its data and the per-user directories, searches PATH, and wraps small
 * file-system calls. The executable's path and the search paths are worked out on first use and
 * kept in ProgramPaths, whose lock the getters hold while they fill or copy them. The user data
 * directory has its own lock and cache; its text is hashed into the tag that names the runtime
 * directory. Most helpers report failure through their return value, and several leave errno set
 * for the caller.
 */
#include "shared/utils/Paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/StringUtils.h"

ProgramPaths& ProgramPaths::Instance() {
    // Never destroyed: exit-time logging may still ask for the executable's name.
    static ProgramPaths* const instance = new ProgramPaths;
    return *instance;
}

// The mutex has to be recursive: GetExecutableName and GetExecutableSearchPaths call
// GetExecutablePath while they hold it, and a plain mutex would deadlock there.
std::unique_lock<std::recursive_mutex> ProgramPaths::Lock() {
    return std::unique_lock<std::recursive_mutex>(mutex);
}

// When the link cannot be read the cached path stays empty, so the next call tries again.
std::string GetExecutablePath() {
    ProgramPaths& paths = ProgramPaths::Instance();
    auto lock = paths.Lock();
    if (paths.executablePath.empty()) {
        std::vector<char> buffer(256);
        for (;;) {
            ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (length < 0)
                break;
            // readlink cuts a long target silently and adds no terminator. A length equal to the
            // buffer size may therefore be a cut path, and the read is repeated with double the
            // room: 256, then 512 and so on.
            if (size_t(length) < buffer.size()) {
                paths.executablePath.assign(buffer.data(), size_t(length));
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
    }
    return paths.executablePath;
}

std::string GetExecutableDirectory() {
    return GetDirectory(GetExecutablePath());
}

std::string GetExecutableName() {
    ProgramPaths& paths = ProgramPaths::Instance();
    auto lock = paths.Lock();
    if (paths.executableName.empty())
        paths.executableName = GetFileName(GetExecutablePath());
    return paths.executableName;
}

std::vector<std::string> GetExecutableSearchPaths() {
    ProgramPaths& paths = ProgramPaths::Instance();
    auto lock = paths.Lock();
    if (paths.searchPaths.empty()) {
        const char* value = getenv("PATH");
        if (value == nullptr)
            value = getenv("Path");
        // Empty entries would mean the current directory; they are skipped.
        if (value != nullptr)
            paths.searchPaths = Split(value, ":", false);
        // Placed first so that a program beside the executable wins over one of the same name on
        // PATH. It also keeps the list non-empty, so the environment is not read again.
        paths.searchPaths.insert(paths.searchPaths.begin(), GetExecutableDirectory());
    }
    return paths.searchPaths;
}

std::vector<std::string> GetSharedLibrarySearchPaths() {
    return GetExecutableSearchPaths();
}

std::vector<std::string> GetSharedLibraryExtensions() {
    return {".so"};
}

// An absolute name is checked by itself and dirs is ignored. On false, found keeps its old value.
// The mask tests the owner's permission bit, which does not say whether this process may open or
// run the file.
bool FindFileInDirectories(const std::vector<std::string>& dirs, const std::string& name, bool executable,
                           std::string& found) {
    int mask = executable ? S_IXUSR : S_IRUSR;
    std::string hit;
    if (IsAbsolutePath(name)) {
        if (!HasFileMode(mask, name))
            return false;
        hit = name;
    } else {
        for (const auto& dir : dirs) {
            if (dir.empty())
                continue;
            std::string candidate = EndsWithSeparator(dir, '/') ? dir + name : dir + "/" + name;
            if (HasFileMode(mask, candidate)) {
                hit = candidate;
                break;
            }
        }
        if (hit.empty())
            return false;
    }
    found = GetFullPath(hit);
    return true;
}

// An absolute name comes back without a check that it exists. As a miss returns the name too, the
// result does not tell the caller whether the search succeeded.
std::string FindInPath(const std::string& name) {
    if (IsAbsolutePath(name))
        return name;
    std::string found;
    return FindFileInDirectories(GetExecutableSearchPaths(), name, true, found) ? found : name;
}

std::string FindExecutableOnSearchPath(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* value = getenv("PATH")) {
        for (std::string& dir : Split(value, ":", false)) {
            if (dir[0] == '/')
                dirs.push_back(std::move(dir));
        }
    }
    std::string found;
    // A name holding a '/' is already a path, so it is returned as it stands instead of being
    // joined to the PATH entries.
    const bool plainName = !name.empty() && name.find('/') == std::string::npos;
    return plainName && FindFileInDirectories(dirs, name, true, found) ? found : name;
}

// The environment value is taken without checking that the directory exists, and so is the last
// fallback, which depends on the current directory. The "../data/" result is not normalised.
std::string GetDovDataDirectory() {
    if (const char* value = getenv("QV_DOV_DATA"))
        return EnsureTrailingSeparator(value);
    std::string dir = GetExecutableDirectory();
    if (IsDirectory(dir + "data"))
        return dir + "data/";
    if (IsDirectory(dir + "../data"))
        return dir + "../data/";
    return "data/";
}

std::string GetUserHomeDirectory() {
    // The lambda runs on the first call, so later changes to the environment or the current
    // directory do not move the home directory. A variable that is set but empty is passed over.
    static const std::string& home = *new std::string([] {  // never destroyed, as the per-user directory below
        for (const char* name : {"USERPROFILE", "HOME"}) {
            const char* value = getenv(name);
            if (value != nullptr && value[0] != '\0')
                return EnsureTrailingSeparator(value);
        }
        return EnsureTrailingSeparator(GetFullPath("."));
    }());
    return home;
}

namespace {
// True when the path is a directory, made private when it had to be created; errno says why not.
bool CreatePrivateDirectory(const std::string& path) {
    std::string dir = path;
    if (dir.size() > 1 && EndsWithSeparator(dir))
        dir.pop_back();
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) {
        // EEXIST means that another process created the name after the stat above. The second stat
        // then finds out whether that is a directory.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (stat(dir.c_str(), &info) != 0)
            return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        // The caller turns errno into the logged text, and the successful stat has not set it.
        errno = ENOTDIR;
        return false;
    }
    return true;
}
}  // namespace

// mkdir makes one level at a time, so ".config" has to be in place before "qvvds". With home
// "/home/a/", a failure at the second level gives "/home/a/.config/". As a fallback is not cached,
// the next call tries to create the directories again, and logs again if that fails.
std::string GetUserDataDirectory() {
    // Never destroyed: exit-time code (logging, test clean-up) may still ask for it.
    static std::mutex* const mutex = new std::mutex;
    static std::string& cached = *new std::string;
    std::string failed;
    std::string error;
    std::string result;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (!cached.empty())
            return cached;
        std::string home = GetUserHomeDirectory();
        std::string config = home + ".config";
        std::string user = config + "/qvvds";
        if (!CreatePrivateDirectory(config)) {
            failed = config;
            result = home;
        } else if (!CreatePrivateDirectory(user)) {
            failed = user;
            result = config + "/";
        } else {
            cached = user + "/";
            return cached;
        }
        // Turned into text before the lock is released and the logger runs, as either may
        // overwrite errno.
        error = FormatErrorCode(errno);
    }
    // Logged outside the lock: the log file handler asks for this directory while it handles a record.
    QV_LOG_ERROR("Failed to create directory '%s' (%s)", failed.c_str(), error.c_str());
    return result;
}

namespace {
// The hash covers the exact text, trailing '/' included, so two spellings of one directory give
// different tags. The unsigned product wraps modulo 2^32, as the hash requires.
std::string ObjectTagOf(const std::string& userDataDirectory) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : userDataDirectory) {
        hash = (hash ^ c) * 16777619u;
    }
    // The longest tag is "qv." with 10 digits, a dot and 8 hex digits: 22 characters and the
    // terminator.
    char tag[40];
    std::snprintf(tag, sizeof tag, "qv.%u.%08x", static_cast<unsigned>(geteuid()), hash);
    return tag;
}
}  // namespace

std::string GetUserObjectTag() {
    return ObjectTagOf(GetUserDataDirectory());
}

// "/home/a" and "/home/a/" give the same tag, because the separator is added before hashing. The
// suffix must stay identical to the path built in GetUserDataDirectory, or parent and child would
// look for differently named objects.
std::string GetUserObjectTagOfHome(const std::string& home) {
    // As GetUserDataDirectory names it.
    return ObjectTagOf(EnsureTrailingSeparator(home) + ".config/qvvds/");
}

std::string GetUserRuntimeDirectory() {
    return "/dev/shm/" + GetUserObjectTag() + "/";
}

int PrepareUserRuntimeDirectory() {
    std::string dir = GetUserRuntimeDirectory();
    // With a trailing '/', lstat would follow a symbolic link and report its target, and the ELOOP
    // check below would not see the link.
    dir.pop_back();
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return errno;
        // A process of the same user may create the directory at the same moment. EEXIST is
        // therefore no failure, and the second lstat fetches what is there now for the checks
        // below.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (lstat(dir.c_str(), &info) != 0)
            return errno;
    }
    // The checks come before chmod, which follows symbolic links and would otherwise change the
    // mode of whatever the link points to.
    if (S_ISLNK(info.st_mode))
        return ELOOP;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    if (info.st_uid != geteuid())
        return EACCES;
    // The sticky /dev/shm keeps others from replacing our directory; a mode that a umask or a peer widened is put
    // back to owner-only.
    if ((info.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
        return errno;
    return 0;
}

// Unset gives "test/", while a variable that is set but empty gives "./".
std::string GetDovTestDirectory() {
    const char* value = getenv("QV_DOV_TEST");
    return EnsureTrailingSeparator(value != nullptr ? value : "test");
}

// Being set is what counts; an empty value marks a test run too.
bool IsDovTestRun() {
    return getenv("QV_DOV_TEST") != nullptr;
}

std::string AddExtensionIfMissing(const std::string& path, const std::string& extension) {
    return path.find('.') == std::string::npos ? path + extension : path;
}

std::string RemoveExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// The work is on text, so ".." drops the preceding name even where that name is a symbolic link.
// The current directory must come with its trailing '/', as the path is appended directly. An
// empty path stays empty.
std::string GetFullPath(const std::string& path) {
    if (path.empty())
        return path;
    std::string absolute = path;
    if (path[0] != '/') {
        std::string cwd = GetCurrentWorkingDirectory();
        absolute = cwd + path;
    }
    std::string normal = std::filesystem::path(absolute).lexically_normal().string();
    // Normalising can leave a '/' that the input did not have: "/a/b/.." becomes "/a/", which is
    // trimmed to "/a". The root keeps its only character.
    bool wantSeparator = EndsWithSeparator(path, '/');
    if (!wantSeparator && normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    if (wantSeparator && !EndsWithSeparator(normal, '/'))
        normal += '/';
    return normal;
}

// Climbs from the base directory until its text is found in the target, adding "../" per level.
// For base "/a/b" and target "/a/c/d", "/a/b/" is not found, "/a/" is, and the result is "../c/d".
std::string GetRelativePath(const std::string& baseDir, const std::string& target) {
    std::string full = GetFullPath(target);
    std::string base = EnsureTrailingSeparator(GetFullPath(baseDir));
    std::string up;
    for (;;) {
        size_t at = full.find(base);
        if (at != std::string::npos)
            return up + full.substr(at + base.size());
        std::string parent = EnsureTrailingSeparator(GetFullPath(base + "../"));
        // The parent of "/" is "/" again, so the climb has ended without a match, as it does for
        // an empty target.
        if (parent == base)
            return std::string();
        base = parent;
        up += "../";
    }
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whatever exists and is not a directory counts, such as a device or a socket.
bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// One matching bit of the mask is enough. stat follows symbolic links, so a link to a regular file
// passes.
bool HasFileMode(int mask, const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & mask) != 0 && S_ISREG(info.st_mode);
}

bool IsSymbolicLink(const std::string& path) {
    std::string link = path;
    // lstat on "link/" would look at the target instead of the link.
    if (link.size() > 1 && EndsWithSeparator(link, '/'))
        link.pop_back();
    struct stat info {};
    return lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// lstat makes a dangling symbolic link count as existing. The mode of a new directory is narrowed
// by the umask.
bool CreateDirectoryIfMissing(const std::string& path) {
    std::string dir = path;
    if (dir.size() > 1 && EndsWithSeparator(dir))
        dir.pop_back();
    struct stat info {};
    if (lstat(dir.c_str(), &info) == 0)
        return true;
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// A missing directory or a symbolic link gives true with nothing deleted. After a failure the
// remaining entries are still tried, but the directory itself is kept, and so are its parents up
// to the starting path. Those add no line of their own to errors.
bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors) {
    std::string dir = EnsureTrailingSeparator(path);
    if (!IsDirectory(dir) || IsSymbolicLink(path))
        return true;
    bool failed = false;
    std::vector<std::string> subdirectories;
    for (const auto& name : ListDirectory(dir)) {
        std::string full = dir + name;
        struct stat info {};
        // lstat reports a link to a directory as a link, so it goes to RemoveFile and the tree
        // behind it is left alone.
        if (lstat(full.c_str(), &info) != 0) {
            errors << full << " (unknown file)\n";
            failed = true;
        } else if (S_ISDIR(info.st_mode)) {
            subdirectories.push_back(full);
        } else if (!RemoveFile(full)) {
            errors << full << " (failed to remove)\n";
            failed = true;
        }
    }
    for (const auto& sub : subdirectories) {
        if (!RemoveDirectoryRecursive(sub, errors))
            failed = true;
    }
    if (!failed && !RemoveEmptyDirectory(dir)) {
        errors << dir << " (failed to remove)\n";
        failed = true;
    }
    return !failed;
}

bool RemoveEmptyDirectory(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& existingPath, const std::string& newPath) {
    if (renameat2(AT_FDCWD, existingPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes mean that the flag is not supported. Other errors, such as an existing
    // target, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the no-replace rename: a hard link fails on an existing target too.
    if (link(existingPath.c_str(), newPath.c_str()) != 0)
        return false;
    // Until this succeeds the file has both names. If it fails, the result is false although the
    // new name exists.
    return unlink(existingPath.c_str()) == 0;
}
