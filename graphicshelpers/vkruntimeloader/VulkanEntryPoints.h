// The Vulkan entry points that the program calls, in the three tables that the runtime loader fills
// (graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h). Each list names its entries in the order they are looked
// up; X(name) is expanded once per entry.
#pragma once

// clang-format off
// The global table: looked up once the runtime library is open.
#define QV_VK_GLOBAL_EXPORTED(X) \
    X(vkGetInstanceProcAddr)

#define QV_VK_GLOBAL_FROM_INSTANCE(X) \
    X(vkCreateInstance) \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties)

// The instance table: looked up once an instance exists.
#define QV_VK_INSTANCE_EXPORTED(X) \
    X(vkGetDeviceProcAddr) \
    X(vkDestroyInstance) \
    X(vkCreateDevice) \
    X(vkGetPhysicalDeviceMemoryProperties) \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceProperties) \
    X(vkEnumeratePhysicalDevices) \
    X(vkEnumerateDeviceExtensionProperties) \
    X(vkGetPhysicalDeviceFormatProperties)

// Present only on instances made with the extensions that bring them: may stay null.
#define QV_VK_INSTANCE_OPTIONAL(X) \
    X(vkGetPhysicalDeviceSurfaceSupportKHR) \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR) \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
    X(vkDestroySurfaceKHR) \
    X(vkGetImageMemoryRequirements2KHR) \
    X(vkGetPhysicalDeviceImageFormatProperties2KHR)

// Exporting memory as a file descriptor is required.
#define QV_VK_INSTANCE_REQUIRED(X) \
    X(vkGetMemoryFdKHR)

// Semaphores and fences exported as file descriptors: not offered by every driver. The capability query tells
// whether a physical device exports and imports them.
#define QV_VK_INSTANCE_OPTIONAL_SHARING(X) \
    X(vkGetPhysicalDeviceExternalSemaphorePropertiesKHR) \
    X(vkGetSemaphoreFdKHR) \
    X(vkImportSemaphoreFdKHR) \
    X(vkGetFenceFdKHR) \
    X(vkImportFenceFdKHR)

// The device table: looked up once a logical device exists; every entry is exported by the runtime library. The last
// one destroys the pipeline cache that the pipeline helper makes for one creation.
#define QV_VK_DEVICE_EXPORTED(X) \
    X(vkDestroyDevice) \
    X(vkCreateSemaphore) \
    X(vkDestroySemaphore) \
    X(vkCreateFence) \
    X(vkDestroyFence) \
    X(vkWaitForFences) \
    X(vkResetFences) \
    X(vkCreateCommandPool) \
    X(vkDestroyCommandPool) \
    X(vkAllocateCommandBuffers) \
    X(vkFreeCommandBuffers) \
    X(vkCreateImage) \
    X(vkDestroyImage) \
    X(vkGetImageMemoryRequirements) \
    X(vkAllocateMemory) \
    X(vkFreeMemory) \
    X(vkBindImageMemory) \
    X(vkQueueSubmit) \
    X(vkGetDeviceQueue) \
    X(vkCmdCopyImage) \
    X(vkEndCommandBuffer) \
    X(vkBeginCommandBuffer) \
    X(vkCmdCopyImageToBuffer) \
    X(vkCmdCopyBufferToImage) \
    X(vkMapMemory) \
    X(vkUnmapMemory) \
    X(vkCreateBuffer) \
    X(vkGetBufferMemoryRequirements) \
    X(vkBindBufferMemory) \
    X(vkCmdBlitImage) \
    X(vkCmdPipelineBarrier) \
    X(vkCmdBeginRenderPass) \
    X(vkCmdEndRenderPass) \
    X(vkCreateImageView) \
    X(vkCreateRenderPass) \
    X(vkCreateFramebuffer) \
    X(vkDestroyFramebuffer) \
    X(vkDestroyRenderPass) \
    X(vkDestroyImageView) \
    X(vkCmdClearColorImage) \
    X(vkResetCommandBuffer) \
    X(vkDestroyBuffer) \
    X(vkCreateSwapchainKHR) \
    X(vkDestroySwapchainKHR) \
    X(vkGetSwapchainImagesKHR) \
    X(vkCreateShaderModule) \
    X(vkCreateDescriptorPool) \
    X(vkAllocateDescriptorSets) \
    X(vkCreateDescriptorSetLayout) \
    X(vkCreatePipelineLayout) \
    X(vkCreatePipelineCache) \
    X(vkCreateGraphicsPipelines) \
    X(vkUpdateDescriptorSets) \
    X(vkAcquireNextImageKHR) \
    X(vkCmdBindPipeline) \
    X(vkCmdBindDescriptorSets) \
    X(vkCmdBindVertexBuffers) \
    X(vkCmdDraw) \
    X(vkCmdSetScissor) \
    X(vkCmdSetViewport) \
    X(vkQueuePresentKHR) \
    X(vkCreateSampler) \
    X(vkFlushMappedMemoryRanges) \
    X(vkDestroyShaderModule) \
    X(vkFreeDescriptorSets) \
    X(vkDestroyDescriptorSetLayout) \
    X(vkDestroyPipelineLayout) \
    X(vkDestroyPipeline) \
    X(vkDestroyDescriptorPool) \
    X(vkDestroySampler) \
    X(vkCmdPushConstants) \
    X(vkDeviceWaitIdle) \
    X(vkDestroyPipelineCache)
// clang-format on
