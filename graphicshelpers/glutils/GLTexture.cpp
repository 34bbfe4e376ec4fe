/*
 * Pairs a 2D texture name with its size, either by creating the texture or by asking the driver
 * about an existing one.
 */
#include "graphicshelpers/glutils/GLTexture.h"

#include "graphicshelpers/glutils/GLUtils.h"

namespace qv {

GLTexture::GLTexture(GLsizei width, GLsizei height, GLint internalFormat, GLenum format, GLenum type, const void* data)
    : texture_(GLCreateTexture(internalFormat, format, type, width, height, data)), width_(width), height_(height) {}

GLTexture::GLTexture(GLuint texture, GLint& width, GLint& height) : texture_(texture) {
    // The query leaves 0 bound to GL_TEXTURE_2D on the active unit.
    GLGetTextureSize(texture_, width_, height_);
    width = width_;
    height = height_;
}

GLTexture::~GLTexture() {
    if (owned_ && texture_ != 0) {
        glDeleteTextures(1, &texture_);
    }
}

}  // namespace qv
