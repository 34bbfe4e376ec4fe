/*
 * Splits path text into directory and file name and tests how it starts and ends, without touching
 * the file system. GetDirectory and GetFileName share the cut found by FindCut, so their results
 * fit together.
 */
#include "shared/utils/PathUtils.h"

#include <cctype>

namespace {
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A '\' counts when no '/' is present: "a/b\c" is cut after "a/", leaving "b\c".
size_t FindCut(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos)
        cut = path.rfind('\\');
    return cut;
}
}  // namespace

std::string GetDirectory(const std::string& path) {
    size_t cut = FindCut(path);
    return cut == std::string::npos ? std::string("./") : path.substr(0, cut + 1);
}

std::string GetFileName(const std::string& path) {
    size_t cut = FindCut(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string EnsureTrailingSeparator(const std::string& path) {
    if (path.empty())
        return "./";
    return EndsWithSeparator(path) ? path : path + '/';
}

bool EndsWithSeparator(const std::string& path, char c) {
    if (path.empty())
        return false;
    return c == 0 ? IsSeparator(path.back()) : path.back() == c;
}

bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return true;
    // isalpha needs a non-negative value, hence the cast.
    if (path.size() > 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && IsSeparator(path[2])) {
        return true;
    }
    return path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}
