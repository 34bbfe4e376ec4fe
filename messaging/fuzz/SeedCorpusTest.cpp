// Replays the checked-in seed corpus of the wire fuzzer as an ordinary test.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/fuzz/WireFuzzEntry.h"

namespace {

TEST(WireFuzzSeeds, EverySeedRunsThroughThePipes) {
    InitWireFuzzing();
    std::set<int> pipes;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QV_SEED_CORPUS_DIR)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty()) << "a seed starts with the pipe byte";
        EXPECT_EQ(FuzzWireFrames(bytes.data(), bytes.size()), 0);
        pipes.insert(bytes[0] % 3);
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
    EXPECT_EQ(pipes.size(), 3u) << "every pipe has a seed";
}

}  // namespace
