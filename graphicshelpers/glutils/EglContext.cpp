/*
 * Creates OpenGL contexts through EGL with no surface, either on one headless display kept for the
 * process or on the display of a context to share with. Each path first loads the EGL entry
 * points, then creates the raw handles, which the owning class wraps and later destroys. The mutex
 * guards the loaded version and the headless display, not the contexts themselves. OpenGL
 * functions are loaded only when a context is made current, since they need one.
 */
#include "graphicshelpers/glutils/EglContext.h"

#include <mutex>
#include <string>

#include <glad/egl.h>

#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"

namespace qv {

namespace {

// Not recursive: code that already holds it must call LoadEglLocked, as HeadlessDisplay does,
// because LoadEgl would lock it a second time.
std::mutex g_eglMutex;
int g_eglVersion = 0;                           // guarded by g_eglMutex
EGLDisplay g_headlessDisplay = EGL_NO_DISPLAY;  // guarded by g_eglMutex; kept for the whole process

// Glad packs a version as major x 10000 + minor, so this is 10005 and compares directly with the
// loader's result.
constexpr int kEgl15 = GLAD_MAKE_VERSION(1, 5);

// Loads the EGL entry points. Without an initialised display only the 1.0 calls and the client
// extensions are known, so the load is repeated once a display gives the full 1.5 set.
bool LoadEglLocked(EGLDisplay display) {
    // Once 1.5 is reached, later displays skip the load; at 1.4, which is 10004, every call loads
    // again.
    if (g_eglVersion >= kEgl15) {
        return true;
    }
    int version = gladLoaderLoadEGL(display);
    if (version == 0) {
        QV_LOG_ERROR("Failed to load EGL (libEGL.so.1)");
        return false;
    }
    g_eglVersion = version;
    return true;
}

bool LoadEgl(EGLDisplay display) {
    std::lock_guard<std::mutex> lock(g_eglMutex);
    return LoadEglLocked(display);
}

EGLDisplay HeadlessDisplay() {
    std::lock_guard<std::mutex> lock(g_eglMutex);
    // Only success is remembered, so after a failure the next call tries again from the start.
    if (g_headlessDisplay != EGL_NO_DISPLAY) {
        return g_headlessDisplay;
    }
    if (!LoadEglLocked(EGL_NO_DISPLAY)) {
        return EGL_NO_DISPLAY;
    }
    EGLDisplay display = EGL_NO_DISPLAY;
    // Both flags are client extensions, known from the load without a display, so they can be
    // tested before any display exists.
    if (GLAD_EGL_EXT_platform_base && GLAD_EGL_MESA_platform_surfaceless) {
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    // Reached both when the surfaceless platform is not offered and when asking for it gave no
    // display.
    if (display == EGL_NO_DISPLAY) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) {
        QV_LOG_ERROR("No headless EGL display: eglInitialize failed, EGL error 0x%X",
                     static_cast<unsigned>(eglGetError()));
        return EGL_NO_DISPLAY;
    }
    g_headlessDisplay = display;
    // The display is initialised now, so this second load can fetch what the first could not.
    LoadEglLocked(display);
    return display;
}

// Whether the display names the extension. Asked of the display itself: the loader's extension flags are those of
// the display it was loaded with, which in a process that loaded EGL for its window first are not the headless one's.
bool DisplayHasExtension(EGLDisplay display, const std::string& name) {
    const char* listed = eglQueryString(display, EGL_EXTENSIONS);
    if (listed == nullptr) {
        return false;
    }
    // Spaces at both ends let the search match whole names only, the first and last included.
    // Without them a name would also be found inside a longer one that starts with it.
    const std::string extensions = std::string(" ") + listed + " ";
    return extensions.find(" " + name + " ") != std::string::npos;
}

EGLContext CreateContext(EGLDisplay display, EGLConfig config, EGLContext share, const EglContextRequest& request) {
    // The bound API is per thread and starts as OpenGL ES, so without this call the desktop OpenGL
    // attributes below would go with the wrong kind of context.
    eglBindAPI(EGL_OPENGL_API);
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,
        request.major,
        EGL_CONTEXT_MINOR_VERSION,
        request.minor,
        EGL_CONTEXT_OPENGL_PROFILE_MASK,
        request.core ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
        EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE,
        request.forwardCompatible ? EGL_TRUE : EGL_FALSE,
        EGL_NONE,
    };
    return eglCreateContext(display, config, share, attributes);
}

const char* ProfileName(const EglContextRequest& request) {
    return request.core ? "core" : "compatibility";
}

}  // namespace

bool EglLoad(void* display) {
    return LoadEgl(static_cast<EGLDisplay>(display));
}

bool EglLoadGLFunctions() {
    return GLLoadFunctions([](const char* name) { return reinterpret_cast<GLADapiproc>(eglGetProcAddress(name)); });
}

EglNativeContext EglContext::CreateHeadlessNative(const EglContextRequest& request) {
    EGLDisplay display = HeadlessDisplay();
    if (display == EGL_NO_DISPLAY) {
        return {};
    }
    // Both are required: the context is created without a config and later made current without a
    // surface.
    if (!DisplayHasExtension(display, "EGL_KHR_surfaceless_context") ||
        !DisplayHasExtension(display, "EGL_KHR_no_config_context")) {
        QV_LOG_ERROR("The headless EGL display has no surfaceless, configless contexts");
        return {};
    }
    EGLContext context = CreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, request);
    if (context == EGL_NO_CONTEXT) {
        QV_LOG_ERROR("eglCreateContext failed for OpenGL %d.%d %s, EGL error 0x%X", request.major, request.minor,
                     ProfileName(request), static_cast<unsigned>(eglGetError()));
        return {};
    }
    return {display, context, EGL_NO_CONFIG_KHR};
}

EglNativeContext EglContext::CreateSharedNative(const EglNativeContext& share, const EglContextRequest& request) {
    if (!share.IsValid()) {
        QV_LOG_ERROR("No EGL context to share with");
        return {};
    }
    EGLDisplay display = static_cast<EGLDisplay>(share.display);
    if (!LoadEgl(display)) {
        return {};
    }
    // May be null, as GetCurrent leaves it when no config is found. That equals EGL_NO_CONFIG_KHR,
    // so the new context is then requested without a config too.
    EGLConfig config = static_cast<EGLConfig>(share.config);
    EGLContext context = CreateContext(display, config, static_cast<EGLContext>(share.context), request);
    if (context == EGL_NO_CONTEXT) {
        QV_LOG_ERROR("eglCreateContext failed for a shared OpenGL %d.%d %s context, EGL error 0x%X", request.major,
                     request.minor, ProfileName(request), static_cast<unsigned>(eglGetError()));
        return {};
    }
    return {display, context, config};
}

std::unique_ptr<EglContext> EglContext::CreateHeadless(int major, int minor) {
    // Only the version is given, so the request keeps its defaults: core profile, not forward
    // compatible.
    EglNativeContext native = CreateHeadlessNative({major, minor});
    // The constructor is private, which rules out std::make_unique here.
    return native.IsValid() ? std::unique_ptr<EglContext>(new EglContext(native)) : nullptr;
}

std::unique_ptr<EglContext> EglContext::CreateShared(const EglNativeContext& share, int major, int minor) {
    EglNativeContext native = CreateSharedNative(share, {major, minor});
    return native.IsValid() ? std::unique_ptr<EglContext>(new EglContext(native)) : nullptr;
}

EglNativeContext EglContext::GetCurrent() {
    EglNativeContext current;
    if (!LoadEgl(EGL_NO_DISPLAY)) {
        return current;
    }
    EGLContext context = eglGetCurrentContext();
    EGLDisplay display = eglGetCurrentDisplay();
    if (context == EGL_NO_CONTEXT || display == EGL_NO_DISPLAY) {
        return current;
    }
    // The first load had no display; this one may complete the set now that the current display is
    // known.
    LoadEgl(display);
    current.display = display;
    current.context = context;

    // The config the context was made with, so that contexts sharing with it match it.
    EGLint configId = 0;
    // A context made without a config reports id 0, and its config then stays null.
    if (eglQueryContext(display, context, EGL_CONFIG_ID, &configId) == EGL_TRUE && configId != 0) {
        const EGLint attributes[] = {EGL_CONFIG_ID, configId, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // The id selects a single config, so room for one result is enough.
        if (eglChooseConfig(display, attributes, &config, 1, &count) == EGL_TRUE && count == 1) {
            current.config = config;
        }
    }
    return current;
}

EglContext::~EglContext() {
    EGLDisplay display = static_cast<EGLDisplay>(native_.display);
    EGLContext context = static_cast<EGLContext>(native_.context);
    // EGL keeps a context alive while it is current, so it is unbound from this thread first and
    // the destroy can take effect at once.
    if (eglGetCurrentContext() == context) {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
}

bool EglContext::MakeCurrent() {
    EGLDisplay display = static_cast<EGLDisplay>(native_.display);
    // Repeated here because the binding is per thread and this may not be the thread that created
    // the context.
    eglBindAPI(EGL_OPENGL_API);
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(native_.context)) != EGL_TRUE) {
        QV_LOG_ERROR("eglMakeCurrent failed, EGL error 0x%X", static_cast<unsigned>(eglGetError()));
        return false;
    }
    if (!EglLoadGLFunctions()) {
        QV_LOG_ERROR("gladLoadGLLoader() failed");
        // Undoes the binding, so that a false result does not leave this context current without
        // its functions loaded.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        return false;
    }
    return true;
}

void EglContext::ReleaseCurrent() {
    eglMakeCurrent(static_cast<EGLDisplay>(native_.display), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace qv
