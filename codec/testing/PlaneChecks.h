// Planes for the GPU converter tests, whatever the API: random, uniform and smooth pictures, and the checks of
// converted planes against the float reference (ConversionReference.h).
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec/testing/ConversionReference.h"

namespace qvtest {

// Every texel of `actual` within `tolerance` steps of the expected bytes; the worst texel in the message otherwise.
::testing::AssertionResult PlaneMatches(const BytePlane& actual, const ExpectedPlane& expected, int tolerance);

// Every texel of `actual` within `tolerance` steps of the range that the expected planes span at that texel.
::testing::AssertionResult PlaneWithin(const BytePlane& actual, const std::vector<ExpectedPlane>& expected,
                                       int tolerance);

// Every channel of every texel equals `value` (for uniform pictures).
::testing::AssertionResult PlaneIs(const BytePlane& actual, std::vector<int> texel, int tolerance = 0);

// Random bytes of a plane (seeded: the same every run), and a plane of one texel value repeated.
BytePlane RandomPlane(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed);
BytePlane UniformPlane(uint32_t width, uint32_t height, std::vector<uint8_t> texel);
// A picture as a camera sees one: smooth waves of a random direction and phase per channel, with a little noise.
// Filtered samples between texels whose values differ a lot are off by a step or more (the texture unit's weights
// have a few bits only), so the chroma passes are compared on such pictures.
BytePlane SmoothPlane(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed);
// A smooth depth field whose 24-bit integers are 4096 j + 128 with j changing by at most 2 between neighbours:
// every filtered sample (weights in sixteenths, a little off) keeps the low byte far from a carry into the middle
// byte, which would move the packed colour by a whole step of blue.
DepthPlane SmoothDepths(uint32_t width, uint32_t height, uint32_t seed);

// Depths constant over each 2 x 2 block and a few hundred units of 24 bits apart from block to block, covering every
// byte value: a chroma sample takes equal depths whether the depth is filtered linearly or by the nearest texel
// (Vulkan drivers need not filter depth linearly), and a trace of a neighbour in a sample cannot carry the packed
// low byte into another unit.
DepthPlane BlockDepths(uint32_t width, uint32_t height, uint32_t seed);

// The references of planar YUV to RGBA with the filtered chroma one step lower and higher (a step of the 8-bit
// chroma planes), for PlaneWithin.
std::vector<ExpectedPlane> ChromaRange(const BytePlane& y, const BytePlane& chroma, const BytePlane* vPlane, bool srgb);

}  // namespace qvtest
