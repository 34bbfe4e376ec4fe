// The CPU converters against libyuv's BT.601 conversions on random pictures. libyuv's RGBA byte order R, G, B, A is
// its "ABGR" (named by the little-endian word). It computes the same classic integer formulas, except that it averages
// each 2 x 2 block with rounding where ours shifts the sum down, so chroma may differ by one step, nothing else.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include "codec/FormatConvertersCPU.h"

namespace {

using namespace qv::codec;

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(byte(random));
    }
    return bytes;
}

struct Size {
    uint32_t width;
    uint32_t height;
};
const Size kSizes[] = {{64, 48}, {1280, 16}, {30, 10}, {17, 9}, {2, 2}};

// The largest difference of two planes over the columns and rows the converter writes.
int MaxDifference(const uint8_t* a, const uint8_t* b, uint32_t pitch, uint32_t columns, uint32_t rows) {
    int largest = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            const size_t at = size_t{row} * pitch + column;
            largest = std::max(largest, std::abs(int{a[at]} - int{b[at]}));
        }
    }
    return largest;
}

TEST(LibyuvComparisonTest, RgbaToI420) {
    uint32_t seed = 1;
    for (const Size& size : kSizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const uint32_t w = size.width;
        const uint32_t h = size.height;
        std::vector<uint8_t> rgba = RandomBytes(size_t{w} * h * 4, seed++);
        ImageBuffer source;
        InitImageBufferWithHostMemory(source, w, h, TextureFormat::RGBA8, rgba.data());
        ImageBuffer target;
        InitImageBufferWithHostMemory(target, w, h, TextureFormat::I420, nullptr);
        std::vector<uint8_t> ours(target.size);
        target.data = ours.data();
        ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(source, target));

        // libyuv's chroma planes hold the partial blocks of odd sizes too: its own layout, same pitches.
        const uint32_t chromaWidth = (w + 1) / 2;
        const uint32_t chromaHeight = (h + 1) / 2;
        std::vector<uint8_t> y(size_t{w} * h), u(size_t{chromaWidth} * chromaHeight), v(u.size());
        ASSERT_EQ(libyuv::ABGRToI420(rgba.data(), int(w * 4), y.data(), int(w), u.data(), int(chromaWidth), v.data(),
                                     int(chromaWidth), int(w), int(h)),
                  0);
        const uint8_t* ourU = ours.data() + size_t{w} * h;
        const uint8_t* ourV = ourU + size_t{w / 2} * (h / 2);
        EXPECT_EQ(MaxDifference(ours.data(), y.data(), w, w, h / 2 * 2), 0);
        std::vector<uint8_t> theirU(size_t{w / 2} * (h / 2)), theirV(theirU.size());
        for (uint32_t row = 0; row < h / 2; ++row) {
            for (uint32_t column = 0; column < w / 2; ++column) {
                theirU[size_t{row} * (w / 2) + column] = u[size_t{row} * chromaWidth + column];
                theirV[size_t{row} * (w / 2) + column] = v[size_t{row} * chromaWidth + column];
            }
        }
        EXPECT_LE(MaxDifference(ourU, theirU.data(), w / 2, w / 2, h / 2), 1);
        EXPECT_LE(MaxDifference(ourV, theirV.data(), w / 2, w / 2, h / 2), 1);
    }
}

TEST(LibyuvComparisonTest, I420ToRgba) {
    uint32_t seed = 100;
    for (const Size& size : kSizes) {
        const uint32_t w = size.width / 2 * 2;
        const uint32_t h = size.height / 2 * 2;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        ImageBuffer source;
        InitImageBufferWithHostMemory(source, w, h, TextureFormat::I420, nullptr);
        std::vector<uint8_t> planes = RandomBytes(source.size, seed++);
        source.data = planes.data();
        ImageBuffer target;
        std::vector<uint8_t> ours(size_t{w} * h * 4);
        InitImageBufferWithHostMemory(target, w, h, TextureFormat::RGBA8, ours.data());
        ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source, target));

        std::vector<uint8_t> theirs(ours.size());
        const uint8_t* u = planes.data() + size_t{w} * h;
        const uint8_t* v = u + size_t{w / 2} * (h / 2);
        ASSERT_EQ(libyuv::I420ToABGR(planes.data(), int(w), u, int(w / 2), v, int(w / 2), theirs.data(), int(w * 4),
                                     int(w), int(h)),
                  0);
        EXPECT_EQ(MaxDifference(ours.data(), theirs.data(), w * 4, w * 4, h), 0);
    }
}

}  // namespace
