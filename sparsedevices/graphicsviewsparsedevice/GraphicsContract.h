// The graphics contract: what the graphics view device asks of the display that shows client applications' frames.
//
// A contract is one frame. The client asks the graphics view device for a new contract; the display's per-frame API
// (GraphicsAPIInterface) begins a frame and describes the virtual cameras (one per eye) the client must render with;
// the client renders both eyes into the layers of one colour surface (and a depth surface) and shares them tagged
// with the contract id; the device submits them to the display (GraphicsDevice::SubmitFrame) and ends the frame.
// The graphics view device and its command handler know only these two interfaces and the plain records below; the
// device window (nativewindowgraphics/) is the one display of this program.
//
// The records are filled and read field by field on both sides and never travel over a wire as they are (the graphics
// requests' messages carry their content). Matrices are 4 x 4 floats, column-major; quaternions are x, y, z, w.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "shared/utils/protoutils/SdkTypes.h"

class ConfigurationState;

namespace qv::graphics_contract_provider {

// qv::sd::QVResult codes of the graphics calls.
using QVResult = int32_t;
inline constexpr QVResult kResultOk = 0;
inline constexpr QVResult kResultNotCarriedOut = 4;
inline constexpr QVResult kResultInvalidParameters = 5;

inline constexpr uint32_t kMaxVirtualCameras = static_cast<uint32_t>(kSdkVirtualCameraCount);
inline constexpr uint32_t kRenderBufferCount = 3;
inline constexpr uint32_t kFrameInfoVersion = 2;
inline constexpr uint32_t kClipExtentsVersion = 1;
inline constexpr uint64_t kNoFrameHandle = ~uint64_t{0};
// The id of the clip extent that covers every camera.
inline constexpr uint32_t kWholeViewExtentId = 0xFFFFFFFFu;

// Projection types of GraphicsFrameParams.
inline constexpr int32_t kProjectionStandard = 0;          // OpenGL depth, -1 to 1
inline constexpr int32_t kProjectionReversedInfinite = 1;  // reversed depth, far plane at infinity
inline constexpr int32_t kProjectionZeroToOne = 2;         // depth 0 to 1

// The client's options of a CreateClient request.
struct GraphicsClientOptions {
    uint32_t flags;  // passed to GraphicsDevice::SetClientFlags; bit 1 (value 2): the client's images are upright
    SdkSurfaceFormat color_format;
    SdkSurfaceFormat depth_format;
};

// Near and far clip, surface scale and projection type of one frame, and fields carried through unread.
using GraphicsFrameParams = ::GraphicsFrameParams;

// One eye of a frame.
struct GraphicsVirtualCamera {
    float left_half_angle;
    float right_half_angle;
    float top_half_angle;
    float bottom_half_angle;
    uint64_t camera_handle;  // released through GraphicsAPIInterface::ReleaseCameraHandle when the frame ends
    float projection[16];
    SdkQuaternionf rotation;
    SdkVec3f position;
    uint32_t virtual_camera_id;
};

// A frame as BeginFrame describes it. The caller zero-fills it, then sets the version and the frame handle to all ones.
struct GraphicsFrameInfo {
    uint32_t version;
    uint64_t frame_handle;  // identifies the frame for EndFrame
    SdkRectf viewport;      // x, y, width, height in pixels
    uint32_t virtual_camera_count;
    GraphicsVirtualCamera virtual_cameras[kMaxVirtualCameras];
};

// One clip extent: a camera's id (or kWholeViewExtentId), projection and pose.
using GraphicsClipExtent = ::GraphicsClipExtent;

// The extent of the whole view and the first `num_virtual_cameras` per-camera extents.
struct GraphicsClipExtents {
    uint32_t num_virtual_cameras;
    GraphicsClipExtent full_extents;
    GraphicsClipExtent virtual_camera_extents[kMaxVirtualCameras];
};

// GraphicsClipExtents with a version word in front (the caller sets kClipExtentsVersion).
using GraphicsClipExtentsEx = ::GraphicsClipExtentsEx;

// Read after its version word, an extended record is a GraphicsClipExtents.
static_assert(offsetof(GraphicsClipExtentsEx, num_virtual_cameras) == sizeof(uint32_t));
static_assert(sizeof(GraphicsClipExtentsEx) == sizeof(uint32_t) + sizeof(GraphicsClipExtents));
static_assert(offsetof(GraphicsClipExtentsEx, full_extents) - sizeof(uint32_t) ==
              offsetof(GraphicsClipExtents, full_extents));
static_assert(offsetof(GraphicsClipExtentsEx, virtual_camera_extents) - sizeof(uint32_t) ==
              offsetof(GraphicsClipExtents, virtual_camera_extents));

struct GraphicsRenderTarget {
    uint32_t width;
    uint32_t height;
    uint64_t handle;  // 0 in this program; never sent to clients
    SdkSurfaceFormat format;
};

struct GraphicsRenderBuffer {
    GraphicsRenderTarget color;
    GraphicsRenderTarget depth;
};

// The surfaces a client allocates, and the clip range it may ask for.
struct GraphicsRenderTargets {
    float min_clip_distance;
    float max_clip_distance;
    uint32_t virtual_camera_count;
    GraphicsRenderBuffer buffers[kRenderBufferCount];
};

// The surfaces of a finished frame: colour (one layer per eye) and depth (may be empty).
using FrameSurfaces = std::pair<std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>,
                                std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>>;

// The per-frame API of a display. Called on the graphics view device's thread, except SetSuspended (the
// application's thread).
class GraphicsAPIInterface {
public:
    virtual ~GraphicsAPIInterface() = default;

    // A client application starts rendering.
    virtual QVResult CreateClient(const GraphicsClientOptions* options) = 0;
    // The client stops.
    virtual QVResult DestroyClient() = 0;
    virtual QVResult SetFrameTimingHint(int32_t hint) = 0;
    // Starts a frame and describes its virtual cameras.
    virtual QVResult BeginFrame(const GraphicsFrameParams* params, GraphicsFrameInfo* frame) = 0;
    // Called for each virtual camera's handle before EndFrame.
    virtual QVResult ReleaseCameraHandle(uint64_t cameraHandle) = 0;
    virtual QVResult GetClipExtents(GraphicsClipExtents* extents) = 0;
    virtual QVResult GetClipExtentsEx(const uint32_t* version, GraphicsClipExtentsEx* extents) = 0;
    virtual QVResult GetRenderTargets(GraphicsRenderTargets* targets) = 0;
    // Ends the frame that BeginFrame began.
    virtual QVResult EndFrame(uint64_t frameHandle) = 0;

    virtual bool SetResolutionScale(float /*scale*/) { return false; }
    virtual float GetResolutionScale() { return 1.0f; }
    virtual void SetSuspended(bool suspended) { suspended_.store(suspended); }
    virtual bool IsSuspended() { return suspended_.load(); }

private:
    std::atomic<bool> suspended_{false};
};

// A display that receives finished frames.
class GraphicsDevice {
public:
    virtual ~GraphicsDevice() = default;

    // Graphics production starts (CreateClient); the device's configuration.
    virtual bool Init(ConfigurationState& /*configuration*/) { return true; }
    // Graphics production ends.
    virtual bool Shutdown() { return true; }
    // On every update of the graphics view device; false ends graphics production.
    virtual bool Update() { return true; }
    // Takes the surfaces of a finished frame (the colour surface holds one layer per eye). False asks the client to
    // send the frame again.
    virtual bool SubmitFrame(const GraphicsFrameInfo& frame, const FrameSurfaces& surfaces) = 0;
    // The current head transform.
    virtual void GetHeadPose(SdkQuaternionf& rotation, SdkVec3f& position) = 0;
    // Size of one eye view in pixels, and the number of eye views.
    virtual uint32_t GetWidth() = 0;
    virtual uint32_t GetHeight() = 0;
    virtual uint32_t GetVirtualCameraCount() = 0;
    // Display parameters that nothing in this program reads.
    virtual uint32_t GetIntegerParameterA() = 0;
    virtual uint32_t GetIntegerParameterB() = 0;
    virtual uint32_t GetIntegerParameterC() = 0;
    virtual float GetFloatParameterA() = 0;
    virtual float GetFloatParameterB() = 0;
    virtual GraphicsAPIInterface* GetGraphicsAPI() = 0;
    // Makes the last submitted frame visible.
    virtual void PublishFrame(uint64_t frameHandle) = 0;
    virtual void SetClientFlags(uint32_t /*flags*/) {}
    virtual void SetSurfaceScale(float /*scale*/) {}
    // Replaces the content with the qv::rss::ResourceSerializerType values the display accepts.
    virtual void GetSupportedSerializerTypes(std::vector<int32_t>& types) = 0;
    // Reported as the device flag of the CreateClient reply.
    virtual bool GetDeviceFlag() { return false; }
};

}  // namespace qv::graphics_contract_provider
