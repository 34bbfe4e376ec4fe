// The device window itself: title, sizes, context, visibility, start-up callbacks, size checks, re-creation.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glad/gl.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/glutils/EglContext.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::WindowTest;

// Checks how the window is created, what it refuses and what it reports about itself, by comparing
// the renderer's getters with the answers of GLFW, OpenGL and the X server. InitWindow opens the
// usual window on the fixture's render_, and whatever shapes the start, such as visibility,
// start-up callbacks and log capture, has to be set before it. The size tests make a renderer of
// their own for each case, and the cursor test needs no window at all, because the conversion is a
// static function.
class ViewportsRenderWindowTest : public WindowTest {};

void Ignore(GLFWwindow*, int, int, int, int) {}

TEST_F(ViewportsRenderWindowTest, WindowHasTheTitleAndSizeOfTheApplication) {
    // Capturing starts before the window opens, because the version line checked below is logged
    // during start-up.
    qvtest::CapturedProcessLog log;
    ASSERT_TRUE(InitWindow());
    GLFWwindow* window = render_.GetWindow();
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(qvtest::X11WindowName(window), "MockQVX");
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    // Two eyes of 1280 x 960 side by side make 2560 x 960; the window shows that at half size,
    // 1280 x 480. GetWidth and GetHeight report the unscaled size.
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(render_.GetWidth(), 2560u);
    EXPECT_EQ(render_.GetHeight(), 960u);
    EXPECT_EQ(render_.GetFramebufferWidth(), 1280);
    EXPECT_EQ(render_.GetFramebufferHeight(), 480);
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_VISIBLE), GLFW_TRUE);

    for (uint32_t eye = 0; eye < 2; ++eye) {
        GLint eyeWidth = 0;
        GLint eyeHeight = 0;
        ASSERT_NE(render_.GetEyeTexture(eye), 0u);
        qv::GLGetTextureSize(render_.GetEyeTexture(eye), eyeWidth, eyeHeight);
        EXPECT_EQ(eyeWidth, 1280);
        EXPECT_EQ(eyeHeight, 960);
    }

    // An OpenGL 4.1 (or later) core context made through EGL, so other EGL contexts can share with it.
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_CONTEXT_CREATION_API), GLFW_EGL_CONTEXT_API);
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_OPENGL_PROFILE), GLFW_OPENGL_CORE_PROFILE);
    // Joins the version into one number, 4.1 as 41 and 4.6 as 46, so that a later major version
    // with a small minor one passes as well.
    EXPECT_GE(glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR) * 10 +
                  glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR),
              41);
    EXPECT_TRUE(qv::EglContext::GetCurrent().IsValid());
    EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));

    bool versionLogged = false;
    for (const auto& record : log.Handler().Records()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        versionLogged |= record.level == kLogLevelInfo && record.message.rfind("OpenGL Version: ", 0) == 0;
    }
    EXPECT_TRUE(versionLogged);

    // Visible: all five input callbacks are installed.
    EXPECT_NE(glfwSetKeyCallback(window, nullptr), nullptr);
    EXPECT_NE(glfwSetCursorPosCallback(window, nullptr), nullptr);
    EXPECT_NE(glfwSetMouseButtonCallback(window, nullptr), nullptr);
    EXPECT_NE(glfwSetScrollCallback(window, nullptr), nullptr);
    EXPECT_NE(glfwSetWindowSizeCallback(window, nullptr), nullptr);
}

TEST_F(ViewportsRenderWindowTest, HiddenWindowGetsNoInputCallbacks) {
    // Has to precede the start, where the renderer decides whether to install the callbacks.
    render_.SetVisible(false);
    ASSERT_TRUE(InitWindow());
    GLFWwindow* window = render_.GetWindow();
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_VISIBLE), GLFW_FALSE);
    // Null is returned as the previous callback; Ignore is only a placeholder and is taken out
    // again below.
    EXPECT_EQ(glfwSetKeyCallback(window, Ignore), nullptr);
    EXPECT_EQ(glfwSetCursorPosCallback(window, nullptr), nullptr);
    EXPECT_EQ(glfwSetMouseButtonCallback(window, nullptr), nullptr);
    EXPECT_EQ(glfwSetScrollCallback(window, nullptr), nullptr);
    EXPECT_EQ(glfwSetWindowSizeCallback(window, nullptr), nullptr);
    glfwSetKeyCallback(window, nullptr);
    // Still a full renderer: eye textures and rendering work on the hidden window.
    EXPECT_NE(render_.GetEyeTexture(0), 0u);
    render_.PollEvents();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ViewportsRenderWindowTest, InitCallbacksRunOnceWhenTheGraphicsAreReady) {
    std::vector<std::string> calls;
    render_.InitCallbacks().push_back([&] {
        // The flags are read while the callback runs, so the text records whether the textures and
        // the current context were there at that moment; true prints as 1.
        calls.push_back("first, eye textures " + std::to_string(render_.GetEyeTexture(0) != 0) + " current " +
                        std::to_string(glfwGetCurrentContext() == render_.GetWindow()));
    });
    render_.InitCallbacks().push_back([&] { calls.push_back("second"); });
    ASSERT_TRUE(InitWindow());
    // Two more frames would add entries if the callbacks ran per frame.
    render_.PollEvents();
    render_.PollEvents();
    EXPECT_EQ(calls, (std::vector<std::string>{"first, eye textures 1 current 1", "second"}));
}

TEST_F(ViewportsRenderWindowTest, UnusableSizesAreRefusedBeforeAnyWindowIsMade) {
    struct Case {
        const char* name;
        uint32_t eyeWidth;
        uint32_t eyeHeight;
        float scale;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // A height of 1 at scale 0.5 leaves no whole pixel. 0x80000000 doubled is 2^32, which wraps to
    // 0 in 32 bits. NaN fails every ordered comparison, so a test for "zero or less" would let it
    // pass, and 2560 * 1e30 fits no integer size.
    const Case cases[] = {
        {"zero eye width", 0, 960, 0.5f},        {"zero eye height", 1280, 0, 0.5f},
        {"zero scale", 1280, 960, 0.0f},         {"scale rounding the height to zero", 1280, 1, 0.5f},
        {"negative scale", 1280, 960, -0.5f},    {"NaN scale", 1280, 960, nan},
        {"infinite scale", 1280, 960, infinity}, {"eye width that overflows when doubled", 0x80000000u, 960, 1.0f},
        {"huge scale", 1280, 960, 1e30f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log and renderer for each case, so that exactly one record has to come from this
        // Init.
        qvtest::CapturedProcessLog log;
        qv::ViewportsRender render;
        EXPECT_FALSE(render.Init("MockQVX", c.eyeWidth, c.eyeHeight, c.scale));
        EXPECT_EQ(render.GetWindow(), nullptr);
        // Must stop the test here, as the next lines index the first record.
        ASSERT_EQ(log.Handler().Records().size(), 1u);
        EXPECT_EQ(log.Handler().Records()[0].level, kLogLevelError);
        EXPECT_EQ(log.Handler().Messages()[0].rfind("Invalid window size", 0), 0u);
        // Nothing to act on: these do nothing.
        render.BlitTexture(0, 1);
        render.SetQuadTexCoords(true);
        render.ReleaseGraphics();
        render.PollEvents();
    }
}

TEST_F(ViewportsRenderWindowTest, SecondInitReplacesTheWindowAndStillDraws) {
    ASSERT_TRUE(InitWindow());
    GLFWwindow* first = render_.GetWindow();
    // Taken as a number now, because the first window is gone after the second start; its GLFW
    // pointer could even be reused for the new window, so the X ids are compared.
    const unsigned long firstId = qvtest::X11WindowId(first);
    render_.PollEvents();  // the quads make their objects in the first window's context

    ASSERT_TRUE(render_.InitGfx());
    ASSERT_NE(render_.GetWindow(), nullptr);
    EXPECT_NE(qvtest::X11WindowId(render_.GetWindow()), firstId);

    // Made after the second start, so the texture belongs to the new window's context.
    uint32_t red = qvtest::MakePatternTexture(1280, 960, [](int, int) { return qvtest::Rgba{255, 0, 0, 255}; });
    render_.BlitTexture(0, red);
    render_.BlitTexture(1, red);
    std::vector<qvtest::Rgba> seen;
    render_.PostDrawCallbacks().push_back([&] { seen = {qvtest::ReadPixel(320, 240), qvtest::ReadPixel(960, 240)}; });
    render_.PollEvents();
    // Expecting two entries also fails if the callback did not run at all.
    EXPECT_EQ(seen, (std::vector<qvtest::Rgba>(2, qvtest::Rgba{255, 0, 0, 255})));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteTextures(1, &red);
}

TEST(ViewportsRenderCursorTest, CursorPositionIsRelativeToTheWindowAndNeverDividesByZero) {
    struct Case {
        int width;
        int height;
        double x;
        double y;
        bool accepted;
        double relativeX;
        double relativeY;
    };
    // 640 / 1280 is 0.5 and 120 / 480 is 0.25. Results are not clamped: -64 / 1280 gives -0.05 and
    // 960 / 480 gives 2. A width or height of zero or less is refused.
    const Case cases[] = {
        {1280, 480, 640, 120, true, 0.5, 0.25},
        {1280, 480, 0, 0, true, 0.0, 0.0},
        {1280, 480, -64, 960, true, -0.05, 2.0},  // outside the window while a button is held
        {0, 0, 10, 10, false, 0, 0},              // minimised
        {0, 480, 10, 10, false, 0, 0},
        {1280, 0, 10, 10, false, 0, 0},
        {-1, 480, 10, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        // 7.0 is not the result of any case, so it reveals whether a refused call wrote to its
        // outputs.
        double relativeX = 7.0;
        double relativeY = 7.0;
        EXPECT_EQ(qv::ViewportsRender::NormalizeCursorPosition(c.width, c.height, c.x, c.y, relativeX, relativeY),
                  c.accepted);
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(relativeX, c.relativeX);
            EXPECT_DOUBLE_EQ(relativeY, c.relativeY);
        } else {
            EXPECT_EQ(relativeX, 7.0);
            EXPECT_EQ(relativeY, 7.0);
        }
    }
    double relativeX = 7.0;
    double relativeY = 7.0;
    // A null window is refused as well, before its size could be asked for.
    EXPECT_FALSE(qv::ViewportsRender::NormalizeCursorPosition(nullptr, 1, 1, relativeX, relativeY));
}

}  // namespace
