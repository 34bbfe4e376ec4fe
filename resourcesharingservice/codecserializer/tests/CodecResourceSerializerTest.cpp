// The codec serializer on llvmpipe with an encoder that hands its host picture back: the layers stacked (layer 0 on
// top), converted into the encoder's planes in their order, the description's sizes; every failure a ready result 1
// with an error record; a frame of another shape refused; every deserialisation 502.
#include <chrono>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/codecserializer/CodecResourceSerializer.h"
#include "resourcesharingservice/codecserializer/tests/FakeEncoder.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;

// The size of one layer. Two of them stacked make a 32 x 32 picture, whose even sides let the
// chroma planes have exactly half the width and height.
constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 16;

// Two layers of one colour each: layer 0 white, layer 1 black.
std::vector<uint8_t> WhiteOverBlack(uint32_t width, uint32_t height) {
    // 32 x 16 with two layers of four bytes a pixel is 4096 bytes; the 64-bit factor in front
    // keeps the whole product in 64 bits.
    std::vector<uint8_t> texels(uint64_t{width} * height * 2 * 4, 0);
    for (uint64_t i = 0; i < texels.size(); i += 4) {
        // Layers lie one after the other, so the first half of the bytes (2048 of 4096) is layer
        // 0.
        const uint8_t value = i < texels.size() / 2 ? 255 : 0;
        texels[i] = texels[i + 1] = texels[i + 2] = value;
        texels[i + 3] = 255;
    }
    return texels;
}

// How many bytes of the range lie further than one step from the value.
int FarFrom(const uint8_t* bytes, uint64_t count, int value) {
    int far = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Bytes are promoted to int before the subtraction, so 0 against 128 gives -128 and counts
        // as far, with no wrap-around. The one step allowed leaves room for rounding in the colour
        // conversion.
        far += std::abs(bytes[i] - value) > 1 ? 1 : 0;
    }
    return far;
}

// Drives one serializer over the fake encoder. A test sets the script, calls Start, then passes
// resources to Serialize and reads the payload, the description and the script's counter.
class CodecResourceSerializerTest : public qvtest::GLResourceTest {
protected:
    // The serializer goes first because its surfaces were made on the fixture's context. Tests
    // that already released it are fine, since a second Release does nothing.
    void TearDown() override {
        if (serializer_) {
            (void)serializer_->Release();
        }
        GLResourceTest::TearDown();
    }

    // A serializer with the fake encoder, made for the picture size.
    bool Start(uint32_t width, uint32_t height) {
        // The factory takes the script that script_ points to now, so a test that replaces the
        // script must do so before Start. A serializer left from an earlier round is destroyed by
        // the assignment.
        serializer_ =
            std::make_unique<rss::CodecResourceSerializer>(std::make_unique<codecsertest::FakeCodecFactory>(script_));
        qv::rss::ResourceSerializer config;
        config.set_type(qv::rss::ResourceSerializerType_Codec);
        config.mutable_codec_info()->set_width(static_cast<int32_t>(width));
        config.mutable_codec_info()->set_height(static_cast<int32_t>(height));
        return serializer_->Init(config, context_);
    }

    // Only the surface is given; the other arguments stay null. A null surface is allowed and
    // serves the tests that need a resource without one.
    std::shared_ptr<rss::SharedResource> Resource(SurfacePtr surface) {
        return std::make_shared<rss::SharedResource>(std::move(surface), nullptr, nullptr, nullptr);
    }

    // The outcome of one serialisation. The entry's data is a bare pointer to bytes held
    // elsewhere, so tests read it before they release the serializer.
    struct Sent {
        qv::rss::SerializationResult result;
        rss::SerializedResource entry;
        bool readyAtOnce = false;
    };
    Sent Serialize(const std::shared_ptr<rss::SharedResource>& resource) {
        Sent sent;
        auto future =
            serializer_->AsyncSerialize(resource, &sent.entry.description, &sent.entry.data, &sent.entry.size);
        // Asked before get(), which would wait for a late result and leave the future unusable. A
        // zero wait also tells a ready future from a deferred one.
        sent.readyAtOnce = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        sent.result = future.get();
        return sent;
    }

    // Shared with the fake factory and its encoder, so the test can steer them and read back what
    // they recorded.
    std::shared_ptr<codecsertest::FakeEncoderScript> script_ = std::make_shared<codecsertest::FakeEncoderScript>();
    std::unique_ptr<rss::CodecResourceSerializer> serializer_;
};

TEST_F(CodecResourceSerializerTest, TheLayersAreStackedConvertedAndLaidOutAsTheEncodersPlanes) {
    for (TextureFormat input : {TextureFormat::I420, TextureFormat::NV12}) {
        SCOPED_TRACE(qv::graphics::DriverInterface::TextureFormatName(input));
        // Set before Start, because the fake encoder lays out its host picture from this format
        // when it is constructed.
        script_->inputFormat = input;
        // The configured size is that of the stacked picture, two layers of 16 rows, and not that
        // of one layer.
        ASSERT_TRUE(Start(kWidth, kHeight * 2));
        EXPECT_EQ(script_->description.width, 32);
        EXPECT_EQ(script_->description.height, 32);
        EXPECT_EQ(script_->description.context, context_);

        auto resource =
            Resource(FilledSurface(kWidth, kHeight, TextureFormat::RGBA8, 2, WhiteOverBlack(kWidth, kHeight)));
        const Sent sent = Serialize(resource);
        ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
        EXPECT_TRUE(sent.readyAtOnce);
        EXPECT_EQ(rss::IdOf(sent.result), resource->GetId());

        // The payload is the host picture: the Y plane (white above black), then U and V or the UV pairs, all grey.
        const uint64_t luma = uint64_t{kWidth} * kHeight * 2;
        // 1024 luma bytes and half as many for chroma make 1536.
        ASSERT_EQ(sent.entry.size, luma * 3 / 2);
        const uint8_t* y = sent.entry.data;
        // Luma uses the full range here: white is 255 and black is 0. Rows 0 to 15 are the first
        // 512 bytes, so swapped layers would fail both this check and the next.
        EXPECT_EQ(FarFrom(y, luma / 2, 255), 0) << "layer 0 is on top";
        EXPECT_EQ(FarFrom(y + luma / 2, luma / 2, 0), 0);
        // White and black both have neutral chroma, so the last 512 bytes are 128 whether they
        // hold two planes of 256 bytes (I420) or one of interleaved pairs (NV12).
        EXPECT_EQ(FarFrom(y + luma, luma / 2, 128), 0);

        const qv::rss::SharedResource& description = sent.entry.description;
        EXPECT_EQ(rss::IdOf(description), resource->GetId());
        EXPECT_EQ(description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8);
        EXPECT_EQ(description.surface_info().width(), 32);
        // The surface info keeps the source's own shape, 16 rows and 2 layers, while the codec
        // info below gives the encoded picture's 32 rows.
        EXPECT_EQ(description.surface_info().height(), 16);
        EXPECT_EQ(description.surface_info().layers(), 2);
        EXPECT_EQ(description.serializer().type(), qv::rss::ResourceSerializerType_Codec);
        EXPECT_EQ(description.serializer().codec_info().codec().type(), qv::rss::Codec_CodecType_CodecType_H264);
        EXPECT_EQ(description.serializer().codec_info().width(), 32);
        EXPECT_EQ(description.serializer().codec_info().height(), 32);
        (void)serializer_->Release();
    }
}

TEST_F(CodecResourceSerializerTest, AOneLayerSurfaceIsEncodedAsItIs) {
    ASSERT_TRUE(Start(kWidth, kHeight));
    // White stays 255 with or without sRGB decoding, so the luma check does not depend on how the
    // converter treats the format.
    std::vector<uint8_t> white(uint64_t{kWidth} * kHeight * 4, 255);
    auto resource = Resource(FilledSurface(kWidth, kHeight, TextureFormat::SRGBA8, 1, white));
    const Sent sent = Serialize(resource);
    ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
    EXPECT_EQ(FarFrom(sent.entry.data, uint64_t{kWidth} * kHeight, 255), 0);
    EXPECT_EQ(sent.entry.description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8SRGB);
    EXPECT_EQ(sent.entry.description.surface_info().layers(), 1);
    // With a single layer the picture's height equals the surface's, 16, and nothing is
    // multiplied.
    EXPECT_EQ(sent.entry.description.serializer().codec_info().height(), 16);
}

// The second resource gives the same 32 x 32 picture and so would fit the encoder; only its layer
// count and layer height differ, which is what the shape check has to notice.
TEST_F(CodecResourceSerializerTest, AFrameOfAnotherShapeThanTheFirstFailsAtOnceAndTheFirstShapeGoesOn) {
    ASSERT_TRUE(Start(kWidth, kHeight * 2));
    auto resource = Resource(FilledSurface(kWidth, kHeight, TextureFormat::RGBA8, 2, WhiteOverBlack(kWidth, kHeight)));
    ASSERT_EQ(Serialize(resource).result.result(), qv::rss::Result_Success);

    // The client now shares one tall layer of the same picture size: refused, not stacked, not encoded.
    auto tall = Resource(FilledSurface(kWidth, kHeight * 2, TextureFormat::RGBA8, 1,
                                       qvtest::TexelPattern(kWidth, kHeight * 2, 1, TextureFormat::RGBA8)));
    qvtest::LogCapture log;
    const Sent refused = Serialize(tall);
    EXPECT_TRUE(refused.readyAtOnce);
    EXPECT_EQ(refused.result.result(), qv::rss::Result_Failure);
    EXPECT_EQ(rss::IdOf(refused.result), tall->GetId());
    EXPECT_EQ(refused.entry.data, nullptr);
    EXPECT_TRUE(log.Mentions("refused")) << log.Dump();
    // Still one: the refusal came before the encoder was asked.
    EXPECT_EQ(script_->encoded, 1);

    // A refused frame must not replace the remembered shape, or the original resource would now be
    // the one refused.
    EXPECT_EQ(Serialize(resource).result.result(), qv::rss::Result_Success);
    EXPECT_EQ(script_->encoded, 2);
}

// Runs a table of failures, each with its own script and serializer. They share one contract: a
// ready result 1 that carries the resource's id, the step's error text, and an entry without
// payload or serializer info.
TEST_F(CodecResourceSerializerTest, EachFailedStepIsAReadyFailureWithItsText) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each one flips a switch of the script it is given.
        void (*script)(codecsertest::FakeEncoderScript&);
        TextureFormat format;
        bool surface;
        const char* text;
    };
    const Case cases[] = {
        {"encoder fails", [](codecsertest::FakeEncoderScript& s) { s.encodes = false; }, TextureFormat::RGBA8, true,
         "Failed to encode"},
        {"no host picture", [](codecsertest::FakeEncoderScript& s) { s.lockGivesMemory = false; }, TextureFormat::RGBA8,
         true, "Failed to download staging buffer"},
        {"no converter for BGRA", [](codecsertest::FakeEncoderScript&) {}, TextureFormat::BGRA8, true,
         "Failed to initialize format converter"},
        {"no surface", [](codecsertest::FakeEncoderScript&) {}, TextureFormat::RGBA8, false,
         "Resource has no surface to serialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script for each case, so that a switch turned off by the case before does not
        // carry over.
        script_ = std::make_shared<codecsertest::FakeEncoderScript>();
        c.script(*script_);
        // Start succeeds even for the format without a converter and for the missing surface:
        // these faults show only when a frame is serialised.
        ASSERT_TRUE(Start(kWidth, kHeight * 2));
        auto resource = Resource(
            c.surface ? FilledSurface(kWidth, kHeight, c.format, 2, qvtest::TexelPattern(kWidth, kHeight, 2, c.format))
                      : nullptr);
        qvtest::LogCapture log;
        const Sent sent = Serialize(resource);
        EXPECT_TRUE(sent.readyAtOnce);
        EXPECT_EQ(sent.result.result(), qv::rss::Result_Failure);
        // The id comes from the resource, so it is reported even when there is no surface.
        EXPECT_EQ(rss::IdOf(sent.result), resource->GetId());
        EXPECT_TRUE(log.Has(kLogLevelError, c.text)) << log.Dump();
        EXPECT_EQ(sent.entry.data, nullptr);
        EXPECT_FALSE(sent.entry.description.has_serializer());
        (void)serializer_->Release();
    }
}

TEST_F(CodecResourceSerializerTest, InitFailsWhenTheFactoryMakesNoEncoder) {
    // The serializer object stays in the fixture after the failed Init, so TearDown also covers
    // Release on one that never got an encoder.
    script_->created = false;
    qvtest::LogCapture log;
    EXPECT_FALSE(Start(kWidth, kHeight));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to create encoder")) << log.Dump();
}

TEST_F(CodecResourceSerializerTest, EveryDeserialisationIsNotImplemented) {
    ASSERT_TRUE(Start(kWidth, kHeight));
    qv::rss::SharedResource description;
    // The answer must carry this id, which is set on the description and not on the resource
    // handed in.
    rss::SetId(Uuid(7, 8), &description);
    const uint8_t bytes[4] = {0, 0, 0, 1};
    qvtest::LogCapture log;
    auto result = serializer_->AsyncDeserialize(description, Resource(nullptr), bytes, sizeof bytes).get();
    EXPECT_EQ(result.result(), qv::rss::Result_NotImplemented);
    EXPECT_EQ(rss::IdOf(result), Uuid(7, 8));
    EXPECT_TRUE(log.Has(kLogLevelError, "Not implemented")) << log.Dump();
}

}  // namespace
