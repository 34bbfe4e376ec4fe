// Without the Vulkan runtime no instance is made, and no Vulkan call is attempted.
#include <gtest/gtest.h>

#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/testing/LogCapture.h"

namespace {

TEST(VulkanUtilsNoRuntimeTest, InstanceIsRefused) {
    qvtest::LogCapture log;
    EXPECT_EQ(qv::VulkanUtils::CreateVkInstance({}), VK_NULL_HANDLE);
    EXPECT_TRUE(log.Has(kLogLevelError, "qv::VulkanUtils::CreateVkInstance", "No Vulkan drivers found")) << log.Dump();
    EXPECT_EQ(log.Records().size(), 1u);
}

}  // namespace
