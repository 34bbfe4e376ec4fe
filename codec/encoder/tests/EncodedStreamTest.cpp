// The encoder's streams as ffprobe and ffmpeg see them.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "codec/encoder/CodecFactory.h"
#include "codec/encoder/testing/H264Streams.h"
#include "logging/testing/TestEnvironment.h"

namespace qv::codec {
namespace {

using qvtest::I420Picture;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1920;

// The lowest PSNR a decoded frame may have, set below what was measured at quality 50: the smooth pattern decodes at
// about 50 dB in frames of about 23 kB; uniform noise, which no encoder can compress, at about 35.5 dB in frames of
// about 2.5 MB (the quantiser is raised above the finest one where a picture does not fit).
constexpr double kSmoothFloorDb = 45.0;
constexpr double kNoiseFloorDb = 30.0;

class EncodedStream : public testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::HaveFfmpeg()) {
            GTEST_SKIP() << "ffprobe and ffmpeg (package ffmpeg) are not installed";
        }
        factory_ = CodecFactory::Create();
        encoder_ = factory_->CreateEncoder({nullptr, 0, static_cast<int32_t>(kWidth), static_cast<int32_t>(kHeight)});
        ASSERT_NE(encoder_, nullptr);
    }

    // Encodes the picture; its bytes are appended to the stream and kept as the frame's own.
    void Encode(const I420Picture& picture) {
        const ImageBuffer input = encoder_->LockInputImageBuffer();
        ASSERT_EQ(input.size, picture.bytes.size());
        std::memcpy(input.data, picture.bytes.data(), picture.bytes.size());
        uint8_t* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(encoder_->Encode(&data, &size, 0));
        frames_.emplace_back(data, data + size);
    }

    std::string WriteStream(const std::string& name, size_t first, size_t count) const {
        const std::string path = dir_.Path() + name;
        std::ofstream file(path, std::ios::binary);
        for (size_t f = first; f < first + count; ++f) {
            file.write(reinterpret_cast<const char*>(frames_[f].data()),
                       static_cast<std::streamsize>(frames_[f].size()));
        }
        return path;
    }

    qvtest::TempDir dir_;
    std::unique_ptr<CodecFactory> factory_;
    std::unique_ptr<Encoder> encoder_;
    std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(EncodedStream, IsABaselineStreamOfIntraKeyFramesDescribedAsBt709) {
    constexpr int kFrames = 4;
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_NO_FATAL_FAILURE(Encode(qvtest::SmoothPicture(kWidth, kHeight, f)));
    }
    const qvtest::ProbedStream stream = qvtest::ProbeStream(WriteStream("smooth.264", 0, kFrames));
    EXPECT_EQ(stream.codecName, "h264");
    EXPECT_TRUE(stream.profile == "Baseline" || stream.profile == "Constrained Baseline") << stream.profile;
    EXPECT_EQ(stream.width, static_cast<int>(kWidth));
    EXPECT_EQ(stream.height, static_cast<int>(kHeight));
    EXPECT_EQ(stream.colorSpace, "bt709");
    EXPECT_EQ(stream.colorTransfer, "bt709");
    EXPECT_EQ(stream.colorPrimaries, "bt709");
    ASSERT_EQ(stream.frames.size(), static_cast<size_t>(kFrames));
    for (const qvtest::ProbedFrame& frame : stream.frames) {
        EXPECT_TRUE(frame.keyFrame);
        EXPECT_EQ(frame.pictureType, "I");
    }
}

// Each Encode returns the frame of the picture it took: the stream decodes in order into frames that match their
// own pictures, and any one frame decodes alone.
TEST_F(EncodedStream, EachFrameDecodesCloseToItsOwnPicture) {
    const struct {
        const char* name;
        double floorDb;
        I420Picture (*make)(int frame);
    } contents[] = {
        {"smooth", kSmoothFloorDb, [](int frame) { return qvtest::SmoothPicture(kWidth, kHeight, frame); }},
        {"noise", kNoiseFloorDb,
         [](int frame) { return qvtest::NoisePicture(kWidth, kHeight, static_cast<uint32_t>(frame + 1)); }},
    };
    constexpr int kFrames = 3;
    for (const auto& content : contents) {
        SCOPED_TRACE(content.name);
        frames_.clear();
        std::vector<I420Picture> pictures;
        for (int f = 0; f < kFrames; ++f) {
            pictures.push_back(content.make(f * 5));
            ASSERT_NO_FATAL_FAILURE(Encode(pictures.back()));
        }
        const auto decoded =
            qvtest::DecodeStream(WriteStream(std::string(content.name) + ".264", 0, kFrames), kWidth, kHeight);
        ASSERT_EQ(decoded.size(), pictures.size());
        for (int f = 0; f < kFrames; ++f) {
            const double psnr = qvtest::Psnr(decoded[f], pictures[f]);
            EXPECT_GE(psnr, content.floorDb) << "frame " << f;
            EXPECT_GT(psnr, qvtest::Psnr(decoded[f], pictures[(f + 1) % kFrames]) + 3) << "frame " << f;
        }
        const auto alone =
            qvtest::DecodeStream(WriteStream(std::string(content.name) + "-1.264", 1, 1), kWidth, kHeight);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0].bytes, decoded[1].bytes);
    }
}

}  // namespace
}  // namespace qv::codec
