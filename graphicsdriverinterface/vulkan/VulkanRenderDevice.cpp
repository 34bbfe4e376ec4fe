/*
 * Sets up a Vulkan instance, loads its functions, then picks a physical device and the queue
 * family that contexts build on. The order matters: the instance must exist before its function
 * table is loaded, and the physical device queries come after that. GetDefault shares one device
 * through a weak pointer under a mutex, and Create either wraps a caller's instance or falls back
 * to that shared device. Contexts are made last, each with a fresh group and a reference to this
 * device.
 */
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

std::mutex g_defaultMutex;
// Weak, so this cache does not keep the device and its instance alive once the last holder has let
// go.
std::weak_ptr<VulkanRenderDevice> g_defaultDevice;

unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

// Compares the text, not the pointers, because the enumerated names live in different storage from
// the listed ones.
bool Listed(const std::vector<const char*>& names, const char* name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const char* listed) { return std::strcmp(listed, name) == 0; });
}

}  // namespace

VulkanRenderDevice::~VulkanRenderDevice() {
    // A borrowed instance is left for its owner to destroy.
    if (instance_ != VK_NULL_HANDLE && ownsInstance_) {
        vkDestroyInstance(instance_, nullptr);
    }
    instance_ = VK_NULL_HANDLE;
}

std::shared_ptr<VulkanRenderDevice> VulkanRenderDevice::GetDefault() {
    // Held through the whole initialisation, so two threads asking at the same time get one device
    // instead of making one each.
    std::lock_guard lock(g_defaultMutex);
    std::shared_ptr<VulkanRenderDevice> device = g_defaultDevice.lock();
    if (device) {
        return device;
    }
    device = std::make_shared<VulkanRenderDevice>(Passkey{});
    if (!device->InitializeVk(VK_NULL_HANDLE)) {
        device.reset();
    }
    g_defaultDevice = device;
    return device;
}

std::shared_ptr<VulkanRenderDevice> VulkanRenderDevice::Create(const VkInstance* instance,
                                                               const VkPhysicalDevice* physicalDevice) {
    std::shared_ptr<VulkanRenderDevice> device;
    if (instance != nullptr) {
        device = std::make_shared<VulkanRenderDevice>(Passkey{});
        device->InitializeVk(*instance);
    } else {
        device = GetDefault();
    }
    if (device && physicalDevice != nullptr) {
        device->SetPhysicalDevice(*physicalDevice);
    }
    return device;
}

bool VulkanRenderDevice::InitializeVk(VkInstance instance) {
    if (instance != VK_NULL_HANDLE) {
        instance_ = instance;
    } else {
        ownsInstance_ = true;
        const std::vector<const char*> required(std::begin(kRequiredInstanceExtensions),
                                                std::end(kRequiredInstanceExtensions));
        QV_LOG_VERBOSE("=== Global Instance Extensions ===");
        const std::vector<VkExtensionProperties> supported = EnumerateVkExtensions(nullptr, required);
        // The filter keeps only required names, so a shorter list means something is missing: 3
        // found out of 4 stops here. Without the runtime the list is empty, and 0 against 4 fails
        // the same way.
        if (supported.size() != required.size()) {
            QV_LOG_ERROR("Missing required extensions");
            return false;
        }
        QV_LOG_VERBOSE(" == Supported extensions ===");
        for (const VkExtensionProperties& extension : supported) {
            QV_LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        }
        if (!InitializeVkInstance(required)) {
            return false;
        }
    }
    // Both a borrowed and a new instance pass through here, since the physical device selection
    // below calls instance-level functions.
    if (!LoadInstanceFn(instance_)) {
        QV_LOG_ERROR("Failed to load vk instance functions");
        return false;
    }
    return InitPhysicalDevice();
}

bool VulkanRenderDevice::InitializeVkInstance(const std::vector<const char*>& extensions) {
    const VkResult result = VulkanUtils::CreateNamedInstance("Halvorn Virtual Device", extensions, instance_);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateInstance %x", Hex(result));
        return false;
    }
    return true;
}

std::vector<VkExtensionProperties> VulkanRenderDevice::EnumerateVkExtensions(const char* layerName,
                                                                             const std::vector<const char*>& filter) {
    if (!StaticLoader::IsLoaded()) {
        return {};
    }
    uint32_t count = 0;
    // The first call only asks for the number of entries. The second fills at most that many and
    // writes back how many it stored.
    VkResult result = vkEnumerateInstanceExtensionProperties(layerName, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    if (result == VK_SUCCESS) {
        result = vkEnumerateInstanceExtensionProperties(layerName, &count, extensions.data());
    }
    // VK_INCOMPLETE counts as a failure too, so a list that grew between the two calls comes back
    // empty, not cut short.
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEnumerateInstanceExtensionProperties %x", Hex(result));
        return {};
    }
    // The second call may have stored fewer entries than the first announced; this drops the
    // unfilled tail.
    extensions.resize(count);
    if (filter.empty()) {
        return extensions;
    }
    std::vector<VkExtensionProperties> kept;
    for (const VkExtensionProperties& extension : extensions) {
        QV_LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        if (Listed(filter, extension.extensionName)) {
            kept.push_back(extension);
        }
    }
    return kept;
}

std::vector<VkLayerProperties> VulkanRenderDevice::EnumerateVkLayers() {
    if (!StaticLoader::IsLoaded()) {
        return {};
    }
    // Same two-step query as for the extensions: count first, then fill, with any result other
    // than VK_SUCCESS giving an empty list.
    uint32_t count = 0;
    VkResult result = vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    if (result == VK_SUCCESS) {
        result = vkEnumerateInstanceLayerProperties(&count, layers.data());
    }
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEnumerateInstanceLayerProperties %x", Hex(result));
        return {};
    }
    layers.resize(count);
    return layers;
}

std::vector<VkPhysicalDevice> VulkanRenderDevice::EnumerateVkPhysicalDevices() {
    return VulkanUtils::GetPhysicalDevices(instance_);
}

bool VulkanRenderDevice::InitPhysicalDevice() {
    const std::vector<VkPhysicalDevice> devices = EnumerateVkPhysicalDevices();
    if (devices.empty()) {
        QV_LOG_ERROR("Failed to find any physical device");
        return false;
    }
    SetPhysicalDevice(devices.front());
    return true;
}

// Refreshes everything derived from the physical device together, so the GPU description and queue
// family match the current choice. The handle must be stored first, because the queue family
// search reads the member.
void VulkanRenderDevice::SetPhysicalDevice(VkPhysicalDevice physicalDevice) {
    physicalDevice_ = physicalDevice;
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physicalDevice_, &properties);
    gpuInfo_ = GPUInfo(properties.vendorID, properties.deviceName);
    graphicsQueueFamily_ = SearchGraphicsQueueFamilyIndex();
}

uint32_t VulkanRenderDevice::SearchGraphicsQueueFamilyIndex() {
    const std::vector<VkQueueFamilyProperties> families = VulkanUtils::GetPhysicalDeviceQueueFamilies(physicalDevice_);
    QV_LOG_VERBOSE("===Queue Family(%d)===", static_cast<int>(families.size()));
    // The lowest matching index wins. With flags 0x4 (transfer) for family 0 and 0x3 (graphics and
    // compute) for family 1, the loop logs 4 and returns 1. Only families passed over are logged.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            return i;
        }
        QV_LOG_VERBOSE("Queue flag %x", families[i].queueFlags);
    }
    return 0;
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDevice::CreateRenderDeviceContext() {
    return CreateRenderDeviceContextFromNative(nullptr);
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDevice::CreateRenderDeviceContextFromNative(void* nativeContext) {
    auto context = std::make_shared<VulkanRenderDeviceContext>();
    auto group = std::make_shared<VulkanRenderDeviceContextGroup>();
    // shared_from_this needs a shared_ptr owner, which GetDefault and Create provide by building
    // the device with make_shared. The native pointer is passed on as the address of a VkDevice,
    // not as the handle itself.
    if (!context->Init(shared_from_this(), static_cast<const VkDevice*>(nativeContext), group)) {
        return nullptr;
    }
    return context;
}

}  // namespace qv::graphics::DriverInterface
