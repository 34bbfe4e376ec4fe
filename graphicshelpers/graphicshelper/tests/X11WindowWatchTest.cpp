// A window destroyed from outside the program (xdotool windowclose) closes as if closed: the errors its requests
// then get are taken by the window's watch, while every other X error still reaches the handler installed before.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/Wait.h"
// Xlib's headers define short macros (None among them): after every other header.
#include "graphicshelpers/graphicshelper/GlfwX11.h"

namespace {

struct RecordedError {
    int code = 0;
    unsigned long resource = 0;
    int request = 0;
};
std::vector<RecordedError> g_recorded;

int RecordError(Display* /*display*/, XErrorEvent* event) {
    g_recorded.push_back({event->error_code, event->resourceid, event->request_code});
    return 0;
}

// The handler the window finds installed: it records what reaches it, in place of Xlib's, which ends the process.
class X11WindowWatchTest : public qvtest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        g_recorded.clear();
        previous_ = XSetErrorHandler(RecordError);
        renderer_ = std::make_unique<qv::ViewportsRender>();
        ASSERT_TRUE(renderer_->Init("MockQVX", kEyeWidth, kEyeHeight, kScale));
        window_ = qvtest::X11WindowId(renderer_->GetWindow());
    }

    void TearDown() override {
        renderer_.reset();
        XSetErrorHandler(previous_);
    }

    std::chrono::milliseconds Ceiling() const { return qvtest::ScaledWait(std::chrono::seconds(20)); }

    XErrorHandler previous_ = nullptr;
    std::unique_ptr<qv::ViewportsRender> renderer_;
    unsigned long window_ = 0;
};

TEST_F(X11WindowWatchTest, AWindowDestroyedFromOutsideClosesAndIsNoLongerDrawn) {
    ASSERT_EQ(qvtest::RunTool({"xdotool", "windowclose", std::to_string(window_)}).exitCode, 0);
    ASSERT_TRUE(qvtest::PollUntil(
        *renderer_, [&] { return renderer_->IsWindowGone(); }, Ceiling()));
    EXPECT_EQ(glfwWindowShouldClose(renderer_->GetWindow()), GLFW_TRUE);
    // What the program still does with the window until it ends, then its destruction.
    renderer_->BlitTexture(0, renderer_->GetEyeTexture(1));
    renderer_->PollEvents();
    renderer_->ReleaseGraphics();
    renderer_->Render();
    renderer_.reset();
    XSync(glfwGetX11Display(), False);
    for (const RecordedError& error : g_recorded) {
        ADD_FAILURE() << "error " << error.code << " of request " << error.request << " about " << error.resource
                      << " reached the handler before";
    }
    // With no window watched, the handler found is installed again.
    EXPECT_EQ(XSetErrorHandler(RecordError), &RecordError);
}

TEST_F(X11WindowWatchTest, OtherErrorsReachTheHandlerInstalledBefore) {
    Display* display = glfwGetX11Display();
    // A window that is not the watched one, and an error of another kind about the watched one.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window_ + 1000, &attributes);
    XResizeWindow(display, window_, 0, 0);
    XSync(display, False);
    ASSERT_EQ(g_recorded.size(), 2u);
    EXPECT_EQ(g_recorded[0].code, BadWindow);
    EXPECT_EQ(g_recorded[0].resource, window_ + 1000);
    EXPECT_EQ(g_recorded[1].code, BadValue);
    renderer_->PollEvents();
    EXPECT_FALSE(renderer_->IsWindowGone());
    EXPECT_EQ(glfwWindowShouldClose(renderer_->GetWindow()), GLFW_FALSE);
}

}  // namespace
