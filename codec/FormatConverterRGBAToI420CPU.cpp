#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/FormatConvertersCPU.h"

namespace qv::codec {

namespace {

// The rows are plain loops over whole pixels (one 32-bit word, red in the low byte) that the compiler vectorises;
// the clone for the processor's vector width is chosen at run time. Red and blue travel side by side in one word
// (0x00BB00RR) wherever a sum or a product of them fits 16 bits, which halves the work on them. Every sum is
// complete within 0 ... 65535, so the results are those of the formulas' 32-bit arithmetic.
static_assert(std::endian::native == std::endian::little, "a pixel word holds red in its low byte");

// Under ThreadSanitizer the clones' resolver is instrumented too and runs while the program is relocated, before the
// sanitizer's runtime is set up: the program would crash before main. That build keeps the default code only.
#if defined(__SANITIZE_THREAD__)
#define QV_VECTOR_CLONES
#else
#define QV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

constexpr uint32_t kRedBlue = 0x00ff00ff;

uint32_t PixelAt(const uint8_t* rgba, size_t index) {
    uint32_t pixel;
    std::memcpy(&pixel, rgba + 4 * index, sizeof pixel);
    return pixel;
}

uint32_t GreenOf(uint32_t pixel) {
    return (pixel >> 8) & 0xff;
}

QV_VECTOR_CLONES void LumaRow(const uint8_t* __restrict rgba, uint32_t width, uint8_t* __restrict y) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t p = PixelAt(rgba, x);
        // Bits 16 to 31 of the product hold 66 R + 25 B (at most 23205; 25 R below them carries nothing).
        const uint32_t redBlue = ((p & kRedBlue) * (25 + (66u << 16))) >> 16;
        y[x] = static_cast<uint8_t>((redBlue + 129 * GreenOf(p) + 4224) >> 8);
    }
}

// The sums of each 2 x 2 block divided by 4 (rounded down); the results lie within 16 ... 240 without a clamp.
QV_VECTOR_CLONES void ChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint32_t width,
                                uint8_t* __restrict u, uint8_t* __restrict v) {
    for (uint32_t i = 0; i < width / 2; ++i) {
        const uint32_t a = PixelAt(row0, 2 * size_t{i});
        const uint32_t b = PixelAt(row0, 2 * size_t{i} + 1);
        const uint32_t c = PixelAt(row1, 2 * size_t{i});
        const uint32_t d = PixelAt(row1, 2 * size_t{i} + 1);
        const uint32_t redBlue = (a & kRedBlue) + (b & kRedBlue) + (c & kRedBlue) + (d & kRedBlue);
        const auto r = uint16_t((redBlue & 0xffff) >> 2);
        const auto g = uint16_t((GreenOf(a) + GreenOf(b) + GreenOf(c) + GreenOf(d)) >> 2);
        const auto bl = uint16_t(redBlue >> 18);
        // In 16-bit lanes: a sum may pass below 0 on the way, which wraps and comes back.
        const auto uSum = uint16_t(112 * bl - 74 * g - 38 * r + 32896);
        const auto vSum = uint16_t(112 * r - 94 * g - 18 * bl + 32896);
        u[i] = static_cast<uint8_t>(uSum >> 8);
        v[i] = static_cast<uint8_t>(vSum >> 8);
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
