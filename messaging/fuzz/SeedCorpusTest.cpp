// Replays the checked-in seed corpus of the wire fuzzer as an ordinary test.
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "messaging/fuzz/WireFuzzEntry.h"

namespace {

TEST(WireFuzzSeeds, EverySeedRunsThroughThePipes) {
    // Has to run before the first replay, because FuzzWireFrames uses the harness created here
    // without a null check.
    InitWireFuzzing();
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    std::set<int> pipes;
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);
        ASSERT_FALSE(seed.bytes.empty()) << "a seed starts with the pipe byte";
        EXPECT_EQ(FuzzWireFrames(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
        // Picks the path the way FuzzWireFrames does. The cast matters where char is signed: byte
        // 0xFF must count as 255 % 3 = 0, not as a negative key.
        pipes.insert(static_cast<uint8_t>(seed.bytes[0]) % 3);
    }
    EXPECT_EQ(pipes.size(), 3u) << "every pipe has a seed";
}

}  // namespace
