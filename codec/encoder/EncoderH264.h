// The H.264 encoder on openh264: one picture at a time, each a baseline-profile IDR frame with its SPS and PPS and a
// BT.709 colour description, returned by the Encode that took it (nothing is buffered). The picture is written into
// host memory as I420 (the only layout openh264 takes). openh264 encodes on the calling thread and slice threads of
// its own and returns with the picture's frame, so no wait for output is ever needed or unbounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wels/codec_api.h>

#include "codec/encoder/Encoder.h"

namespace qv::codec {

// An openh264 encoder instance with the function that destroys it.
using OpenH264Instance = std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)>;

// Makes the instance: 0 and the instance, or openh264's failure code. Tests hand in a scripted instance.
using OpenH264InstanceMaker = std::function<int(OpenH264Instance& instance)>;

// openh264's own maker (WelsCreateSVCEncoder, destroyed by WelsDestroySVCEncoder).
int MakeOpenH264Instance(OpenH264Instance& instance);

class EncoderH264 final : public Encoder {
public:
    // Quality on a scale of 0 to 100 and the finest quantiser it allows (the coarsest is 51): the finest quantiser
    // is 51 x (100 - quality) / 100, rounded.
    static constexpr int kQuality = 50;
    static constexpr int kFinestQuantiser = (51 * (100 - kQuality) + 50) / 100;
    static constexpr int kCoarsestQuantiser = 51;
    static constexpr float kFrameRate = 60.0f;
    // The bit rate the quantiser is raised to keep to when pictures are too detailed for the finest quantiser
    // (within the limit of the stream's level).
    static constexpr int kTargetBitsPerSecond = 100'000'000;
    // Each picture's time and duration, in units of 100 ns: a picture's time is its number in the stream.
    static constexpr int64_t kSampleDuration = 1;

    EncoderH264(uint32_t width, uint32_t height, OpenH264InstanceMaker makeInstance = MakeOpenH264Instance);
    ~EncoderH264() override;
    EncoderH264(const EncoderH264&) = delete;
    EncoderH264& operator=(const EncoderH264&) = delete;

    // The stages in order, stopping at the first that fails: the instance, the output (size, profile, colour
    // description, every picture an IDR, rate control), the input layout, the picture buffer, the stream start.
    bool Init(std::shared_ptr<RenderDeviceContext> context) override;
    // The host picture of width x height x 1.5 bytes, I420.
    ImageBuffer LockInputImageBuffer() override;
    TextureFormat GetInputFormat() override { return inputFormat_; }
    bool Encode(uint8_t** data, uint64_t* size, int32_t option) override;

    // The time of the picture the last Encode took (0, 1, 2, ...), or -1 before the first.
    int64_t LastSampleTime() const { return sampleTime_; }

private:
    bool InitInstance();
    bool InitOutputStream();
    bool InitInputStream();
    bool InitBuffer();
    bool FinisInit();
    bool StartEncoding();
    bool ProcessInput();
    bool ProcessOutput(uint8_t** data, uint64_t* size);

    ImageBuffer inputImage_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    OpenH264InstanceMaker makeInstance_;
    OpenH264Instance instance_{nullptr, nullptr};
    bool initialised_ = false;  // the instance took its parameters and must be uninitialised
    std::vector<uint8_t> inputBuffer_;
    std::vector<uint8_t> outputBuffer_;
    SFrameBSInfo frameInfo_{};
    int64_t frameCounter_ = 0;  // the time of the next picture
    int64_t sampleTime_ = -1;
    TextureFormat inputFormat_ = TextureFormat::I420;
    std::shared_ptr<RenderDeviceContext> context_;
};

}  // namespace qv::codec
