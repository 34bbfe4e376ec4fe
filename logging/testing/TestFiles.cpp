/*
 * Reads whole files and streams into strings in binary, so that the bytes come back unchanged, and
 * counts descriptors through /proc. ReadSeedCorpus hands each regular file it finds to ReadFile
 * and returns the results sorted.
 */
#include "logging/testing/TestFiles.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qvtest {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int OpenDescriptorCount(int pid) {
    const std::string folder = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Skips "." and ".."; descriptor entries are named by number, so none of them starts with
        // a dot.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(directory);
    // The directory's own descriptor, open while it was read, is not one of the process's when it reads itself.
    return pid == 0 ? count - 1 : count;
}

std::string ReadStream(FILE* stream) {
    // Pushes out buffered writes before moving to the start; otherwise the read could miss text
    // just written. Reading leaves the position at the end, so later writes append and another
    // call returns everything again.
    fflush(stream);
    rewind(stream);
    std::string text;
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, read);
    return text;
}

std::vector<SeedFile> ReadSeedCorpus(const std::string& folder) {
    std::vector<SeedFile> seeds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) {
            seeds.push_back({entry.path().filename().string(), ReadFile(entry.path().string())});
        }
    }
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(seeds.begin(), seeds.end(), [](const SeedFile& a, const SeedFile& b) { return a.name < b.name; });
    return seeds;
}

}  // namespace qvtest
