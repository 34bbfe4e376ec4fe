#include "logging/testing/TestFiles.h"

#include <fstream>
#include <sstream>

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

std::string ReadStream(FILE* stream) {
    fflush(stream);
    rewind(stream);
    std::string text;
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, read);
    return text;
}

}  // namespace qvtest
