// The device window: a GLFW window with an OpenGL 4.1 core context (made through EGL) that shows the two
// eye views side by side, each a textured quad over one half of the window. Its input events fan out to
// process-wide callback lists. Everything here runs on the main thread, which owns the window's context.
// This header brings in the generated OpenGL loader; users of the window build with GLFW_INCLUDE_NONE (set on the
// target), so GLFW never pulls in a GL header of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphicshelpers/glutils/TexturedQuad.h"
#include "graphicshelpers/graphicshelper/X11ShmPresenter.h"
#include "graphicshelpers/graphicshelper/X11WindowWatch.h"

struct GLFWwindow;

namespace qv {

class ViewportsRender {
public:
    using DrawCallback = std::function<void()>;
    using KeyCallback = std::function<void(GLFWwindow* window, int key, int scancode, int action, int mods)>;
    using CursorPosCallback = std::function<void(GLFWwindow* window, double x, double y)>;
    using MouseButtonCallback = std::function<void(GLFWwindow* window, int button, int action, int mods)>;
    using ScrollCallback = std::function<void(GLFWwindow* window, double xOffset, double yOffset)>;
    using WindowSizeCallback = std::function<void(GLFWwindow* window, int width, int height)>;

    static constexpr uint32_t kEyeCount = 2;

    ViewportsRender();
    ~ViewportsRender();
    ViewportsRender(const ViewportsRender&) = delete;
    ViewportsRender& operator=(const ViewportsRender&) = delete;

    // Process-wide lists: the window's GLFW callbacks call every entry of the matching list, in order.
    // Filled during start-up, before events are polled.
    static std::vector<KeyCallback>& KeyCallbacks();
    static std::vector<CursorPosCallback>& CursorPosCallbacks();
    static std::vector<MouseButtonCallback>& MouseButtonCallbacks();
    static std::vector<ScrollCallback>& ScrollCallbacks();
    static std::vector<WindowSizeCallback>& WindowSizeCallbacks();

    // Run on every frame after the clear, before the eye quads.
    std::vector<DrawCallback>& PreDrawCallbacks() { return preDrawCallbacks_; }
    // Run on every frame after the eye quads, before the buffer swap (the status overlay draws here).
    std::vector<DrawCallback>& PostDrawCallbacks() { return postDrawCallbacks_; }
    // Run once at the end of a successful InitGfx.
    std::vector<DrawCallback>& InitCallbacks() { return initCallbacks_; }

    // Before Init: a hidden window gets no input callbacks.
    void SetVisible(bool visible) { visible_ = visible; }

    // A window twice the eye width by the eye height, both times the scale; false (after an error
    // record) when the scaled size is empty or absurd, or when InitGfx fails.
    bool Init(const std::string& title, uint32_t eyeWidth, uint32_t eyeHeight, float scale);
    // Creates (or replaces) the window, its context, eye textures and framebuffers. False after an error
    // record when GLFW cannot start (no display), the window cannot be made or OpenGL cannot be loaded.
    bool InitGfx();

    // Handles pending window events, then renders when there is a window.
    void PollEvents();
    void Render();

    // True once the window was destroyed from outside the program (xdotool windowclose): it is then marked to close,
    // as when it is closed, and is no longer drawn.
    bool IsWindowGone();

    // Copies the texture (at least eye size) into the eye slot; does nothing without a window, after
    // ReleaseGraphics, or for an eye index other than 0 and 1.
    void BlitTexture(uint32_t eyeIndex, uint32_t texture);

    // The part of the eye textures that the quads show, and whether it is shown with v growing upwards.
    void SetTexCoordScale(float scale) { texCoordScale_ = scale; }
    void SetQuadTexCoords(bool upright);
    // Whether the eye textures hold sRGB-encoded texels (shown as they are) or linear ones (encoded by the window's
    // framebuffer, as everything else it draws).
    void SetEyesSrgbEncoded(bool encoded) { eyesSrgbEncoded_ = encoded; }
    bool AreEyesSrgbEncoded() const { return eyesSrgbEncoded_; }

    // Deletes the eye textures and framebuffers and hides the window for the rest of the run (Escape).
    void ReleaseGraphics();

    // A post-call hook for the GL loader's debug mode: logs and asserts on an OpenGL error.
    static void PostGlCall(const char* name, void* function);

    // Cursor position in window units turned into fractions of the window size. False, outputs left
    // alone, when the window has no area (minimised): callers never divide by zero.
    static bool NormalizeCursorPosition(int windowWidth, int windowHeight, double x, double y, double& relativeX,
                                        double& relativeY);
    static bool NormalizeCursorPosition(GLFWwindow* window, double x, double y, double& relativeX, double& relativeY);

    // The refresh rate of the display, in frames a second: the primary monitor's current mode, kDefaultRefreshHz
    // when it cannot be read (no monitor, a virtual display that reports none, or a rate beyond kMaxRefreshHz).
    static constexpr int kDefaultRefreshHz = 60;
    static constexpr int kMaxRefreshHz = 1000;
    int GetRefreshRate() const;

    GLFWwindow* GetWindow() const { return window_; }
    const std::string& GetTitle() const { return title_; }
    bool IsVisible() const { return visible_; }
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    float GetScale() const { return scale_; }
    int32_t GetFramebufferWidth() const { return framebufferWidth_; }
    // True while frames go to the window through X shared memory rather than the EGL swap.
    bool PresentsThroughSharedMemory() const { return presenter_.IsOpen(); }
    int32_t GetFramebufferHeight() const { return framebufferHeight_; }
    float GetTexCoordScale() const { return texCoordScale_; }
    uint32_t GetEyeTexture(uint32_t eyeIndex) const { return eyeIndex < kEyeCount ? eyeTextures_[eyeIndex] : 0; }
    const TexturedQuad& GetQuad(uint32_t eyeIndex) const { return eyeIndex == 0 ? leftQuad_ : rightQuad_; }

private:
    static void DispatchKey(GLFWwindow* window, int key, int scancode, int action, int mods);
    static void DispatchCursorPos(GLFWwindow* window, double x, double y);
    static void DispatchMouseButton(GLFWwindow* window, int button, int action, int mods);
    static void DispatchScroll(GLFWwindow* window, double xOffset, double yOffset);
    static void DispatchWindowSize(GLFWwindow* window, int width, int height);

    void MakeContextCurrent();
    void DeleteGraphicsObjects();
    void DestroyWindow();
    void Present();

    std::vector<DrawCallback> preDrawCallbacks_;
    std::vector<DrawCallback> postDrawCallbacks_;
    std::vector<DrawCallback> initCallbacks_;
    GLFWwindow* window_ = nullptr;
    std::string title_;
    bool visible_ = true;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    float scale_ = 1.0f;
    int32_t framebufferWidth_ = 0;
    int32_t framebufferHeight_ = 0;
    float texCoordScale_ = 1.0f;
    bool eyesSrgbEncoded_ = false;
    uint32_t eyeTextures_[kEyeCount] = {0, 0};
    // Where the context has texture views and image copies, each eye texture is an RGBA8 view of sRGB-encoded storage,
    // named here (else 0): the storage the device's frame slots have, so that copying a frame into an eye is a copy of
    // memory for a software driver, where a copy between two storage formats is a draw.
    uint32_t eyeStorage_[kEyeCount] = {0, 0};
    TexturedQuad leftQuad_{-1.0f, 1.0f, 0.0f, -1.0f};
    TexturedQuad rightQuad_{0.0f, 1.0f, 1.0f, -1.0f};
    uint32_t readFramebuffer_ = 0;
    uint32_t drawFramebuffer_ = 0;

    bool glfwStarted_ = false;
    // The Escape entry in the process-wide key list outlives this object; it acts only while this lives.
    std::shared_ptr<int> aliveToken_;
    bool escapeHandlerAdded_ = false;
    // Shows each frame through X shared memory where it can; the EGL swap otherwise.
    X11ShmPresenter presenter_;
    // Takes the X errors that say the window was destroyed from outside as its close.
    X11WindowWatch windowWatch_;
    bool windowGone_ = false;
};

}  // namespace qv
