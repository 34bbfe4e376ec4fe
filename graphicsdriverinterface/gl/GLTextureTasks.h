// The OpenGL texture tasks: clear a surface to a colour, download it to host memory, upload host memory into it.
// They take OpenGL surfaces only and run on a thread where a context of the surface's share group is current.
#pragma once

#include <memory>

#include <glad/gl.h>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

class GLSurfaceResource;

class GLTextureClearTask : public TextureClearTask {
public:
    // From OpenGL 4.4 on the task clears with glClearTexImage; below it owns a framebuffer of the current context
    // and clears through it.
    GLTextureClearTask();
    // Deletes the framebuffer, if there is one.
    [[nodiscard]] bool Release() override;
    // Every layer, all four components (a depth surface takes red as its depth) on both paths.
    bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) override;

    bool UsesClearTexImage() const { return useClearTexImage_; }
    GLuint GetFramebuffer() const { return framebuffer_; }

private:
    bool ClearFBO(const GLSurfaceResource& surface, float red, float green, float blue, float alpha);

    GLuint framebuffer_ = 0;
    bool useClearTexImage_ = false;
};

// Reads all layers, one after the other, converted to the transfer format (BGRA8 of an RGBA8 surface swaps red and
// blue). False for a transfer format that no surface is made in.
class GLTextureDownloadTask : public TextureDownloadTask {
public:
    [[nodiscard]] bool Release() override { return true; }
    bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, TextureFormat format) override;

private:
    // Texture arrays are read layer by layer through a framebuffer made for the download: the drivers' whole-array
    // texture reads can take a slow per-texel path (Mesa's reads at a third of memory speed), reads of a
    // framebuffer copy rows. False, having read nothing usable, when a layer cannot be attached.
    static bool ReadLayers(const GLSurfaceResource& surface, void* destination, const TextureFormatInfo& transfer);
};

// Writes all layers from the transfer format into the surface's existing storage (so that immutable textures,
// such as those over imported memory, take uploads too). False for a transfer format that no surface is made in.
class GLTextureUploadTask : public TextureUploadTask {
public:
    [[nodiscard]] bool Release() override { return true; }
    bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, TextureFormat format) override;
};

}  // namespace qv::graphics::DriverInterface
