// What the converter suites share: a Vulkan context of the default device (lavapipe) made current, surfaces
// uploaded from host texels, and planes read back after the recorded work is submitted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace qvtest {

class VulkanConverterFixture : public ::testing::Test {
protected:
    using TextureFormat = qv::graphics::DriverInterface::TextureFormat;
    using Surface = std::shared_ptr<qv::graphics::DriverInterface::VulkanSurfaceResource>;

    void SetUp() override;
    void TearDown() override;

    // A surface released at the end (before the context).
    Surface Make(uint32_t width, uint32_t height, TextureFormat format);
    // A surface with the texels (GetSize bytes; floats for depth), left in TRANSFER_DST_OPTIMAL.
    Surface Upload(uint32_t width, uint32_t height, TextureFormat format, const void* texels);
    // Submits what was recorded and reads the surface back (GetSize bytes).
    std::vector<uint8_t> Download(const Surface& surface);

    VulkanGroup group_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context_;

private:
    std::shared_ptr<qv::graphics::DriverInterface::TextureUploadTask> upload_;
    std::shared_ptr<qv::graphics::DriverInterface::TextureDownloadTask> download_;
};

}  // namespace qvtest
