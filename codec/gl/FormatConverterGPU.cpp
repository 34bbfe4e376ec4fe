#include "codec/gl/FormatConverterGPU.h"

#include "codec/gl/ConverterShaderSources.h"
#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"

namespace qv::codec {

namespace {

constexpr GLsizei kQuadVertices = 6;
constexpr GLsizei kVertexStride = 6 * sizeof(float);

// Two triangles over the viewport: position x, y, z, then texture coordinate u, v, w. The bottom left of the
// viewport samples the inputs at (0, 0), so rows are not flipped.
constexpr float kQuad[kQuadVertices * 6] = {
    -1.0f, 1.0f,  0.0f, 0.0f, 1.0f, 0.0f,  //
    1.0f,  1.0f,  0.0f, 1.0f, 1.0f, 0.0f,  //
    1.0f,  -1.0f, 0.0f, 1.0f, 0.0f, 1.0f,  //
    -1.0f, 1.0f,  0.0f, 0.0f, 1.0f, 0.0f,  //
    1.0f,  -1.0f, 0.0f, 1.0f, 0.0f, 1.0f,  //
    -1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f,  //
};
static_assert(sizeof(kQuad) == 144);

// The OpenGL 2D texture in the plane of the picture; null, after an error naming the converter and the plane, when
// the picture is not a device picture or the plane is empty, of another API or a texture array. A target plane must
// store its colours as they are: a draw into a texture that stores red and blue swapped (BGRA8 over Vulkan memory,
// which only sampling sees through a swizzle) would write them exchanged.
const graphics::DriverInterface::GLSurfaceResource* PlaneTexture(const ImageBuffer& image, int plane,
                                                                 const char* converter, bool target) {
    const char* role = target ? "target" : "source";
    if (image.memoryType != MemoryType::DeviceSurface) {
        QV_LOG_ERROR("%s: the %s picture is not on the GPU", converter, role);
        return nullptr;
    }
    const auto& surface = image.surfaces[static_cast<size_t>(plane)];
    if (!surface) {
        QV_LOG_ERROR("%s: the %s picture has no plane %d", converter, role, plane);
        return nullptr;
    }
    const auto* texture = graphics::DriverInterface::AsGLSurface(surface.get(), converter);
    if (texture != nullptr && texture->GetTarget() != GL_TEXTURE_2D) {
        QV_LOG_ERROR("%s: plane %d of the %s picture is not a 2D texture", converter, plane, role);
        return nullptr;
    }
    if (texture != nullptr && target && texture->StoresRedAndBlueSwapped()) {
        QV_LOG_ERROR("%s: plane %d of the target picture stores red and blue swapped and cannot be drawn into",
                     converter, plane);
        return nullptr;
    }
    return texture;
}

}  // namespace

FormatConverterGPU::FormatConverterGPU()
    : vertexSource_(&kDefaultPassthroughVert.source), fragmentSource_(&kDefaultNoOPFrag.source) {}

FormatConverterGPU::~FormatConverterGPU() {
    ReleaseGfx();
}

void FormatConverterGPU::InitGfx() {
    if (initialized_) {
        return;
    }
    if (GLenum error = glGetError(); error != GL_NO_ERROR) {
        QV_LOG_WARNING("Found gl error before the initialization (%d)", static_cast<int>(error));
    }
    glGenVertexArrays(1, &vertexArray_);
    glGenBuffers(1, &vertexBuffer_);
    program_ = GLCompileProgram(vertexSource_->c_str(), fragmentSource_->c_str());
    glUseProgram(program_);
    glGenFramebuffers(1, &framebuffer_);

    glBindVertexArray(vertexArray_);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);

    if (GLenum error = glGetError(); error != GL_NO_ERROR) {
        QV_LOG_ERROR("Init gl resources failed (%d)", static_cast<int>(error));
        ReleaseGfx();
        return;
    }
    initialized_ = true;
}

void FormatConverterGPU::SetInputTexture(const std::string& name, int slot, GLuint texture) {
    if (slot < 0 || slot >= static_cast<int>(inputTextures_.size())) {
        QV_LOG_ERROR("Input slot %d of %s is out of range", slot, name.c_str());
        return;
    }
    SetUniform(name, slot);
    inputTextures_[static_cast<size_t>(slot)] = texture;
}

void FormatConverterGPU::SetUniform(const std::string& name, int32_t value) {
    uniformValues_[name] = value;
}

void FormatConverterGPU::SetRenderTargets(GLuint colour, GLuint depth) {
    colourTarget_ = colour;
    depthTarget_ = depth;
}

void FormatConverterGPU::SetViewport(int32_t width, int32_t height) {
    viewportWidth_ = width;
    viewportHeight_ = height;
}

GLint FormatConverterGPU::UniformLocation(const std::string& name) {
    auto found = uniformLocations_.find(name);
    if (found == uniformLocations_.end()) {
        found = uniformLocations_.emplace(name, glGetUniformLocation(program_, name.c_str())).first;
    }
    return found->second;
}

bool FormatConverterGPU::Draw() {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glBindVertexArray(vertexArray_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glUseProgram(program_);
    glDisable(GL_BLEND);
    glEnable(GL_FRAMEBUFFER_SRGB);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kVertexStride, nullptr);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(3 * sizeof(float)));

    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colourTarget_, 0);
    if (depthTarget_ != 0) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        glDepthMask(GL_TRUE);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTarget_, 0);
    } else {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
    }
    glViewport(0, 0, viewportWidth_, viewportHeight_);

    // Uniforms live in the program: without one (a failed compilation) there is nothing to set them on.
    if (program_ != 0) {
        for (const auto& [name, value] : uniformValues_) {
            glUniform1i(UniformLocation(name), value);
        }
    }

    // Only occupied slots take a unit, so a sampler's slot names its unit when the slots are filled from 0 on.
    GLenum unit = GL_TEXTURE0;
    for (GLuint texture : inputTextures_) {
        if (texture != 0) {
            glActiveTexture(unit++);
            glBindTexture(textureTarget_, texture);
        }
    }

    const GLenum drawBuffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &drawBuffer);
    glDrawArrays(GL_TRIANGLES, 0, kQuadVertices);
    return true;
}

bool FormatConverterGPU::RunPlan(const GLConversionPlan& plan, const ImageBuffer& source, const ImageBuffer& target) {
    // Every plane first, so that a missing one draws nothing; the references keep the planes alive meanwhile.
    std::vector<const graphics::DriverInterface::GLSurfaceResource*> inputs;
    std::vector<const graphics::DriverInterface::GLSurfaceResource*> outputs;
    for (const GLConversionPlan::Input& input : plan.inputs) {
        inputs.push_back(PlaneTexture(source, input.sourcePlane, plan.converter, false));
        if (inputs.back() == nullptr) {
            return false;
        }
    }
    for (const GLConversionPlan::Pass& pass : plan.passes) {
        outputs.push_back(PlaneTexture(target, pass.targetPlane, plan.converter, true));
        if (outputs.back() == nullptr) {
            return false;
        }
    }
    const ImagePlanes sourcePlanes = source.surfaces;
    const ImagePlanes targetPlanes = target.surfaces;

    SetFragmentSource(plan.shader.source);
    InitGfx();
    for (size_t slot = 0; slot < inputs.size(); ++slot) {
        SetInputTexture(plan.inputs[slot].sampler, static_cast<int>(slot),
                        static_cast<GLuint>(inputs[slot]->GetNativeHandle()));
    }
    for (size_t i = 0; i < plan.passes.size(); ++i) {
        const GLConversionPlan::Pass& pass = plan.passes[i];
        if (plan.passUniform != nullptr) {
            SetUniform(plan.passUniform, pass.uniformValue);
        }
        SetViewport(static_cast<int32_t>(outputs[i]->GetWidth()), static_cast<int32_t>(outputs[i]->GetHeight()));
        SetRenderTargets(static_cast<GLuint>(outputs[i]->GetNativeHandle()), 0);
        if (!Draw()) {
            if (pass.failure != nullptr) {
                QV_LOG_ERROR("%s", pass.failure);
            }
            return false;
        }
    }
    return true;
}

void FormatConverterGPU::ReleaseGfx() {
    if (vertexArray_ != 0) {
        glDeleteVertexArrays(1, &vertexArray_);
        vertexArray_ = 0;
    }
    if (vertexBuffer_ != 0) {
        glDeleteBuffers(1, &vertexBuffer_);
        vertexBuffer_ = 0;
    }
    if (framebuffer_ != 0) {
        glDeleteFramebuffers(1, &framebuffer_);
        framebuffer_ = 0;
    }
    GLDeleteProgram(program_);
    // Locations belong to the program just deleted.
    uniformLocations_.clear();
    initialized_ = false;
}

}  // namespace qv::codec
