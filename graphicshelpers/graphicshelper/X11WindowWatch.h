// Something outside the program may destroy the device window (xdotool windowclose, a tool of the desktop): every
// later request about it fails with BadWindow or BadDrawable, and Xlib's default error handler ends the process at the
// first one (GLFW asks for the window's size on every frame). While a window is watched, a process-wide handler takes
// those errors, for the watched window alone, as the window having closed; every other error goes on to the handler
// that was installed before, as loud as it was.
#pragma once

struct GLFWwindow;

namespace qv {

class X11WindowWatch {
public:
    X11WindowWatch() = default;
    ~X11WindowWatch();
    X11WindowWatch(const X11WindowWatch&) = delete;
    X11WindowWatch& operator=(const X11WindowWatch&) = delete;

    // Watches the GLFW window; the handler is installed while any window is watched. On the thread that handles the
    // window's events.
    void Watch(GLFWwindow* window);
    // Once the window is destroyed: waits for the answers to the requests made about it (a window already gone answers
    // them with errors), then stops watching.
    void Stop();
    // True once an error said that the watched window no longer exists.
    bool IsWindowGone() const;

    // For a handler set around a few requests in place of the process-wide one: whether the error (its display, code
    // and resource) says that a watched window no longer exists, which is then recorded.
    static bool NoteWindowGone(const void* display, int errorCode, unsigned long resourceId);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace qv
