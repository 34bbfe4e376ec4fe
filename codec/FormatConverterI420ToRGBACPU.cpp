#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/FormatConvertersCPU.h"

namespace qv::codec {

namespace {

uint8_t Clamp(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range in fixed point with 6 fractional bits: 2.018 (U to B), 0.391 and 0.813 (U and V to G), 1.596
// (V to R); the offsets fold in the luma offset 16 and the chroma offset 128.
void WritePixel(uint8_t luma, int32_t u, int32_t v, uint8_t* __restrict rgba) {
    // The luma gain 1.164 in 6 fractional bits (18997) with the 8-bit value widened to 16 bits (x 257).
    const auto y1 = static_cast<int32_t>((uint32_t{luma} * 4882229u) >> 16);
    rgba[0] = Clamp((y1 + 102 * v - 14216) >> 6);
    rgba[1] = Clamp((y1 - 25 * u - 52 * v + 8696) >> 6);
    rgba[2] = Clamp((y1 + 128 * u - 17544) >> 6);
    rgba[3] = 255;
}

void ConvertRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v, uint32_t width,
                uint8_t* __restrict rgba) {
    for (uint32_t i = 0; i < width / 2; ++i) {
        WritePixel(y[2 * i], u[i], v[i], rgba + 8 * i);
        WritePixel(y[2 * i + 1], u[i], v[i], rgba + 8 * i + 4);
    }
}

}  // namespace

bool FormatConverterI420ToRGBACPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    const uint32_t width = source.width;
    const uint32_t height = source.height;
    const size_t yPitch = source.pitches[0];
    const size_t uPitch = source.pitches[1];
    const size_t vPitch = source.pitches[2];
    const size_t targetRow = size_t{target.pitches[0]} + target.pitches[1] + target.pitches[2] + target.pitches[3];

    const uint8_t* y = source.data;
    const uint8_t* u = y + size_t{width} * height;
    const uint8_t* v = u + size_t{height / 2} * (width / 2);
    // Each chroma row serves two luma rows. A trailing odd row has no chroma row of its own and takes the last one:
    // the row after it lies past the plane (past the whole picture for V).
    const uint32_t chromaRows = height / 2;
    uint8_t* rgba = target.data;
    for (uint32_t row = 0; row < height && chromaRows > 0; ++row) {
        const size_t chromaRow = std::min(row / 2, chromaRows - 1);
        ConvertRow(y, u + chromaRow * uPitch, v + chromaRow * vPitch, width, rgba);
        y += yPitch;
        rgba += targetRow;
    }
    InitImageBufferWithHostMemory(target, width, height, TextureFormat::RGBA8, target.data);
    return true;
}

}  // namespace qv::codec
