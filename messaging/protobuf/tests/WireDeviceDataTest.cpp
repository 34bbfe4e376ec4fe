// Exact bytes of the device data schemas (audio, eye and hand tracking, graphics, input, meshing, image tracking,
// raycast, coordinate frames). Expected bytes are written by hand from field numbers and wire types.
#include <string>

#include <gtest/gtest.h>

#include "audio.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "persistentcoordframe.pb.h"
#include "raycast.pb.h"

namespace {

using namespace qvtest;

constexpr const char* F4 = "00 00 80 40";
constexpr const char* F1000 = "00 00 7A 44";

// Identity rotation at the origin: 39 bytes.
const std::string kIdentityTransform = Cat({"0A 14", kIdentity, "12 0F", kVec000});

// Calls all three setters even for 0. Setting a field marks it as present, so a zero component
// still costs a tag and four bytes, and a vector comes to 3 x 5 = 15 bytes, the 0F in the expected
// strings.
void SetVec(qv::math::QVVec3f* v, float x, float y, float z) {
    v->set_x(x);
    v->set_y(y);
    v->set_z(z);
}
// Must stay in step with kIdentityTransform. The rotation takes four floats, 4 x 5 = 20 bytes
// (0x14), and the position 15 (0x0F). With a tag and a length byte for each part that makes 39, so
// messages that embed this transform announce it with length 27 hex.
void SetIdentityTransform(qv::math::QVTransform* t) {
    auto* q = t->mutable_rotation();
    q->set_x(0);
    q->set_y(0);
    q->set_z(0);
    q->set_w(1);
    SetVec(t->mutable_position(), 0, 0, 0);
}

// Assigns the default values explicitly, because a default that was never assigned is not written
// and leaves a required field missing. Taking a pointer lets the function serve both as a filler
// for Build and on a nested message obtained from a mutable_ accessor.
void FillEyeStateWithDefaults(qv::sd::QVEyeTrackingState* s) {
    s->set_fixation_confidence(1.0f);
    s->set_left_center_confidence(1.0f);
    s->set_right_center_confidence(1.0f);
    s->set_left_blink(false);
    s->set_right_blink(false);
    s->set_error(qv::sd::QVEyeTrackingError_None);
    s->set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_None);
}
// Three floats of 5 bytes and four varint fields of 2 bytes give 15 + 8 = 23, or 17 hex, which is
// the length byte in the get state reply below. A changed field here means a changed length there.
const std::string kEyeStateDefaults = Cat({"0D", F1, "15", F1, "1D", F1, "20 00 28 00 30 00 38 00"});  // 23 bytes

// Each row pairs a filled message with the bytes it must serialize to. A tag is the field number
// times 8 plus the wire type: 08 is field 1 as a varint, 15 is field 2 as a 32-bit value, 12 is
// field 2 with a length. The kIncomplete mark goes on rows where a required field is absent,
// either in the message itself or in one nested inside it.
TEST(WireAudioAndEyeTracking, Bytes) {
    ExpectWireCases({
        {"audio request has no fields", Build<qv::sd::QVAudioInitializeContext>([](auto&) {}), ""},
        {"audio reply as the device sends it", Build<qv::sd::QVAudioInitializeContext_Reply>([](auto& m) {
             m.set_result(0);
             m.set_context_value(1.0f);
         }),
         "08 00 15 00 00 80 3F"},
        {"new audio reply: default result 4 not written", Build<qv::sd::QVAudioInitializeContext_Reply>([](auto&) {}),
         "", WireCase::kIncomplete},
        {"eye state set to its defaults: 23 bytes", Build<qv::sd::QVEyeTrackingState>(FillEyeStateWithDefaults),
         kEyeStateDefaults},
        {"eye state with blink and good calibration", Build<qv::sd::QVEyeTrackingState>([](auto& m) {
             // Starts from the complete state and overrides three fields, so the row differs from
             // kEyeStateDefaults in the first float, the blink byte (20 01) and the last byte (38
             // 02). Setting a field again replaces its value and does not write it twice.
             FillEyeStateWithDefaults(&m);
             m.set_fixation_confidence(0.5f);
             m.set_left_blink(true);
             m.set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_Good);
         }),
         Cat({"0D", F05, "15", F1, "1D", F1, "20 01 28 00 30 00 38 02"})},
        {"new eye state", Build<qv::sd::QVEyeTrackingState>([](auto&) {}), "", WireCase::kIncomplete},
        {"create request", Build<qv::sd::QVEyeTrackingCreate>([](auto&) {}), ""},
        {"create reply", Build<qv::sd::QVEyeTrackingCreate_Reply>([](auto& m) {
             m.set_result(0);
             // The nested handle is two bytes, 08 02, and the parent wraps it as 12 02: field 2,
             // length 2.
             m.mutable_handle()->set_handle(2);
         }),
         "08 00 12 02 08 02"},
        {"destroy whose handle holds no value",
         Build<qv::sd::QVEyeTrackingDestroy>([](auto& m) { m.mutable_handle(); }), "0A 00", WireCase::kIncomplete},
        {"destroy reply with result only", Build<qv::sd::QVEyeTrackingDestroy_Reply>([](auto& m) { m.set_result(4); }),
         "08 04"},
        {"static data with three empty ids", Build<qv::sd::QVEyeTrackingStaticData>([](auto& m) {
             // Calling a mutable_ accessor is enough to make a sub-message present, even when
             // nothing is stored in it. Each one then appears as its tag and length 0; without the
             // call the field would be left out entirely.
             m.mutable_fixation();
             m.mutable_left_center();
             m.mutable_right_center();
         }),
         "0A 00 12 00 1A 00"},
        {"get state reply", Build<qv::sd::QVEyeTrackingGetState_Reply>([](auto& m) {
             m.set_result(0);
             // Fills the nested state in place, so its 23 bytes follow 12 17 unchanged.
             FillEyeStateWithDefaults(m.mutable_state());
         }),
         Cat({"08 00 12 17", kEyeStateDefaults})},
    });
}

TEST(WireGraphics, Bytes) {
    // Fields 1 to 6 in number order: 5 + 5 + 5 + 2 + 5 + 2 = 24 bytes. The StartNewContract row
    // relies on that sum for its length byte 18 hex, and the row with all nine fields uses the
    // same string as its prefix.
    const std::string frameParams16 = Cat({"0D", F1, "15", F2, "1D", F0, "20 01 2D", F1, "30 00"});
    ExpectWireCases({
        {"options: no field 2", Build<qv::sd::Options>([](auto& m) {
             // The field numbers are 1, 3 and 4, so the tags run 08, 18, 20 and skip 10.
             // Renumbering the fields to close the gap would break the format even though the C++
             // setters stayed the same.
             m.set_graphics_flags(0);
             m.set_color_format(qv::sd::SurfaceFormat_Color);
             m.set_depth_format(qv::sd::SurfaceFormat_Depth);
         }),
         "08 00 18 01 20 05"},
        {"frame params 1 to 6: optional defaults not written", Build<qv::sd::FrameParams>([](auto& m) {
             m.set_near_clip(1.0f);
             m.set_far_clip(2.0f);
             m.set_extra_value_3(0.0f);
             m.set_projection_type(1);
             m.set_surface_scale(1.0f);
             m.set_extra_flag_6(false);
         }),
         frameParams16},
        {"frame params with all nine", Build<qv::sd::FrameParams>([](auto& m) {
             m.set_near_clip(1.0f);
             m.set_far_clip(2.0f);
             m.set_extra_value_3(0.0f);
             m.set_projection_type(1);
             m.set_surface_scale(1.0f);
             m.set_extra_flag_6(false);
             // Fields 7 to 9 are optional: the row above leaves them out and still counts as
             // complete. Once assigned they follow the first six as 38 02, 45 with the float, and
             // 48 01.
             m.set_version(2);
             m.set_extra_value_8(1000.0f);
             m.set_extra_flag_9(true);
         }),
         Cat({frameParams16, "38 02 45", F1000, "48 01"})},
        {"start new contract without interval", Build<qv::sd::StartNewContract>([](auto& m) {
             // The nested frame parameters are complete; it is the parent that lacks a required
             // field. The row therefore still has bytes to compare, 0A 18 and the 24 bytes, while
             // being marked incomplete.
             auto* p = m.mutable_frame_params();
             p->set_near_clip(1.0f);
             p->set_far_clip(2.0f);
             p->set_extra_value_3(0.0f);
             p->set_projection_type(1);
             p->set_surface_scale(1.0f);
             p->set_extra_flag_6(false);
         }),
         Cat({"0A 18", frameParams16}), WireCase::kIncomplete},
        {"render target 1280 x 960", Build<qv::sd::RenderTarget>([](auto& m) {
             m.set_format(qv::sd::SurfaceFormat_Color);
             // A varint carries seven bits per byte, lowest group first, with the high bit set on
             // every byte but the last. 1280 is 10 x 128 + 0, giving 80 0A; 960 is 7 x 128 + 64,
             // giving C0 07.
             m.set_width(1280);
             m.set_height(960);
         }),
         "08 01 10 80 0A 18 C0 07"},
        {"combined clip extents: id 0xFFFFFFFF is a five-byte varint", Build<qv::sd::ClipExtentsInfo>([](auto& m) {
             // The 32 bits split into four full groups of seven (FF four times) and a last group
             // of four bits (0F). The id has to be unsigned for this: a negative int32 is
             // sign-extended to 64 bits and takes ten bytes.
             m.set_virtual_camera_id(0xFFFFFFFFu);
             // Left without content on purpose: the projection has no required field of its own,
             // so 12 00 is valid and the message stays complete.
             m.mutable_projection();
             SetIdentityTransform(m.mutable_transform());
         }),
         Cat({"08 FF FF FF FF 0F 12 00 1A 27", kIdentityTransform})},
        {"virtual camera: no field 4", Build<qv::sd::VirtualCameraInfo>([](auto& m) {
             m.set_virtual_camera_id(1);
             m.mutable_projection();
             SetIdentityTransform(m.mutable_transform());
             // The half angles are fields 5 to 8, with tags 2D, 35, 3D and 45. The tag after the
             // transform is therefore 2D and not 25, which would be field 4.
             m.set_left_half_angle(0.5f);
             m.set_right_half_angle(0.5f);
             m.set_top_half_angle(0.5f);
             m.set_bottom_half_angle(0.5f);
         }),
         Cat({"08 01 12 00 1A 27", kIdentityTransform, "2D", F05, "35", F05, "3D", F05, "45", F05})},
        {"virtual camera lacking one half angle", Build<qv::sd::VirtualCameraInfo>([](auto& m) {
             m.set_virtual_camera_id(1);
             m.mutable_projection();
             SetIdentityTransform(m.mutable_transform());
             // Same as the row above without the bottom angle, so the bytes simply stop before tag
             // 45. Each half angle is required, and a missing one is not replaced by a written
             // zero.
             m.set_left_half_angle(0.5f);
             m.set_right_half_angle(0.5f);
             m.set_top_half_angle(0.5f);
         }),
         Cat({"08 01 12 00 1A 27", kIdentityTransform, "2D", F05, "35", F05, "3D", F05}), WireCase::kIncomplete},
        {"create client reply: serializer types unpacked, codec H.264", Build<qv::sd::CreateClient_Reply>([](auto& m) {
             m.set_result(qv::sd::QVResult_Ok);
             m.mutable_codec()->set_type(qv::rss::Codec_CodecType_CodecType_H264);
             // Unpacked means that each element repeats the tag: 18 00 then 18 02. A packed list
             // would use tag 1A, one length and both values together, so the packing option in the
             // schema changes these bytes although the C++ calls stay the same.
             m.add_serializer_types(qv::rss::ResourceSerializerType_Default);
             m.add_serializer_types(qv::rss::ResourceSerializerType_GPU);
             m.set_device_flag(false);
         }),
         "08 00 12 02 08 01 18 00 18 02 20 00"},
        {"destroy client has no fields", Build<qv::sd::DestroyClient>([](auto&) {}), ""},
        {"get render targets has no fields", Build<qv::sd::GetRenderTargets>([](auto&) {}), ""},
        {"get clip extents has no fields", Build<qv::sd::GetClipExtents>([](auto&) {}), ""},
        {"frame timing hint -1", Build<qv::sd::SetFrameTimingHint>([](auto& m) { m.set_frame_timing_hint(-1); }),
         Cat({"08", kMinusOneVarint})},
        {"contract pending with an all-zero camera record", Build<qv::sd::StartNewContract_Reply>([](auto& m) {
             m.set_result(qv::sd::QVResult_Ok);
             m.set_return_code(qv::sd::StartNewContract_ReturnCode_ReturnCode_ContractPending);
             m.set_contract_id(7);
             auto* cams = m.mutable_virtual_cameras();
             cams->set_num_virtual_cameras(0);
             // All four viewport floats are assigned, giving 4 x 5 = 20 bytes (14 hex). With the
             // count, 08 00, and the viewport's own tag and length, the camera record is 2 + 2 +
             // 20 = 24 bytes, the 18 hex after tag 22.
             auto* viewport = cams->mutable_viewport();
             viewport->set_x(0);
             viewport->set_y(0);
             viewport->set_w(0);
             viewport->set_h(0);
         }),
         Cat({"08 00 10 01 18 07 22 18 08 00 12 14 0D", F0, "15", F0, "1D", F0, "25", F0})},
    });
}

// Uses values that show how each list is encoded: one float for the unpacked confidences, and a
// true and a false for the packed mask. The centre is set because a hand state without it is
// incomplete.
void FillHandState(qv::sd::QVHandTrackingHandState* s) {
    s->set_keypose(qv::sd::QVHandTrackingKeyPose_Fist);
    s->set_hand_confidence(0.5f);
    s->add_keypose_confidence(1.0f);
    s->add_keypoints_mask(true);
    s->add_keypoints_mask(false);
    SetVec(s->mutable_hand_center_normalized(), 0, 0, 0);
}
// The parts are 2 + 5 + 5 + 4 + 17 = 33, or 21 hex, the length used for both hands further down.
// Tag 1D shows an unpacked float element, while 2A 02 opens a packed run of two flags. There is no
// field 4 between them.
const std::string kHandState = Cat({"08 01 15", F05, "1D", F1, "2A 02 01 00 32 0F", kVec000});  // 33 bytes

TEST(WireHandTracking, Bytes) {
    // Builds the packed run by hand: the tag 2A, then 18 hex for 24, then one byte per flag. The
    // loop bound must equal the length byte and the number of flags the matching case adds.
    std::string mask24 = "2A 18";
    for (int i = 0; i < 24; ++i) {
        mask24 += " 01";
    }
    ExpectWireCases({
        {"hand state: confidences unpacked, mask packed", Build<qv::sd::QVHandTrackingHandState>(FillHandState),
         kHandState},
        {"hand state of an untracked hand", Build<qv::sd::QVHandTrackingHandState>([](auto& m) {
             FillHandState(&m);
             m.set_hand_untracked(true);
         }),
         Cat({kHandState, "38 01"})},
        {"24 keypoint flags: one run of 24 bytes", Build<qv::sd::QVHandTrackingHandState>([](auto& m) {
             // No confidence is added here, and an empty repeated field writes nothing, not even a
             // tag. The bytes therefore go straight from the hand confidence (15) to the mask
             // (2A).
             m.set_keypose(qv::sd::QVHandTrackingKeyPose_NoHand);
             m.set_hand_confidence(1.0f);
             for (int i = 0; i < 24; ++i)
                 m.add_keypoints_mask(true);
             SetVec(m.mutable_hand_center_normalized(), 0, 0, 0);
         }),
         Cat({"08 09 15", F1, mask24, "32 0F", kVec000})},
        {"hand state without centre", Build<qv::sd::QVHandTrackingHandState>([](auto& m) {
             // Only the centre makes this row incomplete. The two lists are empty as well, but a
             // repeated field can never be a missing required one.
             m.set_keypose(qv::sd::QVHandTrackingKeyPose_NoHand);
             m.set_hand_confidence(1.0f);
         }),
         Cat({"08 09 15", F1}), WireCase::kIncomplete},
        {"both hands", Build<qv::sd::QVHandTrackingData>([](auto& m) {
             FillHandState(m.mutable_left_hand_state());
             FillHandState(m.mutable_right_hand_state());
         }),
         Cat({"0A 21", kHandState, "12 21", kHandState})},
        {"configuration: key-pose flags packed", Build<qv::sd::QVHandTrackingConfiguration>([](auto& m) {
             // Three flags share one tag and one length, 0A 03 01 00 01. The order of the add
             // calls is the order on the wire, so a flag's position carries its meaning and must
             // be kept.
             m.add_enabled_keyposes(true);
             m.add_enabled_keyposes(false);
             m.add_enabled_keyposes(true);
             m.set_tracking_enabled(true);
             m.set_keypoints_filter_level(qv::sd::QVKeypointFilterLevel_Level1);
             m.set_pose_filter_level(qv::sd::QVPoseFilterLevel_Level2);
         }),
         "0A 03 01 00 01 10 01 18 01 20 02"},
        {"keypoint state", Build<qv::sd::QVKeyPointState>([](auto& m) {
             // Both calls reach the same nested message, since mutable_cfuid creates it only once.
             // The two values form a packed run, 0A 02 01 02, and those 4 bytes are wrapped as 0A
             // 04.
             m.mutable_cfuid()->add_data(1);
             m.mutable_cfuid()->add_data(2);
             m.set_is_valid(true);
         }),
         "0A 04 0A 02 01 02 10 01"},
        {"static data with two empty lists", Build<qv::sd::QVHandTrackingStaticData>([](auto&) {}), ""},
        {"create reply as the device sends it", Build<qv::sd::QVHandTrackingCreate_Reply>([](auto& m) {
             m.set_result(0);
             m.mutable_handle()->set_handle(2);
         }),
         "08 00 12 02 08 02"},
        {"new destroy reply: default result 8 not written", Build<qv::sd::QVHandTrackingDestroy_Reply>([](auto&) {}),
         "", WireCase::kIncomplete},
    });
}

// Sets all eight fields, zeros included, so each one is present. The five floats have to be
// assigned like the rest, because each adds a tag and four bytes to kGesture.
void FillGesture(qv::sd::QVInputControllerTouchpadGesture* g) {
    SetVec(g->mutable_pos_and_force(), 0, 0, 0);
    g->set_type(qv::sd::QVInputControllerTouchpadGestureType_Value0);
    g->set_direction(qv::sd::QVInputControllerTouchpadGestureDirection_Value0);
    g->set_speed(0);
    g->set_distance(0);
    g->set_finger_gap(0);
    g->set_radius(0);
    g->set_angle(0);
}
// 17 + 4 + 25 = 46 bytes.
const std::string kGesture = Cat({"0A 0F", kVec000, "10 00 18 00 25", F0, "2D", F0, "35", F0, "3D", F0, "45", F0});

// Must match kController field for field. Enum names do not tell the wire value: the gesture state
// End is written as 68 00, while the dof value 6Dof is written as 78 02.
void FillController(qv::sd::QVInputControllerState_Controller* c) {
    c->set_trigger_normalized(0);
    c->set_button_state_move(false);
    c->set_button_state_app(false);
    c->set_button_state_bumper(false);
    c->set_button_state_home_tap(false);
    c->add_is_touch_active(true);
    c->add_is_touch_active(false);
    c->set_is_connected(true);
    FillGesture(c->mutable_touchpad_gesture());
    c->set_touchpad_gesture_state(qv::sd::QVInputControllerTouchpadGestureState_End);
    c->set_type(qv::sd::QVInputControllerType_Value1);
    c->set_dof(qv::sd::QVInputControllerDof_6Dof);
    // Field 16 is the first number whose tag does not fit in one byte: 16 x 8 = 128, which as a
    // varint is 80 01. The value 1 follows, so this field takes three bytes.
    c->set_hardware_index(1);
}
// No field 5; is_touch_active packed (52 02 01 00); hardware_index is field 16 with the tag 80 01. 76 bytes.
const std::string kController =
    Cat({"25", F0, "30 00 38 00 40 00 48 00 52 02 01 00 58 01 62 2E", kGesture, "68 00 70 01 78 02 80 01 01"});

TEST(WireInput, Bytes) {
    ExpectWireCases({
        {"touchpad gesture", Build<qv::sd::QVInputControllerTouchpadGesture>(FillGesture), kGesture},
        {"controller", Build<qv::sd::QVInputControllerState_Controller>(FillController), kController},
        {"controller state sample", Build<qv::sd::QVInputControllerState>([](auto& m) {
             m.set_controller_id(1);
             // The nested controller is 76 bytes, 4C hex, and a field added to FillController must
             // raise that length too. The timestamp 1000 is 7 x 128 + 104, written E8 07.
             FillController(m.mutable_controller());
             m.set_timestamp_ms(1000);
         }),
         Cat({"08 01 12 4C", kController, "18 E8 07"})},
        {"controller without touch lists is complete", Build<qv::sd::QVInputControllerState_Controller>([](auto& m) {
             FillController(&m);
             // Clearing the list removes the four bytes 52 02 01 00 and nothing else, leaving 72.
             // The message stays complete because a repeated field may be empty.
             m.clear_is_touch_active();
         }),
         Cat({"25", F0, "30 00 38 00 40 00 48 00 58 01 62 2E", kGesture, "68 00 70 01 78 02 80 01 01"})},
        {"new controller: type and dof defaults not written",
         Build<qv::sd::QVInputControllerState_Controller>([](auto&) {}), "", WireCase::kIncomplete},
        {"controller state of the device: 22 bytes", Build<qv::sd::QVControllerState>([](auto& m) {
             m.set_controller_id(1);
             // Every pass adds one stream of four bytes, 08 01 10 and the mode, wrapped as 12 04.
             // The total is 2 + 3 x 6 + 2 = 22 bytes, and the streams keep the order in which they
             // were added.
             for (auto mode :
                  {qv::sd::QVControllerMode_Value0, qv::sd::QVControllerMode_Value1, qv::sd::QVControllerMode_Value2}) {
                 auto* s = m.add_stream();
                 s->set_is_active(true);
                 s->set_mode(mode);
             }
             m.set_accuracy(qv::sd::QVControllerCalibAccuracy_Value3);
         }),
         "08 01 12 04 08 01 10 00 12 04 08 01 10 01 12 04 08 01 10 02 18 03"},
        {"system state without controllers", Build<qv::sd::QVControllerSystemState>([](auto& m) {
             m.set_accuracy(qv::sd::QVControllerCalibAccuracy_Value3);
         }),
         "10 03"},
        {"system state holding a stream without mode", Build<qv::sd::QVControllerSystemState>([](auto& m) {
             auto* c = m.add_controller_state();
             c->set_controller_id(1);
             // The stream lacks its mode, two levels below the message under test. A message is
             // complete only if all its nested messages are, so the gap makes the system state
             // incomplete although its own accuracy is set.
             c->add_stream()->set_is_active(true);
             c->set_accuracy(qv::sd::QVControllerCalibAccuracy_Value3);
             m.set_accuracy(qv::sd::QVControllerCalibAccuracy_Value3);
         }),
         "0A 08 08 01 12 02 08 01 18 03 10 03", WireCase::kIncomplete},
        {"hand gesture", Build<qv::sd::QVInputHandGesture>([](auto& m) {
             SetVec(m.mutable_gesture_vector(), 0, 0, 0);
             // The second 10 in the expected bytes is the value 16 in hex; the first is the tag of
             // field 2.
             m.set_type(qv::sd::QVInputHandGestureType_Value16);
         }),
         Cat({"0A 0F", kVec000, "10 10"})},
        {"vibration request", Build<qv::sd::QVInputStartControllerFeedbackPatternVibe>([](auto& m) {
             m.set_controller_id(1);
             m.set_pattern(qv::sd::QVInputControllerFeedbackPatternVibe_Value9);
             m.set_intensity(qv::sd::QVInputControllerFeedbackIntensity_Value2);
         }),
         "08 01 10 09 18 02"},
        {"LED effect request", Build<qv::sd::QVInputStartControllerFeedbackPatternEffectLED>([](auto& m) {
             m.set_controller_id(0);
             m.set_effect(qv::sd::QVInputControllerFeedbackEffectLED_Value5);
             m.set_speed(qv::sd::QVInputControllerFeedbackEffectSpeedLED_Value2);
             m.set_pattern(qv::sd::QVInputControllerFeedbackPatternLED_Value19);
             m.set_color(qv::sd::QVInputControllerFeedbackColorLED_Value15);
             // 300 is 2 x 128 + 44, so it needs two bytes: AC (44 with the high bit set) and 02.
             // Pattern 19 and colour 15 stay below 128 and fit in one byte each, 13 and 0F.
             m.set_param_uint(300);
         }),
         "08 00 10 05 18 02 20 13 28 0F 30 AC 02"},
        {"feedback reply 0 set",
         Build<qv::sd::QVInputStartControllerFeedbackPatternLED_Reply>([](auto& m) { m.set_result(0); }), "08 00"},
        {"new feedback reply", Build<qv::sd::QVInputStartControllerFeedbackPatternLED_Reply>([](auto&) {}), "",
         WireCase::kIncomplete},
    });
}

TEST(WireMeshing, Bytes) {
    ExpectWireCases({
        {"settings set to 0", Build<qv::sd::QVMeshingSettings>([](auto& m) {
             // Zeros are assigned so that all three fields are present; compare the row for new
             // settings, which writes nothing and is incomplete.
             m.set_uint_setting(0);
             m.set_float_setting_a(0);
             m.set_float_setting_b(0);
         }),
         Cat({"08 00 15", F0, "1D", F0})},
        {"new settings", Build<qv::sd::QVMeshingSettings>([](auto&) {}), "", WireCase::kIncomplete},
        {"extents", Build<qv::sd::QVMeshingExtents>([](auto& m) {
             SetVec(m.mutable_center(), 0, 0, 0);
             // The rotation sits directly in this message, between two vectors, so
             // SetIdentityTransform does not fit here: it fills a transform, which has its own
             // rotation and position.
             auto* q = m.mutable_rotation();
             q->set_x(0);
             q->set_y(0);
             q->set_z(0);
             q->set_w(1);
             SetVec(m.mutable_extents(), 0, 0, 0);
         }),
         Cat({"0A 0F", kVec000, "12 14", kIdentity, "1A 0F", kVec000})},
        {"create client reply", Build<qv::sd::QVMeshingCreateClient_Reply>([](auto& m) {
             m.set_result_code(0);
             m.mutable_client_handle()->set_handle(2);
         }),
         "08 00 12 02 08 02"},
        {"mesh request with one block", Build<qv::sd::QVMeshingRequestMesh>([](auto& m) {
             m.mutable_client_handle()->set_handle(3);
             // The pointer refers to the new list element, so later calls change the message
             // itself. The id takes 6 bytes (0A 04 and four more) and the level 2, which gives the
             // element length 08.
             auto* b = m.add_block_requests();
             b->mutable_cfuid()->add_data(1);
             b->mutable_cfuid()->add_data(2);
             b->set_level(1);
         }),
         "0A 02 08 03 12 08 0A 04 0A 02 01 02 10 01"},
        {"mesh request with an empty list",
         Build<qv::sd::QVMeshingRequestMesh>([](auto& m) { m.mutable_client_handle()->set_handle(3); }), "0A 02 08 03"},
        {"mesh request whose block lacks its level", Build<qv::sd::QVMeshingRequestMesh>([](auto& m) {
             m.mutable_client_handle()->set_handle(3);
             // Without the level the element shrinks from 8 to 6 bytes. Its missing field makes
             // the whole request incomplete, whereas a request with no elements at all is
             // complete.
             auto* b = m.add_block_requests();
             b->mutable_cfuid()->add_data(1);
             b->mutable_cfuid()->add_data(2);
         }),
         "0A 02 08 03 12 06 0A 04 0A 02 01 02", WireCase::kIncomplete},
        {"camera buffer info", Build<qv::sd::QVMeshingVirtualCameraBufferInfo>([](auto& m) {
             m.mutable_projection();
             SetIdentityTransform(m.mutable_transform());
         }),
         Cat({"0A 00 12 27", kIdentityTransform})},
    });
}

// The text is assigned as well as the other three fields, since it is required and its presence is
// what counts. The result has to match kTargetSettings.
void FillTargetSettings(qv::sd::QVImageTrackerTargetSettings* s) {
    s->set_target_text("");
    s->set_target_value(0);
    s->set_first_target_flag(false);
    s->set_second_target_flag(false);
}
// The sum is 2 + 5 + 2 + 2 = 11, or 0B hex, the length that both rows adding a target from an
// array put after tag 12.
const std::string kTargetSettings = Cat({"0A 00 15", F0, "18 00 20 00"});  // 11 bytes

TEST(WireImageTracking, Bytes) {
    ExpectWireCases({
        {"new target result: default status 1 not written", Build<qv::sd::QVImageTrackerTargetResult>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"tracked", Build<qv::sd::QVImageTrackerTargetResult>([](auto& m) {
             // Tracked is written as 0 while the default status is 1. A reader therefore cannot
             // treat an absent status as tracked, and the sender has to assign the 0 explicitly.
             m.set_status(qv::sd::QVImageTrackerTargetStatus_Tracked);
         }),
         "08 00"},
        {"not tracked", Build<qv::sd::QVImageTrackerTargetResult>([](auto& m) {
             m.set_status(qv::sd::QVImageTrackerTargetStatus_NotTracked);
         }),
         "08 02"},
        {"init settings request", Build<qv::sd::QVImageTrackerInitSettings>([](auto&) {}), ""},
        {"settings at their defaults", Build<qv::sd::QVImageTrackerSettings>([](auto& m) {
             m.set_tracker_setting(0);
             m.set_tracker_flag(false);
         }),
         "08 00 10 00"},
        {"create", Build<qv::sd::QVImageTrackerCreate>([](auto& m) {
             // The second call to mutable_settings returns the same nested message, so both fields
             // end up in one block of four bytes.
             m.mutable_settings()->set_tracker_setting(0);
             m.mutable_settings()->set_tracker_flag(false);
         }),
         "0A 04 08 00 10 00"},
        {"target settings: 11 bytes", Build<qv::sd::QVImageTrackerTargetSettings>(FillTargetSettings), kTargetSettings},
        {"target settings without text", Build<qv::sd::QVImageTrackerTargetSettings>([](auto& m) {
             FillTargetSettings(&m);
             // Clearing takes away the field's presence, so its tag disappears too and the bytes
             // begin at 15. As the text is required, the message becomes incomplete.
             m.clear_target_text();
         }),
         Cat({"15", F0, "18 00 20 00"}), WireCase::kIncomplete},
        {"add target from array without pixels", Build<qv::sd::QVImageTrackerAddTargetFromArray>([](auto& m) {
             m.mutable_handle()->set_handle(1);
             FillTargetSettings(m.mutable_target_settings());
             // Serializing does not relate the sizes to the pixels: this row is complete with 2 x
             // 3 and no image data, and the next has the same size with only two bytes. Any such
             // check belongs to whoever reads the message.
             m.set_width(2);
             m.set_height(3);
             m.set_format(qv::sd::QVImageTrackerImageFormat_Value1);
         }),
         Cat({"0A 02 08 01 12 0B", kTargetSettings, "18 02 20 03 28 01"})},
        {"add target from array with pixels", Build<qv::sd::QVImageTrackerAddTargetFromArray>([](auto& m) {
             m.mutable_handle()->set_handle(1);
             FillTargetSettings(m.mutable_target_settings());
             m.set_width(2);
             m.set_height(3);
             m.set_format(qv::sd::QVImageTrackerImageFormat_Value1);
             // Passing the length makes the data exactly two bytes and does not depend on a
             // terminating zero, the form to keep if the pixels ever include a zero byte. The
             // field follows the others as 32 02 01 02.
             m.set_image_data(std::string("\x01\x02", 2));
         }),
         Cat({"0A 02 08 01 12 0B", kTargetSettings, "18 02 20 03 28 01 32 02 01 02"})},
        {"static data with an id without words",
         Build<qv::sd::QVImageTrackerTargetStaticData>([](auto& m) { m.mutable_cfuid(); }), "0A 00"},
        {"remove target whose target handle holds no value", Build<qv::sd::QVImageTrackerRemoveTarget>([](auto& m) {
             m.mutable_handle()->set_handle(1);
             // Creates the target handle without a value, so 12 00 is written. A handle requires
             // its value, which makes the request incomplete even though the first handle is
             // filled.
             m.mutable_target_handle();
         }),
         "0A 02 08 01 12 00", WireCase::kIncomplete},
        {"get target result reply", Build<qv::sd::QVImageTrackerGetTargetResult_Reply>([](auto& m) {
             m.set_result(0);
             m.mutable_target_result()->set_status(qv::sd::QVImageTrackerTargetStatus_Value1);
         }),
         "08 00 12 02 08 01"},
    });
}

TEST(WireRaycastAndCoordinateFrames, Bytes) {
    ExpectWireCases({
        {"result with state -1: ten-byte varint", Build<qv::sd::QVRaycastResult>([](auto& m) {
             // The three components differ so that a swapped pair would show up in the bytes;
             // equal values would hide it.
             SetVec(m.mutable_hitpoint(), 1, 2, 4);
             SetVec(m.mutable_aux_vector(), 0, 0, 0);
             m.set_aux_float(0);
             // Enums are encoded like int32, so the value -1 is also sign-extended and takes ten
             // bytes after the tag 20.
             m.set_state(qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Unset);
         }),
         Cat({"0A 0F 0D", F1, "15", F2, "1D", F4, "12 0F", kVec000, "1D", F0, "20", kMinusOneVarint})},
        {"result without state: default -1 not written", Build<qv::sd::QVRaycastResult>([](auto& m) {
             // Same message without the state. Reading the field would give the default -1, yet
             // nothing is written for it, so the two rows differ by eleven bytes and this one is
             // incomplete.
             SetVec(m.mutable_hitpoint(), 1, 2, 4);
             SetVec(m.mutable_aux_vector(), 0, 0, 0);
             m.set_aux_float(0);
         }),
         Cat({"0A 0F 0D", F1, "15", F2, "1D", F4, "12 0F", kVec000, "1D", F0}), WireCase::kIncomplete},
        {"query lacking only param_flag", Build<qv::sd::QVRaycastQuery>([](auto& m) {
             SetVec(m.mutable_position(), 0, 0, 0);
             SetVec(m.mutable_direction(), 0, 0, 0);
             SetVec(m.mutable_param_vector(), 0, 0, 0);
             // The two integers cost two bytes each (20 00 and 28 00) and the float five. The
             // bytes end after field 6, where the missing flag would follow.
             m.set_param_uint_a(0);
             m.set_param_uint_b(0);
             m.set_param_float(0);
         }),
         Cat({"0A 0F", kVec000, "12 0F", kVec000, "1A 0F", kVec000, "20 00 28 00 35", F0}), WireCase::kIncomplete},
        {"request reply", Build<qv::sd::QVRaycastRequest_Reply>([](auto& m) {
             m.set_result_code(0);
             m.mutable_query_handle()->set_handle(1);
         }),
         "08 00 12 02 08 01"},
        {"frame state set to zeros: 20 bytes", Build<qv::sd::PcfState>([](auto& m) {
             // All four values are 32-bit floats, so a zero still takes its full four bytes: 4 x 5
             // = 20.
             m.set_value_a(0);
             m.set_value_b(0);
             m.set_value_c(0);
             m.set_value_d(0);
         }),
         Cat({"0D", F0, "15", F0, "1D", F0, "25", F0})},
        {"frame without state", Build<qv::sd::PcfData>([](auto& m) {
             m.mutable_cfuid()->add_data(1);
             m.mutable_cfuid()->add_data(2);
             // The state is left out and the frame is still complete: it is optional here, unlike
             // the fields inside it.
             SetIdentityTransform(m.mutable_transform());
         }),
         Cat({"0A 04 0A 02 01 02 12 27", kIdentityTransform})},
        {"frame whose state lacks value_d", Build<qv::sd::PcfData>([](auto& m) {
             m.mutable_cfuid();
             SetIdentityTransform(m.mutable_transform());
             // The first call to mutable_state makes the state present, and from then on all its
             // required fields count. Three floats give 15 bytes (0F), and the missing fourth
             // makes the whole frame incomplete, although a frame with no state at all is
             // complete.
             m.mutable_state()->set_value_a(0);
             m.mutable_state()->set_value_b(0);
             m.mutable_state()->set_value_c(0);
         }),
         Cat({"0A 00 12 27", kIdentityTransform, "1A 0F 0D", F0, "15", F0, "1D", F0}), WireCase::kIncomplete},
        {"empty frame list", Build<qv::sd::Pcf>([](auto&) {}), ""},
        {"request all", Build<qv::sd::QVPersistentCoordinateFrameRequestAll>([](auto&) {}), ""},
        {"new request-all reply", Build<qv::sd::QVPersistentCoordinateFrameRequestAll_Reply>([](auto&) {}), "",
         WireCase::kIncomplete},
    });
}

}  // namespace
