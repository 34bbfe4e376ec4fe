// Meshing extents, planes and raycast queries, image-tracker records and identity attributes.

#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"
#include "shared/utils/protoutils/EnumCheck.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace ProtoUtilsDetail {

// Each nested call picks the overload for the member's type. The mutable_ accessors create the
// submessages, so all three are present in the message even when their values are zero.
void ConvertTo(const SdkMeshingExtents& from, qv::sd::QVMeshingExtents* to) {
    ConvertTo(from.center, to->mutable_center());
    ConvertTo(from.rotation, to->mutable_rotation());
    ConvertTo(from.extents, to->mutable_extents());
}

// An absent submessage reads as its default instance, so the record's member is then converted
// from default values.
void ConvertTo(const qv::sd::QVMeshingExtents& from, SdkMeshingExtents* to) {
    ConvertTo(from.center(), &to->center);
    ConvertTo(from.rotation(), &to->rotation);
    ConvertTo(from.extents(), &to->extents);
}

// The fields go into the nested query; anything else the begin message holds is left as it was.
void ConvertTo(const SdkPlanesQuery& from, qv::sd::QVPlanesQueryBegin* to) {
    qv::sd::QVPlanesQuery* query = to->mutable_query();
    query->set_flags(from.flags);
    ConvertTo(from.center, query->mutable_center());
    ConvertTo(from.rotation, query->mutable_rotation());
    ConvertTo(from.extents, query->mutable_extents());
    query->set_max_results(from.max_results);
    query->set_min_hole_length(from.min_hole_length);
    query->set_min_plane_area(from.min_plane_area);
}

void ConvertTo(const qv::sd::QVPlanesQueryBegin& from, SdkPlanesQuery* to) {
    // Without a query in the message this refers to the default instance, so the scalar fields
    // below are overwritten with defaults rather than kept.
    const qv::sd::QVPlanesQuery& query = from.query();
    to->flags = query.flags();
    ConvertTo(query.center(), &to->center);
    ConvertTo(query.rotation(), &to->rotation);
    ConvertTo(query.extents(), &to->extents);
    to->max_results = query.max_results();
    to->min_hole_length = query.min_hole_length();
    to->min_plane_area = query.min_plane_area();
}

void ConvertTo(const qv::sd::QVRaycastQuery& from, SdkRaycastQuery* to) {
    ConvertTo(from.position(), &to->position);
    ConvertTo(from.direction(), &to->direction);
    ConvertTo(from.param_vector(), &to->param_vector);
    to->param_uint_a = from.param_uint_a();
    to->param_uint_b = from.param_uint_b();
    to->param_float = from.param_float();
    to->param_flag = from.param_flag();
}

void ConvertTo(const SdkRaycastQuery& from, qv::sd::QVRaycastQuery* to) {
    ConvertTo(from.position, to->mutable_position());
    ConvertTo(from.direction, to->mutable_direction());
    ConvertTo(from.param_vector, to->mutable_param_vector());
    to->set_param_uint_a(from.param_uint_a);
    to->set_param_uint_b(from.param_uint_b);
    to->set_param_float(from.param_float);
    to->set_param_flag(from.param_flag);
}

void ConvertTo(const SdkRaycastResult& from, qv::sd::QVRaycastResult* to) {
    ConvertTo(from.hitpoint, to->mutable_hitpoint());
    ConvertTo(from.aux_vector, to->mutable_aux_vector());
    to->set_aux_float(from.aux_float);
    // A state that IsValid rejects goes out as the field's default, so the receiver cannot tell it
    // from a real default; the log entry is the only trace.
    to->set_state(CheckedEnum(from.state, qv::sd::QVRaycastResult_QVRaycastResultState_IsValid,
                              qv::sd::QVRaycastResult::default_instance().state(), "raycast result state"));
}

void ConvertTo(const qv::sd::QVRaycastResult& from, SdkRaycastResult* to) {
    ConvertTo(from.hitpoint(), &to->hitpoint);
    ConvertTo(from.aux_vector(), &to->aux_vector);
    to->aux_float = from.aux_float();
    // Going this way the enum is stored as its number, with no check against the valid values.
    to->state = from.state();
}

void ConvertTo(const SdkImageTrackerTargetStatus& from, qv::sd::QVImageTrackerTargetResult* to) {
    // The source is the bare status value, not a struct, so status is the one field written; other
    // fields of the result keep what they held.
    to->set_status(CheckedEnum(from, qv::sd::QVImageTrackerTargetStatus_IsValid,
                               qv::sd::QVImageTrackerTargetResult::default_instance().status(), "target status"));
}

void ConvertTo(const qv::sd::QVImageTrackerTargetResult& from, uint32_t* to) {
    *to = static_cast<uint32_t>(from.status());
}

void ConvertTo(const SdkImageTrackerSettings& from, qv::sd::QVImageTrackerSettings* to) {
    to->set_tracker_setting(from.tracker_setting);
    to->set_tracker_flag(from.tracker_flag);
}

void ConvertTo(const qv::sd::QVImageTrackerSettings& from, SdkImageTrackerSettings* to) {
    to->tracker_setting = from.tracker_setting();
    to->tracker_flag = from.tracker_flag();
}

// The record's name stays usable while the message lives and target_text is not changed, so copy
// the text before letting the message go. c_str() never returns null: an empty text arrives as a
// pointer to a terminator.
void ConvertTo(const qv::sd::QVImageTrackerTargetSettings& from, SdkImageTrackerTargetSettings* to) {
    to->name = from.target_text().c_str();  // borrowed from the message, not copied
    to->target_value = from.target_value();
    to->first_target_flag = from.first_target_flag();
    to->second_target_flag = from.second_target_flag();
}

void ConvertTo(const SdkIdentityAttribute& from, qv::sd::QVIdentityAttribute* to) {
    to->set_key(CheckedEnum(from.key, qv::sd::QVIdentityAttributeKey_IsValid,
                            qv::sd::QVIdentityAttribute::default_instance().key(), "identity attribute key"));
    // A std::string cannot be built from a null pointer, so a null name or value is sent as an
    // empty string, and the receiver cannot distinguish the two cases. The setters copy the text,
    // so the record's pointers need not outlive the call.
    to->set_name(from.name != nullptr ? from.name : "");
    to->set_value(from.value != nullptr ? from.value : "");
    to->set_is_requested(from.is_requested);
    to->set_is_granted(from.is_granted);
}

}  // namespace ProtoUtilsDetail
