// The Vulkan render device: one instance (owned or borrowed), the physical device chosen on it and its graphics
// queue family, and the description of the GPU. Each context made from it has a logical device of its own. The
// process normally has one device, the default device, shared by everything that asks for it and made again once
// its last holder has let it go.
#pragma once

#include <memory>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
class VulkanRenderDeviceContextGroup;

class VulkanRenderDevice : public RenderDevice, public std::enable_shared_from_this<VulkanRenderDevice> {
    struct Passkey {};

public:
    // The instance extensions the device needs, in this order.
    static constexpr const char* kRequiredInstanceExtensions[] = {
        "VK_KHR_external_memory_capabilities",
        "VK_KHR_external_semaphore_capabilities",
        "VK_KHR_external_fence_capabilities",
        "VK_KHR_get_physical_device_properties2",
    };

    explicit VulkanRenderDevice(Passkey) {}
    ~VulkanRenderDevice() override;
    VulkanRenderDevice(const VulkanRenderDevice&) = delete;
    VulkanRenderDevice& operator=(const VulkanRenderDevice&) = delete;

    // The default device, made when there is none alive; empty when it cannot be made (asked again next time).
    static std::shared_ptr<VulkanRenderDevice> GetDefault();
    // With an instance: a new device on it (borrowed, never destroyed here). Without: the default device. With a
    // physical device, that one is chosen.
    static std::shared_ptr<VulkanRenderDevice> Create(const VkInstance* instance = nullptr,
                                                      const VkPhysicalDevice* physicalDevice = nullptr);

    // On the given instance, or (null) on a new instance of its own with the required extensions; then the
    // instance table and the first physical device.
    bool InitializeVk(VkInstance instance);
    bool InitializeVkInstance(const std::vector<const char*>& extensions);
    // The extensions of the runtime (layer null) or of a layer; with a filter, only those named in it, in
    // enumeration order. Empty without the runtime.
    static std::vector<VkExtensionProperties> EnumerateVkExtensions(const char* layerName,
                                                                    const std::vector<const char*>& filter);
    static std::vector<VkLayerProperties> EnumerateVkLayers();
    std::vector<VkPhysicalDevice> EnumerateVkPhysicalDevices();
    // The first physical device in enumeration order, whatever its type.
    bool InitPhysicalDevice();
    void SetPhysicalDevice(VkPhysicalDevice physicalDevice);
    // The first queue family with graphics; 0 when there is none.
    uint32_t SearchGraphicsQueueFamilyIndex();

    VkInstance GetInstance() const { return instance_; }
    VkPhysicalDevice GetPhysicalDevice() const { return physicalDevice_; }
    uint32_t GetGraphicsQueueFamilyIndex() const { return graphicsQueueFamily_; }

    // A new context with a logical device of its own, in a group of its own.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() override;
    // The same around a given VkDevice (a pointer to it; not destroyed by the context); null makes a new one.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContextFromNative(void* nativeContext) override;
    GPUInfo GetGPUInfo() override { return gpuInfo_; }
    // The address of the VkPhysicalDevice.
    void* GetNativeDevice() override { return &physicalDevice_; }

private:
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    uint32_t graphicsQueueFamily_ = 0;
    bool ownsInstance_ = false;
    GPUInfo gpuInfo_;
};

}  // namespace qv::graphics::DriverInterface
