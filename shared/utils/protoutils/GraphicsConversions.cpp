// Clip extents and frame parameters of the graphics contract.

#include <algorithm>

#include "graphics.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace ProtoUtilsDetail {

void ConvertTo(const SdkClipExtentsInfo& from, qv::sd::ClipExtentsInfo* to) {
    to->set_virtual_camera_id(from.virtual_camera_id);
    qv::math::QVMat4f* projection = to->mutable_projection();
    projection->mutable_matrix()->Reserve(projection->matrix_size() + 16);
    for (float value : from.projection) {
        projection->add_matrix(value);
    }
    ConvertTo(from.transform, to->mutable_transform());
}

void ConvertTo(const qv::sd::ClipExtentsInfo& from, SdkClipExtentsInfo* to) {
    to->virtual_camera_id = from.virtual_camera_id();
    // At most 16 values; elements beyond the values present keep what they held.
    const int count = std::min(from.projection().matrix_size(), 16);
    for (int i = 0; i < count; ++i) {
        to->projection[i] = from.projection().matrix(i);
    }
    ConvertTo(from.transform(), &to->transform);
}

void ConvertTo(const SdkClipExtentsInfoArray& from, qv::sd::ClipExtentsInfoArray* to) {
    // The record holds at most two cameras; the count sent is the number of entries sent.
    const uint32_t cameras = std::min<uint32_t>(from.num_virtual_cameras, kSdkVirtualCameraCount);
    if (cameras != from.num_virtual_cameras) {
        QV_LOG_ERROR("Clip extents claim %u virtual cameras, sending %u", from.num_virtual_cameras, cameras);
    }
    to->set_num_virtual_cameras(cameras);
    ConvertTo(from.full_extents, to->mutable_full_extents());
    for (uint32_t i = 0; i < cameras; ++i) {
        ConvertTo(from.virtual_camera_extents[i], to->add_virtual_camera_extents());
    }
}

void ConvertTo(const qv::sd::ClipExtentsInfoArray& from, SdkClipExtentsInfoArray* to) {
    // A peer's count may exceed both the entries it sent and what the record holds: keep the count to what was copied,
    // so that readers of the record never index past its cameras.
    const uint32_t cameras =
        std::min<uint32_t>({from.num_virtual_cameras(), static_cast<uint32_t>(from.virtual_camera_extents_size()),
                            static_cast<uint32_t>(kSdkVirtualCameraCount)});
    to->num_virtual_cameras = cameras;
    ConvertTo(from.full_extents(), &to->full_extents);
    for (uint32_t i = 0; i < cameras; ++i) {
        ConvertTo(from.virtual_camera_extents(static_cast<int>(i)), &to->virtual_camera_extents[i]);
    }
}

void ConvertTo(const qv::sd::FrameParams& from, SdkFrameParams* to) {
    to->version = from.version();
    to->near_clip = from.near_clip();
    to->far_clip = from.far_clip();
    to->extra_value_3 = from.extra_value_3();
    to->extra_value_8 = from.extra_value_8();
    to->surface_scale = from.surface_scale();
    to->extra_flag_9 = from.extra_flag_9();
    to->extra_flag_6 = from.extra_flag_6();
    to->projection_type = from.projection_type();
}

void ConvertTo(const SdkFrameParams& from, qv::sd::FrameParams* to) {
    to->set_version(from.version);
    to->set_near_clip(from.near_clip);
    to->set_far_clip(from.far_clip);
    to->set_extra_value_3(from.extra_value_3);
    to->set_extra_value_8(from.extra_value_8);
    to->set_surface_scale(from.surface_scale);
    to->set_extra_flag_9(from.extra_flag_9);
    to->set_extra_flag_6(from.extra_flag_6);
    to->set_projection_type(from.projection_type);
}

}  // namespace ProtoUtilsDetail
