// Stacking a frame's layers into one picture on llvmpipe: layer 0 on top, one surface of the stacker's own reused
// frame after frame, single-layer frames passed through, and every later frame of another shape refused without
// touching any surface.
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/codecserializer/LayerStacker.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::TexelPattern;

// Adds nothing to its base; the name only groups the tests, and the context that the stackers are
// made with comes from the base.
class LayerStackerTest : public qvtest::GLResourceTest {};

TEST_F(LayerStackerTest, LayersGoOneBelowTheOtherWithLayerZeroOnTopIntoOneSurfaceKeptForLaterFrames) {
    for (uint32_t layers : {2u, 3u}) {
        SCOPED_TRACE(layers);
        // A fresh stacker for each layer count, because a stacker holds on to the shape of its
        // first frame and would refuse three layers after two.
        rss::LayerStacker stacker(context_);
        // Layer-major texels: the stacked picture's rows are layer 0's rows, then layer 1's, ...
        const auto first = TexelPattern(24, 10, layers, TextureFormat::RGBA8, 1);
        // For two layers the 24 x 10 frame must come back as one 24 x 20 layer. Layer-major texels
        // and the rows of that tall picture have the same order in memory, so the result can be
        // compared with the input as it is.
        auto stacked = stacker.Stack(FilledSurface(24, 10, TextureFormat::RGBA8, layers, first));
        ASSERT_NE(stacked, nullptr);
        EXPECT_EQ(stacked->GetWidth(), 24u);
        EXPECT_EQ(stacked->GetHeight(), 10u * layers);
        EXPECT_EQ(stacked->GetLayers(), 1u);
        EXPECT_EQ(Read(stacked, TextureFormat::RGBA8), first);

        // Another seed gives other texels, so reading them back through the first pointer shows
        // that the second call rewrote the kept surface rather than leaving the old picture in it.
        const auto second = TexelPattern(24, 10, layers, TextureFormat::RGBA8, 77);
        auto again = stacker.Stack(FilledSurface(24, 10, TextureFormat::RGBA8, layers, second));
        EXPECT_EQ(again, stacked) << "the stacking surface is made once";
        EXPECT_EQ(Read(stacked, TextureFormat::RGBA8), second);
        stacker.Release();
    }
}

TEST_F(LayerStackerTest, DepthLayersStackToo) {
    rss::LayerStacker stacker(context_);
    // The same check for a depth format: the picture must keep Depth32F, and its values must
    // survive the stacking exactly.
    const auto texels = TexelPattern(16, 8, 2, TextureFormat::Depth32F);
    auto stacked = stacker.Stack(FilledSurface(16, 8, TextureFormat::Depth32F, 2, texels));
    ASSERT_NE(stacked, nullptr);
    EXPECT_EQ(stacked->GetFormat(), TextureFormat::Depth32F);
    EXPECT_EQ(Read(stacked, TextureFormat::Depth32F), texels);
}

TEST_F(LayerStackerTest, AOneLayerFrameIsConvertedAsItIs) {
    rss::LayerStacker stacker(context_);
    auto source = FilledSurface(16, 8, TextureFormat::SRGBA8, 1, TexelPattern(16, 8, 1, TextureFormat::SRGBA8));
    // The very same pointer is expected, so no copy is made and the picture is the caller's own
    // surface.
    EXPECT_EQ(stacker.Stack(source), source);
    auto next = FilledSurface(16, 8, TextureFormat::SRGBA8, 1, TexelPattern(16, 8, 1, TextureFormat::SRGBA8, 5));
    EXPECT_EQ(stacker.Stack(next), next) << "another surface of the same shape is this frame's picture";
}

TEST_F(LayerStackerTest, AFrameOfAnotherShapeThanTheFirstIsRefusedAndNoSurfaceIsTouched) {
    struct Case {
        const char* name;
        uint32_t firstLayers;
        uint32_t width, height, layers;
        TextureFormat format;
    };
    // The first frame is 16 x 8 RGBA8 in each case, and one property differs in the second: the
    // layer count, the width (18 for 16), the height (10 for 8) or the format. A failure thus
    // points at the one comparison that was missed.
    const Case cases[] = {
        {"one layer, then two", 1, 16, 8, 2, TextureFormat::RGBA8},
        {"two layers, then one", 2, 16, 8, 1, TextureFormat::RGBA8},
        {"two layers, then three", 2, 16, 8, 3, TextureFormat::RGBA8},
        {"wider", 2, 18, 8, 2, TextureFormat::RGBA8},
        {"taller", 2, 16, 10, 2, TextureFormat::RGBA8},
        {"another format", 2, 16, 8, 2, TextureFormat::SRGBA8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rss::LayerStacker stacker(context_);
        const auto firstTexels = TexelPattern(16, 8, c.firstLayers, TextureFormat::RGBA8, 3);
        auto first = FilledSurface(16, 8, TextureFormat::RGBA8, c.firstLayers, firstTexels);
        auto picture = stacker.Stack(first);
        ASSERT_NE(picture, nullptr);
        // Taken before the refused call, as the reference for the comparison after it. When the
        // first frame has one layer, the picture is that frame's own surface.
        const auto pictureTexels = Read(picture, TextureFormat::RGBA8);

        // Filled before the log capture starts, so that the count below covers the refusal alone.
        auto changed = FilledSurface(c.width, c.height, c.format, c.layers,
                                     TexelPattern(c.width, c.height, c.layers, c.format, 9));
        qvtest::LogCapture log;
        EXPECT_EQ(stacker.Stack(changed), nullptr);
        // Exactly one error record per refused frame: a silent refusal fails here, and so does one
        // that is reported twice.
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 1) << log.Dump();
        EXPECT_TRUE(log.Mentions("refused")) << log.Dump();
        // Neither the first frame's surface (a client's, when it had one layer) nor the stacking surface changed.
        EXPECT_EQ(Read(first, TextureFormat::RGBA8), firstTexels);
        EXPECT_EQ(Read(picture, TextureFormat::RGBA8), pictureTexels);
        // The first shape still works.
        EXPECT_NE(stacker.Stack(first), nullptr);
    }
}

TEST_F(LayerStackerTest, NoSourceOrAReleasedStackerGivesNothing) {
    rss::LayerStacker stacker(context_);
    qvtest::LogCapture log;
    // A missing source must give null and an error record instead of a crash.
    EXPECT_EQ(stacker.Stack(nullptr), nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Resource has no surface to serialize")) << log.Dump();
    // The second call checks that releasing again is harmless. The two-layer frame after it would
    // be the stacker's first, so its null result comes from the release and not from a change of
    // shape.
    stacker.Release();
    stacker.Release();
    EXPECT_EQ(stacker.Stack(FilledSurface(4, 4, TextureFormat::RGBA8, 2, TexelPattern(4, 4, 2, TextureFormat::RGBA8))),
              nullptr);
}

}  // namespace
