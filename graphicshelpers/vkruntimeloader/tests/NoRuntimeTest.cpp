// A machine without the Vulkan runtime (its library cannot be opened): nothing is loaded and nothing is logged.
#include <gtest/gtest.h>

#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "logging/testing/LogCapture.h"

namespace {

using qv::graphics::StaticLoader;

TEST(VulkanNoRuntimeTest, NothingLoadsAndNothingIsLogged) {
    qvtest::LogCapture log;
    EXPECT_FALSE(StaticLoader::IsLoaded());
    EXPECT_EQ(vkGetInstanceProcAddr, nullptr);
    EXPECT_EQ(vkCreateInstance, nullptr);
    EXPECT_FALSE(qv::graphics::LoadGlobalFn());
    EXPECT_FALSE(qv::graphics::LoadInstanceFn(VK_NULL_HANDLE));
    EXPECT_FALSE(qv::graphics::LoadDeviceFn(VK_NULL_HANDLE));
    EXPECT_EQ(StaticLoader::GetProc("vkCreateInstance"), nullptr);
    EXPECT_FALSE(StaticLoader::LoadRuntime());
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
}

}  // namespace
