#include "tools/clientlite/FramePattern.h"

#include <algorithm>
#include <cstring>

namespace clientlite {

namespace {

// The strip: at x = kStripLeft, a marker cell in the eye's colour, then 32 cells of the tag's bits, most significant
// first, white for 1 and black for 0; cells kCellWidth x kCellHeight texels, centred on the middle rows. It keeps to
// the right half of the eye, where the device window's status overlay (over the left eye's left part) leaves it
// visible at the window's default size.
constexpr uint32_t kCellWidth = 16;
constexpr uint32_t kCellHeight = 32;
constexpr uint32_t kTagBits = 32;
constexpr uint32_t kStripRightMargin = 48;
constexpr uint32_t kStripLeft = kFrameWidth - kStripRightMargin - (kTagBits + 1) * kCellWidth;

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kEyeMarker[kFrameLayers] = {{0, 255, 0}, {255, 0, 255}};

void PutRgba(uint8_t* texel, Rgb colour) {
    texel[0] = colour.r;
    texel[1] = colour.g;
    texel[2] = colour.b;
    texel[3] = 255;
}

// A cell of the full-size frame's strip, stretched horizontally to a frame `width` texels wide.
void FillCell(uint8_t* layer, uint32_t width, uint32_t top, uint32_t fullLeft, Rgb colour) {
    const uint64_t left = uint64_t{fullLeft} * width / kFrameWidth;
    const uint64_t right = uint64_t{fullLeft + kCellWidth} * width / kFrameWidth;
    for (uint32_t y = top; y < top + kCellHeight; ++y) {
        uint8_t* row = layer + size_t{y} * width * 4;
        for (uint64_t x = left; x < right; ++x)
            PutRgba(row + x * 4, colour);
    }
}

}  // namespace

void LayeredImage::Resize(uint32_t newWidth, uint32_t newHeight, uint32_t newLayers, uint32_t newBytesPerTexel) {
    width = newWidth;
    height = newHeight;
    layers = newLayers;
    bytesPerTexel = newBytesPerTexel;
    bytes.resize(size_t{width} * height * layers * bytesPerTexel);
}

void DrawTagStrip(uint64_t tag, LayeredImage& frame) {
    if (frame.bytesPerTexel != 4 || frame.width < kFrameWidth / 2 || frame.height < kCellHeight)
        return;
    const uint32_t top = frame.height / 2 - kCellHeight / 2;
    for (uint32_t layer = 0; layer < frame.layers; ++layer) {
        uint8_t* texels = frame.Layer(layer);
        FillCell(texels, frame.width, top, kStripLeft, kEyeMarker[std::min(layer, kFrameLayers - 1)]);
        for (uint32_t bit = 0; bit < kTagBits; ++bit) {
            const bool set = (tag >> (kTagBits - 1 - bit)) & 1;
            FillCell(texels, frame.width, top, kStripLeft + (bit + 1) * kCellWidth,
                     set ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
        }
    }
}

void DrawTestPattern(uint64_t frameIndex, uint64_t tag, LayeredImage& frame) {
    if (frame.bytesPerTexel != 4 || frame.width == 0)
        return;
    // Left eye: blue diagonal bands moving right; right eye: red bands moving down. A texel's band depends on
    // (x + y / 2 - shift) mod 256 on the left and (y + x / 2 - shift) mod 256 on the right, and its green on the row
    // alone: each row is a window into one period row of the eye's bands in the row's green, so a frame costs about
    // one copy of its bytes (a period row is made anew only when the green changes, every tenth row at full size).
    const uint32_t shift = static_cast<uint32_t>(frameIndex * 8);
    const size_t rowBytes = size_t{frame.width} * 4;
    std::vector<uint32_t> period;
    for (uint32_t layer = 0; layer < frame.layers; ++layer) {
        const bool left = layer == 0;
        // Texel i of the period row has wave i on the left and i / 2 on the right: bands of 128 texels on the left,
        // 256 on the right, and offsets that step by two texels per row on the right.
        const uint32_t band = left ? 128u : 256u;
        const uint32_t periodTexels = 2 * band + frame.width;
        period.resize(periodTexels);
        int green = -1;
        uint8_t* texels = frame.Layer(layer);
        for (uint32_t y = 0; y < frame.height; ++y) {
            const auto rowGreen = static_cast<uint8_t>(y * 96 / frame.height);
            if (rowGreen != green) {
                green = rowGreen;
                uint32_t colours[2];
                for (uint32_t high = 0; high < 2; ++high) {
                    const uint8_t level = high ? 160 : 48;
                    const uint8_t texel[4] = {left ? uint8_t{24} : level, rowGreen, left ? level : uint8_t{24}, 255};
                    std::memcpy(&colours[high], texel, sizeof texel);
                }
                for (uint32_t i = 0; i < periodTexels; i += band)
                    std::fill_n(period.data() + i, std::min(band, periodTexels - i), colours[(i / band) % 2]);
            }
            const uint32_t offset = left ? static_cast<uint8_t>(y / 2 - shift) : 2u * static_cast<uint8_t>(y - shift);
            std::memcpy(texels + size_t{y} * rowBytes, period.data() + offset, rowBytes);
        }
    }
    DrawTagStrip(tag, frame);
}

void DrawDepthRamp(LayeredImage& depth) {
    if (depth.bytesPerTexel != 4)
        return;
    for (uint32_t layer = 0; layer < depth.layers; ++layer) {
        uint8_t* texels = depth.Layer(layer);
        for (uint32_t y = 0; y < depth.height; ++y) {
            const float value = layer == 0 ? float(y) / float(depth.height) : 1.0f - float(y) / float(depth.height);
            for (uint32_t x = 0; x < depth.width; ++x)
                std::memcpy(texels + (size_t{y} * depth.width + x) * 4, &value, sizeof value);
        }
    }
}

std::optional<EyeTag> ReadEyeTag(const uint8_t* rgba, uint32_t width, uint32_t height, size_t rowStrideBytes,
                                 size_t texelBytes) {
    if (rgba == nullptr || width == 0 || height < 2 || texelBytes < 3)
        return std::nullopt;
    // Cell centres of the full-size frame, scaled to this image; the middle row lies inside the strip either way up.
    const uint32_t y = height / 2;
    auto at = [&](uint32_t cell) {
        const uint64_t fullX = kStripLeft + uint64_t{cell} * kCellWidth + kCellWidth / 2;
        const uint64_t x = fullX * width / kFrameWidth;
        return rgba + y * rowStrideBytes + std::min<uint64_t>(x, width - 1) * texelBytes;
    };
    auto near = [](const uint8_t* texel, Rgb colour) {
        auto close = [](int a, int b) { return a - b < 48 && b - a < 48; };
        return close(texel[0], colour.r) && close(texel[1], colour.g) && close(texel[2], colour.b);
    };
    EyeTag tag;
    if (near(at(0), kEyeMarker[0])) {
        tag.eye = 0;
    } else if (near(at(0), kEyeMarker[1])) {
        tag.eye = 1;
    } else {
        return std::nullopt;
    }
    for (uint32_t bit = 0; bit < kTagBits; ++bit) {
        const uint8_t* texel = at(bit + 1);
        const bool white = near(texel, {255, 255, 255});
        if (!white && !near(texel, {0, 0, 0}))
            return std::nullopt;
        tag.id = (tag.id << 1) | (white ? 1u : 0u);
    }
    return tag;
}

}  // namespace clientlite
