// A 2D texture name with its size. The wrapper never deletes the texture: the name belongs to whoever
// keeps it (the owned flag stays false for both ways of making one).
#pragma once

#include <glad/gl.h>

namespace qv {

class GLTexture {
public:
    // A new zero-filled (or data-filled) texture, made by GLCreateTexture.
    GLTexture(GLsizei width, GLsizei height, GLint internalFormat, GLenum format, GLenum type,
              const void* data = nullptr);
    // Wraps an existing texture and reads its size, also into width and height.
    GLTexture(GLuint texture, GLint& width, GLint& height);
    ~GLTexture();

    GLTexture(const GLTexture&) = delete;
    GLTexture& operator=(const GLTexture&) = delete;

    GLuint GetName() const { return texture_; }
    GLint GetWidth() const { return width_; }
    GLint GetHeight() const { return height_; }
    bool IsOwned() const { return owned_; }

private:
    GLuint texture_ = 0;
    GLint width_ = 0;
    GLint height_ = 0;
    bool owned_ = false;
};

}  // namespace qv
