// Operating-system helpers: error texts, process and thread identity, directories, disk space,
// page size, and exclusive locks on open files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The system's text for an errno value; "Error code %d (%x)" when the system has none.
std::string FormatErrorCode(uint32_t code);
uint32_t GetProcessId();

// The current directory with a trailing '/'; "./" (and an error record) on failure.
std::string GetCurrentWorkingDirectory();
// Entry names of the directory without "." and ".."; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory);
// Free bytes available to this user on the file system holding path.
bool GetDiskFreeBytes(const std::string& path, uint64_t& bytes);
// Kernel release as major.minor.
bool GetOSVersion(int& major, int& minor);
std::string GetPlatformName();
uint64_t GetPageSize();
// size 0 gives one page; otherwise size rounded up to whole pages.
uint64_t RoundUpToPageSize(uint64_t size);
int GetSocketError();
std::string GetStackTrace();
bool IsInteractiveConsole();

// Names the calling thread (at most 255 characters kept; the system sees the first 15).
void SetCurrentThreadName(const std::string& name);
// The calling thread's name; a thread never named gets its thread id as decimal text.
std::string GetCurrentThreadName();
void OnThreadStart();

// Waits without a time limit in LockFileExclusive.
constexpr int64_t FileLockWaitForever = INT64_MAX;

// Opens a file that other processes may open, read and write too; files it creates get mode 0600.
// A 't' in the mode is ignored.
FILE* OpenSharedFile(const std::string& path, const char* mode);
// Exclusive lock on the whole open file, excluding other processes and other opens in this one.
// Retries (sleeping between attempts) until waitSeconds have passed, then sets *timedOut.
bool LockFileExclusive(FILE* stream, int64_t waitSeconds, bool* timedOut = nullptr);
bool ReleaseFileLock(FILE* stream);
// Flushes the stream and cuts the file at offset, leaving the stream positioned there.
bool TruncateFile(FILE* stream, int64_t offset);
