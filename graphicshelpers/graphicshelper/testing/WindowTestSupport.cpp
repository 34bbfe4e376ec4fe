/*
 * Lets window tests drive a real GLFW window and look at it from outside and inside. RunTool
 * starts another program and collects what it prints, while the X11 helpers give the window's id
 * and name and flush its connection. PollUntil keeps the renderer's event loop turning until a
 * condition holds, and the pixel and texture helpers need a current OpenGL context. The fixture
 * demands a display before each test, and the scoped lists put the process-wide callbacks back
 * after it.
 */
#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"

#include <cstdlib>
#include <ostream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <glad/gl.h>

#include <GLFW/glfw3.h>

#include "graphicshelpers/glutils/GLUtils.h"
// Xlib's headers define short macros (None, Bool, Status): they come last.
#include <X11/Xutil.h>

#include "graphicshelpers/graphicshelper/GlfwX11.h"

extern char** environ;

namespace qvtest {

// The exit code stays -1 unless the program ran and exited by itself: an empty argument list, a
// failed pipe or spawn and a death by signal all leave it so. Output read before a timeout is
// kept.
ToolResult RunTool(const std::vector<std::string>& arguments, int timeoutSeconds) {
    ToolResult result;
    int pipeFds[2];
    if (arguments.empty() || pipe(pipeFds) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child now holds the write end. Were this copy left open, read would never report the end
    // of the output and each run would last until the deadline.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[4096];
    for (;;) {
        // Worked out anew on each pass, so a program that keeps printing cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd descriptor{pipeFds[0], POLLIN, 0};
        // A timeout and an interrupted poll both return to the deadline check above.
        if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        ssize_t count = read(pipeFds[0], buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<size_t>(count));
    }
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie. After SIGKILL WIFEXITED is false.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

unsigned long X11WindowId(GLFWwindow* window) {
    return static_cast<unsigned long>(glfwGetX11Window(window));
}

std::string X11WindowName(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    char* name = nullptr;
    std::string text;
    if (XFetchName(display, glfwGetX11Window(window), &name) != 0 && name != nullptr) {
        text = name;
        XFree(name);
    }
    return text;
}

void SyncWindowConnection() {
    // False keeps the queued events for GLFW to handle.
    XSync(glfwGetX11Display(), False);
}

bool PollUntil(qv::ViewportsRender& render, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Tested before the clock, so a condition met by the last poll still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        render.PollEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Rgba ReadPixel(int x, int y) {
    Rgba pixel{};
    // This setting outlasts the call.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    return pixel;
}

uint32_t MakePatternTexture(int width, int height, const std::function<Rgba(int, int)>& pattern) {
    std::vector<uint8_t> texels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgba colour = pattern(x, y);
            // With a width of 4, texel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
            std::copy(colour.begin(), colour.end(), texels.begin() + (static_cast<size_t>(y) * width + x) * 4);
        }
    }
    return qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, width, height, texels.data());
}

ScopedCallbackLists::ScopedCallbackLists()
    : key_(qv::ViewportsRender::KeyCallbacks()),
      cursor_(qv::ViewportsRender::CursorPosCallbacks()),
      button_(qv::ViewportsRender::MouseButtonCallbacks()),
      scroll_(qv::ViewportsRender::ScrollCallbacks()),
      size_(qv::ViewportsRender::WindowSizeCallbacks()) {}

ScopedCallbackLists::~ScopedCallbackLists() {
    qv::ViewportsRender::KeyCallbacks() = key_;
    qv::ViewportsRender::CursorPosCallbacks() = cursor_;
    qv::ViewportsRender::MouseButtonCallbacks() = button_;
    qv::ViewportsRender::ScrollCallbacks() = scroll_;
    qv::ViewportsRender::WindowSizeCallbacks() = size_;
}

void WindowTest::SetUp() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tools/testing/with-xvfb.sh";
}

bool WindowTest::InitWindow() {
    return render_.Init("MockQVX", kEyeWidth, kEyeHeight, kScale);
}

}  // namespace qvtest

std::ostream& operator<<(std::ostream& out, const qvtest::Rgba& pixel) {
    // Without int() the bytes would print as characters.
    return out << "(" << int(pixel[0]) << ", " << int(pixel[1]) << ", " << int(pixel[2]) << ", " << int(pixel[3])
               << ")";
}
