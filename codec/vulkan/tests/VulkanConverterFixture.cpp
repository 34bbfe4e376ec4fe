/*
 * Gives each test a Vulkan context with one upload and one download task, which move texels
 * between host memory and the group's surfaces.
 */
#include "codec/vulkan/tests/VulkanConverterFixture.h"

namespace qvtest {

void VulkanConverterFixture::SetUp() {
    ASSERT_TRUE(group_.Ok());
    context_ = group_.Context();
    upload_ = context_->CreateTextureUploadTask();
    download_ = context_->CreateTextureDownloadTask();
}

void VulkanConverterFixture::TearDown() {
    // If the assertion in SetUp fails, it returns before the tasks exist, yet gtest still runs
    // TearDown.
    if (upload_) {
        (void)upload_->Release();
    }
    if (download_) {
        (void)download_->Release();
    }
    group_.Release();
}

VulkanConverterFixture::Surface VulkanConverterFixture::Make(uint32_t width, uint32_t height, TextureFormat format) {
    Surface surface = group_.Surface(width, height, format);
    EXPECT_TRUE(surface) << width << " x " << height;
    return surface;
}

VulkanConverterFixture::Surface VulkanConverterFixture::Upload(uint32_t width, uint32_t height, TextureFormat format,
                                                               const void* texels) {
    Surface surface = Make(width, height, format);
    // The EXPECT in Make doesn't stop the test, so a null surface can get here and goes back to
    // the caller.
    if (surface) {
        EXPECT_TRUE(upload_->Upload(surface, texels, format));
    }
    return surface;
}

std::vector<uint8_t> VulkanConverterFixture::Download(const Surface& surface) {
    // Sized up front because the task writes through the raw pointer; surface must not be null.
    std::vector<uint8_t> texels(surface->GetSize());
    EXPECT_TRUE(download_->Download(surface, texels.data(), surface->GetFormat()));
    return texels;
}

}  // namespace qvtest
