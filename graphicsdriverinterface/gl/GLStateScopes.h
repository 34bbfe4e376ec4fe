// Scopes that set the OpenGL state a GL back-end operation relies on and give the caller's state back at the end.
// Need a current context with loaded entry points.
#pragma once

#include <glad/gl.h>

namespace qv::graphics::DriverInterface {

// The draw and read framebuffer bindings.
class GLFramebufferBindingScope {
public:
    GLFramebufferBindingScope();
    ~GLFramebufferBindingScope();
    GLFramebufferBindingScope(const GLFramebufferBindingScope&) = delete;
    GLFramebufferBindingScope& operator=(const GLFramebufferBindingScope&) = delete;

private:
    GLint draw_ = 0;
    GLint read_ = 0;
};

// Host memory as the transfers of the tasks see it: rows tightly packed (alignment 1, so odd-width R8 and RG8 rows
// neither overrun the buffer nor skip bytes), no row length, image height or skips, and no pixel buffer bound (the
// pointer is host memory, not an offset). Pack: reads from the GL into host memory; unpack: the other way.
class GLPixelTransferScope {
public:
    enum class Direction { Pack, Unpack };
    explicit GLPixelTransferScope(Direction direction);
    ~GLPixelTransferScope();
    GLPixelTransferScope(const GLPixelTransferScope&) = delete;
    GLPixelTransferScope& operator=(const GLPixelTransferScope&) = delete;

private:
    static constexpr int kParameters = 6;
    const GLenum* names_;
    GLenum bufferTarget_;
    GLint saved_[kParameters] = {};
    GLint savedBuffer_ = 0;
};

}  // namespace qv::graphics::DriverInterface
