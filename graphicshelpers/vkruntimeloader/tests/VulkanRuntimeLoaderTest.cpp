// The runtime loader on the machine's Vulkan runtime: the global table at start-up, the instance and device tables
// loaded once per process, optional entries that stay null, and a missing required entry.
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"

namespace {

namespace loader = qv::graphics::loader;
using qv::graphics::LoadDeviceFn;
using qv::graphics::LoadInstanceFn;
using qv::graphics::StaticLoader;

// A bare instance, destroyed at the end (through the instance table, which the test loads first).
class BareInstance {
public:
    BareInstance() {
        VkApplicationInfo application{};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &application;
        result = vkCreateInstance(&info, nullptr, &instance);
    }
    ~BareInstance() {
        if (instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr) {
            vkDestroyInstance(instance, nullptr);
        }
    }
    VkResult result = VK_ERROR_UNKNOWN;
    VkInstance instance = VK_NULL_HANDLE;
};

int CountNull(std::span<const loader::EntryPoint> table, bool required) {
    int count = 0;
    for (const loader::EntryPoint& entry : table) {
        count += entry.required == required && loader::Read(entry) == nullptr ? 1 : 0;
    }
    return count;
}

const loader::EntryPoint& Entry(std::span<const loader::EntryPoint> table, const char* name) {
    for (const loader::EntryPoint& entry : table) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry;
        }
    }
    throw std::runtime_error(std::string("no entry ") + name);
}

TEST(VulkanRuntimeLoaderTest, TablesHoldTheNamedEntryPointsInTheirOrder) {
    ASSERT_EQ(loader::GlobalTable().size(), 4u);
    EXPECT_STREQ(loader::GlobalTable()[0].name, "vkGetInstanceProcAddr");
    EXPECT_EQ(loader::GlobalTable()[0].lookup, loader::Lookup::Exported);
    EXPECT_EQ(loader::GlobalTable()[1].lookup, loader::Lookup::NullInstance);
    ASSERT_EQ(loader::InstanceTable().size(), 21u);
    EXPECT_TRUE(Entry(loader::InstanceTable(), "vkGetMemoryFdKHR").required);
    EXPECT_FALSE(Entry(loader::InstanceTable(), "vkGetFenceFdKHR").required);
    EXPECT_FALSE(Entry(loader::InstanceTable(), "vkGetPhysicalDeviceExternalSemaphorePropertiesKHR").required);
    EXPECT_FALSE(Entry(loader::InstanceTable(), "vkDestroySurfaceKHR").required);
    // The device table's 72 entry points and the pipeline cache's destruction.
    ASSERT_EQ(loader::DeviceTable().size(), 73u);
    EXPECT_STREQ(loader::DeviceTable()[0].name, "vkDestroyDevice");
    EXPECT_STREQ(loader::DeviceTable().back().name, "vkDestroyPipelineCache");
    EXPECT_EQ(loader::Read(Entry(loader::GlobalTable(), "vkCreateInstance")),
              reinterpret_cast<PFN_vkVoidFunction>(vkCreateInstance));
}

TEST(VulkanRuntimeLoaderTest, GlobalTableIsLoadedAtStartUpAndTheOthersWaitForTheirObjects) {
    EXPECT_TRUE(StaticLoader::IsLoaded());
    EXPECT_EQ(CountNull(loader::GlobalTable(), true), 0);
    EXPECT_NE(vkEnumerateInstanceExtensionProperties, nullptr);
    EXPECT_EQ(vkCreateDevice, nullptr);
    EXPECT_EQ(vkQueueSubmit, nullptr);
    EXPECT_NE(StaticLoader::GetProc("vkCreateInstance"), nullptr);
    EXPECT_EQ(StaticLoader::GetProc("vkNoSuchEntryPoint"), nullptr);
    EXPECT_TRUE(StaticLoader::LoadRuntime());
}

TEST(VulkanRuntimeLoaderTest, InstanceTableLoadsOnceAndLeavesAbsentOptionalEntriesNull) {
    BareInstance first;
    ASSERT_EQ(first.result, VK_SUCCESS);
    qvtest::LogCapture log;
    ASSERT_TRUE(LoadInstanceFn(first.instance)) << log.Dump();
    EXPECT_EQ(CountNull(loader::InstanceTable(), true), 0);
    // An instance made without the surface extension has no surface entry points.
    EXPECT_EQ(vkDestroySurfaceKHR, nullptr);
    EXPECT_EQ(vkGetPhysicalDeviceSurfaceFormatsKHR, nullptr);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();

    // Another instance: every entry is set, so nothing is looked up again and the pointers stay.
    BareInstance second;
    ASSERT_EQ(second.result, VK_SUCCESS);
    const PFN_vkGetMemoryFdKHR memoryFd = vkGetMemoryFdKHR;
    static int lookups = 0;
    qvtest::ScopedEntryPoint<PFN_vkGetInstanceProcAddr> counting(vkGetInstanceProcAddr,
                                                                 [](VkInstance, const char*) -> PFN_vkVoidFunction {
                                                                     ++lookups;
                                                                     return nullptr;
                                                                 });
    lookups = 0;
    EXPECT_TRUE(LoadInstanceFn(second.instance));
    EXPECT_EQ(vkGetMemoryFdKHR, memoryFd);
    // Optional entries that stayed null are looked up again (they may exist for this instance), required ones not.
    EXPECT_EQ(lookups, CountNull(loader::InstanceTable(), false));
}

// The instance looks up every entry but vkGetMemoryFdKHR.
PFN_vkGetInstanceProcAddr g_realGetInstanceProcAddr = nullptr;
PFN_vkVoidFunction VKAPI_CALL WithoutMemoryFd(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetMemoryFdKHR") == 0) {
        return nullptr;
    }
    return g_realGetInstanceProcAddr(instance, name);
}

TEST(VulkanRuntimeLoaderTest, MissingRequiredEntryEndsTheWalkWithItsMessageEveryTime) {
    BareInstance instance;
    ASSERT_EQ(instance.result, VK_SUCCESS);
    ASSERT_TRUE(LoadInstanceFn(instance.instance));
    qvtest::SavedEntryPoints saved;
    qvtest::ClearTable(loader::InstanceTable());
    g_realGetInstanceProcAddr = vkGetInstanceProcAddr;
    qvtest::ScopedEntryPoint<PFN_vkGetInstanceProcAddr> stub(vkGetInstanceProcAddr, WithoutMemoryFd);

    for (int attempt = 0; attempt < 2; ++attempt) {
        qvtest::LogCapture log;
        EXPECT_FALSE(LoadInstanceFn(instance.instance));
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to load vk vkGetMemoryFdKHR functions")) << log.Dump();
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 1) << log.Dump();
    }
    // The entries before it hold pointers; those after it were not looked up.
    EXPECT_NE(vkEnumerateDeviceExtensionProperties, nullptr);
    EXPECT_NE(vkGetImageMemoryRequirements2KHR, nullptr);
    EXPECT_EQ(vkGetMemoryFdKHR, nullptr);
    EXPECT_EQ(vkImportFenceFdKHR, nullptr);
    EXPECT_EQ(vkGetSemaphoreFdKHR, nullptr);
}

TEST(VulkanRuntimeLoaderTest, DeviceTableLoadsWithAnyDeviceHandle) {
    qvtest::LogCapture log;
    EXPECT_TRUE(LoadDeviceFn(VK_NULL_HANDLE)) << log.Dump();
    EXPECT_EQ(CountNull(loader::DeviceTable(), true), 0);
    EXPECT_NE(vkDestroyPipelineCache, nullptr);
    const PFN_vkQueueSubmit submit = vkQueueSubmit;
    EXPECT_TRUE(LoadDeviceFn(reinterpret_cast<VkDevice>(0x1234)));
    EXPECT_EQ(vkQueueSubmit, submit);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

}  // namespace
