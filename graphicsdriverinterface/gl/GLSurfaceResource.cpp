/*
 * Makes, wraps, describes and copies the textures behind OpenGL surfaces. A surface either carries
 * a description, set by InternalInit, or just a texture name, set by Wrap; the getters look at
 * described_ to choose between the stored values and a query of level 0. Init settles the
 * description and the driver's limits before it makes any texture. Init and the queries bind the
 * texture and then leave its target unbound, so a caller's own binding on that target and texture
 * unit is lost.
 */
#include "graphicsdriverinterface/gl/GLSurfaceResource.h"

#include <mutex>
#include <new>
#include <vector>

#include "graphicsdriverinterface/gl/GLCopyImageSubData.h"
#include "graphicsdriverinterface/gl/GLStateScopes.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// The initial texels of every new texture: one zero word per texel (enough for every format and row alignment),
// grown to the largest texture made so far and kept, rather than a buffer per creation.
std::mutex g_zeroBufferMutex;
std::vector<uint32_t> g_zeroBuffer;  // guarded by g_zeroBufferMutex

// What a wrapped texture's internal format means. Unsized formats count as their 8-bit sized forms, so that the
// format and the byte size agree: a download in GetFormat() fills exactly GetSize() bytes.
struct WrappedFormat {
    GLenum internalFormat;
    TextureFormat format;
};

// Several OpenGL formats share one row value: GL_RGB and GL_RGB8 count as RGBA8, so their sizes
// are reckoned with the fourth component included. A format missing here makes GetSize return 0
// and GetFormat fall back to RGBA8.
constexpr WrappedFormat kWrappedFormats[] = {
    {GL_RED, TextureFormat::R8},
    {GL_R8, TextureFormat::R8},
    {GL_RG, TextureFormat::RG8},
    {GL_RG8, TextureFormat::RG8},
    {GL_RGB, TextureFormat::RGBA8},
    {GL_RGBA, TextureFormat::RGBA8},
    {GL_RGB8, TextureFormat::RGBA8},
    {GL_RGBA8, TextureFormat::RGBA8},
    {GL_DEPTH_COMPONENT24, TextureFormat::Depth32F},
    {GL_DEPTH_COMPONENT32F, TextureFormat::Depth32F},
    {GL_SRGB8_ALPHA8, TextureFormat::SRGBA8},
};

const WrappedFormat* FindWrappedFormat(GLenum internalFormat) {
    for (const WrappedFormat& entry : kWrappedFormats) {
        if (entry.internalFormat == internalFormat) {
            return &entry;
        }
    }
    QV_LOG_ERROR("Unknown format %d", static_cast<int>(internalFormat));
    return nullptr;
}

}  // namespace

// Needs a current context. The limits start at 0, so a query that writes nothing leads to a
// refusal of every non-empty size.
bool GLSurfaceWithinLimits(uint32_t width, uint32_t height, uint32_t layers) {
    GLint maxSize = 0;
    GLint maxLayers = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
    // The layer limit counts from two layers on, because a single layer becomes a GL_TEXTURE_2D,
    // to which the array limit does not apply.
    if (width > static_cast<uint32_t>(maxSize) || height > static_cast<uint32_t>(maxSize) ||
        (layers > 1 && layers > static_cast<uint32_t>(maxLayers))) {
        QV_LOG_ERROR("Surface of %u x %u x %u is larger than the driver allows (%d x %d x %d)", width, height, layers,
                     maxSize, maxSize, maxLayers);
        return false;
    }
    return true;
}

// The fields are set before the checks, so after a false return the surface still counts as
// described, with the refused values; internalFormat_ and byteSize_ then keep what they held
// before.
bool GLSurfaceResource::InternalInit(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers) {
    described_ = true;
    width_ = width;
    height_ = height;
    format_ = format;
    layers_ = layers;
    // Zero layers also land on GL_TEXTURE_2D here, but the check for empty sizes below refuses
    // them.
    target_ = layers < 2 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY;
    const int32_t value = static_cast<int32_t>(format);
    // Refuses values outside the enumeration, such as a cast integer, before the table lookup,
    // whose result is used below without a null check.
    if (value < 0 || value > static_cast<int32_t>(TextureFormat::NV12)) {
        QV_LOG_ERROR("Unknown format %d", value);
        return false;
    }
    if (format == TextureFormat::I420 || format == TextureFormat::NV12) {
        QV_LOG_ERROR("Planar format %d shouldn't be used to create texture", value);
        return false;
    }
    if (width == 0 || height == 0 || layers == 0) {
        QV_LOG_ERROR("Empty surface of %u x %u x %u", width, height, layers);
        return false;
    }
    const TextureFormatInfo* info = FindTextureFormat(format);
    internalFormat_ = info->glInternalFormat;
    // Widening the first factor makes the whole product 64-bit: 32768 x 32768 x 1 at 4 bytes is
    // 4294967296, which would wrap to 0 in 32 bits.
    byteSize_ = uint64_t{width} * height * layers * info->bytesPerTexel;
    return true;
}

bool GLSurfaceResource::Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers) {
    // The description comes first, so a planar format or an empty size fails without any OpenGL
    // call.
    if (!InternalInit(width, height, format, layers) || !GLSurfaceWithinLimits(width, height, layers)) {
        return false;
    }
    const TextureFormatInfo* info = FindTextureFormat(format);
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    {
        // Held until the texel upload has returned, not just for the resize: another thread
        // growing the vector could move its storage while OpenGL still reads from data().
        std::lock_guard<std::mutex> lock(g_zeroBufferMutex);
        // One word per texel over all layers: 1280 x 960 x 2 gives 2457600 words, or 9830400
        // bytes.
        const uint64_t words = uint64_t{width} * height * layers;
        // The buffer grows before the texture name is generated, so running out of memory leaves
        // no texture behind.
        try {
            if (g_zeroBuffer.size() < words) {
                g_zeroBuffer.resize(words, 0u);
            }
        } catch (const std::bad_alloc&) {
            QV_LOG_ERROR("No memory for the %llu initial texels of a %u x %u x %u surface",
                         static_cast<unsigned long long>(words), width, height, layers);
            return false;
        }
        glGenTextures(1, &texture_);
        glBindTexture(target_, texture_);
        GLPixelTransferScope unpack(GLPixelTransferScope::Direction::Unpack);
        if (target_ == GL_TEXTURE_2D_ARRAY) {
            glTexImage3D(target_, 0, static_cast<GLint>(internalFormat_), w, h, static_cast<GLsizei>(layers), 0,
                         info->glTransferFormat, info->glTransferType, g_zeroBuffer.data());
        } else {
            glTexImage2D(target_, 0, static_cast<GLint>(internalFormat_), w, h, 0, info->glTransferFormat,
                         info->glTransferType, g_zeroBuffer.data());
        }
    }
    // Takes the target and not the name, so it has to run while the new texture is still bound.
    qv::GLSetTextureSampling(target_, GL_LINEAR);
    glBindTexture(target_, 0);
    return true;
}

// Only the name is copied from the pointer. The given width and height are stored, but GetWidth
// and GetHeight ignore them while described_ is false and ask OpenGL instead.
bool GLSurfaceResource::Wrap(const GLuint* texture, uint32_t width, uint32_t height) {
    texture_ = *texture;
    width_ = width;
    height_ = height;
    target_ = GL_TEXTURE_2D;
    described_ = false;
    return true;
}

// Deletes a wrapped texture just as one made by Init, so whoever wraps a texture gives it up with
// this call. OpenGL ignores the name 0, so a surface whose Init failed before making a texture can
// be released too.
bool GLSurfaceResource::Release() {
    glDeleteTextures(1, &texture_);
    return true;
}

bool GLSurfaceResource::CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY,
                                 uint32_t sourceLayer, uint32_t destinationX, uint32_t destinationY,
                                 uint32_t destinationLayer, uint32_t width, uint32_t height, uint32_t layerCount) {
    const GLSurfaceResource* glSource = AsGLSurface(source.get(), "CopyFrom");
    if (glSource == nullptr) {
        return false;
    }
    // A raw copy keeps components in place, which is right when both surfaces store red and blue
    // the same way, swapped or not. If just one is swapped, the colours would come out exchanged,
    // so that case takes the converting copy.
    if (glSource->StoresRedAndBlueSwapped() != StoresRedAndBlueSwapped()) {
        return GLCopyColourExchangingRedAndBlue(
            static_cast<GLuint>(glSource->GetNativeHandle()), glSource->GetTarget(), static_cast<GLint>(sourceX),
            static_cast<GLint>(sourceY), static_cast<GLint>(sourceLayer), texture_, GetTarget(),
            static_cast<GLint>(destinationX), static_cast<GLint>(destinationY), static_cast<GLint>(destinationLayer),
            static_cast<GLsizei>(width), static_cast<GLsizei>(height), static_cast<GLsizei>(layerCount));
    }
    GLCopyImageSubData(static_cast<GLuint>(glSource->GetNativeHandle()), glSource->GetTarget(), 0,
                       static_cast<GLint>(sourceX), static_cast<GLint>(sourceY), static_cast<GLint>(sourceLayer),
                       texture_, GetTarget(), 0, static_cast<GLint>(destinationX), static_cast<GLint>(destinationY),
                       static_cast<GLint>(destinationLayer), static_cast<GLsizei>(width), static_cast<GLsizei>(height),
                       static_cast<GLsizei>(layerCount), GetFormat() == TextureFormat::Depth32F, false);
    return true;
}

// For a swapped texture the first component holds blue. Reading it as GL_BGRA puts the third
// component, which holds red, first in host memory, so the caller gets R, G, B, A as asked. One-
// and two-component formats and depth pass through unchanged.
GLenum GLSurfaceResource::TransferFormatOf(const TextureFormatInfo& transfer) const {
    if (redAndBlueSwapped_ && transfer.glTransferFormat == GL_RGBA) {
        return GL_BGRA;
    }
    if (redAndBlueSwapped_ && transfer.glTransferFormat == GL_BGRA) {
        return GL_RGBA;
    }
    return transfer.glTransferFormat;
}

uint32_t GLSurfaceResource::GetWidth() const {
    // For a wrapped surface each call binds the texture and asks the driver, so it needs a current
    // context and must not come between a bind and the commands that rely on it.
    return described_ ? width_ : static_cast<uint32_t>(QueryLevelParameter(GL_TEXTURE_WIDTH));
}

uint32_t GLSurfaceResource::GetHeight() const {
    return described_ ? height_ : static_cast<uint32_t>(QueryLevelParameter(GL_TEXTURE_HEIGHT));
}

uint32_t GLSurfaceResource::GetLayers() const {
    // A wrapped texture is a GL_TEXTURE_2D, whose depth OpenGL reports as 1, so it counts as one
    // layer.
    return described_ ? layers_ : static_cast<uint32_t>(QueryLevelParameter(GL_TEXTURE_DEPTH));
}

GLenum GLSurfaceResource::GetInternalFormat() const {
    return described_ ? internalFormat_ : static_cast<GLenum>(QueryLevelParameter(GL_TEXTURE_INTERNAL_FORMAT));
}

uint64_t GLSurfaceResource::GetSize() const {
    if (described_) {
        return byteSize_;
    }
    const WrappedFormat* wrapped = FindWrappedFormat(GetInternalFormat());
    if (wrapped == nullptr) {
        return 0;
    }
    // Computed from the format the table assigns, not from the driver's real storage: a wrapped
    // 640 x 480 GL_RGB texture gives 640 x 480 x 1 x 4 = 1228800 bytes.
    return uint64_t{GetWidth()} * GetHeight() * GetLayers() * BytesPerTexel(wrapped->format);
}

TextureFormat GLSurfaceResource::GetFormat() const {
    if (described_) {
        return format_;
    }
    const WrappedFormat* wrapped = FindWrappedFormat(GetInternalFormat());
    // The fallback cannot be told from a real RGBA8 texture by this result alone; GetSize returns
    // 0 for the same unlisted format.
    return wrapped != nullptr ? wrapped->format : TextureFormat::RGBA8;
}

GLint GLSurfaceResource::QueryLevelParameter(GLenum parameter) const {
    GLint value = 0;
    glBindTexture(target_, texture_);
    glGetTexLevelParameteriv(target_, 0, parameter, &value);
    glBindTexture(target_, 0);
    return value;
}

// The result borrows the caller's object, so the caller's shared_ptr has to outlive its use.
const GLSurfaceResource* AsGLSurface(const SurfaceResource* surface, const char* operation) {
    const auto* glSurface = dynamic_cast<const GLSurfaceResource*>(surface);
    if (glSurface == nullptr) {
        QV_LOG_ERROR("%s takes OpenGL surfaces only", operation);
    }
    return glSurface;
}

}  // namespace qv::graphics::DriverInterface
