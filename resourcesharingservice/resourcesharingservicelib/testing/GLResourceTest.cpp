/*
 * Fills surfaces through upload tasks and reads them back through download tasks, all made by the
 * fixture's context. FilledSurface remembers the fences it hands out, and TearDown releases them
 * before the base class tears down. TexelPattern makes the bytes that go in, which tests then
 * compare with what Read returns.
 */
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

#include <cstring>

namespace qvtest {

void GLResourceTest::TearDown() {
    // Fences are released with the window's context current, and only when there is a window to
    // make current.
    if (window_) {
        window_->MakeCurrent();
        for (const auto& fence : fences_) {
            (void)fence->Release();
        }
    }
    GLDriverTest::TearDown();
}

GLResourceTest::SurfacePtr GLResourceTest::FilledSurface(uint32_t width, uint32_t height, TextureFormat format,
                                                         uint32_t layers, const std::vector<uint8_t>& texels,
                                                         std::shared_ptr<di::FenceResource>* fence) {
    auto surface = Surface(width, height, format, layers);
    if (!surface) {
        ADD_FAILURE() << "no surface";
        return surface;
    }
    auto upload = context_->CreateTextureUploadTask();
    EXPECT_TRUE(upload->Upload(surface, texels.data(), format));
    (void)upload->Release();
    if (fence != nullptr) {
        *fence = context_->CreateFenceResource({});
        fences_.push_back(*fence);
    }
    // Flushed after the upload is recorded, so that the fence covers it; null goes in when the
    // caller asked for none.
    EXPECT_TRUE(context_->Flush(fence != nullptr ? *fence : nullptr, {}));
    return surface;
}

std::vector<uint8_t> GLResourceTest::Read(const SurfacePtr& surface, TextureFormat format) {
    // Sized by the format asked for, which may differ from the surface's own.
    std::vector<uint8_t> texels(uint64_t{surface->GetWidth()} * surface->GetHeight() * surface->GetLayers() *
                                di::BytesPerTexel(format));
    auto download = context_->CreateTextureDownloadTask();
    EXPECT_TRUE(download->Download(surface, texels.data(), format));
    (void)download->Release();
    return texels;
}

std::vector<uint8_t> TexelPattern(uint32_t width, uint32_t height, uint32_t layers, di::TextureFormat format,
                                  uint8_t seed) {
    const uint64_t texels = uint64_t{width} * height * layers;
    if (format != di::TextureFormat::Depth32F) {
        return PatternBytes(texels * di::BytesPerTexel(format), seed);
    }
    std::vector<uint8_t> bytes(texels * sizeof(float));
    for (uint64_t i = 0; i < texels; ++i) {
        // Multiples of 1/64 from 0 to 1, exact in a float: with seed 0, texel 64 is 1.0 and texel
        // 65 is 0 again.
        const float value = static_cast<float>((i + seed) % 65) / 64.0f;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

}  // namespace qvtest
