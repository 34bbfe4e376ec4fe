/*
 * Checks that a copy made in slices equals its source and stops at the right byte, for sizes on
 * both sides of the slice edges.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/utils/CopyInSlices.h"

namespace {

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; the second term shifts the pattern, so a misplaced
        // slice is noticed.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// Sizes around the slice edges: every byte arrives once, in its place, and nothing past the end is written.
TEST(CopyInSlicesTest, CopiesEveryByteWhateverTheSizeAgainstTheSlice) {
    struct Case {
        size_t size;
        size_t slice;
    };
    // 53 is three slices of 16 plus 5. A slice size of 0 must still copy everything.
    const Case cases[] = {{0, 16},  {1, 16},  {15, 16}, {16, 16},  {17, 16},
                          {53, 16}, {100, 1}, {100, 0}, {5, 1000}, {kCopySliceBytes * 3 + 5, kCopySliceBytes}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " slice " + std::to_string(c.slice));
        const std::vector<uint8_t> source = Pattern(c.size);
        // The eight extra bytes reveal a write past the end.
        std::vector<uint8_t> target(c.size + 8, 0xEE);
        CopyInSlices(target.data(), source.data(), c.size, c.slice);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), target.begin()));
        EXPECT_EQ(std::vector<uint8_t>(8, 0xEE), std::vector<uint8_t>(target.end() - 8, target.end()));
    }
}

}  // namespace
