// The render device: the default device shared and made again, the GPU described from the physical device, the
// first physical device and first graphics family chosen (stubbed devices), refusals without the required
// instance extensions, and a borrowed instance left alone.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::graphics::DriverInterface;
using qvtest::ScopedEntryPoint;

// A plain global, because a Vulkan entry point is a bare function pointer with no user data, so
// its stub has nowhere else to keep state. The test that counts sets it back to 0 first.
int g_instancesMade = 0;
PFN_vkCreateInstance g_realCreateInstance = nullptr;
// Counts before it forwards, so an attempt that fails in the driver is counted too. The real
// function has to be stored in g_realCreateInstance before this one is installed.
VkResult VKAPI_CALL CountingCreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                           VkInstance* instance) {
    ++g_instancesMade;
    return g_realCreateInstance(info, allocator, instance);
}

TEST(VulkanRenderDeviceTest, DefaultDeviceIsSharedAndMadeAgainOnceNobodyHoldsIt) {
    g_instancesMade = 0;
    // Read before the stub goes in. Taken afterwards, the saved pointer would be
    // CountingCreateInstance itself, and the first call would recurse without end.
    g_realCreateInstance = vkCreateInstance;
    ScopedEntryPoint<PFN_vkCreateInstance> counting(vkCreateInstance, CountingCreateInstance);
    auto device = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(device);
    EXPECT_EQ(VulkanRenderDevice::GetDefault(), device);
    // Create() without an argument hands out the shared device too, which is why the count is
    // still 1 after three requests.
    EXPECT_EQ(VulkanRenderDevice::Create(), device);
    EXPECT_EQ(g_instancesMade, 1);
    EXPECT_NE(device->GetInstance(), VK_NULL_HANDLE);
    // GetNativeDevice gives a pointer to the VkPhysicalDevice handle, not the handle itself, hence
    // the cast and the dereference.
    EXPECT_EQ(*static_cast<VkPhysicalDevice*>(device->GetNativeDevice()), device->GetPhysicalDevice());

    // lavapipe: vendor 0x10005 is not in the PCI table, so the vendor is empty.
    const GPUInfo info = device->GetGPUInfo();
    EXPECT_EQ(info.GetVendor(), GPUVendor::Other);
    // The name is the vendor, " - " and the renderer. With an empty vendor it therefore starts
    // with the separator.
    EXPECT_EQ(info.GetName(), " - " + info.GetRenderer());
    EXPECT_NE(info.GetRenderer().find("llvmpipe"), std::string::npos) << info.GetName();

    // The devices returned inside the comparisons above were temporaries, so this variable holds
    // the last reference in the test. Dropping it ends the shared device, and the next request has
    // to make a second instance.
    device.reset();
    ASSERT_TRUE(VulkanRenderDevice::GetDefault());
    EXPECT_EQ(g_instancesMade, 2);
}

// The runtime without one of the required instance extensions.
PFN_vkEnumerateInstanceExtensionProperties g_realEnumerate = nullptr;
int g_enumerations = 0;
// Runs the real enumeration into a buffer of its own, removes one name and answers from what is
// left, following Vulkan's two-call pattern: null properties ask for the count, a second call
// fetches the data. With 20 real extensions, one of them the removed name, the caller sees 19.
VkResult VKAPI_CALL WithoutFenceCapabilities(const char* layer, uint32_t* count, VkExtensionProperties* properties) {
    ++g_enumerations;
    // Room for 64 entries. A runtime with more would answer VK_INCOMPLETE, which is not VK_SUCCESS
    // and so goes back to the caller unchanged.
    std::vector<VkExtensionProperties> all(64);
    uint32_t allCount = static_cast<uint32_t>(all.size());
    const VkResult result = g_realEnumerate(layer, &allCount, all.data());
    if (result != VK_SUCCESS) {
        return result;
    }
    // allCount went in as the capacity and came back as the number written. Without the trim, the
    // zeroed entries behind it would be reported as extensions with empty names.
    all.resize(allCount);
    std::erase_if(all, [](const VkExtensionProperties& extension) {
        return std::strcmp(extension.extensionName, "VK_KHR_external_fence_capabilities") == 0;
    });
    if (properties == nullptr) {
        *count = static_cast<uint32_t>(all.size());
    } else {
        // Bounded by the caller's capacity as well as by the filtered list, so neither array is
        // overrun when the two differ.
        for (uint32_t i = 0; i < *count && i < all.size(); ++i) {
            properties[i] = all[i];
        }
    }
    return VK_SUCCESS;
}

// A refusal is not remembered: the second request enumerates again and logs its own error. The
// test needs the default device to be unheld when it starts, since a live one would be handed out
// again instead of being made.
TEST(VulkanRenderDeviceTest, MissingInstanceExtensionRefusesTheDefaultDeviceEachTimeItIsAsked) {
    g_enumerations = 0;
    g_realEnumerate = vkEnumerateInstanceExtensionProperties;
    ScopedEntryPoint<PFN_vkEnumerateInstanceExtensionProperties> stub(vkEnumerateInstanceExtensionProperties,
                                                                      WithoutFenceCapabilities);
    qvtest::LogCapture log;
    EXPECT_FALSE(VulkanRenderDevice::GetDefault());
    EXPECT_FALSE(VulkanRenderDevice::GetDefault());
    EXPECT_EQ(log.Count(kLogLevelError, "Missing required extensions"), 2) << log.Dump();
    EXPECT_EQ(g_enumerations, 4);  // count and data, twice; no instance was made
}

// An empty filter returns the full list, which serves as the reference for the order. Of the three
// names asked for, the made-up one is left out without failing the call, so two remain.
TEST(VulkanRenderDeviceTest, ExtensionFilterKeepsEnumerationOrderAndLogsEveryName) {
    qvtest::LogCapture log;
    const auto all = VulkanRenderDevice::EnumerateVkExtensions(nullptr, {});
    const auto kept = VulkanRenderDevice::EnumerateVkExtensions(
        nullptr, {"VK_KHR_get_physical_device_properties2", "VK_KHR_external_memory_capabilities", "VK_KHR_nothing"});
    ASSERT_EQ(kept.size(), 2u);
    // A name that is not in the full list gets all.size(), one past the last valid index, so an
    // unknown first entry cannot pass as coming before the second.
    const auto position = [&all](const char* name) {
        for (size_t i = 0; i < all.size(); ++i) {
            if (std::strcmp(all[i].extensionName, name) == 0) {
                return i;
            }
        }
        return all.size();
    };
    EXPECT_LT(position(kept[0].extensionName), position(kept[1].extensionName));
    // Both calls ran under the capture, yet together they log as many names as one full listing
    // holds: not twice that number, and not just the two kept.
    EXPECT_EQ(log.CountMentions("Extension Name: "), static_cast<int>(all.size())) << log.Dump();
}

// Two made-up physical devices, an integrated Intel one first and a discrete NVIDIA one, with their families.
const VkPhysicalDevice kIntegrated = reinterpret_cast<VkPhysicalDevice>(0x100);
// The stubs only compare these handles and never follow them. An entry point that is not stubbed
// must not be given one, as there is no object behind the value.
const VkPhysicalDevice kDiscrete = reinterpret_cast<VkPhysicalDevice>(0x200);
// What the queue family stub reports. Set it before any call that reads the families; it can be
// changed between calls without installing the stubs again.
std::vector<VkQueueFamilyProperties> g_families;

// Each member replaces one entry point for as long as the object lives. The lambdas capture
// nothing, which lets them convert to plain function pointers, so what varies comes from globals.
class StubbedPhysicalDevices {
public:
    ScopedEntryPoint<PFN_vkEnumeratePhysicalDevices> enumerate{
        vkEnumeratePhysicalDevices, [](VkInstance, uint32_t* count, VkPhysicalDevice* devices) {
            if (devices == nullptr) {
                *count = 2;
            } else {
                devices[0] = kIntegrated;
                devices[1] = kDiscrete;
            }
            return VK_SUCCESS;
        }};
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceProperties> properties{
        vkGetPhysicalDeviceProperties, [](VkPhysicalDevice device, VkPhysicalDeviceProperties* result) {
            *result = {};
            const bool integrated = device == kIntegrated;
            result->vendorID = integrated ? 0x8086 : 0x10DE;
            result->deviceType =
                integrated ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU : VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
            std::strcpy(result->deviceName, integrated ? "Integrated 620" : "GeForce/PCIe/SSE2");
        }};
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceQueueFamilyProperties> families{
        vkGetPhysicalDeviceQueueFamilyProperties,
        [](VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* result) {
            if (result == nullptr) {
                *count = static_cast<uint32_t>(g_families.size());
            } else {
                // Copies as many entries as the caller asks for, so *count must not exceed
                // g_families.size(). A caller passing on the count from its first call keeps to
                // that.
                std::copy(g_families.begin(), g_families.begin() + *count, result);
            }
        }};
};

TEST(VulkanRenderDeviceTest, FirstPhysicalDeviceAndItsFirstGraphicsFamilyAreChosen) {
    auto device = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(device);
    // Installed after the device was made with the real driver, and destroyed before it, because
    // locals go in reverse order. The device's own creation and teardown therefore never meet the
    // made-up handles.
    StubbedPhysicalDevices stubs;
    g_families = {{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}},
                  {VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}},
                  {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}}};
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitPhysicalDevice());
    EXPECT_EQ(device->GetPhysicalDevice(), kIntegrated);
    // The families carry transfer, compute, and graphics with compute, in that order, so the first
    // one with the graphics bit is at index 2.
    EXPECT_EQ(device->GetGraphicsQueueFamilyIndex(), 2u);
    EXPECT_EQ(device->GetGPUInfo().GetName(), "Intel - Integrated 620");
    EXPECT_EQ(device->GetGPUInfo().GetVendor(), GPUVendor::Intel);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "=== Vulkan Physical Devices(2) ===")) << log.Dump();
    // The flags are logged as numbers: transfer is 4, compute 2, and graphics with compute 1 + 2 =
    // 3. Just the first family gives a 4.
    EXPECT_EQ(log.Count(kLogLevelVerbose, "Queue flag 4"), 1) << log.Dump();

    // The second device by hand: NVIDIA's renderer is cut at its first slash; no graphics family gives 0.
    g_families = {{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}}, {VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}}};
    // Setting a device reads its families and description again, so the index 2 chosen above must
    // not survive. The 0 that comes back is a fallback and not a match: family 0 is the transfer
    // one here.
    device->SetPhysicalDevice(kDiscrete);
    EXPECT_EQ(device->GetGraphicsQueueFamilyIndex(), 0u);
    EXPECT_EQ(device->GetGPUInfo().GetName(), "NVIDIA Corporation - GeForce");
}

TEST(VulkanRenderDeviceTest, NoPhysicalDeviceFailsTheChoice) {
    auto device = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(device);
    ScopedEntryPoint<PFN_vkEnumeratePhysicalDevices> none(vkEnumeratePhysicalDevices,
                                                          [](VkInstance, uint32_t* count, VkPhysicalDevice*) {
                                                              *count = 0;
                                                              // Enumeration succeeds with nothing in it, so the
                                                              // refusal has to come from the empty list and not
                                                              // from an error code.
                                                              return VK_SUCCESS;
                                                          });
    qvtest::LogCapture log;
    EXPECT_FALSE(device->InitPhysicalDevice());
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to find any physical device")) << log.Dump();
}

TEST(VulkanRenderDeviceTest, BorrowedInstanceIsLeftAlone) {
    const VkInstance instance =
        qv::VulkanUtils::CreateVkInstance({std::begin(VulkanRenderDevice::kRequiredInstanceExtensions),
                                           std::end(VulkanRenderDevice::kRequiredInstanceExtensions)});
    ASSERT_NE(instance, VK_NULL_HANDLE);
    {
        // Given a handle, Create builds a device around it instead of handing out the default one.
        // The scope ends that device while the instance must live on.
        auto device = VulkanRenderDevice::Create(&instance);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->GetInstance(), instance);
        EXPECT_NE(device->GetPhysicalDevice(), VK_NULL_HANDLE);
        auto context = device->CreateRenderDeviceContext();
        ASSERT_TRUE(context);
        // Released inside the scope, so that what the context made on the instance is gone before
        // the instance is destroyed; Vulkan requires children to go first.
        EXPECT_TRUE(context->Release());
    }
    // Still alive: it can be asked about its devices, then destroyed by its owner.
    EXPECT_FALSE(qv::VulkanUtils::GetPhysicalDevices(instance).empty());
    vkDestroyInstance(instance, nullptr);
}

TEST(VulkanRenderDeviceTest, ContextAroundABorrowedDeviceLeavesItAlone) {
    auto device = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(device);
    ASSERT_TRUE(qv::graphics::LoadDeviceFn(VK_NULL_HANDLE));
    VkDevice borrowed =
        qv::VulkanUtils::CreateVkDevice(device->GetPhysicalDevice(), device->GetGraphicsQueueFamilyIndex(), 0xFFFFFFFF,
                                        {std::begin(VulkanRenderDeviceContext::kRequiredDeviceExtensions),
                                         std::end(VulkanRenderDeviceContext::kRequiredDeviceExtensions)});
    ASSERT_NE(borrowed, VK_NULL_HANDLE);
    static int devicesDestroyed = 0;
    // Saved before the stub is installed, so that the stub can forward to the real function. Both
    // variables are static because a lambda without captures can still use statics.
    static PFN_vkDestroyDevice realDestroy = vkDestroyDevice;
    {
        // Lives only for the inner scope. The owner's vkDestroyDevice after it goes straight to
        // the driver and is not counted.
        ScopedEntryPoint<PFN_vkDestroyDevice> counting(vkDestroyDevice,
                                                       [](VkDevice destroyed, const VkAllocationCallbacks* a) {
                                                           ++devicesDestroyed;
                                                           realDestroy(destroyed, a);
                                                       });
        auto context = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(
            device->CreateRenderDeviceContextFromNative(&borrowed));
        ASSERT_TRUE(context);
        EXPECT_EQ(context->GetVkDevice(), borrowed);
        ASSERT_TRUE(context->MakeCurrent());
        // Has the context submit on the borrowed device first, so the release that follows is that
        // of a context that was in use.
        ASSERT_TRUE(context->Flush(nullptr, {}));
        EXPECT_TRUE(context->Release());
        EXPECT_EQ(devicesDestroyed, 0);
    }
    vkDestroyDevice(borrowed, nullptr);
}

}  // namespace
