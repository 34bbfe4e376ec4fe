// Copies a region between two OpenGL textures on any OpenGL version: with glCopyImageSubData from OpenGL 4.3 on,
// else by framebuffer blits, layer by layer. The path follows the version of the current context.
#pragma once

#include <cstdint>

#include <glad/gl.h>

namespace qv::graphics {

enum class GLCopyMode : int32_t {
    CopyImage = 1,  // the driver's glCopyImageSubData
    Blit = 2,       // read and draw framebuffers made for the copy, glBlitFramebuffer
};

// The arguments of glCopyImageSubData, then two flags for the blit path: `depth` copies the depth attachment
// (else colour attachment 0) and `srgb` blits with GL_FRAMEBUFFER_SRGB on (else off). Sources and destinations
// are GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY or GL_TEXTURE_RECTANGLE textures. Needs a current context; the
// framebuffer bindings and the sRGB switch are as before afterwards.
void GLCopyImageSubData(GLuint sourceName, GLenum sourceTarget, GLint sourceLevel, GLint sourceX, GLint sourceY,
                        GLint sourceZ, GLuint destinationName, GLenum destinationTarget, GLint destinationLevel,
                        GLint destinationX, GLint destinationY, GLint destinationZ, GLsizei width, GLsizei height,
                        GLsizei depth, bool depthAttachment, bool srgb);

// The path of the calling thread's current context.
GLCopyMode GLCopyModeOfCurrentContext();

}  // namespace qv::graphics
