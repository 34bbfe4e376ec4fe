// Runs every file of the fuzz seed corpus through the fuzz entry point once, as an ordinary test.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sparsedevices/sparsedevice/fuzz/ManifestFuzzEntry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> seeds;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(argv[1], error)) {
        if (item.is_regular_file()) {
            seeds.push_back(item.path());
        }
    }
    if (error || seeds.empty()) {
        std::fprintf(stderr, "no seeds found in %s\n", argv[1]);
        return 1;
    }
    std::sort(seeds.begin(), seeds.end());
    SilenceLogForFuzzing();
    for (const auto& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("seed %s: ", seed.filename().c_str());
        std::fflush(stdout);  // names the seed should the entry point trap
        FuzzManifestText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::printf("ok\n");
    }
    std::printf("%zu passed, 0 failed\n", seeds.size());
    return 0;
}
