// Replays the checked-in seed corpus of the configuration request fuzzer as an ordinary test.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "sparsedevices/sparsedevice/fuzz/ConfigurationFuzzEntry.h"
#include "sparsedevices/sparsedevice/fuzz/ManifestFuzzEntry.h"

namespace {

TEST(ConfigurationFuzzSeeds, EverySeedRunsThroughTheConfiguration) {
    const std::vector<qvtest::SeedFile> seeds = qvtest::ReadSeedCorpus(QV_SEED_CORPUS_DIR);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << QV_SEED_CORPUS_DIR;
    SilenceLogForFuzzing();
    for (const qvtest::SeedFile& seed : seeds) {
        SCOPED_TRACE(seed.name);  // the entry point traps on a broken bound: the trace names the seed
        EXPECT_EQ(FuzzConfigurationRequest(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
    }
}

}  // namespace
