// Test support of the OpenGL back end: a headless context that plays the device window's context (current on the
// test's thread), wrapped in a render device context as the application wraps its window's, and the facts of the
// driver that the version- and vendor-dependent paths turn on (tests run again with MESA_GL_VERSION_OVERRIDE and
// Mesa's force_gl_vendor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/glutils/EglContext.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

// A headless context standing for the device window's, current on the calling thread, wrapped in a render device
// context as the program wraps its window's. All empty when either cannot be made or made current.
struct WindowStandIn {
    std::unique_ptr<qv::EglContext> window;
    std::shared_ptr<di::GLRenderDevice> device;
    std::shared_ptr<di::RenderDeviceContext> context;  // wraps window
};
WindowStandIn MakeWindowStandIn();

class GLDriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The version of the current context, as major * 10 + minor (45 for 4.5).
    static int Version();
    static std::string Vendor();

    // A surface of the wrapped context that the test releases at its end.
    std::shared_ptr<di::SurfaceResource> Surface(uint32_t width, uint32_t height, di::TextureFormat format,
                                                 uint32_t layers = 1);

    std::unique_ptr<qv::EglContext> window_;  // stands for the device window's context
    std::shared_ptr<di::GLRenderDevice> device_;
    std::shared_ptr<di::RenderDeviceContext> context_;  // wraps window_
    std::vector<std::shared_ptr<di::SurfaceResource>> surfaces_;
};

// Bytes that tell rows, layers and channels apart.
std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed = 0);

// The texels of frame number `frame` of a ping-pong: its number in the first four bytes (little-endian), then the
// pattern of its low byte, so that a stale, skipped or torn frame differs.
std::vector<uint8_t> FrameBytes(size_t size, uint32_t frame);

// The texels of a texture's level 0 in a transfer format and type, tightly packed, bottom row first.
std::vector<uint8_t> ReadTexture(GLenum target, GLuint texture, GLenum format, GLenum type, size_t size);

}  // namespace qvtest
