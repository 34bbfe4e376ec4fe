// Without a display server the window cannot open: the renderer says why, returns false and stays inert.
#include <string>

#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/ViewportsRender.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"

namespace {

// Removes both display variables, lets Init fail, and checks that later calls and the destructor
// cope without a window and that the log names the cause.
TEST(ViewportsRenderNoDisplayTest, InitFailsWithAClearReasonAndLaterCallsDoNothing) {
    qvtest::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    qvtest::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    qvtest::CapturedProcessLog log;
    bool initCallbackRan = false;
    {
        qv::ViewportsRender render;
        render.InitCallbacks().push_back([&] { initCallbackRan = true; });
        EXPECT_FALSE(render.Init("MockQVX", 1280, 960, 0.5f));
        EXPECT_EQ(render.GetWindow(), nullptr);

        // There is no context here, so a GL call made by any of these could crash the test.
        render.PollEvents();
        render.BlitTexture(0, 1);
        render.SetTexCoordScale(0.5f);
        render.SetQuadTexCoords(true);
        render.ReleaseGraphics();
        render.Render();
    }
    // Checked after the block, so the renderer's destruction is covered too.
    EXPECT_FALSE(initCallbackRan);

    bool warnedAboutDisplay = false;
    bool initFailed = false;
    for (const auto& record : log.Handler().Records()) {
        // The flags gather over all records, since neither their order nor the presence of others
        // matters.
        warnedAboutDisplay |= record.level == kLogLevelWarning && record.message.find("DISPLAY") != std::string::npos;
        initFailed |= record.level == kLogLevelError && record.message == "glfwInit() failed";
    }
    EXPECT_TRUE(warnedAboutDisplay) << ::testing::PrintToString(log.Handler().Messages());
    EXPECT_TRUE(initFailed);
}

}  // namespace
