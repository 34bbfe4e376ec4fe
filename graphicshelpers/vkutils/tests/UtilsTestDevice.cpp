/*
 * Brings up a Vulkan device in the order its entry points need: instance, instance table, first
 * physical device, logical device, device table, then queue, command pool, command buffer and
 * fence. A step that fails early leaves the command buffer null, which makes Ok() false. Callers
 * record into the one command buffer, end it and call SubmitAndWait(), which blocks on the one
 * fence, so one submission is in flight at a time. The destructor waits for the device to go idle
 * before it takes things down in reverse.
 */
#include "graphicshelpers/vkutils/tests/UtilsTestDevice.h"

#include <vector>

namespace qvtest {

namespace VulkanUtils = qv::VulkanUtils;

UtilsTestDevice::UtilsTestDevice() {
    instance = VulkanUtils::CreateVkInstance({});
    // CreateVkInstance leaves the instance table unloaded, so it is filled here before the
    // physical devices are queried through it.
    if (instance == VK_NULL_HANDLE || !qv::graphics::LoadInstanceFn(instance)) {
        return;
    }
    const std::vector<VkPhysicalDevice> devices = VulkanUtils::GetPhysicalDevices(instance);
    if (devices.empty()) {
        return;
    }
    physicalDevice = devices[0];
    const auto families = VulkanUtils::GetPhysicalDeviceQueueFamilies(physicalDevice);
    for (uint32_t i = 0; i < families.size(); ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            queueFamily = i;
            break;
        }
    }
    // Passing the same family for graphics and present asks for a single queue, fetched below as
    // index 0.
    device = VulkanUtils::CreateVkDevice(physicalDevice, queueFamily, queueFamily, {});
    if (device == VK_NULL_HANDLE || !qv::graphics::LoadDeviceFn(device)) {
        return;
    }
    vkGetDeviceQueue(device, queueFamily, 0, &queue);
    commandPool = VulkanUtils::CreateVkCommandPool(device, queueFamily);
    commandBuffer = VulkanUtils::CreateVkCommandBuffer(device, commandPool);
    fence = VulkanUtils::CreateFence(device);
}

UtilsTestDevice::~UtilsTestDevice() {
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        if (fence != VK_NULL_HANDLE) {
            vkDestroyFence(device, fence, nullptr);
        }
        if (commandPool != VK_NULL_HANDLE) {
            vkDestroyCommandPool(device, commandPool, nullptr);
        }
        vkDestroyDevice(device, nullptr);
    }
    // The instance can exist while its table failed to load, hence the check of the pointer as
    // well.
    if (instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr) {
        vkDestroyInstance(instance, nullptr);
    }
}

bool UtilsTestDevice::SubmitAndWait() {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    if (vkQueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS) {
        return false;
    }
    const bool done = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    // A fence must be unsignalled when it is submitted, so it is reset for the next call.
    vkResetFences(device, 1, &fence);
    return done;
}

bool UtilsTestDevice::CreateReadbackBuffer(VkDeviceSize size, VkBuffer& buffer, VkDeviceMemory& memory) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    return VulkanUtils::FindMemoryType(physicalDevice, requirements.memoryTypeBits,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                       allocate.memoryTypeIndex) &&
           vkAllocateMemory(device, &allocate, nullptr, &memory) == VK_SUCCESS &&
           vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS;
}

}  // namespace qvtest
