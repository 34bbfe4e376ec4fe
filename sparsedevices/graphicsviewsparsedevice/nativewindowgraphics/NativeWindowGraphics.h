// The display of the device window: the graphics device to which the graphics view device submits client frames.
// It owns the per-frame API, follows the head pose from the head transform channel, and hands finished frames from
// the device thread to the window thread through a lock-free triple buffer of eye-texture pairs.
//
// Two threads use it. The graphics view device's thread: Init, Shutdown, Update, SubmitFrame, PublishFrame, the
// setters and the API (with the device's render context current, which shares objects with the window's context).
// The window's thread: InitFrameTextures (window context current), AcquireLatestFrame, and reading the client flags
// and surface scale. The frame state byte is their only synchronisation for frames.
//
// SubmitFrame is where a received frame enters the window: the colour surface's layer i (a 2D array texture of the
// device thread's context) is copied into eye texture i of the back slot. PublishFrame (through EndFrame) completes
// the copies and hands the slot to the window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/FrameTripleBuffer.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphicsAPI.h"

class GraphicsViewSparseDevice;
template <class T, class D>
class ChannelObserverTemplate;
template <class T>
class ProtoMessageDataTemplate;
namespace qv::ch {
class TransformChannelDataEvent;
}

class NativeWindowGraphics : public qv::graphics_contract_provider::GraphicsDevice {
public:
    static constexpr uint32_t kEyeWidth = 1280;
    static constexpr uint32_t kEyeHeight = 960;
    static constexpr uint32_t kEyeCount = 2;
    static constexpr const char* kHeadTransformChannelProperty = "HeadTransformChannel";
    // The client flag that marks the client's images as upright (row 0 at the top).
    static constexpr uint32_t kUprightClientFlag = 2;

    // One eye of the frame to show: the window's eye and the texture name to copy into it.
    struct FrameView {
        uint32_t eyeIndex = 0;
        const uint32_t* texture = nullptr;
    };

    NativeWindowGraphics();
    ~NativeWindowGraphics() override;
    NativeWindowGraphics(const NativeWindowGraphics&) = delete;
    NativeWindowGraphics& operator=(const NativeWindowGraphics&) = delete;

    // ---- The display, on the device thread
    // Finds the graphics view device's head transform channel ("HeadTransformChannel"); the configuration
    // argument is not used.
    bool Init(ConfigurationState& configuration) override;
    // Lets go of the head transform channel, which belongs to the device.
    bool Shutdown() override;
    // Takes the newest head transform; false without a graphics view device (an error once production was asked for).
    bool Update() override;
    // Copies colour layers 0 and 1 into the back slot's eye textures: only the layers and the part of each (from the
    // origin, at most the eye size) that the surface has. False for a surface of another API, or before the frame
    // textures exist. The depth surface and the frame are not used.
    bool SubmitFrame(const qv::graphics_contract_provider::GraphicsFrameInfo& frame,
                     const qv::graphics_contract_provider::FrameSurfaces& surfaces) override;
    void GetHeadPose(SdkQuaternionf& rotation, SdkVec3f& position) override;
    uint32_t GetWidth() override { return kEyeWidth; }
    uint32_t GetHeight() override { return kEyeHeight; }
    uint32_t GetVirtualCameraCount() override { return kEyeCount; }
    uint32_t GetIntegerParameterA() override { return 4; }
    uint32_t GetIntegerParameterB() override { return 8; }
    uint32_t GetIntegerParameterC() override { return 32; }
    float GetFloatParameterA() override { return 80.0f; }
    float GetFloatParameterB() override { return 80.0f; }
    qv::graphics_contract_provider::GraphicsAPIInterface* GetGraphicsAPI() override { return &api_; }
    // Waits for the copies to complete (glFinish), then publishes the back slot.
    void PublishFrame(uint64_t frameHandle) override;
    void SetClientFlags(uint32_t flags) override { clientFlags_.store(flags); }
    void SetSurfaceScale(float scale) override { surfaceScale_.store(scale); }
    // [0, 2]: the default and the GPU serializer.
    void GetSupportedSerializerTypes(std::vector<int32_t>& types) override;
    bool GetDeviceFlag() override { return false; }

    // ---- The application
    // The running graphics view device (kept as a weak reference: the device's host owns it and destroys it on its
    // own thread); empty to forget it.
    void SetGraphicsViewDevice(const std::shared_ptr<GraphicsViewSparseDevice>& device);

    // ---- The window, on its thread
    // Creates the three slots' eye-texture pairs (the window's context current) and resets the head pose.
    void InitFrameTextures();
    // The newest published frame, one view per eye into `views` (kEyeCount entries); false when nothing new was
    // published since the last call (the window keeps what it shows).
    bool AcquireLatestFrame(FrameView* views);
    // Whether the texels of the frame last acquired are sRGB-encoded (a colour surface in sRGB RGBA8) rather than
    // linear.
    bool IsFrontFrameSrgbEncoded() const { return slotSrgbEncoded_[frames_.FrontSlot()]; }
    uint32_t GetClientFlags() const { return clientFlags_.load(); }
    float GetSurfaceScale() const { return surfaceScale_.load(); }

    // Waits until a frame is published that the window has not taken yet (true), or until the steady-clock time
    // (false).
    bool WaitForNewFrame(std::chrono::steady_clock::time_point until);

    uint8_t GetFrameState() const { return frames_.GetState(); }
    // Called on the device's thread right after each publication, with the slot handed over: a benchmark times the
    // frame's road with it. Set before frames come.
    void SetPublishHook(std::function<void(uint32_t slot)> hook) { publishHook_ = std::move(hook); }
    uint32_t GetSlotTexture(uint32_t slot, uint32_t eye) const { return slots_[slot][eye]; }
    // The sRGB storage behind a slot's texture (0 without texture views).
    uint32_t GetSlotStorageTexture(uint32_t slot, uint32_t eye) const { return srgbSlots_[slot][eye]; }

private:
    std::shared_ptr<GraphicsViewSparseDevice> GraphicsViewDevice() const;

    using HeadTransformObserver = ChannelObserverTemplate<qv::ch::TransformChannelDataEvent,
                                                          ProtoMessageDataTemplate<qv::ch::TransformChannelDataEvent>>;

    NativeWindowGraphicsAPI api_;
    // The application sets it on its thread while the device thread may already be updating.
    mutable std::mutex graphicsViewDeviceMutex_;
    std::weak_ptr<GraphicsViewSparseDevice> graphicsViewDevice_;
    SdkQuaternionf headRotation_{0.0f, 0.0f, 0.0f, 1.0f};
    SdkVec3f headPosition_{0.0f, 0.0f, 0.0f};
    HeadTransformObserver* headTransformChannel_ = nullptr;  // the device's
    FrameTripleBuffer frames_;
    // Wakes the window's thread when a frame is published; the triple buffer alone still hands the frames over.
    std::mutex framePublishedMutex_;
    std::condition_variable framePublished_;
    std::function<void(uint32_t slot)> publishHook_;
    // The window reads slots_. Where the context has texture views, each is an RGBA8 view of sRGB storage, named in
    // srgbSlots_, so that frames of either format are copied into a texture of their own format: the driver copies
    // texels of one format as they are, where a format change costs it a draw (software OpenGL: about 7 ms a frame
    // instead of 0.5). Zero where there are no views: then every frame goes into slots_.
    std::array<std::array<uint32_t, kEyeCount>, FrameTripleBuffer::kSlotCount> slots_{};
    std::array<std::array<uint32_t, kEyeCount>, FrameTripleBuffer::kSlotCount> srgbSlots_{};
    // Written with the slot's textures and handed over with them.
    std::array<bool, FrameTripleBuffer::kSlotCount> slotSrgbEncoded_{};
    std::atomic<uint32_t> clientFlags_{0};
    std::atomic<float> surfaceScale_{1.0f};
    bool initCalled_ = false;  // graphics production was asked for at least once
    bool deviceMissingLogged_ = false;
};
