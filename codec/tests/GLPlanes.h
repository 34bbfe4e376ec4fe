// Planes on the OpenGL test context for the converter tests: surfaces filled from host bytes or depths, read back,
// and compared with the float reference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codec/testing/ConversionReference.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace codectest {

namespace di = qv::graphics::DriverInterface;

class GLPlanesTest : public qvtest::GLDriverTest {
protected:
    // A surface of the format holding the plane's bytes (RGBA8, SRGBA8, R8 or RG8).
    std::shared_ptr<di::SurfaceResource> Upload(const BytePlane& plane, di::TextureFormat format);
    std::shared_ptr<di::SurfaceResource> Upload(const DepthPlane& plane);
    // A zero-filled surface.
    std::shared_ptr<di::SurfaceResource> Target(uint32_t width, uint32_t height, di::TextureFormat format);
    // The surface's texels in its own format (RGBA8 for SRGBA8: the stored bytes).
    BytePlane Download(const std::shared_ptr<di::SurfaceResource>& surface);
};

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

}  // namespace codectest
