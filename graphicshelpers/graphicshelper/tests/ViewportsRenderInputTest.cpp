// Window input reaches every entry of the process-wide callback lists; Escape releases the window.
#include <memory>
#include <string>
#include <vector>

#include <glad/gl.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"

namespace {

using qvtest::RunTool;
using qvtest::WindowTest;

// Sends X input with the xdotool program and checks that it arrives in the callback lists of
// ViewportsRender and that Escape releases the graphics. SetUp opens the window, handles its first
// events and gives it the keyboard focus, without which key presses would go elsewhere. Each test
// then sends input through Xdotool and waits with PollUntil, because events arrive asynchronously
// and callbacks run only while the renderer polls.
class ViewportsRenderInputTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(InitWindow());
        render_.PollEvents();
        windowId_ = std::to_string(qvtest::X11WindowId(render_.GetWindow()));
        // With --sync the tool returns once the focus has really moved, so the first key of a test
        // is not lost.
        ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", windowId_}).exitCode, 0);
    }

    // Sends input through the X server's test extension, as a user's devices would.
    void Xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        // A fatal assertion needs a void function and leaves only this helper; the calling test
        // carries on to its next check.
        ASSERT_EQ(RunTool(arguments).exitCode, 0);
    }

    std::string windowId_;
};

TEST_F(ViewportsRenderInputTest, KeysReachEveryEntryInOrderWithTheirModifiers) {
    std::vector<std::string> events;
    GLFWwindow* seenWindow = nullptr;
    qv::ViewportsRender::KeyCallbacks().push_back([&](GLFWwindow* window, int key, int, int action, int mods) {
        seenWindow = window;
        events.push_back("first " + std::to_string(key) + " " + std::to_string(action) + " " + std::to_string(mods));
    });
    qv::ViewportsRender::KeyCallbacks().push_back([&](GLFWwindow*, int key, int, int action, int) {
        events.push_back("second " + std::to_string(key) + " " + std::to_string(action));
    });

    // Lifts modifiers that happen to be held, so that the key arrives with mods 0.
    Xdotool({"key", "--clearmodifiers", "a"});
    Xdotool({"keydown", "shift"});
    Xdotool({"key", "b"});
    Xdotool({"keyup", "shift"});
    // Six key events, namely press and release of a, shift and b, each reach two entries: 12
    // strings.
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] { return events.size() >= 12; })) << ::testing::PrintToString(events);
    EXPECT_EQ(seenWindow, render_.GetWindow());
    const std::string a = std::to_string(GLFW_KEY_A);
    const std::string b = std::to_string(GLFW_KEY_B);
    const std::string shift = std::to_string(GLFW_KEY_LEFT_SHIFT);
    // Action 1 is a press and 0 a release. X reports the modifiers as they were just before the
    // event, so pressing shift carries 0 and releasing it carries 1.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "first " + a + " 1 0", "second " + a + " 1",          //
                          "first " + a + " 0 0", "second " + a + " 0",          //
                          "first " + shift + " 1 0", "second " + shift + " 1",  //
                          "first " + b + " 1 1", "second " + b + " 1",          // shift held
                          "first " + b + " 0 1", "second " + b + " 0",          //
                          "first " + shift + " 0 1", "second " + shift + " 0",  // released with it held
                      }));
}

TEST_F(ViewportsRenderInputTest, PointerMovesButtonsScrollAndResizeReachTheirLists) {
    std::vector<std::pair<double, double>> cursor;
    std::vector<std::string> buttons;
    std::vector<std::pair<double, double>> scrolls;
    std::vector<std::pair<int, int>> sizes;
    GLFWwindow* window = render_.GetWindow();
    qv::ViewportsRender::CursorPosCallbacks().push_back([&](GLFWwindow* w, double x, double y) {
        // The lists serve every window of the process, so each entry keeps only the events of this
        // one.
        if (w == window) {
            cursor.emplace_back(x, y);
        }
    });
    qv::ViewportsRender::MouseButtonCallbacks().push_back([&](GLFWwindow* w, int button, int action, int mods) {
        if (w == window) {
            buttons.push_back(std::to_string(button) + " " + std::to_string(action) + " " + std::to_string(mods));
        }
    });
    qv::ViewportsRender::ScrollCallbacks().push_back([&](GLFWwindow* w, double x, double y) {
        if (w == window) {
            scrolls.emplace_back(x, y);
        }
    });
    qv::ViewportsRender::WindowSizeCallbacks().push_back([&](GLFWwindow* w, int width, int height) {
        if (w == window) {
            sizes.emplace_back(width, height);
        }
    });

    Xdotool({"mousemove", "--sync", "--window", windowId_, "100", "50"});
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] {
        // Only the last position counts, as other moves may be reported on the way there.
        return !cursor.empty() && cursor.back() == std::make_pair(100.0, 50.0);
    })) << ::testing::PrintToString(cursor);

    Xdotool({"click", "1"});
    Xdotool({"click", "3"});
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] { return buttons.size() >= 4; }));
    // X numbers the left button 1 and the right one 3; GLFW calls them 0 and 1. Two clicks give a
    // press and a release each, hence the wait for four entries.
    EXPECT_EQ(buttons, (std::vector<std::string>{"0 1 0", "0 0 0", "1 1 0", "1 0 0"}));

    Xdotool({"click", "4"});  // wheel up
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] { return !scrolls.empty(); }));
    // X delivers the wheel as button 4, which GLFW turns into a vertical offset of +1 instead of a
    // button event.
    EXPECT_EQ(scrolls.front(), std::make_pair(0.0, 1.0));

    glfwSetWindowSize(window, 1000, 400);
    // The new size comes back as an event later on, and intermediate sizes may precede it, so the
    // last one is compared.
    ASSERT_TRUE(
        qvtest::PollUntil(render_, [&] { return !sizes.empty() && sizes.back() == std::make_pair(1000, 400); }));
}

TEST_F(ViewportsRenderInputTest, EscapeHidesTheWindowAndReleasesItsGraphicsForGood) {
    std::vector<int> keys;
    qv::ViewportsRender::KeyCallbacks().push_back([&](GLFWwindow*, int key, int, int action, int) {
        // Presses only: the release of Escape may or may not have arrived by the time the wait
        // ends.
        if (action == GLFW_PRESS) {
            keys.push_back(key);
        }
    });
    Xdotool({"key", "Escape"});
    // An eye texture name of 0 is the sign that the graphics were released.
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] { return render_.GetEyeTexture(0) == 0; }));
    EXPECT_EQ(keys, std::vector<int>{GLFW_KEY_ESCAPE}) << "the other entries still get Escape";
    EXPECT_EQ(glfwGetWindowAttrib(render_.GetWindow(), GLFW_VISIBLE), GLFW_FALSE);
    EXPECT_EQ(render_.GetEyeTexture(1), 0u);
    EXPECT_EQ(render_.GetQuad(0).GetTexture(), 0u);

    // Later frames still arrive; they are dropped without touching deleted objects.
    GLuint frame = qvtest::MakePatternTexture(1280, 960, [](int, int) { return qvtest::Rgba{255, 0, 0, 255}; });
    render_.BlitTexture(0, frame);
    render_.SetQuadTexCoords(true);
    render_.PollEvents();
    render_.PollEvents();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(glfwGetWindowAttrib(render_.GetWindow(), GLFW_VISIBLE), GLFW_FALSE);
    glDeleteTextures(1, &frame);
}

TEST_F(ViewportsRenderInputTest, EscapeEntryOfADestroyedRendererDoesNothing) {
    {
        auto earlier = std::make_unique<qv::ViewportsRender>();
        ASSERT_TRUE(earlier->Init("Earlier", 64, 64, 1.0f));
        earlier.reset();  // its Escape entry stays in the process-wide list
    }
    // Opening the second window may have taken the focus, so it is handed back before the key is
    // sent.
    ASSERT_EQ(RunTool({"xdotool", "windowfocus", "--sync", windowId_}).exitCode, 0);
    Xdotool({"key", "Escape"});
    // The one key press runs through the whole list; the entry left over from the destroyed
    // renderer must not keep this renderer from releasing its own textures.
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] { return render_.GetEyeTexture(0) == 0; }));
}

}  // namespace
