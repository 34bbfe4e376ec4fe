// What the window shows when its frames go through X shared memory: the rendered frame the right way up, every
// frame anew, at the window's new size after a resize, with the context's pack state left as it was. The tests run
// again (.gpu) with the renderer named a GPU's (Mesa's force_gl_renderer): there the window swaps its buffers and
// shows the same.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <glad/gl.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
// Xlib's headers define short macros (None among them): after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using qvtest::Rgba;

const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kWhite{255, 255, 255, 255};

void Fill(int x, int y, int width, int height, const Rgba& colour) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, width, height);
    glClearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

// Whether this run names the renderer a GPU's.
bool RendererNamedAGpus() {
    return std::getenv("force_gl_renderer") != nullptr;
}

class X11ShmPresenterTest : public qvtest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(InitWindow());
        display_.reset(XOpenDisplay(nullptr));
        ASSERT_NE(display_, nullptr);
        // The frame: red, its top 8 rows green, its left 8 columns of the rows below blue, its last pixel of the
        // bottom row white (OpenGL counts rows from the bottom).
        render_.PostDrawCallbacks().push_back([this] {
            int width = 0;
            int height = 0;
            glfwGetFramebufferSize(render_.GetWindow(), &width, &height);
            glDisable(GL_FRAMEBUFFER_SRGB);
            Fill(0, 0, width, height, frameColour_);
            Fill(0, height - 8, width, 8, kGreen);
            Fill(0, 0, 8, height - 8, kBlue);
            Fill(width - 1, 0, 1, 1, kWhite);
            glEnable(GL_FRAMEBUFFER_SRGB);
        });
    }

    // The window's pixel (x, y from the top-left) as the X server holds it, once it holds what the window drew.
    Rgba Shown(int x, int y) {
        qvtest::SyncWindowConnection();
        XImage* image =
            XGetImage(display_.get(), qvtest::X11WindowId(render_.GetWindow()), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "no image of the window at " << x << ", " << y;
            return {};
        }
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8), static_cast<uint8_t>(pixel), 255};
    }

    void ExpectFrameShown(int width, int height, const Rgba& colour) {
        EXPECT_EQ(Shown(0, 0), kGreen);
        EXPECT_EQ(Shown(width - 1, 7), kGreen);
        EXPECT_EQ(Shown(0, 8), kBlue);
        EXPECT_EQ(Shown(7, height - 1), kBlue);
        EXPECT_EQ(Shown(8, 8), colour);
        EXPECT_EQ(Shown(width / 2, height / 2), colour);
        EXPECT_EQ(Shown(width - 2, height - 1), colour);
        EXPECT_EQ(Shown(width - 1, height - 1), kWhite);
    }

    struct CloseDisplay {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };
    std::unique_ptr<Display, CloseDisplay> display_;
    Rgba frameColour_ = kRed;
};

TEST_F(X11ShmPresenterTest, ShowsEachFrameUprightAtTheWindowsSize) {
    // llvmpipe and a local X server with the extension; the swap where the renderer is a GPU's.
    EXPECT_EQ(render_.PresentsThroughSharedMemory(), !RendererNamedAGpus()) << glGetString(GL_RENDERER);
    render_.PollEvents();
    ExpectFrameShown(render_.GetFramebufferWidth(), render_.GetFramebufferHeight(), kRed);

    frameColour_ = kBlue;
    render_.PollEvents();
    EXPECT_EQ(Shown(640, 240), kBlue);

    // An odd size: rows of the shared image are padded, the read-back's are not.
    frameColour_ = kRed;
    glfwSetWindowSize(render_.GetWindow(), 333, 101);
    int width = 0;
    int height = 0;
    ASSERT_TRUE(qvtest::PollUntil(render_, [&] {
        glfwGetFramebufferSize(render_.GetWindow(), &width, &height);
        return width == 333 && height == 101;
    }));
    render_.PollEvents();
    ExpectFrameShown(width, height, kRed);
    EXPECT_EQ(render_.PresentsThroughSharedMemory(), !RendererNamedAGpus());
}

TEST_F(X11ShmPresenterTest, LeavesThePackStateAsItWas) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 7);

    render_.PollEvents();
    ExpectFrameShown(render_.GetFramebufferWidth(), render_.GetFramebufferHeight(), kRed);

    GLint alignment = 0;
    GLint rowLength = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    EXPECT_EQ(alignment, 1);
    EXPECT_EQ(rowLength, 7);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

}  // namespace
