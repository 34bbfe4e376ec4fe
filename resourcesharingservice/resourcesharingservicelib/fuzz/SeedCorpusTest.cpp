// Replays the checked-in seed corpus of the frame-package fuzzer as an ordinary test.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "resourcesharingservice/resourcesharingservicelib/fuzz/PackageFuzzEntry.h"

namespace {

TEST(PackageFuzzSeeds, EverySeedRunsThroughTheReader) {
    InitPackageFuzzing();
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);
        EXPECT_EQ(FuzzFramePackage(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
    }
}

}  // namespace
