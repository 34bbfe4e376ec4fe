// Whole-file reads and writes for tests, and the count of a process's open descriptors.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qvtest {

// The content of the file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces the file's content.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of a stream opened with tmpfile().
std::string ReadStream(FILE* stream);

// The descriptors the process holds open (its entries in /proc/PID/fd; this process's for pid 0); -1 when they
// cannot be read.
int OpenDescriptorCount(int pid = 0);

// One file of a fuzzer's seed corpus.
struct SeedFile {
    std::string name;  // the file's name, for a test's trace
    std::string bytes;
};
// Every regular file of the folder, in name order; none when the folder cannot be read.
std::vector<SeedFile> ReadSeedCorpus(const std::string& folder);

}  // namespace qvtest
