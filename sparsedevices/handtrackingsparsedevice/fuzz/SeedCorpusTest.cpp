// Replays the checked-in seed corpus of the key-pose file fuzzer as an ordinary test.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "sparsedevices/handtrackingsparsedevice/fuzz/KeyPoseFuzzEntry.h"

namespace {

TEST(KeyPoseFuzzSeeds, EverySeedRunsThroughTheReader) {
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    PrepareKeyPoseFuzzing();
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);  // the entry point traps on a broken invariant: the trace names the seed
        EXPECT_EQ(FuzzKeyPoseFile(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
    }
}

}  // namespace
