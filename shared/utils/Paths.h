// Where the program and its data live, the per-user directory, PATH search, and small
// file-system helpers. Directory results end with '/'.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Process-wide cache of the executable's location and search paths.
class ProgramPaths {
public:
    static ProgramPaths& Instance();
    std::unique_lock<std::recursive_mutex> Lock();

    std::recursive_mutex mutex;
    std::string executablePath;
    std::string executableName;
    std::vector<std::string> searchPaths;
};

std::string GetExecutablePath();
std::string GetExecutableDirectory();
std::string GetExecutableName();
// The executable's directory, then the non-empty PATH entries (split at ':'); read once.
std::vector<std::string> GetExecutableSearchPaths();
std::vector<std::string> GetSharedLibrarySearchPaths();
std::vector<std::string> GetSharedLibraryExtensions();

// The first dirs[i] + "/" + name that is a regular file with the execute (or read) bit; found gets
// its full path.
bool FindFileInDirectories(const std::vector<std::string>& dirs, const std::string& name, bool executable,
                           std::string& found);
// An absolute name unchanged; else the full path of the hit in GetExecutableSearchPaths; else the name.
std::string FindInPath(const std::string& name);
// The full path of an executable regular file of exactly that name in the first PATH entry (read at each call) that
// holds one; empty entries and entries not starting with '/' are skipped. The name itself when none holds it.
std::string FindExecutableOnSearchPath(const std::string& name);

// QV_DOV_DATA when set; else data/ beside the executable, then ../data/ beside it, then "data/".
std::string GetDovDataDirectory();
// USERPROFILE, else HOME, else the current directory; cached.
std::string GetUserHomeDirectory();
// home + ".config/qvvds/", created (mode 0700) when missing; cached once created. A level that is not a directory and
// cannot be made one is logged as an error, and the level above it is the answer (nothing cached).
std::string GetUserDataDirectory();
// "qv.<uid>.<8 hex digits of a hash of the per-user directory>": names this user's named objects and runtime directory
// apart from other users' and other HOMEs'.
std::string GetUserObjectTag();
// The same tag for a process whose home directory is `home`: what a child started with another HOME uses.
std::string GetUserObjectTagOfHome(const std::string& home);
// The per-user runtime directory on tmpfs, for what lives only while processes run (file-backed shared memory,
// sockets): "/dev/shm/" + GetUserObjectTag() + "/". Only the name; PrepareUserRuntimeDirectory makes it.
std::string GetUserRuntimeDirectory();
// Creates the runtime directory (mode 0700) when missing and checks it: a symbolic link (ELOOP), something other than
// a directory (ENOTDIR) or another user's directory (EACCES) is refused. Returns 0 or an errno value.
int PrepareUserRuntimeDirectory();
std::string GetDovTestDirectory();
bool IsDovTestRun();

std::string AddExtensionIfMissing(const std::string& path, const std::string& extension);
std::string RemoveExtension(const std::string& path);
// Absolute, normalised form against the current directory (no symbolic links resolved); a trailing
// separator of the input is kept.
std::string GetFullPath(const std::string& path);
std::string GetRelativePath(const std::string& baseDir, const std::string& target);

bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);
bool HasFileMode(int mask, const std::string& path);
bool IsSymbolicLink(const std::string& path);
// Creates one directory level when nothing of that name exists; true when something exists.
bool CreateDirectoryIfMissing(const std::string& path);
// Deletes a tree without following symbolic links; failures are listed on errors, one per line.
bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors);
bool RemoveEmptyDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// Fails when the new path already exists; never replaces a file.
bool RenameFile(const std::string& existingPath, const std::string& newPath);
