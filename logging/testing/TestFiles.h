// Whole-file reads and writes for tests.
#pragma once

#include <cstdio>
#include <string>

namespace qvtest {

// The content of the file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces the file's content.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of a stream opened with tmpfile().
std::string ReadStream(FILE* stream);

}  // namespace qvtest
