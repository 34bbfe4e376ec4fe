// H.264 streams as another program sees them: ffprobe describes a stream and its frames, ffmpeg decodes it into
// I420 pictures that are compared with the pictures that were encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// An I420 picture: Y, then U, then V, each tightly packed.
struct I420Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;

    I420Picture() = default;
    I420Picture(uint32_t width_, uint32_t height_);
    uint8_t* Y() { return bytes.data(); }
    uint8_t* U() { return bytes.data() + size_t{width} * height; }
    uint8_t* V() { return U() + size_t{width / 2} * (height / 2); }
};

// Pictures that are easy and hard to encode: a smooth gradient pattern moved by the frame number (so that
// consecutive pictures differ everywhere), and uniform random bytes in every plane.
I420Picture SmoothPicture(uint32_t width, uint32_t height, int frame);
I420Picture NoisePicture(uint32_t width, uint32_t height, uint32_t seed);

// What ffprobe reports of a stream and of each of its frames.
struct ProbedFrame {
    bool keyFrame = false;
    std::string pictureType;
};
struct ProbedStream {
    std::string codecName;
    std::string profile;
    int width = 0;
    int height = 0;
    std::string colorSpace;
    std::string colorTransfer;
    std::string colorPrimaries;
    std::vector<ProbedFrame> frames;
};

// Whether ffprobe and ffmpeg can be run (tests skip without them).
bool HaveFfmpeg();

// ffprobe's description of the stream in the file; on failure a test failure and an empty description.
ProbedStream ProbeStream(const std::string& path);

// The pictures ffmpeg decodes from the stream in the file, in stream order; on failure a test failure and none.
std::vector<I420Picture> DecodeStream(const std::string& path, uint32_t width, uint32_t height);

// Peak signal-to-noise ratio in dB over all three planes (the mean squared error of every sample); 100 when equal.
double Psnr(const I420Picture& a, const I420Picture& b);

}  // namespace qvtest
