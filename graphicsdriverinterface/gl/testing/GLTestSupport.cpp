/*
 * Builds the headless context and its wrapper for the OpenGL tests, and makes and reads the texels
 * they compare. SetUp takes the parts from MakeWindowStandIn and starts with no pending OpenGL
 * errors; Surface records what a test creates; TearDown releases that first, then the wrapping
 * context, then the window. The byte helpers are pure functions, while ReadTexture needs a current
 * context.
 */
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

#include <cstdlib>

namespace qvtest {

WindowStandIn MakeWindowStandIn() {
    WindowStandIn standIn;
    standIn.window = qv::EglContext::CreateHeadless();
    if (!standIn.window || !standIn.window->MakeCurrent()) {
        return {};
    }
    standIn.device = di::CreateGLRenderDevice();
    standIn.context = standIn.device->CreateRenderDeviceContextFromNative(nullptr);
    if (!standIn.context || !standIn.context->MakeCurrent()) {
        return {};
    }
    return standIn;
}

void GLDriverTest::SetUp() {
    WindowStandIn standIn = MakeWindowStandIn();
    ASSERT_NE(standIn.context, nullptr) << "no headless OpenGL context";
    window_ = std::move(standIn.window);
    device_ = std::move(standIn.device);
    context_ = std::move(standIn.context);
    // glGetError hands out one recorded error per call, so it is drained until none is left;
    // otherwise the check in TearDown would blame the test for errors of the set-up.
    while (glGetError() != GL_NO_ERROR) {
    }
    // The runs with another version or vendor test nothing unless the driver honours them.
    if (const char* vendor = std::getenv("force_gl_vendor")) {
        ASSERT_EQ(Vendor(), vendor);
    }
    if (const char* version = std::getenv("MESA_GL_VERSION_OVERRIDE")) {
        // The comparison is of text: version 41 becomes "4.1", so the variable must hold plain
        // major.minor to pass.
        ASSERT_EQ(std::to_string(Version() / 10) + "." + std::to_string(Version() % 10), version);
    }
}

void GLDriverTest::TearDown() {
    if (!window_) {
        return;
    }
    // A test may have left another context current, or none, and the releases below need this one.
    window_->MakeCurrent();
    for (const auto& surface : surfaces_) {
        (void)surface->Release();
    }
    // Checked after the surfaces are released, so that errors from their release count as well,
    // and while the context is still there to ask.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    if (context_) {
        EXPECT_TRUE(context_->Release());
    }
    window_->ReleaseCurrent();
    window_.reset();
}

int GLDriverTest::Version() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    return major * 10 + minor;
}

std::string GLDriverTest::Vendor() {
    const GLubyte* vendor = glGetString(GL_VENDOR);
    return vendor != nullptr ? reinterpret_cast<const char*>(vendor) : "";
}

std::shared_ptr<di::SurfaceResource> GLDriverTest::Surface(uint32_t width, uint32_t height, di::TextureFormat format,
                                                           uint32_t layers) {
    auto surface = context_->CreateSurfaceResource(width, height, format, layers);
    if (surface) {
        surfaces_.push_back(surface);
    }
    return surface;
}

std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 breaks that. With seed 0, byte 0 is 0 and
        // byte 256 is 1792 + 1, which is 1 in the low eight bits.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
    }
    return bytes;
}

std::vector<uint8_t> FrameBytes(size_t size, uint32_t frame) {
    std::vector<uint8_t> bytes = PatternBytes(size, static_cast<uint8_t>(frame));
    for (size_t i = 0; i < 4 && i < size; ++i) {
        // Frame 258 begins with the bytes 2, 1, 0, 0, and the rest is the pattern of seed 2. A
        // buffer shorter than four bytes gets as many as fit.
        bytes[i] = static_cast<uint8_t>(frame >> (8 * i));
    }
    return bytes;
}

std::vector<uint8_t> ReadTexture(GLenum target, GLuint texture, GLenum format, GLenum type, size_t size) {
    std::vector<uint8_t> texels(size, 0xCD);
    GLint alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // With an alignment of 4, a row of three one-byte texels would be padded to four bytes and the
    // read could run past size. The caller's alignment is put back below.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(target, texture);
    glGetTexImage(target, 0, format, type, texels.data());
    glBindTexture(target, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    return texels;
}

}  // namespace qvtest
