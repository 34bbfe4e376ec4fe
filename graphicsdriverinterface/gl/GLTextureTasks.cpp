/*
 * Clears surfaces and moves their texels to and from host memory, for single textures and arrays.
 * Each operation first needs an OpenGL surface from AsGLSurface, and the transfers also a format
 * that TransferOf accepts; otherwise they return false before touching any texel. Surfaces that
 * store red and blue swapped are handled by swapping the clear colour or by asking
 * TransferFormatOf. Scopes give back the pixel-store state and framebuffer bindings, while the
 * transfers leave the texture bound and the framebuffer clear leaves its clear value set.
 */
#include "graphicsdriverinterface/gl/GLTextureTasks.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "graphicsdriverinterface/gl/GLStateScopes.h"
#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// The transfer format and type of a format that surfaces are made in; null for the others.
const TextureFormatInfo* TransferOf(TextureFormat format) {
    return IsSurfaceFormat(format) ? FindTextureFormat(format) : nullptr;
}

}  // namespace

// Needs a current context. Framebuffers are not shared between contexts, so on the framebuffer
// path Clear and Release have to run with this same context current.
GLTextureClearTask::GLTextureClearTask() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Both the version and the loaded entry point must agree: 4.3 fails the version test, and 4.6
    // passes it but still takes the framebuffer path if the function pointer is null.
    useClearTexImage_ = (major > 4 || (major == 4 && minor >= 4)) && glad_glClearTexImage != nullptr;
    if (!useClearTexImage_) {
        glGenFramebuffers(1, &framebuffer_);
    }
}

bool GLTextureClearTask::Release() {
    if (framebuffer_ != 0) {
        glDeleteFramebuffers(1, &framebuffer_);
        // Zeroing the name makes a second Release do nothing and makes a later ClearFBO refuse
        // instead of binding a deleted framebuffer.
        framebuffer_ = 0;
    }
    return true;
}

bool GLTextureClearTask::Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue,
                               float alpha) {
    const GLSurfaceResource* glSurface = AsGLSurface(surface.get(), "Clear");
    if (glSurface == nullptr) {
        return false;
    }
    // Done before the path is chosen, so both paths get it. Red (1, 0, 0, 1) becomes (0, 0, 1, 1),
    // which fills the component where such a texture keeps its red.
    if (glSurface->StoresRedAndBlueSwapped()) {
        std::swap(red, blue);
    }
    if (!useClearTexImage_) {
        return ClearFBO(*glSurface, red, green, blue, alpha);
    }
    const auto texture = static_cast<GLuint>(glSurface->GetNativeHandle());
    if (glSurface->GetFormat() == TextureFormat::Depth32F) {
        // GL_DEPTH_COMPONENT with GL_FLOAT reads a single float, so the address of red is enough.
        // The call works on the name without a bind and covers all layers of level 0.
        glClearTexImage(texture, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &red);
    } else {
        // All four components, as the framebuffer path clears them (RGB would leave alpha at 1).
        const float colour[] = {red, green, blue, alpha};
        glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, colour);
    }
    return true;
}

bool GLTextureClearTask::ClearFBO(const GLSurfaceResource& surface, float red, float green, float blue, float alpha) {
    if (framebuffer_ == 0) {
        QV_LOG_ERROR("Unintialized fbo");
        return false;
    }
    const GLenum target = surface.GetTarget();
    const auto texture = static_cast<GLuint>(surface.GetNativeHandle());
    const bool depth = surface.GetFormat() == TextureFormat::Depth32F;
    const GLenum attachment = depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
    const GLbitfield mask = depth ? GL_DEPTH_BUFFER_BIT : GL_COLOR_BUFFER_BIT;
    if (depth) {
        glClearDepth(red);
    } else {
        glClearColor(red, green, blue, alpha);
    }

    // Made before the bind below, so that it records the caller's framebuffers and not the task's
    // own.
    GLFramebufferBindingScope restore;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    if (target == GL_TEXTURE_2D_ARRAY) {
        const uint32_t layers = surface.GetLayers();
        // glClear reaches just the layer attached at that moment, so each layer is attached and
        // cleared in turn.
        for (uint32_t layer = 0; layer < layers; ++layer) {
            glFramebufferTextureLayer(GL_DRAW_FRAMEBUFFER, attachment, texture, 0, static_cast<GLint>(layer));
            glClear(mask);
        }
    } else {
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attachment, target, texture, 0);
        glClear(mask);
    }
    // Let go of the texture, so that the framebuffer does not keep a texture deleted elsewhere alive.
    glFramebufferTexture(GL_DRAW_FRAMEBUFFER, attachment, 0, 0);
    return true;
}

// The destination must hold width x height x layers texels of the requested format, which may
// differ in size from the surface's own.
bool GLTextureDownloadTask::Download(std::shared_ptr<SurfaceResource> surface, void* destination,
                                     TextureFormat format) {
    const GLSurfaceResource* glSurface = AsGLSurface(surface.get(), "Download");
    const TextureFormatInfo* transfer = TransferOf(format);
    if (glSurface == nullptr || transfer == nullptr) {
        return false;
    }
    GLPixelTransferScope pack(GLPixelTransferScope::Direction::Pack);
    const GLenum target = glSurface->GetTarget();
    const auto texture = static_cast<GLuint>(glSurface->GetNativeHandle());
    // When a layer cannot be attached, control falls through to glGetTexImage, which writes the
    // whole array again from the start of the destination, over anything already read.
    if (target == GL_TEXTURE_2D_ARRAY && ReadLayers(*glSurface, destination, *transfer)) {
        return true;
    }
    glBindTexture(target, texture);
    glGetTexImage(target, 0, glSurface->TransferFormatOf(*transfer), transfer->glTransferType, destination);
    return true;
}

bool GLTextureDownloadTask::ReadLayers(const GLSurfaceResource& surface, void* destination,
                                       const TextureFormatInfo& transfer) {
    const auto texture = static_cast<GLuint>(surface.GetNativeHandle());
    const auto width = static_cast<GLsizei>(surface.GetWidth());
    const auto height = static_cast<GLsizei>(surface.GetHeight());
    const uint32_t layers = surface.GetLayers();
    const GLenum attachment =
        surface.GetFormat() == TextureFormat::Depth32F ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
    // Distance between layers in the destination, computed as size_t to avoid 32-bit overflow. At
    // 1280 x 960 with 4 bytes a texel it is 4915200, so layer 1 starts at that byte.
    const size_t layerBytes = size_t(width) * size_t(height) * transfer.bytesPerTexel;

    GLFramebufferBindingScope restore;
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    bool read = true;
    // Stops at the first layer that is not framebuffer-complete; earlier layers may already be in
    // the destination by then.
    for (uint32_t layer = 0; layer < layers && read; ++layer) {
        glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, attachment, texture, 0, static_cast<GLint>(layer));
        read = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (read) {
            // No glReadBuffer is needed for colour, since a new framebuffer reads from colour
            // attachment 0 by default.
            glReadPixels(0, 0, width, height, surface.TransferFormatOf(transfer), transfer.glTransferType,
                         static_cast<uint8_t*>(destination) + layer * layerBytes);
        }
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return read;
}

bool GLTextureUploadTask::Upload(std::shared_ptr<SurfaceResource> surface, const void* source, TextureFormat format) {
    const GLSurfaceResource* glSurface = AsGLSurface(surface.get(), "Upload");
    const TextureFormatInfo* transfer = TransferOf(format);
    if (glSurface == nullptr || transfer == nullptr) {
        return false;
    }
    // The size is read before the bind below because a wrapped surface's queries unbind the
    // target. GetLayers can follow the bind: it is asked for arrays only, and a wrapped surface is
    // a GL_TEXTURE_2D.
    const auto width = static_cast<GLsizei>(glSurface->GetWidth());
    const auto height = static_cast<GLsizei>(glSurface->GetHeight());
    const GLenum target = glSurface->GetTarget();
    const GLenum transferFormat = glSurface->TransferFormatOf(*transfer);
    GLPixelTransferScope unpack(GLPixelTransferScope::Direction::Unpack);
    glBindTexture(target, static_cast<GLuint>(glSurface->GetNativeHandle()));
    if (target == GL_TEXTURE_2D_ARRAY) {
        // Starts at layer 0 and spans every layer, so the source must hold all of them back to
        // back.
        glTexSubImage3D(target, 0, 0, 0, 0, width, height, static_cast<GLsizei>(glSurface->GetLayers()), transferFormat,
                        transfer->glTransferType, source);
    } else {
        glTexSubImage2D(target, 0, 0, 0, width, height, transferFormat, transfer->glTransferType, source);
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
