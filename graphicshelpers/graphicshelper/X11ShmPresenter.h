// Shows the window's rendered frame through X shared memory instead of the EGL swap. Mesa's software EGL path sends
// the whole image over the X connection at every swap, in requests the X server reads into fresh memory: for the
// 1280 x 480 window under Xvfb about 12 ms, most of a window frame. Read back once and put from a shared segment, the
// server copies the frame from memory. Open only where the renderer is a software one (on a GPU the read-back costs
// more than the swap it replaces), the server offers the extension and can attach our memory (a server on this
// machine) and the window is 24-bit true colour; the window swaps as before everywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct GLFWwindow;

namespace qv {

class X11ShmPresenter {
public:
    X11ShmPresenter();
    ~X11ShmPresenter();
    X11ShmPresenter(const X11ShmPresenter&) = delete;
    X11ShmPresenter& operator=(const X11ShmPresenter&) = delete;

    // True when the window's frames can be shown this way. Call on the thread that handles the window's events, with
    // the window's context current (its renderer decides).
    bool Open(GLFWwindow* window);
    // Puts the lower-left width x height pixels of the current context's back buffer into the window, its top row
    // first; returns once the server has copied them. False when any step failed: the caller swaps instead.
    bool Present(int width, int height);
    // Detaches and frees the shared image; the window itself stays. Before the window is destroyed.
    void Close();
    bool IsOpen() const;

    // Whether a context's GL_RENDERER string names a renderer that draws on the CPU (Mesa's llvmpipe, softpipe,
    // swrast), whose frames are in memory already.
    static bool IsSoftwareRenderer(std::string_view renderer);

private:
    struct X11State;
    bool CreateImage(int width, int height);
    void DestroyImage();

    std::unique_ptr<X11State> x11_;
    std::vector<uint8_t> rows_;  // the read-back, bottom row first
};

}  // namespace qv
