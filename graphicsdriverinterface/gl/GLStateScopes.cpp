/*
 * Saves OpenGL binding and pixel-store state on construction and puts it back on destruction, so
 * that transfers and copies can change it without disturbing the surrounding code. Both ends act
 * on the current context, so the same context must be current when a scope begins and ends.
 */
#include "graphicsdriverinterface/gl/GLStateScopes.h"

namespace qv::graphics::DriverInterface {

namespace {

// Alignment first; the others are reset to 0.
constexpr GLenum kPackParameters[] = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT,
                                      GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS,  GL_PACK_SKIP_IMAGES};
constexpr GLenum kUnpackParameters[] = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT,
                                        GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_ROWS,  GL_UNPACK_SKIP_IMAGES};

}  // namespace

GLFramebufferBindingScope::GLFramebufferBindingScope() {
    // Draw and read are saved separately because they can name different framebuffers.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_);
}

GLFramebufferBindingScope::~GLFramebufferBindingScope() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_));
}

GLPixelTransferScope::GLPixelTransferScope(Direction direction)
    : names_(direction == Direction::Pack ? kPackParameters : kUnpackParameters),
      bufferTarget_(direction == Direction::Pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER) {
    for (int i = 0; i < kParameters; ++i) {
        glGetIntegerv(names_[i], &saved_[i]);
        // Alignment 1 with the rest 0 means tightly packed rows: three RGB8 texels take 9 bytes,
        // where an alignment of 4 would pad them to 12.
        glPixelStorei(names_[i], i == 0 ? 1 : 0);
    }
    glGetIntegerv(bufferTarget_ == GL_PIXEL_PACK_BUFFER ? GL_PIXEL_PACK_BUFFER_BINDING : GL_PIXEL_UNPACK_BUFFER_BINDING,
                  &savedBuffer_);
    // While a pixel buffer is bound, OpenGL takes the data pointer of a transfer as an offset into
    // it, so client memory needs binding 0.
    if (savedBuffer_ != 0) {
        glBindBuffer(bufferTarget_, 0);
    }
}

GLPixelTransferScope::~GLPixelTransferScope() {
    for (int i = 0; i < kParameters; ++i) {
        glPixelStorei(names_[i], saved_[i]);
    }
    // A saved 0 is not bound again, so code inside the scope must unbind any pixel buffer it
    // binds.
    if (savedBuffer_ != 0) {
        glBindBuffer(bufferTarget_, static_cast<GLuint>(savedBuffer_));
    }
}

}  // namespace qv::graphics::DriverInterface
