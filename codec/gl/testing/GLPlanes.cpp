/*
 * Moves test planes between host memory and textures of the OpenGL test context. Both uploads and
 * Target get their surface from the fixture's Surface helper, and each transfer runs through a
 * task of its own that is released before the method returns. The checks are EXPECTs, so a failure
 * is recorded and the helper carries on.
 */
#include "codec/gl/testing/GLPlanes.h"

#include <cstring>

namespace qvtest {

namespace {

// The host layout follows the plane's channel count, not the surface's format: a 4-channel plane
// goes up as RGBA8 even into an SRGBA8 surface. Counts other than 1 and 2 are read as four bytes
// per texel.
di::TextureFormat FormatOfChannels(uint32_t channels) {
    switch (channels) {
        case 1:
            return di::TextureFormat::R8;
        case 2:
            return di::TextureFormat::RG8;
        default:
            return di::TextureFormat::RGBA8;
    }
}

}  // namespace

std::shared_ptr<di::SurfaceResource> GLPlanesTest::Upload(const BytePlane& plane, di::TextureFormat format) {
    auto surface = Surface(plane.width, plane.height, format);
    EXPECT_NE(surface, nullptr);
    auto task = context_->CreateTextureUploadTask();
    EXPECT_TRUE(task->Upload(surface, plane.bytes.data(), FormatOfChannels(plane.channels)));
    (void)task->Release();
    return surface;
}

std::shared_ptr<di::SurfaceResource> GLPlanesTest::Upload(const DepthPlane& plane) {
    auto surface = Surface(plane.width, plane.height, di::TextureFormat::Depth32F);
    EXPECT_NE(surface, nullptr);
    auto task = context_->CreateTextureUploadTask();
    EXPECT_TRUE(task->Upload(surface, plane.depths.data(), di::TextureFormat::Depth32F));
    (void)task->Release();
    return surface;
}

std::shared_ptr<di::SurfaceResource> GLPlanesTest::Target(uint32_t width, uint32_t height, di::TextureFormat format) {
    auto surface = Surface(width, height, format);
    EXPECT_NE(surface, nullptr);
    return surface;
}

BytePlane GLPlanesTest::Download(const std::shared_ptr<di::SurfaceResource>& surface) {
    const di::TextureFormat format =
        surface->GetFormat() == di::TextureFormat::SRGBA8 ? di::TextureFormat::RGBA8 : surface->GetFormat();
    // Bytes per texel stand in for the channel count, which holds for formats with one byte per
    // channel.
    BytePlane plane{surface->GetWidth(), surface->GetHeight(), di::BytesPerTexel(format), {}};
    // Widening the first factor makes the whole product size_t: a 5x3 RG8 plane takes 30 bytes.
    plane.bytes.resize(size_t{plane.width} * plane.height * plane.channels);
    // Finished work only: the converters queue their passes and leave the waiting to the caller.
    glFinish();
    auto task = context_->CreateTextureDownloadTask();
    EXPECT_TRUE(task->Download(surface, plane.bytes.data(), format));
    (void)task->Release();
    return plane;
}

}  // namespace qvtest
