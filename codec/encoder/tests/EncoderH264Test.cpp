/*
 * Tests the encoder at two levels. One test drives the real openh264 and reads the NAL units it
 * returns; the others hand in a scripted instance that records the parameters and calls it
 * receives and returns chosen results. The script is shared between the test and the instance, so
 * its counters can still be read after the encoder is destroyed.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "codec/encoder/EncoderH264.h"
#include "codec/encoder/tests/ScriptedOpenH264.h"
#include "logging/testing/LogCapture.h"

namespace qv::codec {
namespace {

using qvtest::LogCapture;
using qvtest::OpenH264Script;
using qvtest::ScriptedMaker;

// The NAL unit types of an Annex B stream, in order.
std::vector<int> NalTypes(const uint8_t* data, uint64_t size) {
    std::vector<int> types;
    // Looks for the three-byte start code 0 0 1, which also finds the four-byte form one byte
    // later: in 0 0 0 1 0x67 the match is at i = 1 and the type is 0x67 & 0x1f = 7. The bound
    // keeps the header byte at i + 3 inside the data, and a size below 4 gives no types.
    for (uint64_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 0x1f);
            // With the loop's own increment this resumes just after the header byte.
            i += 3;
        }
    }
    return types;
}

// Fills the luma plane with one value and both chroma planes with the neutral 128 in a single run,
// which relies on the planes being packed without padding. At 64 x 48 that is 3072 bytes of luma
// and 1536 of chroma.
void FillGrey(const ImageBuffer& image, uint8_t luma) {
    std::memset(image.data, luma, image.width * image.height);
    std::memset(image.data + image.width * image.height, 128, image.size - image.width * image.height);
}

// No maker is passed, so this runs the real openh264 library.
TEST(EncoderH264, EachEncodeReturnsItsOwnIdrPictureWithItsParameterSets) {
    EncoderH264 encoder(64, 48);
    ASSERT_TRUE(encoder.Init(nullptr));
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const ImageBuffer image = encoder.LockInputImageBuffer();
        ASSERT_NE(image.data, nullptr);
        // Each frame gets its own brightness: 40, 100, then 160.
        FillGrey(image, static_cast<uint8_t>(40 + 60 * frame));
        uint8_t* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(encoder.Encode(&data, &size, 0));
        ASSERT_NE(data, nullptr);
        // Must hold before the first four bytes are read below.
        ASSERT_GT(size, 4u);
        EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        const std::vector<int> types = NalTypes(data, size);
        // The two parameter sets and at least one slice; a picture may be split into several
        // slices, so the loop below accepts more.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);  // SPS
        EXPECT_EQ(types[1], 8);  // PPS
        for (size_t n = 2; n < types.size(); ++n) {
            EXPECT_EQ(types[n], 5);  // IDR slices only
        }
        EXPECT_EQ(encoder.LastSampleTime(), frame);
    }
}

// Only Init runs here; the scripted instance keeps the parameters it was given, and they are
// checked without encoding anything.
TEST(EncoderH264, AsksOpenH264ForBaselineIdrPicturesWithABt709Description) {
    auto script = std::make_shared<OpenH264Script>();
    EncoderH264 encoder(1280, 1920, ScriptedMaker(script));
    ASSERT_TRUE(encoder.Init(nullptr));
    const SEncParamExt& params = script->params;
    EXPECT_EQ(params.iPicWidth, 1280);
    EXPECT_EQ(params.iPicHeight, 1920);
    EXPECT_EQ(params.fMaxFrameRate, 60.0f);
    EXPECT_EQ(params.uiIntraPeriod, 1u);
    EXPECT_FALSE(params.bEnableFrameSkip);
    EXPECT_EQ(params.iEntropyCodingModeFlag, 0);
    EXPECT_EQ(params.iSpatialLayerNum, 1);
    EXPECT_EQ(params.iTemporalLayerNum, 1);
    // The finest quantiser for quality 50: (51 * 50 + 50) / 100 = 26.
    EXPECT_EQ(params.iMinQp, 26);
    const SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    EXPECT_EQ(layer.uiProfileIdc, PRO_BASELINE);
    EXPECT_TRUE(layer.bVideoSignalTypePresent);
    EXPECT_TRUE(layer.bColorDescriptionPresent);
    EXPECT_EQ(layer.uiColorPrimaries, CP_BT709);
    EXPECT_EQ(layer.uiTransferCharacteristics, TRC_BT709);
    EXPECT_EQ(layer.uiColorMatrix, CM_BT709);
}

// Each stage of the initialisation that fails stops it with its own text.
TEST(EncoderH264, InitStopsAtTheFirstStageThatFails) {
    // Each case spoils one result of an otherwise working script, in the order in which Init
    // reaches the stages. The hexadecimal number in a text is the openh264 code that the stage
    // received.
    const struct {
        const char* name;
        void (*spoil)(OpenH264Script&);
        const char* text;
    } cases[] = {
        {"no instance", [](OpenH264Script& s) { s.makeResult = cmMallocMemeError; },
         "Can't create encoder instance 0x3"},
        {"empty instance", [](OpenH264Script& s) { s.makeNothing = true; }, "Unable to create encoder instance"},
        {"parameters refused", [](OpenH264Script& s) { s.initializeResult = cmInitParaError; },
         "Can't set the output type 0x1"},
        {"layout refused", [](OpenH264Script& s) { s.dataFormatResult = cmUnsupportedData; },
         "Can't set the input type 0x5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<OpenH264Script>();
        c.spoil(*script);
        LogCapture log;
        {
            EncoderH264 encoder(64, 48, ScriptedMaker(script));
            EXPECT_FALSE(encoder.Init(nullptr));
            EXPECT_TRUE(log.Has(kLogLevelError, c.text)) << log.Dump();
            // Exactly one error shows that no later stage ran and failed as well.
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 1) << log.Dump();
        }
        // Uninitialize must be called once if the instance accepted its parameters and not at all
        // otherwise. Of these cases only "layout refused" gets that far.
        EXPECT_EQ(script->uninitialized, script->initialized > 0 && script->initializeResult == 0 ? 1 : 0);
        // An instance that was handed over is destroyed once, even when the maker returned a
        // failure code with it; only the empty instance leaves nothing to destroy.
        EXPECT_EQ(script->destroyed, script->makeNothing ? 0 : 1);
    }
}

TEST(EncoderH264, AFailedOrSkippedPictureFailsOnlyItsOwnFrame) {
    auto script = std::make_shared<OpenH264Script>();
    // One entry for each Encode. The second picture fails with an error code, while the third
    // succeeds but comes back as a skipped frame with no data, so the two failures take different
    // paths.
    script->encodeResults = {0, cmUnknownReason, 0, 0};
    script->frameTypes = {videoFrameTypeIDR, videoFrameTypeIDR, videoFrameTypeSkip, videoFrameTypeIDR};
    EncoderH264 encoder(64, 48, ScriptedMaker(script));
    ASSERT_TRUE(encoder.Init(nullptr));
    const bool expected[] = {true, false, false, true};
    const char* texts[] = {nullptr, "Can't process the input 0x2", "Encoded size is zero", nullptr};
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        encoder.LockInputImageBuffer();
        // Starts with a non-null pointer and a size of 99, so the checks below prove that a failed
        // Encode clears both.
        uint8_t* data = reinterpret_cast<uint8_t*>(&frame);
        uint64_t size = 99;
        LogCapture log;
        EXPECT_EQ(encoder.Encode(&data, &size, 0), expected[frame]);
        if (expected[frame]) {
            EXPECT_EQ(std::vector<uint8_t>(data, data + size), script->payload);
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(log.Has(kLogLevelError, texts[frame])) << log.Dump();
        }
    }
    // Every picture asked for a key frame; the times run on whatever became of the pictures.
    EXPECT_EQ(script->forcedIntra, 4);
    // Failed and skipped pictures use up their time too, so the picture after them gets 3 and not
    // 1.
    EXPECT_EQ(script->timeStamps, (std::vector<long long>{0, 1, 2, 3}));
    EXPECT_EQ(encoder.LastSampleTime(), 3);
}

// Init is deliberately left out: Encode must report failure, and the empty list of time stamps
// shows that no picture reached the instance.
TEST(EncoderH264, AnEncoderThatWasNotInitialisedEncodesNothing) {
    auto script = std::make_shared<OpenH264Script>();
    EncoderH264 encoder(64, 48, ScriptedMaker(script));
    LogCapture log;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    EXPECT_FALSE(encoder.Encode(&data, &size, 0));
    EXPECT_TRUE(log.Has(kLogLevelError, "Can't start the encoder 0x4")) << log.Dump();
    EXPECT_TRUE(script->timeStamps.empty());
}

}  // namespace
}  // namespace qv::codec
