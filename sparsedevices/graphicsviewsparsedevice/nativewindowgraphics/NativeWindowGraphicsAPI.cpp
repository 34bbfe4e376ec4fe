/*
 * Gives a client its per-frame view of a display: cameras, clip extents and render target sizes,
 * all derived from the display's size, camera count and head pose. A frame starts in BeginFrame,
 * which fixes the cameras and issues a handle, and finishes in EndFrame, which has the display
 * publish the submitted images. The frame counter links the two calls. Bad arguments are rejected
 * before any output is written.
 */
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphicsAPI.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "logging/Logger.h"

namespace gcp = qv::graphics_contract_provider;

namespace {

// Column-major element [column][row] of a 16-float matrix.
constexpr int At(int column, int row) {
    // At(3, 2), the depth offset of a projection, is element 14.
    return column * 4 + row;
}

constexpr float kDegrees = 0.017453292519943295f;
// The clip extents: an infinite perspective with half angles of 50 degrees across and 40 degrees up and down.
constexpr float kClipHalfAngleX = 50.0f * kDegrees;
constexpr float kClipHalfAngleY = 40.0f * kDegrees;
// Each near distance is used twice: in the extent's projection, and as the distance by which its
// pose is shifted along -z.
constexpr float kWholeViewNear = 0.1f;
constexpr float kCameraExtentNear = 0.025f;

void ClipProjection(float nearPlane, float* projection) {
    std::fill(projection, projection + 16, 0.0f);
    projection[At(0, 0)] = 1.0f / std::tan(kClipHalfAngleX);
    projection[At(1, 1)] = 1.0f / std::tan(kClipHalfAngleY);
    projection[At(2, 2)] = -1.0f;
    projection[At(2, 3)] = -1.0f;
    projection[At(3, 2)] = -2.0f * nearPlane;
}

// The pose of a 4 x 4 transform: its rotation as a quaternion and its translation.
void SetPose(const glm::mat4& transform, gcp::GraphicsClipExtent& extent) {
    // The 3 x 3 part must be a pure rotation, since a scale would distort the quaternion.
    const glm::quat rotation = glm::quat_cast(glm::mat3(transform));
    extent.transform.rotation = {rotation.x, rotation.y, rotation.z, rotation.w};
    extent.transform.position = {transform[3].x, transform[3].y, transform[3].z};
}

// Zero without a display, and capped so that loops stay within arrays of kMaxVirtualCameras
// entries.
uint32_t CameraCount(gcp::GraphicsDevice* device) {
    return device != nullptr ? std::min(device->GetVirtualCameraCount(), gcp::kMaxVirtualCameras) : 0;
}

}  // namespace

gcp::QVResult NativeWindowGraphicsAPI::CreateClient(const gcp::GraphicsClientOptions* options) {
    if (options == nullptr) {
        QV_LOG_ERROR("Invalid parameters");
        return gcp::kResultInvalidParameters;
    }
    if (graphicsDevice_ != nullptr) {
        graphicsDevice_->SetClientFlags(options->flags);
    }
    return gcp::kResultOk;
}

// Nothing is held per client. The frame counter carries on, so handles do not start again for the
// next client.
gcp::QVResult NativeWindowGraphicsAPI::DestroyClient() {
    return gcp::kResultOk;
}

gcp::QVResult NativeWindowGraphicsAPI::SetFrameTimingHint(int32_t hint) {
    QV_LOG_INFO("Set frame timing hint to %d", hint);
    return gcp::kResultOk;
}

gcp::QVResult NativeWindowGraphicsAPI::BeginFrame(const gcp::GraphicsFrameParams* params,
                                                  gcp::GraphicsFrameInfo* frame) {
    if (params == nullptr || frame == nullptr || graphicsDevice_ == nullptr) {
        QV_LOG_ERROR("Invalid parameters");
        return gcp::kResultInvalidParameters;
    }
    graphicsDevice_->SetSurfaceScale(params->surface_scale);
    const uint32_t width = graphicsDevice_->GetWidth();
    const uint32_t height = graphicsDevice_->GetHeight();
    const uint32_t cameras = CameraCount(graphicsDevice_);

    const float nearPlane = params->near_clip;
    const float farPlane = params->far_clip;
    // The cast comes before the division: 1280 / 960 in integers would give an aspect ratio of 1
    // instead of 1.333. This matrix has depth from -1 to 1; the switch replaces only its two depth
    // terms.
    glm::mat4 projection =
        glm::perspectiveRH_NO(kVerticalFieldOfView, static_cast<float>(width) / height, nearPlane, farPlane);
    // k and j only carry the replaced depth terms into the log.
    float k = 0.0f;
    float j = 0.0f;
    switch (params->projection_type) {
        case gcp::kProjectionStandard:
            break;
        case gcp::kProjectionReversedInfinite:
            // Depth becomes near / distance: 1 at the near plane, falling towards 0 far away. With
            // near 0.1, a point 10 units off gets 0.01. The far plane has no effect.
            k = projection[2][2] = 0.0f;
            j = projection[3][2] = nearPlane;
            QV_LOG_VERBOSE("Near plane %f, far plane %f, k %f, j %f", nearPlane, farPlane, k, j);
            break;
        case gcp::kProjectionZeroToOne:
            // Depth runs from 0 at the near plane to 1 at the far plane. For 0.1 and 100 the terms
            // are about -1.001 and -0.1001.
            k = projection[2][2] = farPlane / (nearPlane - farPlane);
            j = projection[3][2] = -(farPlane * nearPlane / (farPlane - nearPlane));
            QV_LOG_VERBOSE("Near plane %f, far plane %f, k %f, j %f", nearPlane, farPlane, k, j);
            break;
        // An unknown type is only logged; the frame goes on with the standard projection.
        default:
            QV_LOG_ERROR("Invalid projection type!");
            break;
    }

    *frame = gcp::GraphicsFrameInfo{};
    frame->version = gcp::kFrameInfoVersion;
    frame->virtual_camera_count = cameras;
    // The viewport shrinks with the client's scale while the render targets keep full size: 1280 x
    // 960 at scale 0.5 gives 640 x 480.
    frame->viewport = {0.0f, 0.0f, width * params->surface_scale, height * params->surface_scale};

    SdkQuaternionf headRotation{};
    SdkVec3f headPosition{};
    // Read once, so that all cameras of the frame share one pose.
    graphicsDevice_->GetHeadPose(headRotation, headPosition);
    // glm's constructor takes w first, unlike the Sdk type's x, y, z, w order.
    const glm::quat rotation(headRotation.w, headRotation.x, headRotation.y, headRotation.z);
    const glm::mat4 head = glm::translate(glm::mat4(1.0f), glm::vec3(headPosition.x, headPosition.y, headPosition.z)) *
                           glm::mat4_cast(rotation);
    for (uint32_t i = 0; i < cameras; ++i) {
        gcp::GraphicsVirtualCamera& camera = frame->virtual_cameras[i];
        std::memcpy(camera.projection, glm::value_ptr(projection), sizeof camera.projection);
        camera.virtual_camera_id = i & 1u;
        camera.camera_handle = 0;
        camera.rotation = headRotation;
        // The eyes lie either side of the head along its own x axis, which is column 0 of the head
        // matrix. For a head turned 90 degrees about y that axis is (0, 0, -1), so camera 0 moves
        // to +z and camera 1 to -z. Both keep the head's rotation.
        const float offset = i == 0 ? -kEyeOffset : (i == 1 ? kEyeOffset : 0.0f);
        const glm::vec3 eye = glm::vec3(head[3]) + offset * glm::vec3(head[0]);
        camera.position = {eye.x, eye.y, eye.z};
    }

    // Reached only when the frame is valid, so a rejected call uses up no handle.
    ++frameCounter_;
    frame->frame_handle = frameCounter_;
    return gcp::kResultOk;
}

// BeginFrame gives every camera handle 0, so there is nothing to release.
gcp::QVResult NativeWindowGraphicsAPI::ReleaseCameraHandle(uint64_t /*cameraHandle*/) {
    return gcp::kResultOk;
}

gcp::QVResult NativeWindowGraphicsAPI::GetClipExtents(gcp::GraphicsClipExtents* extents) {
    if (extents == nullptr) {
        QV_LOG_ERROR("Invalid parameters");
        return gcp::kResultInvalidParameters;
    }
    const uint32_t cameras = CameraCount(graphicsDevice_);
    extents->num_virtual_cameras = cameras;

    gcp::GraphicsClipExtent& whole = extents->full_extents;
    whole.virtual_camera_id = gcp::kWholeViewExtentId;
    ClipProjection(kWholeViewNear, whole.projection);
    SetPose(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -kWholeViewNear)), whole);

    // Each camera's eye transform is the identity.
    const glm::mat4 eyeTransforms[gcp::kMaxVirtualCameras] = {glm::mat4(1.0f), glm::mat4(1.0f)};
    for (uint32_t i = 0; i < cameras; ++i) {
        gcp::GraphicsClipExtent& extent = extents->virtual_camera_extents[i];
        extent.virtual_camera_id = (i + 1) % 2;
        ClipProjection(kCameraExtentNear, extent.projection);
        // With the identity eye transforms, each extent sits at (0, 0, -0.025) without rotation.
        SetPose(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -kCameraExtentNear)) * eyeTransforms[i], extent);
    }
    return gcp::kResultOk;
}

// Collects the plain extents in a local first, so a failure leaves the caller's structure as it
// was. The version must be given, but its value is not read.
gcp::QVResult NativeWindowGraphicsAPI::GetClipExtentsEx(const uint32_t* version, gcp::GraphicsClipExtentsEx* extents) {
    if (version == nullptr || extents == nullptr) {
        QV_LOG_ERROR("Invalid parameters");
        return gcp::kResultInvalidParameters;
    }
    gcp::GraphicsClipExtents plain{};
    const gcp::QVResult result = GetClipExtents(&plain);
    if (result != gcp::kResultOk) {
        return result;
    }
    const uint32_t count = std::min(plain.num_virtual_cameras, gcp::kMaxVirtualCameras);
    extents->num_virtual_cameras = count;
    extents->full_extents = plain.full_extents;
    // Entries past the count keep whatever the caller had in them.
    std::copy(plain.virtual_camera_extents, plain.virtual_camera_extents + count, extents->virtual_camera_extents);
    return gcp::kResultOk;
}

gcp::QVResult NativeWindowGraphicsAPI::GetRenderTargets(gcp::GraphicsRenderTargets* targets) {
    if (targets == nullptr || graphicsDevice_ == nullptr) {
        QV_LOG_ERROR("Invalid parameters");
        return gcp::kResultInvalidParameters;
    }
    targets->virtual_camera_count = graphicsDevice_->GetVirtualCameraCount();
    targets->min_clip_distance = minClipDistance_;
    targets->max_clip_distance = maxClipDistance_;
    const uint32_t width = graphicsDevice_->GetWidth();
    const uint32_t height = graphicsDevice_->GetHeight();
    // Every buffer gets the same full eye size, whatever the camera count.
    for (gcp::GraphicsRenderBuffer& buffer : targets->buffers) {
        buffer.color = {width, height, 0, SdkSurfaceFormat_Color};
        buffer.depth = {width, height, 0, SdkSurfaceFormat_Depth};
    }
    return gcp::kResultOk;
}

gcp::QVResult NativeWindowGraphicsAPI::EndFrame(uint64_t frameHandle) {
    if (frameHandle != frameCounter_) {
        // The graphics view device always passes the handle of the last frame begun; another handle still ends
        // that frame.
        QV_LOG_ERROR("The handle is not matched!");
    }
    if (graphicsDevice_ == nullptr) {
        return gcp::kResultNotCarriedOut;
    }
    // Call once for each submitted frame, because every publication trades the display's back slot
    // for another.
    graphicsDevice_->PublishFrame(frameHandle);
    return gcp::kResultOk;
}
