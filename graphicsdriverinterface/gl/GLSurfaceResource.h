// An OpenGL surface: a 2D texture (one layer) or a 2D texture array. A surface made here describes itself from
// what it was made with; a surface that wraps an existing texture reads its properties from OpenGL when asked.
// Surfaces over memory shared with other APIs derive from this class and set the description with InternalInit.
#pragma once

#include <cstdint>
#include <memory>

#include <glad/gl.h>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

class GLSurfaceResource : public SurfaceResource {
public:
    // A new texture of the size and format, all texels zero, linear filtering, clamped edges. False for formats
    // that no surface is made in, sizes of zero and sizes above the driver's limits.
    [[nodiscard]] bool Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers);
    // Sets the description without any OpenGL call (target, size, internal format, byte size).
    bool InternalInit(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers);
    // Wraps an existing GL_TEXTURE_2D texture; its properties are read from OpenGL when asked.
    bool Wrap(const GLuint* texture, uint32_t width, uint32_t height);

    uint64_t GetNativeHandle() const override { return texture_; }
    // Deletes the texture.
    [[nodiscard]] bool Release() override;
    // glCopyImageSubData, or a blit below OpenGL 4.3 (GLCopyImageSubData.h); the source must be an OpenGL surface.
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY, uint32_t sourceLayer,
                  uint32_t destinationX, uint32_t destinationY, uint32_t destinationLayer, uint32_t width,
                  uint32_t height, uint32_t layerCount) override;
    uint32_t GetWidth() const override;
    uint32_t GetHeight() const override;
    uint32_t GetLayers() const override;
    uint64_t GetSize() const override;
    TextureFormat GetFormat() const override;
    uint32_t GetNativeFormat() const override { return GetInternalFormat(); }
    std::shared_ptr<ExternalMemory> GetExternalMemory() const override { return {}; }
    virtual GLenum GetInternalFormat() const;
    // GL_TEXTURE_2D for one layer, GL_TEXTURE_2D_ARRAY for more.
    virtual GLenum GetTarget() const { return target_; }

    bool IsDescribed() const { return described_; }
    // Whether the texture's red and blue components hold the colour's blue and red: an RGBA8 texture over memory
    // that Vulkan lays out as B8G8R8A8 (GLExternalVkSurfaceResource). Shaders see the colours through the texture's
    // swizzle; the tasks' transfers and clears and CopyFrom exchange the two themselves. A framebuffer has no
    // swizzle: a draw into such a texture would write red and blue exchanged, so the format converters refuse it as
    // a target, and code that attaches its texture to a framebuffer of its own must not draw into it.
    bool StoresRedAndBlueSwapped() const { return redAndBlueSwapped_; }
    // The transfer format that moves texels of `transfer` in and out of this texture: GL_RGBA and GL_BGRA exchanged
    // when it stores red and blue swapped.
    GLenum TransferFormatOf(const TextureFormatInfo& transfer) const;

protected:
    GLenum target_ = 0;
    GLuint texture_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t layers_ = 0;
    uint64_t byteSize_ = 0;
    GLenum internalFormat_ = 0;
    TextureFormat format_ = TextureFormat::RGBA8;
    bool described_ = false;
    bool redAndBlueSwapped_ = false;

private:
    // A level-0 parameter of the texture (bound for the query, unbound after).
    GLint QueryLevelParameter(GLenum parameter) const;
};

// Whether the driver makes textures of that size (an error record says why not).
bool GLSurfaceWithinLimits(uint32_t width, uint32_t height, uint32_t layers);

// The surface as an OpenGL surface; null, after an error record naming the operation, for none or a surface of
// another API.
const GLSurfaceResource* AsGLSurface(const SurfaceResource* surface, const char* operation);

}  // namespace qv::graphics::DriverInterface
