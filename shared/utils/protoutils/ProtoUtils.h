#pragma once

// The one place where protobuf values turn into plain values and back.
//
// Callers use ProtoUtils::ConvertTo(from, &to) (and ProtoUtils::ConvertToChecked for the conversions that can refuse a
// value); the entry point checks the output pointer and picks the ProtoUtilsDetail overload for the two types. Every
// overload is declared below, before the entry points, so that the entry templates see all of them.
//
// Messages read from a peer are copied with bounds: a matrix gives at most 16 values, a repeated field at most as many
// entries as the plain record holds, and a count never claims more entries than were copied.

#include <cstdint>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "logging/Logger.h"
#include "math.pb.h"
#include "shared/utils/protoutils/SdkTypes.h"

namespace qv::sd {
class QVCoordinateFrameUID;
class QVInputControllerTouchpadGesture;
class QVControllerSystemState;
class QVHandTrackingData;
class QVHandTrackingHandState;
class QVHandTrackingConfiguration;
class ClipExtentsInfo;
class ClipExtentsInfoArray;
class FrameParams;
class QVMeshingExtents;
class QVPlanesQueryBegin;
class QVRaycastQuery;
class QVRaycastResult;
class QVImageTrackerTargetResult;
class QVImageTrackerSettings;
class QVImageTrackerTargetSettings;
class QVIdentityAttribute;
enum SurfaceFormat : int;
}  // namespace qv::sd

namespace qv::ch {
class Vec3ChannelDataEvent;
class QuatChannelDataEvent;
class TransformChannelDataEvent;
class InputControllerDataEvent;
class KeyboardDataEvent;
}  // namespace qv::ch

namespace qv::cfg {
class Variant;
}  // namespace qv::cfg

namespace ProtoUtilsDetail {

// ---- Math: vectors and quaternions (inline, they run per device update) -------------------------------------------

inline void ConvertTo(const glm::vec3& from, qv::math::QVVec3f* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_z(from.z);
}

inline void ConvertTo(const qv::math::QVVec3f& from, glm::vec3* to) {
    to->x = from.x();
    to->y = from.y();
    to->z = from.z();
}

inline void ConvertTo(const glm::quat& from, qv::math::QVQuaternionf* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_z(from.z);
    to->set_w(from.w);
}

inline void ConvertTo(const qv::math::QVQuaternionf& from, glm::quat* to) {
    // By name: glm's four-float constructor takes w first.
    to->x = from.x();
    to->y = from.y();
    to->z = from.z();
    to->w = from.w();
}

inline void ConvertTo(const glm::vec3& from, SdkVec3f* to) {
    to->x = from.x;
    to->y = from.y;
    to->z = from.z;
}

inline void ConvertTo(const glm::quat& from, SdkQuaternionf* to) {
    to->x = from.x;
    to->y = from.y;
    to->z = from.z;
    to->w = from.w;
}

inline void ConvertTo(const SdkVec3f& from, qv::math::QVVec3f* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_z(from.z);
}

inline void ConvertTo(const qv::math::QVVec3f& from, SdkVec3f* to) {
    to->x = from.x();
    to->y = from.y();
    to->z = from.z();
}

inline void ConvertTo(const SdkQuaternionf& from, qv::math::QVQuaternionf* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_z(from.z);
    to->set_w(from.w);
}

inline void ConvertTo(const qv::math::QVQuaternionf& from, SdkQuaternionf* to) {
    to->x = from.x();
    to->y = from.y();
    to->z = from.z();
    to->w = from.w();
}

inline void ConvertTo(const SdkTransform& from, qv::math::QVTransform* to) {
    ConvertTo(from.position, to->mutable_position());
    ConvertTo(from.rotation, to->mutable_rotation());
}

inline void ConvertTo(const qv::math::QVTransform& from, SdkTransform* to) {
    // Absent parts read as their default instances: (0, 0, 0) and the identity.
    ConvertTo(from.position(), &to->position);
    ConvertTo(from.rotation(), &to->rotation);
}

inline void ConvertTo(const SdkRectf& from, qv::math::QVRectf* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_w(from.w);
    to->set_h(from.h);
}

// ---- Math: matrices, frame ids, vector and quaternion channel events ----------------------------------------------

// Appends the 16 values in memory order; callers pass an empty matrix.
void ConvertTo(const SdkMat4f& from, qv::math::QVMat4f* to);
// At most 16 values; elements beyond the values present keep what they held.
void ConvertTo(const qv::math::QVMat4f& from, SdkMat4f* to);
// Value i goes to column i / 4, row i % 4; missing values give the identity's elements.
void ConvertTo(const qv::math::QVMat4f& from, glm::mat4* to);
void ConvertTo(const SdkCoordinateFrameUID& from, qv::sd::QVCoordinateFrameUID* to);
void ConvertTo(const qv::sd::QVCoordinateFrameUID& from, SdkCoordinateFrameUID* to);
void ConvertTo(const qv::ch::QuatChannelDataEvent& from, qv::math::QVQuaternionf* to);
void ConvertTo(const qv::ch::Vec3ChannelDataEvent& from, qv::math::QVVec3f* to);

// ---- Input controller, keyboard and hand tracking -----------------------------------------------------------------

void ConvertTo(const SdkControllerSystemState& from, qv::sd::QVControllerSystemState* to);
void ConvertTo(const qv::sd::QVControllerSystemState& from, SdkControllerSystemState* to);
void ConvertTo(const SdkTouchpadGesture& from, qv::sd::QVInputControllerTouchpadGesture* to);
void ConvertTo(const qv::sd::QVInputControllerTouchpadGesture& from, SdkTouchpadGesture* to);
// Everything but the pose, time stamp and controller id; touches and flags beyond two are ignored.
void ConvertTo(const qv::ch::InputControllerDataEvent& from, SdkInputControllerState* to);
// The pose part only.
void ConvertTo(const qv::ch::TransformChannelDataEvent& from, SdkInputControllerState* to);
void ConvertTo(const KeyboardEvent& from, qv::ch::KeyboardDataEvent* to);
void ConvertTo(const qv::ch::KeyboardDataEvent& from, KeyboardEvent* to);
void ConvertTo(const SdkHandTrackingData& from, qv::sd::QVHandTrackingData* to);
void ConvertTo(const qv::sd::QVHandTrackingData& from, SdkHandTrackingData* to);
void ConvertTo(const SdkHandTrackingHandState& from, qv::sd::QVHandTrackingHandState* to);
void ConvertTo(const qv::sd::QVHandTrackingHandState& from, SdkHandTrackingHandState* to);
void ConvertTo(const qv::sd::QVHandTrackingConfiguration& from, SdkHandTrackingConfiguration* to);

// ---- Configuration settings -----------------------------------------------------------------------------------------

// Euler angles in degrees [x, y, z] or a quaternion [w, x, y, z]; anything else logs and leaves the target.
void ConvertTo(const qv::cfg::Variant& from, glm::quat* to);
// A scalar for all three, or the first three values of a longer list.
void ConvertTo(const qv::cfg::Variant& from, glm::vec3* to);
// A scalar for all four, or three values (w = 1) or four values of a list.
void ConvertTo(const qv::cfg::Variant& from, glm::vec4* to);
bool ConvertToChecked(const SdkSurfaceFormat& from, qv::sd::SurfaceFormat* to);
bool ConvertToChecked(const qv::sd::SurfaceFormat& from, SdkSurfaceFormat* to);

// ---- Graphics and environment -------------------------------------------------------------------------------------

void ConvertTo(const SdkClipExtentsInfo& from, qv::sd::ClipExtentsInfo* to);
void ConvertTo(const qv::sd::ClipExtentsInfo& from, SdkClipExtentsInfo* to);
void ConvertTo(const SdkClipExtentsInfoArray& from, qv::sd::ClipExtentsInfoArray* to);
void ConvertTo(const qv::sd::ClipExtentsInfoArray& from, SdkClipExtentsInfoArray* to);
void ConvertTo(const qv::sd::FrameParams& from, SdkFrameParams* to);
void ConvertTo(const SdkFrameParams& from, qv::sd::FrameParams* to);
void ConvertTo(const SdkMeshingExtents& from, qv::sd::QVMeshingExtents* to);
void ConvertTo(const qv::sd::QVMeshingExtents& from, SdkMeshingExtents* to);
void ConvertTo(const SdkPlanesQuery& from, qv::sd::QVPlanesQueryBegin* to);
void ConvertTo(const qv::sd::QVPlanesQueryBegin& from, SdkPlanesQuery* to);
void ConvertTo(const qv::sd::QVRaycastQuery& from, SdkRaycastQuery* to);
void ConvertTo(const SdkRaycastQuery& from, qv::sd::QVRaycastQuery* to);
void ConvertTo(const SdkRaycastResult& from, qv::sd::QVRaycastResult* to);
void ConvertTo(const qv::sd::QVRaycastResult& from, SdkRaycastResult* to);
void ConvertTo(const SdkImageTrackerTargetStatus& from, qv::sd::QVImageTrackerTargetResult* to);
void ConvertTo(const qv::sd::QVImageTrackerTargetResult& from, uint32_t* to);
void ConvertTo(const SdkImageTrackerSettings& from, qv::sd::QVImageTrackerSettings* to);
void ConvertTo(const qv::sd::QVImageTrackerSettings& from, SdkImageTrackerSettings* to);
// The name points into the message's text: valid only while that message lives unchanged.
void ConvertTo(const qv::sd::QVImageTrackerTargetSettings& from, SdkImageTrackerTargetSettings* to);
// A null text is sent as "".
void ConvertTo(const SdkIdentityAttribute& from, qv::sd::QVIdentityAttribute* to);

}  // namespace ProtoUtilsDetail

namespace ProtoUtils {

// The entry point of every conversion: a null output is a programming error and ends the process.
template <typename From, typename To>
inline void ConvertTo(const From& from, To* to) {
    CHECK(to != nullptr);
    ProtoUtilsDetail::ConvertTo(from, to);
}

// For the conversions that can refuse a value: false leaves the target as it was.
template <typename From, typename To>
inline bool ConvertToChecked(const From& from, To* to) {
    CHECK(to != nullptr);
    return ProtoUtilsDetail::ConvertToChecked(from, to);
}

// Publishes one controller: the controller state into `event` (time-stamped on the steady clock, in milliseconds) and
// its pose into `pose`. Callers pass fresh messages: repeated fields are appended to.
void ConvertTo(const SdkInputControllerState& state, qv::ch::InputControllerDataEvent* event,
               qv::ch::TransformChannelDataEvent* pose, uint32_t controllerId);

}  // namespace ProtoUtils

// The Euler angles (x, y, z) of a rotation, in radians, such that the rotation is Rz(z) * Ry(y) * Rx(x). This is the
// system's one convention (the inverse of glm's quaternion-from-angles constructor), not glm::eulerAngles.
glm::vec3 QuaternionToEulerAngles(const glm::quat& q);

// Radians to degrees as every display of these angles shows them.
inline constexpr float kRadiansToDegrees = 57.29578f;
