/*
 * Makes, binds and destroys OpenGL contexts through EGL. CreateContext shares each new context
 * with one hidden root, built under a mutex on first success, while CreateSharedContext shares
 * with a context the caller names and takes its version from whatever is current. Both hand back
 * contexts without surfaces, which the caller then passes to MakeCurrent before issuing OpenGL
 * commands. DestroyContext first goes through MakeCurrent with a null context, so the calling
 * thread ends up with nothing current.
 */
#include "graphicsdriverinterface/gl/GLPlatform.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <mutex>
#include <thread>

#include <glad/egl.h>
#include <glad/gl.h>

#include "graphicsdriverinterface/gl/GLCapabilityProbe.h"
#include "logging/Logger.h"

namespace qv::gl {

namespace {

// The first try counts, and the sleep comes before the attempt check, so a context that stays busy
// costs five tries and at least 5 x 16 = 80 ms before MakeCurrent returns false.
constexpr int kMakeCurrentAttempts = 5;
constexpr std::chrono::milliseconds kMakeCurrentRetryDelay{16};

// The root of the share group of every context that CreateContext makes: a headless context that is never handed
// out, so that releasing any context made here leaves the others sharing. Made on first use, kept for the
// process; the mutex serialises its creation between the threads that make contexts.
std::mutex g_rootMutex;
EglNativeContext g_root;  // guarded by g_rootMutex

uintptr_t AsInteger(const void* handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

// The valid flag follows the native record, so a failed creation passes through as a context whose
// GetHandle is null.
GLContext ContextWithoutSurface(const EglNativeContext& native) {
    GLContext context;
    context.display = native.display;
    context.context = native.context;
    context.config = native.config;
    context.drawSurface = EGL_NO_SURFACE;
    context.readSurface = EGL_NO_SURFACE;
    context.valid = native.IsValid();
    return context;
}

// The version of the calling thread's current context; 4.1 when there is none or it cannot be read.
void CurrentVersion(int& major, int& minor) {
    // Set before the checks below, so every path that cannot read a version leaves 4.1.
    major = 4;
    minor = 1;
    if (eglGetCurrentContext() == EGL_NO_CONTEXT || !LoadGLFunctions()) {
        return;
    }
    GLint currentMajor = 0;
    GLint currentMinor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &currentMajor);
    glGetIntegerv(GL_MINOR_VERSION, &currentMinor);
    // Contexts older than OpenGL 3.0 do not know these queries and leave the zeros in place. Major
    // decides for both, because a minor of 0 is legitimate, as in 4.0.
    if (currentMajor > 0) {
        major = currentMajor;
        minor = currentMinor;
    }
}

}  // namespace

bool LoadGLFunctions() {
    return EglLoad() && EglLoadGLFunctions();
}

GLDeviceContext GetCurrentDC() {
    GLDeviceContext device;
    if (!EglLoad()) {
        return device;
    }
    device.display = eglGetCurrentDisplay();
    // Without a current display the surfaces keep their null defaults.
    if (device.display != EGL_NO_DISPLAY) {
        device.drawSurface = eglGetCurrentSurface(EGL_DRAW);
        device.readSurface = eglGetCurrentSurface(EGL_READ);
    }
    return device;
}

GLContext GetCurrentContext() {
    EglNativeContext native = EglContext::GetCurrent();
    GLContext context = ContextWithoutSurface(native);
    if (native.IsValid()) {
        context.drawSurface = eglGetCurrentSurface(EGL_DRAW);
        context.readSurface = eglGetCurrentSurface(EGL_READ);
    }
    // Set even when nothing is current, so callers have to test GetHandle rather than this flag.
    context.valid = true;
    return context;
}

bool CreateContext(GLDeviceContext& device, GLContext& context, int major, int minor, bool core,
                   bool forwardCompatible) {
    // One -1 replaces both numbers: a request for 3 and -1 becomes 4.3, not some 3.x.
    if (major == -1 || minor == -1) {
        major = 4;
        minor = 3;
    }
    const EglContextRequest request{major, minor, core, forwardCompatible};
    EglNativeContext made;
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        // The root takes the version and profile of the first request that succeeds; later
        // requests share with it whatever they ask for. After a failure it stays invalid, so the
        // next call tries again.
        if (!g_root.IsValid()) {
            g_root = EglContext::CreateHeadlessNative(request);
            if (!g_root.IsValid()) {
                return false;
            }
        }
        made = EglContext::CreateSharedNative(g_root, request);
    }
    if (!made.IsValid()) {
        return false;
    }
    // The output parameters are written on success only; after a failure the caller's values are
    // unchanged.
    device = GLDeviceContext{made.display, EGL_NO_SURFACE, EGL_NO_SURFACE};
    context = ContextWithoutSurface(made);
    return true;
}

GLContext CreateSharedContext(const GLDeviceContext* device, const GLContext* share) {
    if (device == nullptr || share == nullptr || share->GetHandle() == nullptr || !EglLoad()) {
        return {};
    }
    int major = 4;
    int minor = 1;
    CurrentVersion(major, minor);
    // Only the version is carried over from the current context; the profile and
    // forward-compatible settings are the defaults of the request type.
    return ContextWithoutSurface(EglContext::CreateSharedNative(share->GetNative(), {major, minor}));
}

bool MakeCurrent(const GLDeviceContext* device, const GLContext* context) {
    if (!EglLoad()) {
        return false;
    }
    if (context == nullptr) {
        EGLDisplay display = eglGetCurrentDisplay();
        if (display == EGL_NO_DISPLAY) {
            return true;  // nothing is current
        }
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_TRUE) {
            QV_LOG_ERROR("wglMakeCurrent failed %x %" PRIuPTR " %" PRIuPTR, static_cast<unsigned>(eglGetError()),
                         AsInteger(display), uintptr_t{0});
            return false;
        }
        return true;
    }
    // The context's own display wins and the device is just a fallback, so a null device is fine
    // for a context that carries its display.
    EGLDisplay display = context->display != nullptr ? context->display : (device ? device->display : nullptr);
    EGLContext handle = context->GetHandle();
    if (handle == nullptr || display == nullptr) {
        // A context without a handle must not pass for a current one.
        QV_LOG_ERROR("wglMakeCurrent failed %x %" PRIuPTR " %" PRIuPTR, static_cast<unsigned>(EGL_BAD_CONTEXT),
                     AsInteger(display), AsInteger(handle));
        return false;
    }
    // The bound API is per-thread state that EGL starts as OpenGL ES, and queries such as
    // eglGetCurrentContext answer for the bound API.
    eglBindAPI(EGL_OPENGL_API);
    for (int attempt = 1;; ++attempt) {
        if (eglMakeCurrent(display, context->drawSurface, context->readSurface, handle) == EGL_TRUE) {
            return true;
        }
        // eglGetError resets the error as it reads it, so the code is kept for both the test and
        // the log.
        const EGLint error = eglGetError();
        if (error != EGL_BAD_ACCESS) {
            QV_LOG_ERROR("wglMakeCurrent failed %x %" PRIuPTR " %" PRIuPTR, static_cast<unsigned>(error),
                         AsInteger(display), AsInteger(handle));
            return false;
        }
        // Current on another thread: that thread may be about to let it go.
        QV_LOG_WARNING("wglMakeCurrent failed %x %" PRIuPTR " %" PRIuPTR ", will retry..", static_cast<unsigned>(error),
                       AsInteger(display), AsInteger(handle));
        std::this_thread::sleep_for(kMakeCurrentRetryDelay);
        if (attempt == kMakeCurrentAttempts) {
            return false;
        }
    }
}

bool DestroyContext(const GLContext* context) {
    // EGL postpones destruction while a context is current on a thread, hence the release first.
    // It covers the calling thread only: a context still current elsewhere is merely marked and
    // goes away once it is released there.
    if (context == nullptr || !MakeCurrent(nullptr, nullptr)) {
        return false;
    }
    if (eglDestroyContext(static_cast<EGLDisplay>(context->display), static_cast<EGLContext>(context->context)) !=
        EGL_TRUE) {
        QV_LOG_ERROR("wglDeleteContext failed %x %" PRIuPTR, static_cast<unsigned>(eglGetError()),
                     AsInteger(context->context));
        return false;
    }
    return true;
}

bool IsExternalMemorySupported(const GLContext* context) {
    GLCapabilityProbe probe;
    const bool supported = probe.Init(context) && probe.IsExternalMemorySupported();
    // Runs after a failed Init as well, since the result was computed beforehand.
    probe.ReleaseContext();
    return supported;
}

}  // namespace qv::gl
