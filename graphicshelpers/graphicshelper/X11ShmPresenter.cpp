#include "graphicshelpers/graphicshelper/X11ShmPresenter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <glad/gl.h>

#include <GLFW/glfw3.h>

#include "graphicshelpers/graphicshelper/X11WindowWatch.h"
#include "logging/Logger.h"
// Xlib's headers define short macros (None, Bool, Status): they come last.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "graphicshelpers/graphicshelper/GlfwX11.h"

namespace qv {

namespace {

// The code of the last X error while a trap is set. Only the window's thread talks to its X connection.
int g_trappedError = 0;

int TrapError(Display* display, XErrorEvent* event) {
    // The request failed all the same; that the window was destroyed from outside is noted for it to close.
    (void)X11WindowWatch::NoteWindowGone(display, event->error_code, event->resourceid);
    g_trappedError = event->error_code;
    return 0;
}

// Xlib's default handler ends the process on an error reply. Requests that may fail (a server that cannot attach our
// memory, a window gone meanwhile) run under this trap, and Failed() waits for the server's verdict.
class XErrorTrap {
public:
    XErrorTrap() : previous_(XSetErrorHandler(TrapError)) { g_trappedError = 0; }
    ~XErrorTrap() { XSetErrorHandler(previous_); }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    bool Failed(Display* display) {
        XSync(display, False);
        return g_trappedError != 0;
    }

private:
    XErrorHandler previous_;
};

// The pixel layout that a read-back as GL_BGRA bytes matches: 32 bits a pixel, red in the third byte.
bool IsBgrxVisual(const XWindowAttributes& attributes) {
    const Visual* visual = attributes.visual;
    return visual != nullptr && visual->c_class == TrueColor && (attributes.depth == 24 || attributes.depth == 32) &&
           visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
}

// Pack state that the read-back sets, put back afterwards for the window's other users of the context.
class PackStateScope {
public:
    PackStateScope() {
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment_);
        glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength_);
        glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows_);
        glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels_);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer_);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
        glGetIntegerv(GL_READ_BUFFER, &readBuffer_);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
    }
    ~PackStateScope() {
        glPixelStorei(GL_PACK_ALIGNMENT, alignment_);
        glPixelStorei(GL_PACK_ROW_LENGTH, rowLength_);
        glPixelStorei(GL_PACK_SKIP_ROWS, skipRows_);
        glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels_);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer_));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer_));
        glReadBuffer(static_cast<GLenum>(readBuffer_));
    }
    PackStateScope(const PackStateScope&) = delete;
    PackStateScope& operator=(const PackStateScope&) = delete;

private:
    GLint alignment_ = 4, rowLength_ = 0, skipRows_ = 0, skipPixels_ = 0, packBuffer_ = 0, readFramebuffer_ = 0;
    GLint readBuffer_ = GL_BACK;
};

}  // namespace

struct X11ShmPresenter::X11State {
    Display* display = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
};

X11ShmPresenter::X11ShmPresenter() = default;

X11ShmPresenter::~X11ShmPresenter() {
    Close();
}

bool X11ShmPresenter::IsOpen() const {
    return x11_ != nullptr;
}

bool X11ShmPresenter::IsSoftwareRenderer(std::string_view renderer) {
    // Names as the drivers report them, for example "llvmpipe (LLVM 15.0.6, 256 bits)", "zink (llvmpipe ...)" or
    // "Software Rasterizer"; a GPU's name may mention LLVM (its shader compiler), never one of these.
    static constexpr std::array<std::string_view, 4> kSoftwareNames = {"llvmpipe", "softpipe", "swrast",
                                                                       "software rasterizer"};
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(kSoftwareNames.begin(), kSoftwareNames.end(),
                       [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

bool X11ShmPresenter::Open(GLFWwindow* window) {
    Close();
    if (window == nullptr) {
        return false;
    }
    const GLubyte* rendererName = glGetString(GL_RENDERER);
    const char* renderer = rendererName != nullptr ? reinterpret_cast<const char*>(rendererName) : "";
    if (!IsSoftwareRenderer(renderer)) {
        QV_LOG_VERBOSE("The renderer \"%s\" is not a software one: the window swaps its buffers", renderer);
        return false;
    }
    Display* display = glfwGetX11Display();
    const Window x11Window = glfwGetX11Window(window);
    if (display == nullptr || x11Window == 0 || XShmQueryExtension(display) == False) {
        QV_LOG_VERBOSE("The X server offers no shared memory images: the window swaps its buffers");
        return false;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, x11Window, &attributes) == 0 || !IsBgrxVisual(attributes)) {
        QV_LOG_VERBOSE("The window's visual is not 24-bit true colour: the window swaps its buffers");
        return false;
    }
    auto state = std::make_unique<X11State>();
    state->display = display;
    state->window = x11Window;
    state->visual = attributes.visual;
    state->depth = attributes.depth;
    // Made at once and under the trap: a window destroyed from outside meanwhile fails it, and a graphics context the
    // server never made would fail again when freed.
    {
        XErrorTrap trap;
        state->gc = XCreateGC(display, x11Window, 0, nullptr);
        if (state->gc != nullptr && trap.Failed(display)) {
            XFreeGC(display, state->gc);  // Xlib's record of it; the server's error (it has none) is trapped too
            (void)trap.Failed(display);
            state->gc = nullptr;
        }
    }
    if (state->gc == nullptr) {
        return false;
    }
    x11_ = std::move(state);
    return true;
}

void X11ShmPresenter::Close() {
    if (!x11_) {
        return;
    }
    DestroyImage();
    XFreeGC(x11_->display, x11_->gc);
    x11_.reset();
    rows_.clear();
    rows_.shrink_to_fit();
}

bool X11ShmPresenter::CreateImage(int width, int height) {
    X11State& x11 = *x11_;
    x11.segment = XShmSegmentInfo{};
    x11.image = XShmCreateImage(x11.display, x11.visual, static_cast<unsigned>(x11.depth), ZPixmap, nullptr,
                                &x11.segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (x11.image == nullptr) {
        return false;
    }
    if (x11.image->bits_per_pixel != 32 || x11.image->byte_order != LSBFirst) {
        DestroyImage();
        return false;
    }
    const size_t bytes = static_cast<size_t>(x11.image->bytes_per_line) * static_cast<size_t>(height);
    x11.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (x11.segment.shmid < 0) {
        DestroyImage();
        return false;
    }
    void* address = shmat(x11.segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(x11.segment.shmid, IPC_RMID, nullptr);
        x11.segment.shmid = -1;
        DestroyImage();
        return false;
    }
    x11.segment.shmaddr = x11.image->data = static_cast<char*>(address);
    x11.segment.readOnly = False;
    bool attached = false;
    {
        XErrorTrap trap;
        attached = XShmAttach(x11.display, &x11.segment) != False && !trap.Failed(x11.display);
    }
    // Marked for removal at once: the segment goes with the last detach, also when this process dies.
    shmctl(x11.segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(x11.segment.shmaddr);
        x11.segment.shmaddr = nullptr;
        x11.image->data = nullptr;
        DestroyImage();
        return false;
    }
    return true;
}

void X11ShmPresenter::DestroyImage() {
    X11State& x11 = *x11_;
    if (x11.segment.shmaddr != nullptr) {
        XErrorTrap trap;
        XShmDetach(x11.display, &x11.segment);
        (void)trap.Failed(x11.display);  // the server lets go before the memory does
        shmdt(x11.segment.shmaddr);
        x11.segment.shmaddr = nullptr;
    }
    if (x11.image != nullptr) {
        x11.image->data = nullptr;  // the segment's, not Xlib's to free
        XDestroyImage(x11.image);
        x11.image = nullptr;
    }
}

bool X11ShmPresenter::Present(int width, int height) {
    if (!x11_ || width <= 0 || height <= 0) {
        return false;
    }
    X11State& x11 = *x11_;
    if (x11.image == nullptr || x11.image->width != width || x11.image->height != height) {
        DestroyImage();
        if (!CreateImage(width, height)) {
            return false;
        }
    }
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    rows_.resize(rowBytes * static_cast<size_t>(height));
    {
        PackStateScope scope;
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, rows_.data());
    }
    // OpenGL's rows run bottom up, the image's top down.
    for (int y = 0; y < height; ++y) {
        std::memcpy(x11.image->data + static_cast<size_t>(y) * static_cast<size_t>(x11.image->bytes_per_line),
                    rows_.data() + static_cast<size_t>(height - 1 - y) * rowBytes, rowBytes);
    }
    XErrorTrap trap;
    XShmPutImage(x11.display, x11.window, x11.gc, x11.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), False);
    // Failed() syncs: the server has copied the segment before the next frame is written into it.
    return !trap.Failed(x11.display);
}

}  // namespace qv
