// The device window's part of the mock headset application: queueing the window's input, forwarding it to the
// key/mouse device once per pass, and the status overlay.
#include <algorithm>
#include <chrono>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <iterator>
#include <utility>

#include <GLFW/glfw3.h>

#include "KeyMouseInput.pb.h"
#include "graphicshelpers/graphicshelper/ViewportsRender.h"
#include "logging/Logger.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/WindowFrames.h"
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"

namespace {

constexpr int64_t kKeyMouseReplyTimeoutMs = 100;
constexpr double kCursorMoveThreshold = 0.00001;
constexpr float kPanelDegreesPerRadian = 57.29578f;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kWindowWaitSliceNs = 5'000'000;
constexpr int64_t kWindowIdleAfterNs = 1'000'000'000;
constexpr int64_t kIdleWindowFramePeriodNs = 200'000'000;

void FillKeyMods(int mods, qv::sd::KeyModState* state) {
    state->set_mod_shift((mods & GLFW_MOD_SHIFT) != 0);
    state->set_mod_ctrl((mods & GLFW_MOD_CONTROL) != 0);
    state->set_mod_alt((mods & GLFW_MOD_ALT) != 0);
    state->set_mod_super((mods & GLFW_MOD_SUPER) != 0);
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies into `target` each of the three values that differs between `before` and `after`; true when one did.
bool TakeEditedAxes(const float* before, const float* after, float* target) {
    bool edited = false;
    for (int i = 0; i < 3; ++i) {
        if (after[i] != before[i]) {
            target[i] = after[i];
            edited = true;
        }
    }
    return edited;
}

}  // namespace

// The width of one of the three fields of the overlay's three-float controls.
float MockQVXSparseDeviceApplication::ColumnWidth() {
    const ImGuiStyle& style = ImGui::GetStyle();
    return static_cast<float>(static_cast<int>(
        ((2.0f * style.FramePadding.x + style.ItemInnerSpacing.x) * 2.0f + ImGui::CalcItemWidth()) / 3.0f));
}

void MockQVXSparseDeviceApplication::ColumnLabels(const char* first, const char* second, const char* third) {
    const float d = ColumnWidth();
    ImGui::Text("%s", first);
    ImGui::SameLine(d);
    ImGui::Text("%s", second);
    ImGui::SameLine(2.0f * d);
    ImGui::Text("%s", third);
}

void MockQVXSparseDeviceApplication::RegisterWindowInputCallbacks() {
    std::weak_ptr<int> alive = aliveToken_;
    qv::ViewportsRender::KeyCallbacks().push_back(
        [this, alive](GLFWwindow* window, int key, int scancode, int action, int mods) {
            if (!alive.expired()) {
                OnKey(window, key, scancode, action, mods);
            }
        });
    qv::ViewportsRender::MouseButtonCallbacks().push_back(
        [this, alive](GLFWwindow* window, int button, int action, int mods) {
            if (!alive.expired()) {
                OnMouseButton(window, button, action, mods);
            }
        });
    qv::ViewportsRender::CursorPosCallbacks().push_back([this, alive](GLFWwindow* window, double x, double y) {
        if (!alive.expired()) {
            OnCursorPos(window, x, y);
        }
    });
    // Scrolling and resizing send nothing, but the window shows their effect at once.
    qv::ViewportsRender::ScrollCallbacks().push_back([this, alive](GLFWwindow*, double, double) {
        if (!alive.expired()) {
            windowInputSeen_ = true;
        }
    });
    qv::ViewportsRender::WindowSizeCallbacks().push_back([this, alive](GLFWwindow*, int, int) {
        if (!alive.expired()) {
            windowInputSeen_ = true;
        }
    });
}

bool MockQVXSparseDeviceApplication::InitializeWindow() {
    if (!windowRender_) {
        windowRender_ = std::make_unique<qv::ViewportsRender>();
    }
    if (parameters_.renderViewport) {
        windowRender_->InitCallbacks().push_back([this] { InstallWindowInputCallbacks(); });
        windowRender_->PostDrawCallbacks().push_back([this] { DrawStatusOverlay(); });
    } else {
        windowRender_->InitCallbacks().push_back([this] { HideViewport(); });
    }
    windowRender_->SetVisible(parameters_.renderViewport);
    if (!windowRender_->Init("MockQVX", kWindowEyeWidth, kWindowEyeHeight, 0.5f)) {
        QV_LOG_WARNING("Failed to initialize viewport, disabling");
        windowRender_.reset();
        return false;
    }
    const int refreshHz = windowRender_->GetRefreshRate();
    windowFramePeriodNs_ = kNanosecondsPerSecond / refreshHz;
    QV_LOG_VERBOSE("Device window drawn on every new frame, at %d frames a second while frames or input come",
                   refreshHz);
    return true;
}

void MockQVXSparseDeviceApplication::OnKey(GLFWwindow* window, int key, int /*scancode*/, int action, int mods) {
    windowInputSeen_ = true;
    // The binding's own key callback sits in the renderer's list too, so the overlay already has the event;
    // while it owns the keyboard, nothing goes to the key/mouse device.
    if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().WantCaptureKeyboard) {
        return;
    }
    if (key == GLFW_KEY_ESCAPE) {
        glfwSetWindowShouldClose(window, GLFW_TRUE);
        return;
    }
    std::lock_guard<std::mutex> lock(inputMutex_);
    pendingKeys_.push_back({mods, action, key});
}

void MockQVXSparseDeviceApplication::OnMouseButton(GLFWwindow* /*window*/, int button, int action, int mods) {
    windowInputSeen_ = true;
    std::lock_guard<std::mutex> lock(inputMutex_);
    pendingMouseButtons_.push_back({mods, action, button});
}

void MockQVXSparseDeviceApplication::OnCursorPos(GLFWwindow* window, double x, double y) {
    windowInputSeen_ = true;
    double relativeX = 0.0;
    double relativeY = 0.0;
    // A minimised window has no area: keep the last position rather than divide by zero.
    if (!qv::ViewportsRender::NormalizeCursorPosition(window, x, y, relativeX, relativeY)) {
        return;
    }
    std::lock_guard<std::mutex> lock(inputMutex_);
    cursorX_ = relativeX;
    cursorY_ = relativeY;
}

void MockQVXSparseDeviceApplication::InstallWindowInputCallbacks() {
    GLFWwindow* window = windowRender_->GetWindow();
    GLFWkeyfun key = glfwSetKeyCallback(window, nullptr);
    GLFWmousebuttonfun mouseButton = glfwSetMouseButtonCallback(window, nullptr);
    GLFWcursorposfun cursorPos = glfwSetCursorPosCallback(window, nullptr);
    IMGUI_CHECKVERSION();
    if (ImGui::GetCurrentContext() == nullptr) {
        ImGui::CreateContext();
    }
    // The overlay has no layout worth keeping; without this ImGui litters the working directory with imgui.ini.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 410");
    GLFWkeyfun imguiKey = glfwSetKeyCallback(window, key);
    GLFWmousebuttonfun imguiMouseButton = glfwSetMouseButtonCallback(window, mouseButton);
    GLFWcursorposfun imguiCursorPos = glfwSetCursorPosCallback(window, cursorPos);
    if (imguiKey != nullptr) {
        qv::ViewportsRender::KeyCallbacks().push_back(imguiKey);
    }
    if (imguiMouseButton != nullptr) {
        qv::ViewportsRender::MouseButtonCallbacks().push_back(imguiMouseButton);
    }
    if (imguiCursorPos != nullptr) {
        qv::ViewportsRender::CursorPosCallbacks().push_back(imguiCursorPos);
    }
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    overlayInstalled_ = true;
}

void MockQVXSparseDeviceApplication::ReleaseWindow() {
    if (overlayInstalled_) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        overlayInstalled_ = false;
    }
    // The resource viewer (shut down already when the graphics view device ran) lets go of the device's context.
    if (resourceViewer_) {
        resourceViewer_->Shutdown();
        resourceViewer_.reset();
    }
    // The graphics view device's context (its thread has ended) goes before the window's, which it shares objects
    // with; destroying it leaves this thread without a current context, which the window no longer needs.
    if (sharedRenderContext_) {
        (void)sharedRenderContext_->Release();
        sharedRenderContext_.reset();
    }
    if (windowContext_) {
        (void)windowContext_->Release();
        windowContext_.reset();
    }
    renderDevice_.reset();
    windowRender_.reset();
}

void MockQVXSparseDeviceApplication::HideViewport() {
    glfwHideWindow(windowRender_->GetWindow());
    glfwPollEvents();
}

bool MockQVXSparseDeviceApplication::OnUpdate() {
    // The key/mouse client is opened here, on the thread that sends through it.
    GetKeyMouseClient();
    if (parameters_.renderViewport && windowRender_) {
        if (windowRender_->GetWindow() != nullptr && glfwWindowShouldClose(windowRender_->GetWindow())) {
            RequestExit();
        }
        const int64_t now = SteadyNowNs();
        const bool newFrame = BlitLatestFrame(windowGraphics_, *windowRender_);
        if (newFrame) {
            ++frameCounter_;
        }
        // The input callbacks run in here.
        glfwPollEvents();
        if (newFrame || windowInputSeen_) {
            lastWindowActivityNs_ = now;
            windowInputSeen_ = false;
        }
        // A new frame is drawn at once; otherwise the window is drawn at the display's rate while frames or input
        // come, and at kIdleWindowFramePeriodNs once nothing has come for kWindowIdleAfterNs: a frame of this window
        // costs the program and the display server several milliseconds, too much to repeat 60 times a second for
        // nothing new.
        const bool idle = now - lastWindowActivityNs_ >= kWindowIdleAfterNs;
        const int64_t period = idle ? kIdleWindowFramePeriodNs : windowFramePeriodNs_;
        if (newFrame || now >= lastWindowDrawNs_ + period) {
            lastWindowDrawNs_ = now;
            windowRender_->Render();
        }
        nextWindowFrameNs_ = lastWindowDrawNs_ + period;
        ForwardWindowInput();
    }
    return SparseDeviceApplication::OnUpdate();
}

void MockQVXSparseDeviceApplication::SleepUntil(int64_t deadlineNs) {
    if (!parameters_.renderViewport || !windowRender_) {
        SparseDeviceApplication::SleepUntil(deadlineNs);
        return;
    }
    const int64_t until = std::min(deadlineNs, nextWindowFrameNs_);
    // In slices, as the plain wait, so that a requested exit is seen soon.
    for (int64_t now = SteadyNowNs(); now < until && !IsExitRequested(); now = SteadyNowNs()) {
        const int64_t sliceEnd = std::min(until, now + kWindowWaitSliceNs);
        if (windowGraphics_.WaitForNewFrame(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(sliceEnd)))) {
            return;
        }
    }
}

void MockQVXSparseDeviceApplication::ForwardWindowInput() {
    std::vector<KeyEvent> keys;
    std::vector<MouseButtonEvent> buttons;
    double x = 0.0;
    double y = 0.0;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        keys.swap(pendingKeys_);
        buttons.swap(pendingMouseButtons_);
        x = cursorX_;
        y = cursorY_;
    }
    AMessagePipeRequestReply* client = keyMouseClient_;
    if (client == nullptr) {
        return;
    }
    // A failed or timed-out send drops this pass's events only: the client stays, and the next pass sends again.
    if (!keys.empty()) {
        qv::sd::KeyInput request;
        for (const KeyEvent& event : keys) {
            if (!qv::sd::KeyCode_IsValid(event.key)) {
                continue;
            }
            qv::sd::KeyInputState* state = request.add_state();
            state->set_key_code(static_cast<qv::sd::KeyCode>(event.key));
            state->set_pressed(event.action != GLFW_RELEASE);
            FillKeyMods(event.mods, state->mutable_key_mod());
        }
        qv::sd::KeyInput_Reply reply;
        if (request.state_size() > 0 &&
            !MessageUtils::SendReceive(client, request, reply, kKeyMouseReplyTimeoutMs, nullptr)) {
            QV_LOG_RAW(kLogLevelWarning, "Failed to send key input command message to PeripheralKeyMouseSparseDevice");
        }
    }
    int buttonMods = 0;
    if (!buttons.empty()) {
        qv::sd::MouseButtonInput request;
        for (const MouseButtonEvent& event : buttons) {
            buttonMods |= event.mods;
            if (!qv::sd::MouseButton_IsValid(event.button)) {
                continue;
            }
            qv::sd::MouseButtonState* state = request.add_state();
            state->set_button(static_cast<qv::sd::MouseButton>(event.button));
            state->set_pressed(event.action != GLFW_RELEASE);
            FillKeyMods(event.mods, state->mutable_key_mod());
        }
        qv::sd::MouseButtonInput_Reply reply;
        if (request.state_size() > 0 &&
            !MessageUtils::SendReceive(client, request, reply, kKeyMouseReplyTimeoutMs, nullptr)) {
            QV_LOG_RAW(kLogLevelWarning,
                       "Failed to send mouse button command message to PeripheralKeyMouseSparseDevice");
        }
    }
    const double dx = x - lastCursorX_;
    const double dy = y - lastCursorY_;
    if (dy * dy + dx * dx > kCursorMoveThreshold) {
        lastCursorX_ = x;
        lastCursorY_ = y;
        qv::sd::MouseMoveInput request;
        request.set_pos_x(static_cast<float>(x));
        request.set_pos_y(static_cast<float>(y));
        FillKeyMods(buttonMods, request.mutable_key_mod());
        qv::sd::MouseMoveInput_Reply reply;
        if (!MessageUtils::SendReceive(client, request, reply, kKeyMouseReplyTimeoutMs, nullptr)) {
            QV_LOG_RAW(kLogLevelWarning, "Failed to send mouse move command message to PeripheralKeyMouseSparseDevice");
        }
    }
}

void MockQVXSparseDeviceApplication::DrawStatusOverlay() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The binding has just asked for the window's size: a window destroyed from outside answered none, and what the
    // binding read is not to be drawn with.
    if (windowRender_->IsWindowGone()) {
        return;
    }
    ImGui::NewFrame();
    bool open = true;
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Once);
    ImGui::SetNextWindowSize(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::Begin("##overlay", &open, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    if (parameters_.showFps) {
        DrawFps();
    }
    DrawHeadposePanel();
    DrawInputPanel();
    ApplyInputPanel(selectedController_);
    ImGui::End();
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void MockQVXSparseDeviceApplication::DrawFps() {
    const int64_t now = SteadyNowNs();
    const int64_t elapsedUs = (now - fpsWindowStartNs_) / 1000;
    if (elapsedUs > 1000000) {
        fps_ = static_cast<float>(static_cast<double>(frameCounter_) / static_cast<double>(elapsedUs) * 1000000.0);
        frameCounter_ = 0;
        fpsWindowStartNs_ = now;
    }
    ImGui::Text("FPS: %f", fps_);
}

void MockQVXSparseDeviceApplication::DrawHeadposePanel() {
    if (!ImGui::CollapsingHeader("Headpose", ImGuiTreeNodeFlags_DefaultOpen)) {
        return;
    }
    // The head moves by other hands too (the control client, client applications): while none of the panel's
    // controls is being edited, it shows the device's pose.
    if (!headposePanelEditing_) {
        TakeHeadposePanelFromDevice();
    }
    HeadposePanelValues before;
    std::copy(std::begin(headposePosition_), std::end(headposePosition_), before.position);
    std::copy(std::begin(headposeOrientation_), std::end(headposeOrientation_), before.orientation);
    ColumnLabels("Right", "Up", "Backward");
    bool changed = ImGui::DragFloat3("Position##Headpose", headposePosition_, 0.025f, -1000.0f, 1000.0f, "%.3f");
    bool editing = ImGui::IsItemActive();
    changed = ImGui::SliderFloat3("Orientation##Headpose", headposeOrientation_, -180.0f, 180.0f, "%.3f") || changed;
    editing = ImGui::IsItemActive() || editing;
    headposePanelEditing_ = editing;
    ColumnLabels("Pitch", "Yaw", "Roll");
    if (changed) {
        ApplyHeadposePanel(before);
    }
}

void MockQVXSparseDeviceApplication::ApplyHeadposePanel(const HeadposePanelValues& before) {
    std::shared_ptr<HeadposeSparseDevice> device = headposeHost_.GetTypedDevice().lock();
    std::shared_ptr<TransformDispatcher> dispatcher = device ? device->GetTransformDispatcher() : nullptr;
    if (!dispatcher) {
        return;
    }
    // An edit changes the axes it edits, on the device's pose as it is now: a nudge of one position field leaves the
    // other axes and the orientation as they were.
    glm::vec3 position = dispatcher->GetPosition();
    if (TakeEditedAxes(before.position, headposePosition_, &position[0])) {
        dispatcher->SetPosition(position[0], position[1], position[2]);
    }
    glm::vec3 angles = QuaternionToEulerAngles(dispatcher->GetOrientation()) * kPanelDegreesPerRadian;
    if (TakeEditedAxes(before.orientation, headposeOrientation_, &angles[0])) {
        dispatcher->SetOrientation(angles);
    }
}

void MockQVXSparseDeviceApplication::TakeHeadposePanelFromDevice() {
    std::shared_ptr<HeadposeSparseDevice> device = headposeHost_.GetTypedDevice().lock();
    std::shared_ptr<TransformDispatcher> dispatcher = device ? device->GetTransformDispatcher() : nullptr;
    if (!dispatcher) {
        return;
    }
    const glm::vec3 position = dispatcher->GetPosition();
    const glm::vec3 angles = QuaternionToEulerAngles(dispatcher->GetOrientation()) * kPanelDegreesPerRadian;
    for (int i = 0; i < 3; ++i) {
        headposePosition_[i] = position[i];
        headposeOrientation_[i] = angles[i];
    }
}
