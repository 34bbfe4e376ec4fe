/*
 * Draws one texture as two triangles with a small shader program. The setters only store values
 * and raise dirty_; OpenGL work waits for Draw, which makes the objects once, uploads the six
 * vertices when dirty_ is set and then draws. ReleaseGLObjects resets both flags so that the next
 * Draw starts over. The destructor calls it too, so a quad that has drawn needs its context
 * current when it is destroyed.
 */
#include "graphicshelpers/glutils/TexturedQuad.h"

#include <cstdint>

#include "graphicshelpers/glutils/GLUtils.h"

namespace qv {

namespace {

const char* const kQuadVertexShader = R"(
#version 410 core
#define lowp
#define mediump
#define highp

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_uv;
out vec3 uv;

void main() {
    gl_Position = vec4(in_position, 1.0);
    uv = in_uv;
}
)";

const char* const kQuadFragmentShader = R"(
#version 410 core
#define lowp
#define mediump
#define highp

in vec3 uv;
uniform sampler2D sampler;
out vec4 out_color;

void main() {
    out_color = texture(sampler, uv.xy);
}
)";

constexpr GLsizei kVertexCount = 6;
constexpr GLsizei kFloatsPerVertex = 6;  // position x, y, z, then texture s, t, r
// 6 floats of 4 bytes: 24 bytes from one vertex to the next.
constexpr GLsizei kStrideBytes = kFloatsPerVertex * static_cast<GLsizei>(sizeof(float));

// Ordered equality: NaN never equals anything, so it always counts as a change.
bool StoreIfChanged(float (&stored)[4], float a, float b, float c, float d) {
    if (stored[0] == a && stored[1] == b && stored[2] == c && stored[3] == d) {
        return false;
    }
    stored[0] = a;
    stored[1] = b;
    stored[2] = c;
    stored[3] = d;
    return true;
}

}  // namespace

TexturedQuad::TexturedQuad(float x0, float y0, float x1, float y1) : position_{x0, y0, x1, y1} {}

TexturedQuad::~TexturedQuad() {
    ReleaseGLObjects();
}

void TexturedQuad::SetPosition(float x0, float y0, float x1, float y1) {
    if (StoreIfChanged(position_, x0, y0, x1, y1)) {
        dirty_ = true;
    }
}

void TexturedQuad::SetTexCoords(float tu0, float tv0, float tu1, float tv1) {
    if (StoreIfChanged(texCoords_, tu0, tv0, tu1, tv1)) {
        dirty_ = true;
    }
}

void TexturedQuad::ReleaseGLObjects() {
    if (vertexArray_ != 0) {
        glDeleteVertexArrays(1, &vertexArray_);
        vertexArray_ = 0;
    }
    if (vertexBuffer_ != 0) {
        glDeleteBuffers(1, &vertexBuffer_);
        vertexBuffer_ = 0;
    }
    if (program_ != 0) {
        // A program in use is only flagged for deletion; stop using it so that it goes now.
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        if (static_cast<GLuint>(current) == program_) {
            glUseProgram(0);
        }
        GLDeleteProgram(program_);
    }
    // The next buffer starts out empty, so the vertices count as changed even if no setter is
    // called.
    initialised_ = false;
    dirty_ = true;
}

void TexturedQuad::UploadVertices() {
    // Both triangles contain the diagonal from (x0, y0) to (x1, y1). With the default values the
    // top left corner (-1, 1) takes texture coordinate (0, 1) and the bottom right corner (1, -1)
    // takes (1, 0). The third texture component is uploaded, but the fragment shader reads only
    // uv.xy.
    const float x0 = position_[0], y0 = position_[1], x1 = position_[2], y1 = position_[3];
    const float u0 = texCoords_[0], v0 = texCoords_[1], u1 = texCoords_[2], v1 = texCoords_[3];
    const float vertices[kVertexCount * kFloatsPerVertex] = {
        x0, y0, 0.0f, u0, v0, 0.0f,  //
        x1, y0, 0.0f, u1, v0, 0.0f,  //
        x1, y1, 0.0f, u1, v1, 1.0f,  //
        x0, y0, 0.0f, u0, v0, 0.0f,  //
        x1, y1, 0.0f, u1, v1, 1.0f,  //
        x0, y1, 0.0f, u0, v1, 0.0f,  //
    };
    glBindVertexArray(vertexArray_);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    // Replaces the whole data store, so the first upload and later ones take the same path.
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
}

void TexturedQuad::Draw() {
    if (!initialised_) {
        glGenVertexArrays(1, &vertexArray_);
        glGenBuffers(1, &vertexBuffer_);
        program_ = GLCompileProgram(kQuadVertexShader, kQuadFragmentShader);
        // A failed program is not retried: the quad then draws nothing visible.
        initialised_ = true;
    }
    if (dirty_) {
        dirty_ = false;
        UploadVertices();
    }
    // Checked after the upload, so a quad without a texture still has its objects and vertices
    // ready.
    if (texture_ == 0) {
        return;
    }

    glUseProgram(program_);
    // Depth test, depth writes and blending are switched off so that the texels replace what is in
    // the target; they stay off after the call.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glBindVertexArray(vertexArray_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // glVertexAttribPointer records the buffer bound at that moment, so the buffer is bound first.
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kStrideBytes, reinterpret_cast<const void*>(0));
    // Texture coordinates start after the three position floats, 12 bytes into each vertex.
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kStrideBytes,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(3 * sizeof(float))));
    glDisable(GL_BLEND);
    // The sampler uniform is not set anywhere here and keeps its initial value 0, which means
    // texture unit 0.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glDrawArrays(GL_TRIANGLES, 0, kVertexCount);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
}

}  // namespace qv
