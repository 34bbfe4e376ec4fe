/*
 * Opens the window and its context, keeps one texture per eye and shows both side by side. Init
 * checks the sizes and hands over to InitGfx, which builds everything that depends on the context;
 * after that BlitTexture fills the eyes and PollEvents dispatches input and renders. A frame runs
 * from clear through pre-draw callbacks, quads and post-draw callbacks to Present, which uses
 * shared memory or the buffer swap. Input goes through process-wide lists that outlive any one
 * window, while draw and init callbacks belong to the object. OpenGL work first makes this
 * window's context current, and objects are deleted before that context goes.
 */
#include "graphicshelpers/graphicshelper/ViewportsRender.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include <glad/gl.h>

#include <GLFW/glfw3.h>

#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"

namespace qv {

namespace {

// Largest window side accepted from Init; far above any screen, well inside every size type used here.
constexpr double kMaxWindowSide = 32768.0;

// The empty string stands in for a null description, since passing null to %s is undefined.
void LogGlfwError(int code, const char* description) {
    QV_LOG_WARNING("GLFW error 0x%X: %s", static_cast<unsigned>(code), description != nullptr ? description : "");
}

GLADapiproc LookUpGlFunction(const char* name) {
    return reinterpret_cast<GLADapiproc>(glfwGetProcAddress(name));
}

// Copies an RGBA8 texture at least as large as the eye into the eye texel for texel, as the blit would; false for
// other textures, which the blit takes.
bool CopyIntoEye(GLuint source, GLuint eyeTexture, GLint eyeWidth, GLint eyeHeight) {
    // glCopyImageSubData is core from OpenGL 4.3 and otherwise needs the extension; the 4.1
    // context requested here guarantees neither.
    if (!GLAD_GL_VERSION_4_3 && !GLAD_GL_ARB_copy_image) {
        return false;
    }
    GLint width = 0;
    GLint height = 0;
    GLint format = 0;
    glBindTexture(GL_TEXTURE_2D, source);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_2D, 0);
    // An image copy neither scales nor converts, and a region reaching past the source is an
    // OpenGL error, so a source smaller than the eye in either direction is left to the blit.
    if (format != GL_RGBA8 || width < eyeWidth || height < eyeHeight) {
        return false;
    }
    // Copies raw texels from the source's lower-left corner at level 0. No sRGB conversion takes
    // place, whatever GL_FRAMEBUFFER_SRGB is set to.
    glCopyImageSubData(source, GL_TEXTURE_2D, 0, 0, 0, 0, eyeTexture, GL_TEXTURE_2D, 0, 0, 0, 0, eyeWidth, eyeHeight,
                       1);
    return true;
}

}  // namespace

ViewportsRender::ViewportsRender() : aliveToken_(std::make_shared<int>(0)) {}

ViewportsRender::~ViewportsRender() {
    // The token goes first, so the Escape entry that stays in the process-wide list already finds
    // it expired while the window is taken down.
    aliveToken_.reset();
    DestroyWindow();
}

std::vector<ViewportsRender::KeyCallback>& ViewportsRender::KeyCallbacks() {
    // A local static is built on first use, so entries can be added from any start-up code
    // regardless of initialisation order. The other four lists work the same way.
    static std::vector<KeyCallback> callbacks;
    return callbacks;
}

std::vector<ViewportsRender::CursorPosCallback>& ViewportsRender::CursorPosCallbacks() {
    static std::vector<CursorPosCallback> callbacks;
    return callbacks;
}

std::vector<ViewportsRender::MouseButtonCallback>& ViewportsRender::MouseButtonCallbacks() {
    static std::vector<MouseButtonCallback> callbacks;
    return callbacks;
}

std::vector<ViewportsRender::ScrollCallback>& ViewportsRender::ScrollCallbacks() {
    static std::vector<ScrollCallback> callbacks;
    return callbacks;
}

std::vector<ViewportsRender::WindowSizeCallback>& ViewportsRender::WindowSizeCallbacks() {
    static std::vector<WindowSizeCallback> callbacks;
    return callbacks;
}

// The dispatchers index the lists instead of iterating them, so that an entry may append further
// entries (they are called in the same pass) without invalidating the walk.
void ViewportsRender::DispatchKey(GLFWwindow* window, int key, int scancode, int action, int mods) {
    auto& callbacks = KeyCallbacks();
    for (size_t i = 0; i < callbacks.size(); ++i) {
        callbacks[i](window, key, scancode, action, mods);
    }
}

void ViewportsRender::DispatchCursorPos(GLFWwindow* window, double x, double y) {
    auto& callbacks = CursorPosCallbacks();
    for (size_t i = 0; i < callbacks.size(); ++i) {
        callbacks[i](window, x, y);
    }
}

void ViewportsRender::DispatchMouseButton(GLFWwindow* window, int button, int action, int mods) {
    auto& callbacks = MouseButtonCallbacks();
    for (size_t i = 0; i < callbacks.size(); ++i) {
        callbacks[i](window, button, action, mods);
    }
}

void ViewportsRender::DispatchScroll(GLFWwindow* window, double xOffset, double yOffset) {
    auto& callbacks = ScrollCallbacks();
    for (size_t i = 0; i < callbacks.size(); ++i) {
        callbacks[i](window, xOffset, yOffset);
    }
}

void ViewportsRender::DispatchWindowSize(GLFWwindow* window, int width, int height) {
    auto& callbacks = WindowSizeCallbacks();
    for (size_t i = 0; i < callbacks.size(); ++i) {
        callbacks[i](window, width, height);
    }
}

bool ViewportsRender::Init(const std::string& title, uint32_t eyeWidth, uint32_t eyeHeight, float scale) {
    title_ = title;
    // Sizes are checked before any conversion: a float outside the integer range converts undefined.
    const double scaledWidth = std::floor(2.0 * static_cast<double>(eyeWidth) * static_cast<double>(scale));
    // The scale affects the window only: eyes of 1000 x 1000 at scale 0.5 ask for a 1000 x 500
    // window, while the eye textures stay at 1000 x 1000.
    const double scaledHeight = std::floor(static_cast<double>(eyeHeight) * static_cast<double>(scale));
    // Written as a negated range test so that a NaN scale is refused too: every comparison with
    // NaN is false. A zero eye size or a negative scale fails the lower bound.
    if (!(scaledWidth >= 1.0 && scaledWidth <= kMaxWindowSide && scaledHeight >= 1.0 &&
          scaledHeight <= kMaxWindowSide)) {
        QV_LOG_ERROR("Invalid window size: eyes of %u x %u at scale %f", eyeWidth, eyeHeight,
                     static_cast<double>(scale));
        return false;
    }
    // Both eyes together, unscaled; the code below gets the width of one eye back as width_ / 2.
    width_ = 2 * eyeWidth;
    height_ = eyeHeight;
    scale_ = scale;
    // This is only the requested size. InitGfx passes it to GLFW and then overwrites it with the
    // framebuffer size the window really got.
    framebufferWidth_ = static_cast<int32_t>(scaledWidth);
    framebufferHeight_ = static_cast<int32_t>(scaledHeight);
    return InitGfx();
}

bool ViewportsRender::InitGfx() {
    // GLFW accepts an error callback before it is initialised, and setting it first gets the
    // reason for a failing glfwInit into the log.
    glfwSetErrorCallback(LogGlfwError);
    // Calling this again after a success returns true at once, so InitGfx can be run again to
    // replace the window.
    if (glfwInit() != GLFW_TRUE) {
        QV_LOG_ERROR("glfwInit() failed");
        return false;
    }
    glfwStarted_ = true;

    // Hints persist between windows, so they are reset before this window's own are set.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, visible_ ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);

    // The objects of an earlier window belong to its context: free them there before it goes.
    DestroyWindow();
    window_ = glfwCreateWindow(framebufferWidth_, framebufferHeight_, title_.c_str(), nullptr, nullptr);
    if (window_ == nullptr) {
        QV_LOG_ERROR("glfwCreateWindow() failed");
        return false;
    }

    int framebufferWidth = 0;
    int framebufferHeight = 0;
    // Framebuffer pixels can differ from window units on scaled displays, and the viewport needs
    // pixels.
    glfwGetFramebufferSize(window_, &framebufferWidth, &framebufferHeight);
    framebufferWidth_ = framebufferWidth;
    framebufferHeight_ = framebufferHeight;
    glfwMakeContextCurrent(window_);

    // Looking up OpenGL functions needs a current context, so this has to follow
    // glfwMakeContextCurrent and precede every gl call below.
    if (!GLLoadFunctions(LookUpGlFunction)) {
        QV_LOG_ERROR("gladLoadGLLoader() failed");
        return false;
    }
    windowWatch_.Watch(window_);
    presenter_.Open(window_);

    if (visible_) {
        // Interval 0 keeps glfwSwapBuffers from waiting for the display's refresh, so the swap
        // does not pace the loop.
        glfwSwapInterval(0);
        glfwSetKeyCallback(window_, DispatchKey);
        glfwSetCursorPosCallback(window_, DispatchCursorPos);
        glfwSetMouseButtonCallback(window_, DispatchMouseButton);
        glfwSetScrollCallback(window_, DispatchScroll);
        glfwSetWindowSizeCallback(window_, DispatchWindowSize);
    }

    const GLubyte* version = glGetString(GL_VERSION);
    QV_LOG_INFO("OpenGL Version: %s", version != nullptr ? reinterpret_cast<const char*>(version) : "");

    for (uint32_t eye = 0; eye < kEyeCount; ++eye) {
        // Tries sRGB storage seen through an RGBA8 view first. Where that fails, the eye is a
        // plain RGBA8 texture and its storage name stays 0, which later sends BlitTexture straight
        // to the framebuffer blit.
        if (!GLCreateSrgbStorageWithRgbaView(static_cast<GLsizei>(width_ / 2), static_cast<GLsizei>(height_),
                                             eyeTextures_[eye], eyeStorage_[eye])) {
            eyeTextures_[eye] = GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(width_ / 2),
                                                static_cast<GLsizei>(height_));
            eyeStorage_[eye] = 0;
        }
    }
    leftQuad_.SetTexture(eyeTextures_[0]);
    rightQuad_.SetTexture(eyeTextures_[1]);

    // Added once per object even if InitGfx runs again. The entry compares against the current
    // window_, so it also serves a replacement window.
    if (!escapeHandlerAdded_) {
        escapeHandlerAdded_ = true;
        std::weak_ptr<int> alive = aliveToken_;
        KeyCallbacks().push_back([this, alive](GLFWwindow* window, int key, int, int action, int) {
            // The token is tested first because the captured this may be dangling once the object
            // is gone; the short circuit keeps window_ from being read then.
            if (!alive.expired() && window == window_ && key == GLFW_KEY_ESCAPE && action == GLFW_PRESS) {
                ReleaseGraphics();
            }
        });
    }

    glEnable(GL_FRAMEBUFFER_SRGB);
    glGenFramebuffers(1, &readFramebuffer_);
    glGenFramebuffers(1, &drawFramebuffer_);

    // Reached only when every step above succeeded, with the new context current, so these
    // callbacks can create OpenGL objects. They run again whenever InitGfx replaces the window.
    for (size_t i = 0; i < initCallbacks_.size(); ++i) {
        initCallbacks_[i]();
    }
    return true;
}

void ViewportsRender::PollEvents() {
    if (!glfwStarted_) {
        return;
    }
    // Input callbacks run inside this call, before the frame is drawn, so what they change is
    // visible in the same pass.
    glfwPollEvents();
    if (window_ != nullptr) {
        Render();
    }
}

// The answer latches: after the first detection the log record and the close flag are not
// repeated, and it stays true until DestroyWindow resets it.
bool ViewportsRender::IsWindowGone() {
    if (!windowGone_ && window_ != nullptr && windowWatch_.IsWindowGone()) {
        windowGone_ = true;
        QV_LOG_INFO("The window was destroyed from outside the program: it closes");
        glfwSetWindowShouldClose(window_, GLFW_TRUE);
    }
    return windowGone_;
}

void ViewportsRender::Render() {
    if (window_ == nullptr || IsWindowGone()) {
        return;
    }
    // Another context may have been made current since the last frame, and every gl call below
    // acts on whichever is current.
    MakeContextCurrent();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const GLfloat black[] = {0.0f, 0.0f, 0.0f, 1.0f};
    glClearBufferfv(GL_COLOR, 0, black);

    for (size_t i = 0; i < preDrawCallbacks_.size(); ++i) {
        preDrawCallbacks_[i]();
    }
    // Set after the pre-draw callbacks, so a viewport they leave behind does not shift the eye
    // quads.
    glViewport(0, 0, framebufferWidth_, framebufferHeight_);
    // Texels that are sRGB-encoded already would be encoded a second time (brightened) by the framebuffer.
    if (eyesSrgbEncoded_) {
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    leftQuad_.Draw();
    rightQuad_.Draw();
    if (eyesSrgbEncoded_) {
        // Switched back on before the post-draw callbacks, whose linear colours still need
        // encoding.
        glEnable(GL_FRAMEBUFFER_SRGB);
    }
    for (size_t i = 0; i < postDrawCallbacks_.size(); ++i) {
        postDrawCallbacks_[i]();
    }
    Present();
}

void ViewportsRender::Present() {
    if (presenter_.IsOpen()) {
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        // A window destroyed from outside answers no size (GLFW's values are then not to be used) and shows nothing;
        // a minimised window has nothing to show.
        if (IsWindowGone() || width == 0 || height == 0 || presenter_.Present(width, height) || IsWindowGone()) {
            return;
        }
        // Reached only when the window is alive, has an area and the presenter still failed. The
        // second IsWindowGone in the condition matters because the window can vanish during
        // Present, and that must not count as a failure of shared memory.
        QV_LOG_WARNING("Showing the window through X shared memory failed: the window swaps its buffers from now on");
        presenter_.Close();
    }
    // Asked again because the window may have gone since the frame began. With the presenter
    // closed, later frames come straight here.
    if (!IsWindowGone()) {
        glfwSwapBuffers(window_);
    }
}

void ViewportsRender::BlitTexture(uint32_t eyeIndex, uint32_t texture) {
    if (window_ == nullptr || windowGone_) {
        return;
    }
    if (eyeIndex >= kEyeCount) {
        QV_LOG_WARNING("Invalid eye index %u, texture %u not shown", eyeIndex, texture);
        return;
    }
    if (eyeTextures_[eyeIndex] == 0 || readFramebuffer_ == 0 || drawFramebuffer_ == 0) {
        return;  // released
    }
    MakeContextCurrent();
    const GLint eyeWidth = static_cast<GLint>(width_ / 2);
    const GLint eyeHeight = static_cast<GLint>(height_);
    // The direct copy is tried only for eyes with sRGB storage behind them; whenever it declines,
    // the blit below does the work.
    if (eyeStorage_[eyeIndex] != 0 && CopyIntoEye(texture, eyeTextures_[eyeIndex], eyeWidth, eyeHeight)) {
        return;
    }

    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);

    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFramebuffer_);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, eyeTextures_[eyeIndex], 0);
    const GLenum drawBuffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &drawBuffer);

    // Both rectangles have the eye's size, so texels map one to one and GL_NEAREST never has to
    // choose. A larger source contributes only its lower-left part.
    glBlitFramebuffer(0, 0, eyeWidth, eyeHeight, 0, 0, eyeWidth, eyeHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);

    // Puts the window's framebuffer back for both reading and drawing, so later code does not draw
    // into an eye texture.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void ViewportsRender::SetQuadTexCoords(bool upright) {
    // The scale is read here and not by the quads, so a new one takes effect with the next call of
    // this method.
    const float s = texCoordScale_;
    if (upright) {
        // The first pair belongs to the quad's top-left corner. With s = 0.5 this puts (0, 0)
        // there and (0.5, 0.5) at the bottom right, so v grows downwards; the other branch puts v
        // = s at the top and 0 at the bottom.
        leftQuad_.SetTexCoords(0.0f, 0.0f, s, s);
        rightQuad_.SetTexCoords(0.0f, 0.0f, s, s);
    } else {
        leftQuad_.SetTexCoords(0.0f, s, s, 0.0f);
        rightQuad_.SetTexCoords(0.0f, s, s, 0.0f);
    }
}

// The window and its context survive, so polling and rendering go on. Escape gets here from inside
// glfwPollEvents, and the Render that follows finds both quads without a texture; BlitTexture
// returns early because the names are 0.
void ViewportsRender::ReleaseGraphics() {
    if (window_ == nullptr) {
        return;
    }
    MakeContextCurrent();
    DeleteGraphicsObjects();
    glfwHideWindow(window_);
}

void ViewportsRender::PostGlCall(const char* name, void* /*function*/) {
    // A loader that also hooks glGetError would otherwise come back here from the call below
    // without end.
    if (name != nullptr && std::strcmp(name, "glGetError") == 0) {
        return;
    }
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        QV_LOG_ERROR("Error: %s return %d", name != nullptr ? name : "", static_cast<int>(error));
        // Comes after the log record, so the failing call's name is written before the program
        // stops. With NDEBUG defined only the record remains.
        assert(error == GL_NO_ERROR && "OpenGL call failed");
    }
}

bool ViewportsRender::NormalizeCursorPosition(int windowWidth, int windowHeight, double x, double y, double& relativeX,
                                              double& relativeY) {
    if (windowWidth <= 0 || windowHeight <= 0) {
        return false;
    }
    // Not clamped: x = 400 in a window 1600 wide gives 0.25, while a cursor outside the window
    // gives a value below 0 or above 1.
    relativeX = x / windowWidth;
    relativeY = y / windowHeight;
    return true;
}

bool ViewportsRender::NormalizeCursorPosition(GLFWwindow* window, double x, double y, double& relativeX,
                                              double& relativeY) {
    if (window == nullptr) {
        return false;
    }
    int width = 0;
    int height = 0;
    // Window size rather than framebuffer size, because GLFW reports cursor positions in window
    // units.
    glfwGetWindowSize(window, &width, &height);
    return NormalizeCursorPosition(width, height, x, y, relativeX, relativeY);
}

int ViewportsRender::GetRefreshRate() const {
    GLFWmonitor* monitor = glfwStarted_ ? glfwGetPrimaryMonitor() : nullptr;
    const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    // A null monitor or mode, a rate of 0 or less, and anything above the limit all fall back to
    // the default: 1000 is still accepted, 1001 gives 60.
    if (mode == nullptr || mode->refreshRate <= 0 || mode->refreshRate > kMaxRefreshHz) {
        return kDefaultRefreshHz;
    }
    return mode->refreshRate;
}

void ViewportsRender::MakeContextCurrent() {
    // Switching contexts can flush the OpenGL pipeline, so it is skipped when the window's context
    // is already current.
    if (glfwGetCurrentContext() != window_) {
        glfwMakeContextCurrent(window_);
    }
}

// Needs the window's context current. Each name is zeroed once deleted, so DestroyWindow can run
// this again after ReleaseGraphics without deleting a name twice.
void ViewportsRender::DeleteGraphicsObjects() {
    for (uint32_t eye = 0; eye < kEyeCount; ++eye) {
        // The view and its storage are separate names for shared memory, which OpenGL frees once
        // both are deleted, so their order does not matter.
        for (uint32_t* texture : {&eyeTextures_[eye], &eyeStorage_[eye]}) {
            if (*texture != 0) {
                glDeleteTextures(1, texture);
                *texture = 0;
            }
        }
    }
    for (uint32_t* framebuffer : {&readFramebuffer_, &drawFramebuffer_}) {
        if (*framebuffer != 0) {
            glDeleteFramebuffers(1, framebuffer);
            *framebuffer = 0;
        }
    }
    // The quads would otherwise keep drawing names that may since have been given to other textures.
    leftQuad_.SetTexture(0);
    rightQuad_.SetTexture(0);
}

void ViewportsRender::DestroyWindow() {
    if (window_ == nullptr) {
        return;
    }
    // The order counts from here: OpenGL objects are deleted while their context is current, the
    // presenter closes while the window exists, and the context is detached before the window is
    // destroyed.
    MakeContextCurrent();
    DeleteGraphicsObjects();
    leftQuad_.ReleaseGLObjects();
    rightQuad_.ReleaseGLObjects();
    presenter_.Close();
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window_);
    // Stopped only after the destruction, so the watch is still in place while GLFW takes down a
    // window that may already be gone.
    windowWatch_.Stop();
    window_ = nullptr;
    // Clears the latch, so a replacement window is not taken for a destroyed one.
    windowGone_ = false;
}

}  // namespace qv
