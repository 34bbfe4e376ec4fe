// The OpenGL state and the draw that every OpenGL format converter shares: a converter draws one full-screen quad
// per output plane into a framebuffer whose colour attachment is that plane's texture, with a fragment shader that
// samples the input planes. Every operation runs on the thread whose OpenGL context owns the textures.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glad/gl.h>

#include "codec/ImageBuffer.h"
#include "codec/gl/ConverterShaderSources.h"

namespace qv::codec {

// What one OpenGL converter draws: its shader, the source planes its samplers read (sampler i in slot i), and one
// pass per target plane, each with its value of the pass uniform and the message logged when its draw fails.
struct GLConversionPlan {
    struct Input {
        const char* sampler;
        int sourcePlane;
    };
    struct Pass {
        int32_t uniformValue;
        int targetPlane;
        const char* failure;  // null: the pass's result is the conversion's, without a message
    };
    const char* converter;  // the class, for the messages about missing planes
    const ConverterShaderSource& shader;
    std::vector<Input> inputs;
    const char* passUniform;  // null: a single pass without a uniform
    std::vector<Pass> passes;
};

class FormatConverterGPU {
public:
    FormatConverterGPU();
    ~FormatConverterGPU();
    FormatConverterGPU(const FormatConverterGPU&) = delete;
    FormatConverterGPU& operator=(const FormatConverterGPU&) = delete;

    // Creates the vertex array, the quad's buffer, the framebuffer and the program (from the fragment source set
    // now) once. A failed compilation leaves program 0 and still initialises; an OpenGL error after creating the
    // objects frees them and leaves the converter uninitialised, so that the next call tries again.
    void InitGfx();
    // Sets the sampler uniform `name` to the slot (0 to 3), whose texture unit the next draw binds `texture` to.
    void SetInputTexture(const std::string& name, int slot, GLuint texture);
    // An integer uniform for this and every later draw.
    void SetUniform(const std::string& name, int32_t value);
    // The textures the next draw renders into (0: none).
    void SetRenderTargets(GLuint colour, GLuint depth);
    void SetViewport(int32_t width, int32_t height);
    // Renders the quad into the targets. Leaves its framebuffer, program, vertex array, textures and the sRGB
    // conversion of the framebuffer bound; neither waits for the GPU nor flushes.
    bool Draw();
    // Deletes the OpenGL objects and clears the initialised flag.
    void ReleaseGfx();

    bool IsInitialized() const { return initialized_; }
    GLuint GetProgram() const { return program_; }

protected:
    void SetFragmentSource(const std::string& source) { fragmentSource_ = &source; }
    // The converters' Convert: sets the plan's shader, initialises, binds the inputs and draws each pass into its
    // target plane at that plane's size. Both pictures must be device pictures with an OpenGL 2D texture in every
    // plane the plan names (else an error and false, nothing drawn). Queues the passes without waiting for them.
    bool RunPlan(const GLConversionPlan& plan, const ImageBuffer& source, const ImageBuffer& target);

private:
    GLint UniformLocation(const std::string& name);

    const std::string* vertexSource_;
    const std::string* fragmentSource_;
    int32_t viewportWidth_ = 0;
    int32_t viewportHeight_ = 0;
    std::unordered_map<std::string, int32_t> uniformValues_;
    std::unordered_map<std::string, GLint> uniformLocations_;
    GLuint vertexArray_ = 0;
    GLuint vertexBuffer_ = 0;
    GLuint framebuffer_ = 0;
    GLuint program_ = 0;
    GLuint colourTarget_ = 0;
    GLuint depthTarget_ = 0;
    GLenum textureTarget_ = GL_TEXTURE_2D;
    std::array<GLuint, 4> inputTextures_{};
    bool initialized_ = false;
};

}  // namespace qv::codec
