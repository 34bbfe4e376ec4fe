// The frames the client stand-in sends: two-layer sRGB-encoded RGBA8 images (layer 0 the left eye, layer 1 the
// right), rows top first, layers back to back. The test pattern moves from frame to frame and carries, across the
// middle of each eye, a strip of cells that names the eye and the contract id, readable again from a screenshot of the
// device window (scaled, and flipped upside down or not: the strip straddles the middle rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace clientlite {

constexpr uint32_t kFrameWidth = 1280;
constexpr uint32_t kFrameHeight = 960;
constexpr uint32_t kFrameLayers = 2;

// Texels of one or more layers of equal size, layer after layer, rows top first, no padding.
struct LayeredImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layers = 0;
    uint32_t bytesPerTexel = 4;
    std::vector<uint8_t> bytes;

    void Resize(uint32_t newWidth, uint32_t newHeight, uint32_t newLayers, uint32_t newBytesPerTexel);
    uint8_t* Layer(uint32_t layer) { return bytes.data() + size_t{layer} * width * height * bytesPerTexel; }
    const uint8_t* Layer(uint32_t layer) const { return bytes.data() + size_t{layer} * width * height * bytesPerTexel; }
};

// The moving pattern of frame `frameIndex` (the motion) tagged with `tag` (the contract id) in every layer, at the
// image's size (the strip needs at least 640 x 32 texels; 2 layers of kFrameWidth x kFrameHeight RGBA8 is what the
// device shows).
void DrawTestPattern(uint64_t frameIndex, uint64_t tag, LayeredImage& frame);

// Writes the tag strip into every layer of an image (a picture from a file keeps its pixels elsewhere). The strip of
// a full-size frame is stretched to the image's width, so that it reads back from images of any such size.
void DrawTagStrip(uint64_t tag, LayeredImage& frame);

// A two-layer 32-bit float depth image: a ramp from near (top) to far (bottom), another in the right eye.
void DrawDepthRamp(LayeredImage& depth);

struct EyeTag {
    uint32_t eye = 0;  // 0 left, 1 right
    uint32_t id = 0;   // the low 32 bits of the tag
};

// Reads the strip from one eye's RGBA8 image of any size (the eye's part of a screenshot, say); nothing when the
// eye marker is not there. rowStrideBytes is the distance between rows.
std::optional<EyeTag> ReadEyeTag(const uint8_t* rgba, uint32_t width, uint32_t height, size_t rowStrideBytes,
                                 size_t texelBytes = 4);

}  // namespace clientlite
