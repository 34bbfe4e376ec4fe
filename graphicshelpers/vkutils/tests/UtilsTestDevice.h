// An instance, a physical device and a logical device made with the helpers themselves, for the helpers' tests.
#pragma once

#include <cstdint>

#include "graphicshelpers/vkutils/VulkanUtils.h"

namespace qvtest {

class UtilsTestDevice {
public:
    UtilsTestDevice();
    ~UtilsTestDevice();
    UtilsTestDevice(const UtilsTestDevice&) = delete;
    UtilsTestDevice& operator=(const UtilsTestDevice&) = delete;

    bool Ok() const { return device != VK_NULL_HANDLE && commandBuffer != VK_NULL_HANDLE; }
    // Submits the command buffer (ended by the caller) and waits for it.
    bool SubmitAndWait();
    // A buffer the host can read, for copies out of images.
    bool CreateReadbackBuffer(VkDeviceSize size, VkBuffer& buffer, VkDeviceMemory& memory);

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

}  // namespace qvtest
