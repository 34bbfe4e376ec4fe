// OpenGL contexts of the render devices, on EGL: making contexts (each sharing objects with one process-wide root
// context), making them current with retries, destroying them, and loading the EGL and OpenGL entry points once
// per process. Contexts are made through the EGL helper of graphicshelpers/glutils, the one way the program makes
// contexts; contexts made here are current without a surface, so they can live on any thread.
#pragma once

#include "graphicshelpers/glutils/EglContext.h"

namespace qv::gl {

// The native device record of an OpenGL render device: the EGL display, and the surfaces that were current for
// drawing and reading on the thread that wrapped its context (EGL_NO_SURFACE for headless contexts).
struct GLDeviceContext {
    void* display = nullptr;
    void* drawSurface = nullptr;
    void* readSurface = nullptr;
};

// One OpenGL context: its EGL handles (display, context, the config it was made with), the surfaces it is made
// current with (none for the contexts made here) and a valid flag. GetHandle is the EGLContext when valid.
struct GLContext {
    void* display = nullptr;
    void* context = nullptr;
    void* config = nullptr;
    void* drawSurface = nullptr;
    void* readSurface = nullptr;
    bool valid = false;

    void* GetHandle() const { return valid ? context : nullptr; }
    EglNativeContext GetNative() const { return {display, context, config}; }
};

// The EGL and OpenGL entry points are loaded (once per process; needs a current context).
bool LoadGLFunctions();

// The display and surfaces current on the calling thread; all null when none is.
GLDeviceContext GetCurrentDC();
// The context current on the calling thread, with the valid flag set (its handle is null when none is).
GLContext GetCurrentContext();

// A new context sharing objects with every other context made here. Major or minor -1 asks for OpenGL 4.3.
// Leaves the calling thread's current context as it is.
bool CreateContext(GLDeviceContext& device, GLContext& context, int major, int minor, bool core,
                   bool forwardCompatible);

// A new context that shares objects with `share`, of the version of the calling thread's current context (4.1
// when none is current), current without a surface. Not valid when either pointer is null or EGL refuses.
GLContext CreateSharedContext(const GLDeviceContext* device, const GLContext* share);

// Makes the context current on the calling thread with its own surfaces. A context that is current on another
// thread (EGL_BAD_ACCESS) is tried up to 5 times, 16 ms apart, with a warning each time; other errors fail at
// once. A null context releases the calling thread's current context; a context without a handle fails.
bool MakeCurrent(const GLDeviceContext* device, const GLContext* context);

// Releases the calling thread's current context, then destroys the context.
bool DestroyContext(const GLContext* context);

// Whether the context, current on the calling thread, can import memory from Vulkan (GLCapabilityProbe).
bool IsExternalMemorySupported(const GLContext* context);

}  // namespace qv::gl
