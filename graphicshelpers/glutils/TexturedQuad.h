// One texture drawn into a rectangle of the current viewport.
#pragma once

#include <glad/gl.h>

namespace qv {

class TexturedQuad {
public:
    // Corners in normalised device coordinates; corner (x0, y0) takes texture coordinate (tu0, tv0)
    // and corner (x1, y1) takes (tu1, tv1). The default fills the viewport, first corner at the top.
    TexturedQuad() = default;
    TexturedQuad(float x0, float y0, float x1, float y1);
    ~TexturedQuad();

    TexturedQuad(const TexturedQuad&) = delete;
    TexturedQuad& operator=(const TexturedQuad&) = delete;

    // Each marks the vertices for upload only when a value changes (a NaN always does).
    void SetPosition(float x0, float y0, float x1, float y1);
    void SetTexCoords(float tu0, float tv0, float tu1, float tv1);
    // The texture to draw; 0 draws nothing.
    void SetTexture(GLuint texture) { texture_ = texture; }

    // Needs the same current context on every call: the first call makes the vertex array, the buffer
    // and the program, later calls upload the vertices when they changed and draw the texture.
    void Draw();

    // Deletes the quad's objects in the current context; the next Draw makes new ones. Rectangles and
    // texture are kept.
    void ReleaseGLObjects();

    GLuint GetTexture() const { return texture_; }
    GLuint GetVertexArray() const { return vertexArray_; }
    GLuint GetVertexBuffer() const { return vertexBuffer_; }
    GLuint GetProgram() const { return program_; }
    bool IsDirty() const { return dirty_; }
    bool IsInitialised() const { return initialised_; }

private:
    void UploadVertices();

    float position_[4] = {-1.0f, 1.0f, 1.0f, -1.0f};  // x0, y0, x1, y1
    float texCoords_[4] = {0.0f, 1.0f, 1.0f, 0.0f};   // tu0, tv0, tu1, tv1
    GLuint vertexArray_ = 0;
    GLuint vertexBuffer_ = 0;
    GLuint program_ = 0;
    GLuint texture_ = 0;
    bool dirty_ = true;
    bool initialised_ = false;
};

}  // namespace qv
