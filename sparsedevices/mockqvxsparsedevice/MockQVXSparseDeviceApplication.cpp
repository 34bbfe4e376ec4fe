/*
 * Keeps a table of starter functions keyed by manifest device type and uses it to start each
 * listed device on the host member of its class. Initialize reads the command line and passes the
 * manifest path on. RunDevices settles whether there is a window, builds the render contexts and
 * only then runs the starters, since the graphics view starter needs those contexts and the
 * resource viewer. The key/mouse device's address crosses from the input thread to the main thread
 * through a locked string and an atomic flag, and the main thread opens the client. Teardown ends
 * the threads before it releases the window.
 */
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"

#include <utility>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/graphicshelper/ViewportsRender.h"
#include "logging/Logger.h"
#include "shared/utils/Paths.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsCommandHandler.h"
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/CreateResourceViewer.h"
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/ResourceViewerFrameSource.h"
#include "sparsedevices/identitysparsedevice/IdentityCommandHandler.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingCommandHandler.h"
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleCommandHandler.h"
#include "sparsedevices/meshingsparsedevice/MeshingCommandHandler.h"
#include "sparsedevices/meshingsparsedevice/MeshingSerializer.h"
#include "sparsedevices/planessparsedevice/PlanesCommandHandler.h"
#include "sparsedevices/planessparsedevice/PlanesSerializer.h"
#include "sparsedevices/raycastsparsedevice/MockRaycastCommandHandler.h"

// Only fills the starter table and registers callbacks; no device starts before RunDevices. The
// starters capture this, which holds because the table is a member of the same object.
MockQVXSparseDeviceApplication::MockQVXSparseDeviceApplication() {
    QV_LOG_RAW(kLogLevelInfo, "Mock QVX Sparse Device");
    // Each device class joins with a host member and its starter here.
    AddDeviceStarter("EyeTracking", [this](const ManifestProcessor::ManifestData& entry) {
        return StartSparseDevice(eyeTrackingHost_, entry);
    });
    AddDeviceStarter("GraphicsView", [this](const ManifestProcessor::ManifestData& entry) {
        qv::graphics_contract_provider::GraphicsDevice* display = &windowGraphics_;
        GraphicsCommandHandler* handler = new GraphicsCommandHandler();  // the device owns it
        // Evaluated when the starter runs, not when it is registered: the resource viewer and the
        // shared context are set by InitializeWindowGraphics. Without a window both are null and
        // are passed on as null.
        std::shared_ptr<ContractFrameSource> frameSource = CreateFrameSource();
        const bool started =
            StartSparseDevice(graphicsViewHost_, entry, display, handler, sharedRenderContext_, frameSource);
        // The device exists only after the start above, so the window graphics learns of it here.
        // When there is no device, lock() gives an empty pointer.
        windowGraphics_.SetGraphicsViewDevice(graphicsViewHost_.GetTypedDevice().lock());
        return started;
    });
    AddDeviceStarter("Headpose", [this](const ManifestProcessor::ManifestData& entry) {
        return StartSparseDevice(headposeHost_, entry);
    });
    // Each hand-tracking device answers with the mock handler, which it makes and keeps itself.
    AddDeviceStarter("HandTracking", [this](const ManifestProcessor::ManifestData& entry) {
        return StartSparseDevice(handTrackingHost_, entry);
    });
    AddDeviceStarter("Input", [this](const ManifestProcessor::ManifestData& entry) {
        // The device takes the handler over.
        InputCommandHandler* handler = new InputCommandHandler();
        return StartSparseDevice(inputHost_, entry, handler);
    });
    // The devices below take the handler made here (and own it from their construction on).
    AddDeviceStarter("Audio", [this](const ManifestProcessor::ManifestData& entry) {
        AudioCommandHandler* handler = new MockAudioCommandHandler();
        return StartSparseDevice(audioHost_, entry, handler);
    });
    AddDeviceStarter("Raycast", [this](const ManifestProcessor::ManifestData& entry) {
        RaycastCommandHandler* handler = new MockRaycastCommandHandler();
        return StartSparseDevice(raycastHost_, entry, handler);
    });
    AddDeviceStarter("Planes", [this](const ManifestProcessor::ManifestData& entry) {
        auto* handler = new PlanesCommandHandler();
        auto* serializer = new PlanesSerializer();
        return StartSparseDevice(planesHost_, entry, handler, serializer);
    });
    AddDeviceStarter("Meshing", [this](const ManifestProcessor::ManifestData& entry) {
        auto* handler = new MeshingCommandHandler();
        auto* serializer = new MeshingSerializer();
        return StartSparseDevice(meshingHost_, entry, handler, serializer);
    });
    AddDeviceStarter("Identity", [this](const ManifestProcessor::ManifestData& entry) {
        auto* handler = new IdentityCommandHandler();
        return StartSparseDevice(identityHost_, entry, handler);
    });
    AddDeviceStarter("ImageTracking", [this](const ManifestProcessor::ManifestData& entry) {
        auto* handler = new ImageTrackingCommandHandler();
        return StartSparseDevice(imageTrackingHost_, entry, handler);
    });
    AddDeviceStarter("LifecycleManager", [this](const ManifestProcessor::ManifestData& entry) {
        auto* handler = new LifecycleCommandHandler();
        return StartSparseDevice(lifecycleManagerHost_, entry, handler);
    });
    // Registered once per object and ahead of InitializeWindow, so a window opened later finds the
    // callbacks already in the renderer's lists.
    RegisterWindowInputCallbacks();
}

MockQVXSparseDeviceApplication::~MockQVXSparseDeviceApplication() {
    // The hosts are members of this class: stop them, and the threads that call into this object, while they all
    // still exist.
    ShutdownThreads();
    // Must follow ShutdownThreads: this releases the shared context that the graphics view device
    // makes current on its own thread.
    ReleaseWindow();
}

void MockQVXSparseDeviceApplication::AddDeviceStarter(const std::string& deviceType, DeviceStarter starter) {
    // A second call with the same type replaces the earlier starter. RunDevices looks types up by
    // exact, case-sensitive match.
    starters_[deviceType] = std::move(starter);
}

bool MockQVXSparseDeviceApplication::Initialize(int argc, char** argv) {
    if (!parameters_.ProcessParams(argc, argv)) {
        return false;
    }
    // The two strings are joined as they are, so any separator has to come with the directory's
    // text.
    return HandleParams(parameters_.GetApplicationParams(), GetDovDataDirectory() + kManifestFileName);
}

// False means that the window graphics could not be made, in which case no device was started, or
// that at least one manifest entry was unknown or did not start. In the second case the other
// entries have still been tried.
bool MockQVXSparseDeviceApplication::RunDevices() {
    // Without graphics there is no window, so nothing can draw into one: -x wins over -r.
    if (parameters_.noGraphics && parameters_.renderViewport) {
        QV_LOG_VERBOSE("--no-graphics given: no device window, --render-viewport ignored");
        parameters_.renderViewport = false;
    }
    // A window is opened even without -r, but hidden, because the render contexts are built on it.
    // Failing to open one is not fatal: both flags are switched to the -x state, so the next step
    // is skipped and OnUpdate and SleepUntil leave the window alone.
    if (!parameters_.noGraphics && !InitializeWindow()) {
        parameters_.renderViewport = false;
        parameters_.noGraphics = true;
    }
    if (!parameters_.noGraphics && !InitializeWindowGraphics()) {
        return false;
    }

    bool result = true;
    for (const ManifestProcessor::ManifestData& entry : manifest_.GetDatas()) {
        auto starter = starters_.find(entry.deviceType);
        if (starter == starters_.end()) {
            QV_LOG_WARNING("Unknown sparse device %s (type: %s) in sparse devices manifest", entry.deviceName.c_str(),
                           entry.deviceType.c_str());
            result = false;
            continue;
        }
        // The starter stands left of && so that it runs even after an earlier failure. With an
        // unknown type first and a good Input entry second, Input still starts and the result
        // stays false.
        result = starter->second(entry) && result;
    }
    // Has to come after the starts, since the pose is read from the running head pose device;
    // without one the panel keeps its values.
    TakeHeadposePanelFromDevice();
    return result;
}

// Returns true even when the lookup fails, so a missing key/mouse device does not count as a
// failed start. The client then stays null and ForwardWindowInput drops the window's input.
bool MockQVXSparseDeviceApplication::OnInputThreadStart() {
    std::string address;
    if (!GetDeviceRequestReplyAddress(kKeyMouseDeviceName, "", address)) {
        QV_LOG_WARNING("failed to GetRequestReplyClient for PeripheralKeyMouseSparseDevice");
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(keyMouseMutex_);
        keyMouseAddress_ = address;
    }
    // Set after the address is stored: a main thread that sees true is sure to find the address,
    // not an empty string.
    keyMouseAddressKnown_.store(true);
    return true;
}

AMessagePipeRequestReply* MockQVXSparseDeviceApplication::GetKeyMouseClient() {
    // exchange clears the flag, so each published address gets one attempt. OnUpdate calls this in
    // every pass; without the clearing, a failed open would be retried and logged each time.
    if (keyMouseClient_ == nullptr && keyMouseAddressKnown_.exchange(false)) {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(keyMouseMutex_);
            address = keyMouseAddress_;
        }
        keyMouseClient_ = GetDeviceRequestReplyPipeFromAddress(kKeyMouseDeviceName, address, "");
        if (keyMouseClient_ == nullptr) {
            QV_LOG_WARNING("failed to GetRequestReplyClient for PeripheralKeyMouseSparseDevice");
        }
    }
    return keyMouseClient_;
}

// Needs the window's context current on the calling thread. The viewer keeps to graphicsViewHost_,
// which is why ReleaseWindow drops it while the host member still exists.
bool MockQVXSparseDeviceApplication::InitializeWindowGraphics() {
    windowGraphics_.InitFrameTextures();
    renderDevice_ = CreateRenderDevice();
    if (renderDevice_) {
        // The window's context is current on this thread: the render device wraps it, and the graphics view device
        // gets a context that shares its objects.
        windowContext_ = renderDevice_->CreateRenderDeviceContextFromNative(nullptr);
        sharedRenderContext_ = windowContext_ ? windowContext_->CreateSharedContext() : nullptr;
    }
    // One check covers three failures, as the shared context also stays null when the render
    // device or the window's context could not be made.
    if (!sharedRenderContext_) {
        QV_LOG_ERROR("Failed to create render device");
        return false;
    }
    // The viewer receives on the graphics view device's thread, through its host (link mode 0).
    resourceViewer_ =
        qv::graphics::ResourceSharingService::CreateResourceViewer(&graphicsViewHost_, sharedRenderContext_, 0);
    return true;
}

std::shared_ptr<ContractFrameSource> MockQVXSparseDeviceApplication::CreateFrameSource() {
    // Client applications' frames come through the resource viewer (none without the window).
    if (!resourceViewer_) {
        return nullptr;
    }
    // Each call makes a new source around the same shared viewer.
    return std::make_shared<qv::graphics::ResourceSharingService::ResourceViewerFrameSource>(resourceViewer_);
}

// Virtual so that a subclass can supply another render device; this one fits the window's OpenGL
// context.
std::shared_ptr<qv::graphics::DriverInterface::RenderDevice> MockQVXSparseDeviceApplication::CreateRenderDevice() {
    return qv::graphics::DriverInterface::CreateGLRenderDevice();
}
