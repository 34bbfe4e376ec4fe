#include "graphicshelpers/graphicshelper/X11WindowWatch.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <GLFW/glfw3.h>

// Xlib's headers define short macros (None, Bool, Status): they come last.
#include "graphicshelpers/graphicshelper/GlfwX11.h"

namespace qv {

namespace {

struct WatchedWindow {
    const void* display = nullptr;
    unsigned long window = 0;
    bool gone = false;
};

// Every watched window of the process, and the handler that was installed before the watch's. No X request is made
// while the mutex is held: the handler takes it, from inside whichever Xlib call received the error.
std::mutex g_mutex;
std::vector<WatchedWindow> g_watched;
XErrorHandler g_previous = nullptr;

int HandleError(Display* display, XErrorEvent* event) {
    if (X11WindowWatch::NoteWindowGone(display, event->error_code, event->resourceid)) {
        return 0;
    }
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        previous = g_previous;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

X11WindowWatch::~X11WindowWatch() {
    Stop();
}

bool X11WindowWatch::NoteWindowGone(const void* display, int errorCode, unsigned long resourceId) {
    if (errorCode != BadWindow && errorCode != BadDrawable) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (WatchedWindow& watched : g_watched) {
        if (watched.display == display && watched.window == resourceId) {
            watched.gone = true;
            return true;
        }
    }
    return false;
}

void X11WindowWatch::Watch(GLFWwindow* window) {
    Stop();
    Display* display = glfwGetX11Display();
    const Window x11Window = window != nullptr ? glfwGetX11Window(window) : 0;
    if (display == nullptr || x11Window == 0) {
        return;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        first = g_watched.empty();
        g_watched.push_back({display, x11Window, false});
    }
    display_ = display;
    window_ = x11Window;
    if (first) {
        XErrorHandler previous = XSetErrorHandler(HandleError);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_previous = previous != HandleError ? previous : g_previous;
    }
}

void X11WindowWatch::Stop() {
    if (display_ == nullptr) {
        return;
    }
    XSync(static_cast<Display*>(display_), False);
    bool last = false;
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_watched.erase(std::remove_if(g_watched.begin(), g_watched.end(),
                                       [&](const WatchedWindow& watched) {
                                           return watched.display == display_ && watched.window == window_;
                                       }),
                        g_watched.end());
        last = g_watched.empty();
        previous = g_previous;
    }
    display_ = nullptr;
    window_ = 0;
    // Put back the handler from before, unless another has been installed over the watch's since.
    if (last && previous != nullptr) {
        XErrorHandler current = XSetErrorHandler(previous);
        if (current != HandleError) {
            XSetErrorHandler(current);
        }
    }
}

bool X11WindowWatch::IsWindowGone() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const WatchedWindow& watched : g_watched) {
        if (watched.display == display_ && watched.window == window_) {
            return watched.gone;
        }
    }
    return false;
}

}  // namespace qv
