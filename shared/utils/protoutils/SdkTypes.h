#pragma once

// Plain value records shaped like the headset client API's structures. Devices keep their state in these and the
// conversions of ProtoUtils.h turn them into messages and back, member by member.
//
// Each record is defined once, here. Other parts of the program know some of them under other names; those names are
// aliases at the end of this file, so that one set of conversions serves every caller.
//
// The records are trivial (no default member values): `Record r{}` zero-fills one, and devices that compare states
// byte by byte can memset them first.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------------------------------
// Math

struct SdkVec3f {
    float x;
    float y;
    float z;
};

// x, y, z first and the real part w last, as in the messages.
struct SdkQuaternionf {
    float x;
    float y;
    float z;
    float w;
};

// Rotation first, then position: seven floats.
struct SdkTransform {
    SdkQuaternionf rotation;
    SdkVec3f position;
};

struct SdkRectf {
    float x;
    float y;
    float w;
    float h;
};

// Column-major 4x4 matrix; element i is matrix value i.
struct SdkMat4f {
    float matrix[16];
};

struct SdkCoordinateFrameUID {
    uint64_t data[2];
};

// ---------------------------------------------------------------------------------------------------------------------
// Input controller

inline constexpr std::size_t kSdkControllerTouchCount = 2;
inline constexpr std::size_t kSdkControllerButtonCount = 5;

struct SdkTouchpadGesture {
    SdkVec3f pos_and_force;  // x, y on the pad, z the force
    int32_t type;            // QVInputControllerTouchpadGestureType, 0..11
    int32_t direction;       // QVInputControllerTouchpadGestureDirection, 0..9
    float speed;
    float distance;
    float finger_gap;
    float radius;
    float angle;
};

// One controller. The pose travels on the separate transform event, not inside the controller message.
struct SdkInputControllerState {
    SdkQuaternionf orientation;
    SdkVec3f position;
    SdkVec3f touch_pos_and_force[kSdkControllerTouchCount];  // x, y on the pad, z the force
    float trigger_normalized;
    bool button_state[kSdkControllerButtonCount];  // indexed by QVInputControllerButton; entry 0 is never published
    bool is_touch_active[kSdkControllerTouchCount];
    bool is_connected;
    SdkTouchpadGesture touchpad_gesture;
    int32_t touchpad_gesture_state;  // QVInputControllerTouchpadGestureState, 0..2
    int32_t type;                    // QVInputControllerType, 0..2
    int32_t dof;                     // QVInputControllerDof, 0..2
    uint8_t hardware_index;
};

inline constexpr std::size_t kSdkControllerCount = 2;
inline constexpr std::size_t kSdkControllerStreamCount = 3;

struct SdkControllerStream {
    bool is_active;
    int32_t mode;  // QVControllerMode, 0..3
};

struct SdkControllerState {
    uint8_t controller_id;
    SdkControllerStream stream[kSdkControllerStreamCount];
    int32_t accuracy;  // QVControllerCalibAccuracy, 0..3
};

struct SdkControllerSystemState {
    SdkControllerState controller_state[kSdkControllerCount];
    int32_t accuracy;  // QVControllerCalibAccuracy, 0..3
};

// ---------------------------------------------------------------------------------------------------------------------
// Keyboard

// One keyboard event: either a character or a key going down or up.
class KeyboardEvent {
public:
    static constexpr int32_t kKindCharacter = 1;
    static constexpr int32_t kKindKeyUpDown = 2;

    KeyboardEvent() = default;
    explicit KeyboardEvent(uint32_t charCode) : char_code_(charCode), kind_(kKindCharacter) {}
    KeyboardEvent(int32_t keyCode, bool pressed, uint32_t modifiers)
        : key_code_(keyCode), pressed_(pressed), modifiers_(modifiers), kind_(kKindKeyUpDown) {}

    int32_t GetKeyCode() const { return key_code_; }  // a QVKeyCode value, 0..280
    uint32_t GetCharCode() const { return char_code_; }
    bool GetPressed() const { return pressed_; }
    uint32_t GetModifiers() const { return modifiers_; }  // modifier bits, passed through unchanged
    int32_t GetKind() const { return kind_; }

private:
    int32_t key_code_ = 0;
    uint32_t char_code_ = 0;
    bool pressed_ = false;
    uint32_t modifiers_ = 0;
    int32_t kind_ = 0;  // 0 until built as one of the two kinds
};

// ---------------------------------------------------------------------------------------------------------------------
// Hand tracking

inline constexpr std::size_t kSdkKeyPoseConfidenceCount = 10;
inline constexpr std::size_t kSdkKeypointCount = 24;
inline constexpr std::size_t kSdkKeyPoseConfigCount = 9;

// No padding between members, so two states compare equal byte by byte when their members do.
struct SdkHandTrackingHandState {
    int32_t keypose;  // QVHandTrackingKeyPose, 0..10
    float hand_confidence;
    float keypose_confidence[kSdkKeyPoseConfidenceCount];
    float keypose_confidence_filtered[kSdkKeyPoseConfidenceCount];
    bool keypoints_mask[kSdkKeypointCount];
    SdkVec3f hand_center_normalized;
};

static_assert(sizeof(SdkHandTrackingHandState) == 124, "hand states are compared byte by byte: no padding");

struct SdkHandTrackingData {
    SdkHandTrackingHandState left_hand_state;
    SdkHandTrackingHandState right_hand_state;
};

struct SdkHandTrackingConfiguration {
    bool keypose_config[kSdkKeyPoseConfigCount];
    bool tracking_enabled;
    int32_t keypoints_filter_level;
    int32_t pose_filter_level;
};

// ---------------------------------------------------------------------------------------------------------------------
// Graphics

inline constexpr std::size_t kSdkVirtualCameraCount = 2;

struct SdkClipExtentsInfo {
    uint32_t virtual_camera_id;  // 0xFFFFFFFF for the extents of all cameras together
    float projection[16];        // column-major
    SdkTransform transform;
};

struct SdkClipExtentsInfoArray {
    uint32_t version;  // set by the caller, never converted
    uint32_t num_virtual_cameras;
    SdkClipExtentsInfo full_extents;
    SdkClipExtentsInfo virtual_camera_extents[kSdkVirtualCameraCount];
};

// The member order is the client API's, not the message's field order.
struct SdkFrameParams {
    int32_t version;          // field 7
    float near_clip;          // field 1
    float far_clip;           // field 2
    float extra_value_3;      // field 3
    float extra_value_8;      // field 8
    float surface_scale;      // field 5
    bool extra_flag_9;        // field 9
    bool extra_flag_6;        // field 6
    int32_t projection_type;  // field 4
};

// The headset API's surface format: 0..7 as in qv::sd::SurfaceFormat, plus a marker that names no format.
enum SdkSurfaceFormat : int32_t {
    SdkSurfaceFormat_None = 0,
    SdkSurfaceFormat_Color = 1,
    SdkSurfaceFormat_Value2 = 2,
    SdkSurfaceFormat_Value3 = 3,
    SdkSurfaceFormat_Value4 = 4,
    SdkSurfaceFormat_Depth = 5,
    SdkSurfaceFormat_Value6 = 6,
    SdkSurfaceFormat_Value7 = 7,
    SdkSurfaceFormat_Unset = 0x7FFFFFFF,
};

// ---------------------------------------------------------------------------------------------------------------------
// Environment

struct SdkMeshingExtents {
    SdkVec3f center;
    SdkQuaternionf rotation;
    SdkVec3f extents;
};

struct SdkPlanesQuery {
    uint32_t flags;
    SdkVec3f center;
    SdkQuaternionf rotation;
    SdkVec3f extents;
    uint32_t max_results;
    float min_hole_length;
    float min_plane_area;
};

struct SdkRaycastQuery {
    SdkVec3f position;  // where the ray starts
    SdkVec3f direction;
    SdkVec3f param_vector;
    uint32_t param_uint_a;
    uint32_t param_uint_b;
    float param_float;
    bool param_flag;
};

struct SdkRaycastResult {
    SdkVec3f hitpoint;
    SdkVec3f aux_vector;
    float aux_float;
    int32_t state;  // QVRaycastResult_QVRaycastResultState, -1..2
};

// A QVImageTrackerTargetStatus value, 0..2.
using SdkImageTrackerTargetStatus = int32_t;

struct SdkImageTrackerSettings {
    uint32_t tracker_setting;
    bool tracker_flag;
};

struct SdkImageTrackerTargetSettings {
    const char* name;  // NUL-terminated; read back from a message it points into that message
    float target_value;
    bool first_target_flag;
    bool second_target_flag;
};

struct SdkIdentityAttribute {
    int32_t key;        // QVIdentityAttributeKey, 0..7
    const char* name;   // NUL-terminated; null reads as ""
    const char* value;  // NUL-terminated; null reads as ""
    bool is_requested;
    bool is_granted;
};

// ---------------------------------------------------------------------------------------------------------------------
// The names under which other parts of the program know these records.

using TransformData = SdkTransform;

using ControllerInputState = SdkInputControllerState;
using TouchpadGestureData = SdkTouchpadGesture;
using ControllerSystemStateInfo = SdkControllerSystemState;
using KeyboardEventData = KeyboardEvent;

using HandTrackingState = SdkHandTrackingHandState;
using HandTrackingData = SdkHandTrackingData;

using GraphicsClipExtent = SdkClipExtentsInfo;
using GraphicsClipExtentsEx = SdkClipExtentsInfoArray;
using GraphicsFrameParams = SdkFrameParams;

using PlanesQueryRecord = SdkPlanesQuery;
using RaycastQueryRecord = SdkRaycastQuery;
using RaycastResultRecord = SdkRaycastResult;
using IdentityAttributeRecord = SdkIdentityAttribute;
