// Helpers for tests of the device window under a virtual X display.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/graphicshelper/ViewportsRender.h"

namespace qvtest {

using Rgba = std::array<uint8_t, 4>;

struct ToolResult {
    int exitCode = -1;
    std::string output;  // standard output
};

// Runs a program found on PATH with the arguments (no shell), stopping it after the time limit.
ToolResult RunTool(const std::vector<std::string>& arguments, int timeoutSeconds = 10);

// The X11 window id and name of a GLFW window.
unsigned long X11WindowId(GLFWwindow* window);
std::string X11WindowName(GLFWwindow* window);

// Returns once the X server has handled everything sent on the windows' X connection (GLFW's, one for all of them),
// the last frame shown among it. A read of a window on another connection (XGetImage, a screenshot) may otherwise
// come first: the server takes the requests of two connections in either order, and a swap of buffers waits for
// nothing.
void SyncWindowConnection();

// Polls window events (and renders) until the condition holds or the time runs out.
bool PollUntil(qv::ViewportsRender& render, const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// One RGBA8 pixel of the framebuffer bound for reading; y from the bottom.
Rgba ReadPixel(int x, int y);

// A width x height RGBA8 texture whose texel (x, y) has the colour pattern(x, y).
uint32_t MakePatternTexture(int width, int height, const std::function<Rgba(int, int)>& pattern);

// Saves and restores the process-wide callback lists, so that each test adds its own entries.
class ScopedCallbackLists {
public:
    ScopedCallbackLists();
    ~ScopedCallbackLists();

private:
    std::vector<qv::ViewportsRender::KeyCallback> key_;
    std::vector<qv::ViewportsRender::CursorPosCallback> cursor_;
    std::vector<qv::ViewportsRender::MouseButtonCallback> button_;
    std::vector<qv::ViewportsRender::ScrollCallback> scroll_;
    std::vector<qv::ViewportsRender::WindowSizeCallback> size_;
};

// The window of the running application: "MockQVX", eyes of 1280 x 960 at scale 0.5.
class WindowTest : public ::testing::Test {
protected:
    static constexpr uint32_t kEyeWidth = 1280;
    static constexpr uint32_t kEyeHeight = 960;
    static constexpr float kScale = 0.5f;

    void SetUp() override;
    bool InitWindow();

    ScopedCallbackLists lists_;
    qv::ViewportsRender render_;
};

}  // namespace qvtest

std::ostream& operator<<(std::ostream& out, const qvtest::Rgba& pixel);
