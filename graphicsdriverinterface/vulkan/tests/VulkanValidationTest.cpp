// The validation run of the Vulkan suites: the layer is there, and a validation error stops the test process.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace {

using qv::graphics::DriverInterface::VulkanRenderDevice;

// The variable can list several layers, so the name is searched for within it. An unset variable
// is ruled out first, as a string cannot be built from null.
bool ValidationRun() {
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    return layers != nullptr && std::string(layers).find("VK_LAYER_KHRONOS_validation") != std::string::npos;
}

TEST(VulkanValidationTest, TheValidationLayerIsPresentInTheValidationRun) {
    if (!ValidationRun()) {
        GTEST_SKIP() << "not the validation run";
    }
    bool found = false;
    for (const VkLayerProperties& layer : VulkanRenderDevice::EnumerateVkLayers()) {
        found = found || std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    }
    EXPECT_TRUE(found);
}

// An image of no width: an error the layer reports.
void MakeAnInvalidImage() {
    qvtest::VulkanGroup group;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {0, 4, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image = VK_NULL_HANDLE;
    // The layer is expected to stop the process inside this call. Reaching the exit below means
    // that no error was raised, and a normal exit with code 0 fails the death test.
    vkCreateImage(group.Context()->GetVkDevice(), &info, nullptr, &image);
    std::exit(0);
}

TEST(VulkanValidationTest, AValidationErrorStopsTheTest) {
    if (!ValidationRun()) {
        GTEST_SKIP() << "not the validation run";
    }
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which matters when driver threads may already be running. The Vulkan group is created only
    // in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MakeAnInvalidImage(), ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
