// Replays the checked-in seed corpus of the GPU description fuzzer as an ordinary test.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "resourcesharingservice/resourcesharingservicelib/fuzz/GpuDescriptionFuzzEntry.h"

namespace {

TEST(GpuDescriptionFuzzSeeds, EverySeedRunsThroughTheReceivingSerializer) {
    // The seeds carry this hash (make_gpu_description_seeds.sh) to get past the serializer's GPU check.
    EXPECT_EQ(FuzzedGpuHash(), 18288385395162862982ull);
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    PrepareGpuDescriptionFuzzing();
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);  // the entry point traps on a broken invariant: the trace names the seed
        EXPECT_EQ(FuzzGpuDescriptions(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
    }
}

}  // namespace
