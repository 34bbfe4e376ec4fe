// Replays the checked-in seed corpus of the key-pose file fuzzer as an ordinary test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sparsedevices/handtrackingsparsedevice/fuzz/KeyPoseFuzzEntry.h"

namespace {

TEST(KeyPoseFuzzSeeds, EverySeedRunsThroughTheReader) {
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(QV_SEED_CORPUS_DIR)) {
        if (entry.is_regular_file()) {
            seeds.push_back(entry.path());
        }
    }
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    std::sort(seeds.begin(), seeds.end());
    PrepareKeyPoseFuzzing();
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());  // the entry point traps on a broken invariant: the trace names it
        std::ifstream in(seed, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(FuzzKeyPoseFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

}  // namespace
