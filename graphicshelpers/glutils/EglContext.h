// OpenGL contexts made through EGL without a window surface. The device window's context is an EGL
// context too (GLFW creates it through EGL), so a context made here can share its objects with the
// window and be made current on any thread; headless contexts need no display server at all.
#pragma once

#include <memory>

namespace qv {

// The EGL handles of one context (EGLDisplay, EGLContext, EGLConfig), kept opaque here.
struct EglNativeContext {
    void* display = nullptr;
    void* context = nullptr;
    void* config = nullptr;

    bool IsValid() const { return display != nullptr && context != nullptr; }
};

// What a new context asks for. Mesa answers a request for 4.x core with its highest core version.
struct EglContextRequest {
    int major = 4;
    int minor = 1;
    bool core = true;  // else the compatibility profile
    bool forwardCompatible = false;
};

// Loads the EGL entry points (given a display, its full set) into the process-wide pointers through which every
// EGL call of the program goes. False, after an error record, when libEGL cannot be loaded.
bool EglLoad(void* display = nullptr);

// Loads the OpenGL entry points through EGL, once per process (GLLoadFunctions); needs a current context.
bool EglLoadGLFunctions();

class EglContext {
public:
    // An OpenGL core context on the process-wide headless display (Mesa's surfaceless platform, else the
    // default display). Null, after an error record, when EGL cannot give one.
    static std::unique_ptr<EglContext> CreateHeadless(int major = 4, int minor = 1);
    // An OpenGL core context on the display of `share` that shares its objects. Null after an error
    // record when `share` is not valid or the context cannot be made.
    static std::unique_ptr<EglContext> CreateShared(const EglNativeContext& share, int major = 4, int minor = 1);
    // The EGL context current on the calling thread; all null when there is none.
    static EglNativeContext GetCurrent();

    // The same without an owner: the caller destroys the context (eglDestroyContext). All null, after an error
    // record, when it cannot be made.
    static EglNativeContext CreateHeadlessNative(const EglContextRequest& request);
    static EglNativeContext CreateSharedNative(const EglNativeContext& share, const EglContextRequest& request);

    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    // Makes the context current on the calling thread with no surface (its own framebuffers only) and
    // loads the OpenGL functions on first use. A context is current on one thread at a time.
    bool MakeCurrent();
    // Leaves the calling thread without a current context.
    void ReleaseCurrent();

    const EglNativeContext& GetNative() const { return native_; }

private:
    explicit EglContext(const EglNativeContext& native) : native_(native) {}

    EglNativeContext native_;
};

}  // namespace qv
