// Planes on the OpenGL test context for the converter tests: surfaces filled from host bytes or depths, read back,
// and compared with the float reference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codec/testing/ConversionReference.h"
#include "codec/testing/PlaneChecks.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace qvtest {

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

}  // namespace qvtest
