/*
 * Turns the display's per-frame records into protobuf messages through functions that keep no
 * state. The camera and extent functions write into a message the caller owns and leave
 * rectangles, transforms and extents to ProtoUtils, while the result function guards the step from
 * a plain integer to the enum.
 */
#include "sparsedevices/graphicsviewsparsedevice/GraphicsMessages.h"

#include <algorithm>

#include "logging/Logger.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace graphics_messages {

namespace gcp = qv::graphics_contract_provider;

void FillVirtualCameras(const gcp::GraphicsFrameInfo& frame, qv::sd::VirtualCameraInfoArray* cameras) {
    cameras->set_num_virtual_cameras(frame.virtual_camera_count);
    ProtoUtils::ConvertTo(frame.viewport, cameras->mutable_viewport());
    // Bounds the loop to the fixed array, so a larger count from the display cannot read past
    // virtual_cameras.
    const uint32_t count = std::min(frame.virtual_camera_count, gcp::kMaxVirtualCameras);
    for (uint32_t i = 0; i < count; ++i) {
        const gcp::GraphicsVirtualCamera& camera = frame.virtual_cameras[i];
        // Entries are appended: pass a message without cameras, or the old ones stay in front.
        qv::sd::VirtualCameraInfo* entry = cameras->add_virtual_cameras();
        entry->set_virtual_camera_id(camera.virtual_camera_id);
        qv::math::QVMat4f* projection = entry->mutable_projection();
        projection->clear_matrix();
        // The sixteen floats go out in memory order, so the matrix stays column-major.
        for (float value : camera.projection) {
            projection->add_matrix(value);
        }
        ProtoUtils::ConvertTo(SdkTransform{camera.rotation, camera.position}, entry->mutable_transform());
        entry->set_left_half_angle(camera.left_half_angle);
        entry->set_right_half_angle(camera.right_half_angle);
        entry->set_top_half_angle(camera.top_half_angle);
        entry->set_bottom_half_angle(camera.bottom_half_angle);
    }
}

void FillClipExtents(const gcp::GraphicsClipExtents& extents, qv::sd::ClipExtentsInfoArray* message) {
    // The extended record is this one after a version word: one conversion serves both.
    gcp::GraphicsClipExtentsEx extended{};
    extended.num_virtual_cameras = extents.num_virtual_cameras;
    extended.full_extents = extents.full_extents;
    // The whole array is copied whatever the count; num_virtual_cameras tells how many extents are
    // valid.
    std::copy(std::begin(extents.virtual_camera_extents), std::end(extents.virtual_camera_extents),
              std::begin(extended.virtual_camera_extents));
    ProtoUtils::ConvertTo(extended, message);
}

qv::sd::QVResult ToQVResult(int32_t result) {
    if (qv::sd::QVResult_IsValid(result)) {
        return static_cast<qv::sd::QVResult>(result);
    }
    QV_LOG_ERROR("Graphics result %d is not a result code, sending %d", result, gcp::kResultNotCarriedOut);
    return static_cast<qv::sd::QVResult>(gcp::kResultNotCarriedOut);
}

}  // namespace graphics_messages
