/*
 * Checks the codec factory through its public interface: how many factories are alive, that
 * decoders are refused, and which encoder sizes are accepted. Refusals are judged by the null
 * result together with the error captured from the log, so changing a log text breaks these tests.
 */
#include <gtest/gtest.h>

#include "codec/encoder/CodecFactoryLinux.h"
#include "logging/testing/LogCapture.h"

namespace qv::codec {
namespace {

using qvtest::LogCapture;

TEST(CodecFactory, TheLiveCountFollowsTheFactoriesAliveAtOnce) {
    // Counts are compared with this starting value, so factories alive elsewhere in the process do
    // not matter. The nested scopes destroy the second factory before the first.
    const int before = CodecFactoryLinux::LiveCount();
    {
        auto first = CodecFactory::Create();
        ASSERT_NE(dynamic_cast<CodecFactoryLinux*>(first.get()), nullptr);
        EXPECT_EQ(CodecFactoryLinux::LiveCount(), before + 1);
        {
            auto second = CodecFactory::Create();
            EXPECT_EQ(CodecFactoryLinux::LiveCount(), before + 2);
        }
        EXPECT_EQ(CodecFactoryLinux::LiveCount(), before + 1);
    }
    EXPECT_EQ(CodecFactoryLinux::LiveCount(), before);
}

TEST(CodecFactory, RefusesEveryDecoder) {
    auto factory = CodecFactory::Create();
    LogCapture log;
    EXPECT_EQ(factory->CreateDecoder(), nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "No implementation for Windows")) << log.Dump();
}

TEST(CodecFactory, MakesAnInitialisedH264EncoderOfTheDescribedSize) {
    auto factory = CodecFactory::Create();
    auto encoder = factory->CreateEncoder({nullptr, 0, 1280, 1920});
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->GetInputFormat(), TextureFormat::I420);
    const ImageBuffer image = encoder->LockInputImageBuffer();
    EXPECT_EQ(image.memoryType, MemoryType::HostMemory);
    EXPECT_EQ(image.format, TextureFormat::I420);
    EXPECT_EQ(image.width, 1280u);
    EXPECT_EQ(image.height, 1920u);
    // 1280 x 1920 luma samples and two quarter-size chroma planes make 3,686,400 bytes.
    EXPECT_EQ(image.size, 1280u * 1920u * 3 / 2);
    EXPECT_EQ(image.planeCount, 3);
    EXPECT_NE(image.data, nullptr);
}

// 4:2:0 pictures halve the chroma planes, so sizes must be even; nothing else about the size is refused here.
TEST(CodecFactory, RefusesAnEncoderOfASizeThatCannotBeEncoded) {
    auto factory = CodecFactory::Create();
    // The zero and negative sizes are even, so a test for odd numbers alone would let them
    // through.
    const struct { int32_t width, height; } sizes[] = {{1281, 1920}, {1280, 1921}, {0, 960}, {1280, 0}, {-2, 960}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        // A fresh capture for each size, so an error logged for an earlier size cannot satisfy
        // this one.
        LogCapture log;
        EXPECT_EQ(factory->CreateEncoder({nullptr, 0, size.width, size.height}), nullptr);
        EXPECT_TRUE(log.Has(kLogLevelError, "Can't set the output type 0x1")) << log.Dump();
    }
}

}  // namespace
}  // namespace qv::codec
