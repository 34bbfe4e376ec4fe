// OpenGL helpers: shaders and programs compiled with readable error logs, 2D textures. Every function
// needs a current OpenGL context whose functions are loaded.
#pragma once

#include <vector>

#include <glad/gl.h>

namespace qv {

// Loads the OpenGL entry points through the given lookup (needs a current context). The entry points are
// process-wide and the same for every context of the driver, so they are loaded once: later calls
// return true at once, and a failed load is retried by the next call.
bool GLLoadFunctions(GLADloadfunc lookup);

// A shader of the type compiled from one source text; 0 (after logging the compiler's message and the
// numbered source) when it does not compile.
GLuint GLCompileShader(const char* source, GLenum type);

// A linked program of the given stages; the geometry source may be null. The extra shaders (already
// compiled, owned by the caller) are attached first. 0 when a stage or the link fails; no shader or
// program object made here is left behind then.
GLuint GLCompileProgram(const char* vertexSource, const char* fragmentSource, const char* geometrySource = nullptr,
                        const std::vector<GLuint>& extraShaders = {});

// A 2D texture of one level with nearest filtering and clamped edges. Without data its texels are
// zero. 0 for a negative size.
GLuint GLCreateTexture(GLint internalFormat, GLenum format, GLenum type, GLsizei width, GLsizei height,
                       const void* data = nullptr);

// A 2D texture of sRGB-encoded RGBA8 storage, zeroed, and an RGBA8 view of the same texels, both like GLCreateTexture's
// (nearest filtering, clamped edges). Frames of either encoding are copied into the one of their own format, which a
// software driver does as a copy of memory (a copy across two storage formats is a draw to it), and read through the
// view as they are. False, making nothing, where the context has no texture views (before OpenGL 4.3).
bool GLCreateSrgbStorageWithRgbaView(GLsizei width, GLsizei height, GLuint& view, GLuint& storage);

// Sets the texture bound to the target to filter with `filter` (minifying and magnifying) and to clamp at the
// edges.
void GLSetTextureSampling(GLenum target, GLint filter);

// Size of level 0 of a 2D texture.
void GLGetTextureSize(GLuint texture, GLint& width, GLint& height);

// Deletes each non-zero shader.
void GLDeleteShaders(GLuint shader0, GLuint shader1, GLuint shader2);

// Deletes a non-zero program and sets the name to 0.
void GLDeleteProgram(GLuint& program);

}  // namespace qv
