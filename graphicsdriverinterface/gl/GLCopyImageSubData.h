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

// Copies a region of four-channel 8-bit colour with the red and blue components exchanged, between a texture that
// stores them swapped and one that does not (GLSurfaceResource::StoresRedAndBlueSwapped), so that the colours stay
// the same. Each layer is read through a framebuffer into a pixel buffer and written from it into the destination;
// the texels stay on the GPU. Needs a current context; bindings and pixel-store state are as before afterwards.
// False, having copied the layers before it, when a source layer cannot be read.
bool GLCopyColourExchangingRedAndBlue(GLuint sourceName, GLenum sourceTarget, GLint sourceX, GLint sourceY,
                                      GLint sourceZ, GLuint destinationName, GLenum destinationTarget,
                                      GLint destinationX, GLint destinationY, GLint destinationZ, GLsizei width,
                                      GLsizei height, GLsizei depth);

// The path of the calling thread's current context.
GLCopyMode GLCopyModeOfCurrentContext();

}  // namespace qv::graphics
