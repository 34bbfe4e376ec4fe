// Path text basics: both '/' and '\' are read as separators; '/' is the one added.
#pragma once

#include <string>

// The path up to and including its last '/' (or, without one, its last '\'); "./" when it has neither.
std::string GetDirectory(const std::string& path);
// The part after the separator at which GetDirectory cuts; the whole path when there is none.
std::string GetFileName(const std::string& path);
// The path unchanged when it ends with a separator, else with '/' appended; "" gives "./".
std::string EnsureTrailingSeparator(const std::string& path);
// With c = 0: whether the last character is '/' or '\'; otherwise whether it is c. False for "".
bool EndsWithSeparator(const std::string& path, char c = 0);
// A path starting with '/', a drive path such as C:\a, or one starting with two separators.
bool IsAbsolutePath(const std::string& path);
