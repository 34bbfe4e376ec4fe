// The mock headset program's one application: its command line, one device host per device class, and the
// start of every manifest device on the host of its type.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice/resourcesharingservicelib/ResourceViewer.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/identitysparsedevice/IdentitySparseDevice.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingSparseDevice.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleManagerSparseDevice.h"
#include "sparsedevices/meshingsparsedevice/MeshingSparseDevice.h"
#include "sparsedevices/mockqvxsparsedevice/CLIProcessor.h"
#include "sparsedevices/planessparsedevice/PlanesSparseDevice.h"
#include "sparsedevices/raycastsparsedevice/RaycastSparseDevice.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

class AMessagePipeRequestReply;
struct GLFWwindow;
namespace qv {
class ViewportsRender;
}

class MockQVXSparseDeviceApplication : public SparseDeviceApplication {
public:
    static constexpr const char* kManifestFileName = "MockQVXSparseDevicesManifest.json";
    static constexpr const char* kKeyMouseDeviceName = "PeripheralKeyMouseSparseDevice";
    // The eye size of the window graphics.
    static constexpr uint32_t kWindowEyeWidth = 1280;
    static constexpr uint32_t kWindowEyeHeight = 960;

    MockQVXSparseDeviceApplication();
    ~MockQVXSparseDeviceApplication() override;

    std::string GetVersion() override { return "0.0.1"; }
    bool Initialize(int argc, char** argv) override;

    const CLIProcessor& GetParameters() const { return parameters_; }
    // The request/reply client to the peripheral key/mouse device; null until the console thread found the
    // device's address and the main thread opened it. Main thread only.
    AMessagePipeRequestReply* GetKeyMouseClient();

protected:
    // Starts the device of one manifest entry; false when it did not start.
    using DeviceStarter = std::function<bool(const ManifestProcessor::ManifestData&)>;

    bool RunDevices() override;
    bool OnInputThreadStart() override;
    bool OnUpdate() override;
    // With the window shown, the wait between two passes also ends when the window's next frame is due or a client
    // frame is published, so that the window is drawn at the display's rate and a new frame without delay.
    void SleepUntil(int64_t deadlineNs) override;

    // The device types this program hosts, by the exact manifest type text. A device class joins with one call
    // in the constructor that starts its host.
    void AddDeviceStarter(const std::string& deviceType, DeviceStarter starter);
    // Opens the device window when the command line asks for graphics; false when the program is to run without
    // one (the devices then start as with -x).
    virtual bool InitializeWindow();
    // The window's frames and the render device around the window's context, with the context that the graphics view
    // device makes current on its thread; false (after "Failed to create render device") when they cannot be made.
    bool InitializeWindowGraphics();
    virtual std::shared_ptr<qv::graphics::DriverInterface::RenderDevice> CreateRenderDevice();
    // The graphics view device's source of client applications' frames: the resource viewer, none without it.
    virtual std::shared_ptr<ContractFrameSource> CreateFrameSource();

    // Device window input (main thread, inside the renderer's event polling): queued here, forwarded once per
    // pass by ForwardWindowInput.
    void OnKey(GLFWwindow* window, int key, int scancode, int action, int mods);
    void OnMouseButton(GLFWwindow* window, int button, int action, int mods);
    void OnCursorPos(GLFWwindow* window, double x, double y);
    void InstallWindowInputCallbacks();
    void HideViewport();
    void ForwardWindowInput();
    void RegisterWindowInputCallbacks();
    void ReleaseWindow();
    // The head-pose panel takes the head pose device's current pose (RunDevices, and every overlay frame in which the
    // panel is not being edited).
    void TakeHeadposePanelFromDevice();

    // The status overlay, drawn on every render of the visible window.
    void DrawStatusOverlay();
    void DrawFps();
    // The head-pose panel shows the head pose device's pose while none of its controls is being edited; an edit
    // sets only the axes and angles it changed.
    struct HeadposePanelValues {
        float position[3];
        float orientation[3];  // degrees
    };
    void DrawHeadposePanel();
    void ApplyHeadposePanel(const HeadposePanelValues& before);
    // The input-controller panel drives the selected controller of the input device, when there is one: its
    // connection, buttons and touches while the panel is open, its trigger and pose in every frame.
    void DrawInputPanel();
    void ApplyInputPanel(int32_t controller);
    // The overlay's column width d and a row of three labels at 0, d and 2d.
    static float ColumnWidth();
    static void ColumnLabels(const char* first, const char* second, const char* third);

    CLIProcessor parameters_;
    // One host per device class, in the order audio, graphics view, hand tracking, eye tracking, head pose, input,
    // planes, raycast, meshing, image tracking, lifecycle manager, identity (destroyed in the reverse order).
    SparseDeviceMule<AudioSparseDevice> audioHost_;
    SparseDeviceMule<GraphicsViewSparseDevice> graphicsViewHost_;
    SparseDeviceMule<HandTrackingSparseDevice> handTrackingHost_;
    SparseDeviceMule<EyeTrackingSparseDevice> eyeTrackingHost_;
    SparseDeviceMule<HeadposeSparseDevice> headposeHost_;
    SparseDeviceMule<InputSparseDevice> inputHost_;
    SparseDeviceMule<PlanesSparseDevice> planesHost_;
    SparseDeviceMule<RaycastSparseDevice> raycastHost_;
    SparseDeviceMule<MeshingSparseDevice> meshingHost_;
    SparseDeviceMule<ImageTrackingSparseDevice> imageTrackingHost_;
    SparseDeviceMule<LifecycleManagerSparseDevice> lifecycleManagerHost_;
    SparseDeviceMule<IdentitySparseDevice> identityHost_;

    struct TouchRecord {
        float x = 0.0f;
        float y = 0.0f;
        float force = 0.0f;
        bool active = false;
    };
    struct ControllerPanel {
        float position[3] = {0.0f, 0.0f, 0.0f};
        float orientation[3] = {0.0f, 0.0f, 0.0f};  // degrees: pitch, yaw, roll
        float trigger = 0.0f;
        TouchRecord touches[2];
        int32_t touchIndex = 0;
        bool connected = true;
    };
    struct KeyEvent {
        int32_t mods;
        int32_t action;
        int32_t key;
    };
    struct MouseButtonEvent {
        int32_t mods;
        int32_t action;
        int32_t button;
    };

    std::unique_ptr<qv::ViewportsRender> windowRender_;
    // Frames submitted by client applications, and the render device that shares them with the window.
    NativeWindowGraphics windowGraphics_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDevice> renderDevice_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> windowContext_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> sharedRenderContext_;
    // Receives client applications' frames for the graphics view device (null without the window).
    std::shared_ptr<qv::graphics::ResourceSharingService::ResourceViewer> resourceViewer_;
    bool overlayInstalled_ = false;
    ControllerPanel controllerPanels_[2];
    int32_t selectedController_ = 0;
    float headposePosition_[3] = {0.0f, 0.0f, 0.0f};
    float headposeOrientation_[3] = {0.0f, 0.0f, 0.0f};  // degrees
    bool headposePanelEditing_ = false;  // a control of the head-pose panel was active in the last overlay frame
    std::mutex inputMutex_;
    std::vector<KeyEvent> pendingKeys_;
    std::vector<MouseButtonEvent> pendingMouseButtons_;
    double cursorX_ = 0.0;
    double cursorY_ = 0.0;
    double lastCursorX_ = 0.0;
    double lastCursorY_ = 0.0;
    // The window is drawn when a frame arrives, and otherwise once per refresh period (swap interval 0 does not pace
    // it) while frames or input come, less often when idle (main thread only).
    int64_t windowFramePeriodNs_ = 0;
    int64_t lastWindowDrawNs_ = 0;
    int64_t nextWindowFrameNs_ = 0;
    int64_t lastWindowActivityNs_ = 0;
    bool windowInputSeen_ = false;  // set by the window's input callbacks
    uint64_t frameCounter_ = 0;
    float fps_ = 0.0f;
    int64_t fpsWindowStartNs_ = 0;

private:
    // The window callbacks live in process-wide lists; they act only while this object lives.
    std::shared_ptr<int> aliveToken_ = std::make_shared<int>(0);
    std::map<std::string, DeviceStarter> starters_;
    // The key/mouse device's address, found on the console thread and opened on the main thread, which sends the
    // window's input through it.
    std::mutex keyMouseMutex_;
    std::string keyMouseAddress_;
    std::atomic<bool> keyMouseAddressKnown_{false};
    AMessagePipeRequestReply* keyMouseClient_ = nullptr;
};
