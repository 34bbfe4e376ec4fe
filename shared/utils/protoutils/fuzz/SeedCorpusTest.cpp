// Replays the checked-in seed corpus of the conversion fuzzer as an ordinary test.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "shared/utils/protoutils/fuzz/ConvertFuzzEntry.h"

namespace {

TEST(ConversionFuzzSeeds, EverySeedRunsThroughTheConversions) {
    InitConversionFuzzing();
    std::set<int> targets;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QV_SEED_CORPUS_DIR)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), 5u) << "a seed starts with the target byte and four bending bytes";
        EXPECT_EQ(FuzzConversions(bytes.data(), bytes.size()), 0);
        targets.insert(bytes[0] % ConversionFuzzTargetCount());
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
    EXPECT_EQ(targets.size(), static_cast<size_t>(ConversionFuzzTargetCount())) << "every target has a seed";
}

}  // namespace
