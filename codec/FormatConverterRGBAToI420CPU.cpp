#include <cstddef>
#include <cstdint>

#include "codec/FormatConvertersCPU.h"

namespace qv::codec {

namespace {

// Plain loops over restrict pointers, so that the compiler vectorises them.
void LumaRow(const uint8_t* __restrict rgba, uint32_t width, uint8_t* __restrict y) {
    for (uint32_t x = 0; x < width; ++x) {
        const int32_t r = rgba[4 * x];
        const int32_t g = rgba[4 * x + 1];
        const int32_t b = rgba[4 * x + 2];
        y[x] = static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 4224) >> 8);
    }
}

// The sums of each 2 x 2 block divided by 4 (rounded down); the results lie within 16 ... 240 without a clamp.
void ChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint32_t width, uint8_t* __restrict u,
               uint8_t* __restrict v) {
    for (uint32_t i = 0; i < width / 2; ++i) {
        const uint8_t* a = row0 + 8 * i;
        const uint8_t* b = row1 + 8 * i;
        const int32_t r = (a[0] + a[4] + b[0] + b[4]) >> 2;
        const int32_t g = (a[1] + a[5] + b[1] + b[5]) >> 2;
        const int32_t bl = (a[2] + a[6] + b[2] + b[6]) >> 2;
        u[i] = static_cast<uint8_t>((112 * bl - 74 * g - 38 * r + 32896) >> 8);
        v[i] = static_cast<uint8_t>((112 * r - 94 * g - 18 * bl + 32896) >> 8);
    }
}

}  // namespace

bool FormatConverterRGBAToI420CPU::Convert(const ImageBuffer& source, ImageBuffer& target) {
    const uint32_t width = source.width;
    const uint32_t height = source.height;
    const size_t sourceRow = size_t{source.pitches[0]} + source.pitches[1] + source.pitches[2] + source.pitches[3];
    const size_t yPitch = target.pitches[0];
    const size_t uPitch = target.pitches[1];
    const size_t vPitch = target.pitches[2];

    const uint8_t* rows = source.data;
    uint8_t* y = target.data;
    uint8_t* u = y + size_t{width} * height;
    uint8_t* v = u + size_t{width / 2} * (height / 2);
    for (uint32_t pair = 0; pair < height / 2; ++pair) {
        ChromaRow(rows, rows + sourceRow, width, u, v);
        LumaRow(rows, width, y);
        LumaRow(rows + sourceRow, width, y + yPitch);
        rows += 2 * sourceRow;
        y += 2 * yPitch;
        u += uPitch;
        v += vPitch;
    }
    InitImageBufferWithHostMemory(target, width, height, TextureFormat::I420, target.data);
    return true;
}

}  // namespace qv::codec
