// Replays the checked-in seed corpus of the conversion fuzzer as an ordinary test.

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "shared/utils/protoutils/fuzz/ConvertFuzzEntry.h"

namespace {

TEST(ConversionFuzzSeeds, EverySeedRunsThroughTheConversions) {
    InitConversionFuzzing();
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    std::set<int> targets;
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);
        // FuzzConversions returns 0 for short inputs too, so without this check a truncated seed
        // would pass without running a target.
        ASSERT_GE(seed.bytes.size(), 5u) << "a seed starts with the target byte and four bending bytes";
        EXPECT_EQ(FuzzConversions(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
        // Repeats the selection made in FuzzConversions. The cast comes first because a negative
        // char would give a negative remainder.
        targets.insert(static_cast<uint8_t>(seed.bytes[0]) % ConversionFuzzTargetCount());
    }
    // Fails when a target is added to kTargets without a seed.
    EXPECT_EQ(targets.size(), static_cast<size_t>(ConversionFuzzTargetCount())) << "every target has a seed";
}

}  // namespace
