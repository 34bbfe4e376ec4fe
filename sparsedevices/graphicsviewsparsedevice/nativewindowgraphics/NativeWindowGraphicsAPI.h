// The per-frame graphics API of the device window, answered on the graphics view device's thread: the projection and
// pose of each eye of a new frame, the clip extents, the render targets a client allocates, and the begin and end of
// a frame. Its numbers are those of the simulated display: eyes of the display's size (1280 x 960), 0.032 either side
// of the head along its x axis, a 45 degree vertical field of view.
#pragma once

#include <cstdint>

#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"

class NativeWindowGraphicsAPI : public qv::graphics_contract_provider::GraphicsAPIInterface {
public:
    static constexpr float kMinClipDistance = 0.3f;
    static constexpr float kMaxClipDistance = 100.0f;
    // Half the distance between the eyes, along the head's x axis.
    static constexpr float kEyeOffset = 0.032f;
    static constexpr float kVerticalFieldOfView = 0.7853982f;  // pi / 4

    // The display that owns this API (not owned); null: EndFrame answers 4.
    explicit NativeWindowGraphicsAPI(qv::graphics_contract_provider::GraphicsDevice* graphicsDevice)
        : graphicsDevice_(graphicsDevice) {}

    // Hands the options' flags to the display.
    qv::graphics_contract_provider::QVResult CreateClient(
        const qv::graphics_contract_provider::GraphicsClientOptions* options) override;
    qv::graphics_contract_provider::QVResult DestroyClient() override;
    qv::graphics_contract_provider::QVResult SetFrameTimingHint(int32_t hint) override;
    // The projection of the params' clip range and type, the cameras at the head pose plus the eye offsets, the
    // viewport scaled by the surface scale; the frame handle counts the frames begun.
    qv::graphics_contract_provider::QVResult BeginFrame(
        const qv::graphics_contract_provider::GraphicsFrameParams* params,
        qv::graphics_contract_provider::GraphicsFrameInfo* frame) override;
    qv::graphics_contract_provider::QVResult ReleaseCameraHandle(uint64_t cameraHandle) override;
    // Fixed extents: the whole view (id 0xFFFFFFFF) and per camera (ids 1 then 0).
    qv::graphics_contract_provider::QVResult GetClipExtents(
        qv::graphics_contract_provider::GraphicsClipExtents* extents) override;
    qv::graphics_contract_provider::QVResult GetClipExtentsEx(
        const uint32_t* version, qv::graphics_contract_provider::GraphicsClipExtentsEx* extents) override;
    qv::graphics_contract_provider::QVResult GetRenderTargets(
        qv::graphics_contract_provider::GraphicsRenderTargets* targets) override;
    // Publishes the submitted frame to the window. A handle other than the last one begun is logged and the frame
    // published all the same.
    qv::graphics_contract_provider::QVResult EndFrame(uint64_t frameHandle) override;

    uint64_t GetFrameCounter() const { return frameCounter_; }

private:
    float minClipDistance_ = kMinClipDistance;
    float maxClipDistance_ = kMaxClipDistance;
    qv::graphics_contract_provider::GraphicsDevice* graphicsDevice_ = nullptr;
    uint64_t frameCounter_ = 0;
};
