// Asks for the per-user directory three times in a fresh process (the answer is cached per process once found) and
// prints each answer on a line of its own. With an argument, that directory (and its parents) is created after the
// first call, so that a later call can succeed where the first one fell back.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "shared/utils/Paths.h"

int main(int argc, char** argv) {
    std::printf("%s\n", GetUserDataDirectory().c_str());
    if (argc > 1) {
        std::error_code error;
        std::filesystem::create_directories(argv[1], error);
        if (error) {
            std::fprintf(stderr, "cannot create %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("%s\n", GetUserDataDirectory().c_str());
    std::printf("%s\n", GetUserDataDirectory().c_str());
    return 0;
}
