/*
 * Gives OpenGL tests a context of their own, a framebuffer to draw into, and ways to read back
 * pixels, texels and live object names. SetUp makes the context current, and TearDown checks for a
 * leftover OpenGL error before letting it go, so the other helpers that call OpenGL belong between
 * the two.
 */
#include "graphicshelpers/glutils/tests/GLTestContext.h"

#include <ostream>

namespace qvtest {

void GLContextTest::SetUp() {
    context_ = qv::EglContext::CreateHeadless();
    ASSERT_NE(context_, nullptr) << "no headless OpenGL context";
    ASSERT_TRUE(context_->MakeCurrent());
    // Clears errors left from before the test, so that the check in TearDown sees only the test's
    // own. Several flags can be set at once, hence the loop.
    while (glGetError() != GL_NO_ERROR) {
    }
}

void GLContextTest::TearDown() {
    // GoogleTest runs TearDown even after a failed SetUp, and context_ is null when no context
    // could be made.
    if (context_) {
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        context_->ReleaseCurrent();
        context_.reset();
    }
}

OffscreenTarget::OffscreenTarget(int width, int height) : width_(width), height_(height) {
    texture_ = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, width, height);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, width, height);
}

// Makes OpenGL calls, so a target must be destroyed before TearDown releases the context.
OffscreenTarget::~OffscreenTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
}

void OffscreenTarget::Clear(float r, float g, float b, float a) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
}

Rgba OffscreenTarget::Pixel(int x, int y) const {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    Rgba pixel = ReadPixel(x, y);
    // Binds for drawing as well as reading: after Pixel, draws go to this target even if another
    // one was bound before.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    return pixel;
}

Rgba ReadPixel(int x, int y) {
    Rgba pixel{};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    return pixel;
}

std::vector<uint8_t> ReadTextureRgba(GLuint texture, int width, int height) {
    // The 0xCD filling makes texels that were not written stand out from a texture of zeros.
    std::vector<uint8_t> texels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u, 0xCD);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texels;
}

// Asks about each name from 1 up to limit - 1, so the default of 64 covers 1 to 63; an object with
// a higher name is missed.
std::vector<GLuint> LiveShaders(GLuint limit) {
    std::vector<GLuint> live;
    for (GLuint name = 1; name < limit; ++name) {
        if (glIsShader(name)) {
            live.push_back(name);
        }
    }
    return live;
}

std::vector<GLuint> LivePrograms(GLuint limit) {
    std::vector<GLuint> live;
    for (GLuint name = 1; name < limit; ++name) {
        if (glIsProgram(name)) {
            live.push_back(name);
        }
    }
    return live;
}

}  // namespace qvtest

std::ostream& operator<<(std::ostream& out, const qvtest::Rgba& pixel) {
    // Without the casts the uint8_t values would print as characters; opaque red prints as (255,
    // 0, 0, 255).
    return out << "(" << int(pixel[0]) << ", " << int(pixel[1]) << ", " << int(pixel[2]) << ", " << int(pixel[3])
               << ")";
}
