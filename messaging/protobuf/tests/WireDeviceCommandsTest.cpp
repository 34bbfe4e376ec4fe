// Exact bytes of the device command schemas: head pose, eye tracking, input controller, hand tracking, planes,
// lifecycle, identity and image tracking. Expected bytes are written by hand from field numbers and wire types.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eyetrackingcommands.pb.h"
#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "identity.pb.h"
#include "imagetrackingcommands.pb.h"
#include "inputcommands.pb.h"
#include "lifecycle.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "planes.pb.h"

namespace {

using namespace qvtest;
namespace sd = qv::sd;
namespace input = qv::sd::input;

TEST(WireHeadposeCommands, Bytes) {
    // Position is field 1 (tag 0A) and orientation field 2 (tag 12), although they travel in
    // different messages. The lengths 0F and 14 are 15 and 20 bytes: three or four floats at five
    // bytes each.
    ExpectWireCases({
        {"confidence 0.5", Build<sd::HeadposeSetConfidence>([](auto& m) { m.set_confidence(0.5f); }), Cat({"0D", F05})},
        {"set mode reply true", Build<sd::HeadposeSetMode_Reply>([](auto& m) { m.set_success(true); }), "08 01"},
        {"mode unavailable",
         Build<sd::HeadposeSetMode>([](auto& m) { m.set_mode(sd::QVHeadTrackingMode_Unavailable); }), "08 01"},
        {"error reply unknown",
         Build<sd::HeadposeGetError_Reply>([](auto& m) { m.set_error(sd::QVHeadTrackingError_Unknown); }), "08 03"},
        {"position (1, 2, 3)", Build<sd::HeadposeSetPosition>([](auto& m) { SetVec123(m.mutable_position()); }),
         Cat({"0A 0F", kVec123})},
        {"orientation is field 2",
         Build<sd::HeadposeSetOrientation>([](auto& m) { SetIdentity(m.mutable_orientation()); }),
         Cat({"12 14", kIdentity})},
        {"orientation reply is field 2 too",
         Build<sd::HeadposeGetOrientation_Reply>([](auto& m) { SetIdentity(m.mutable_orientation()); }),
         Cat({"12 14", kIdentity})},
        {"position reply with an empty vector",
         Build<sd::HeadposeGetPosition_Reply>([](auto& m) { m.mutable_position(); }), "0A 00", WireCase::kIncomplete},
        {"reset reply", Build<sd::ResetHeadpose_Reply>([](auto&) {}), ""},
    });
    // Parse rows give the input, the bytes expected after writing the message back, and whether it
    // is complete. Both inputs here come back unchanged as unknown fields, yet the required field
    // stays absent, so the last column is false.
    ExpectParseCases({
        {"mode 2 is no value", &sd::HeadposeSetMode::default_instance(), "08 02", "08 02", false},
        {"an orientation sent as field 1 is not the orientation", &sd::HeadposeSetOrientation::default_instance(),
         Cat({"0A 14", kIdentity}), Cat({"0A 14", kIdentity}), false},
    });
}

TEST(WireEyeTrackingCommands, Bytes) {
    // Empty output has two meanings here: a get request has no fields and is complete, while a set
    // request without its value also writes nothing but is incomplete. The bytes alone cannot tell
    // them apart.
    ExpectWireCases({
        {"fixation orientation reply under field 2",
         Build<sd::GetEyeFixationOrientation_Reply>([](auto& m) { SetIdentity(m.mutable_orientation()); }),
         Cat({"12 14", kIdentity})},
        {"set left-center orientation",
         Build<sd::SetEyeLeftCenterOrientation>([](auto& m) { SetIdentity(m.mutable_orientation()); }),
         Cat({"12 14", kIdentity})},
        {"right-center position",
         Build<sd::SetEyeRightCenterPosition>([](auto& m) { SetVec123(m.mutable_position()); }),
         Cat({"0A 0F", kVec123})},
        {"fixation confidence 0.5", Build<sd::SetFixationConfidence>([](auto& m) { m.set_confidence(0.5f); }),
         Cat({"0D", F05})},
        {"left blink reply true", Build<sd::SetLeftBlink_Reply>([](auto& m) { m.set_success(true); }), "08 01"},
        {"right blink", Build<sd::GetRightBlink_Reply>([](auto& m) { m.set_blink(false); }), "08 00"},
        {"error generic", Build<sd::GetError_Reply>([](auto& m) { m.set_error(sd::QVEyeTrackingError_Generic); }),
         "08 01"},
        {"calibration good", Build<sd::SetCalibrationStatus>([](auto& m) {
             // Good is number 2, the highest status accepted in this test; the parse rows below
             // show 3 being refused.
             m.set_calibration_status(sd::QVEyeTrackingCalibrationStatus_Good);
         }),
         "08 02"},
        {"set left blink without value", Build<sd::SetLeftBlink>([](auto&) {}), "", WireCase::kIncomplete},
        {"get left blink", Build<sd::GetLeftBlink>([](auto&) {}), ""},
    });
    // Parsing does not fail on an unlisted enumeration number. The value goes to the unknown
    // fields, so callers have to look at completeness or has_ accessors to notice it.
    ExpectParseCases({
        {"error 5 is no value", &sd::SetError::default_instance(), "08 05", "08 05", false},
        {"calibration status 3 is no value", &sd::SetCalibrationStatus::default_instance(), "08 03", "08 03", false},
    });
}

TEST(WireInputCommands, Bytes) {
    ExpectWireCases({
        {"reset reply", Build<input::ResetInputController_Reply>([](auto&) {}), ""},
        {"reset controller 0: a zero id is still written",
         Build<input::ResetInputController>([](auto& m) { m.set_controller_id(0); }), "08 00"},
        {"connect controller 1", Build<input::SetConnected>([](auto& m) {
             m.set_controller_id(1);
             m.set_connected(true);
         }),
         "08 01 10 01"},
        {"connect reply false", Build<input::SetConnected_Reply>([](auto& m) { m.set_success(false); }), "08 00"},
        {"trigger 0.5 on controller 1", Build<input::SetTrigger>([](auto& m) {
             // Tag 15 is field 2 with wire type 5 (2 * 8 + 5), so the trigger value follows as a
             // four-byte float and not as a varint.
             m.set_controller_id(1);
             m.set_trigger_normalized(0.5f);
         }),
         Cat({"08 01 15", F05})},
        {"touch 1 of controller 0", Build<input::SetTouchPosAndForce>([](auto& m) {
             // Controller id and touch index are separate varints in fields 1 and 2, and the
             // vector follows in field 3. Swapping the two numbers would still give a valid
             // message, which is why the row uses different values for them.
             m.set_controller_id(0);
             m.set_touch_index(1);
             SetVec123(m.mutable_touch_pos_and_force());
         }),
         Cat({"08 00 10 01 1A 0F", kVec123})},
        {"press button 2", Build<input::SetButtonPressed>([](auto& m) {
             m.set_controller_id(1);
             // The cast picks the enumeration value by its wire number, which makes the expected
             // 10 02 easy to follow. The number has to belong to the enumeration, because
             // generated setters assert that in debug builds.
             m.set_button(static_cast<sd::QVInputControllerButton>(2));
             m.set_pressed(true);
         }),
         "08 01 10 02 18 01"},
        {"active gesture type 11", Build<input::GetActiveTouchpadGestureType_Reply>([](auto& m) {
             m.set_gesture_type(static_cast<sd::QVInputControllerTouchpadGestureType>(11));
         }),
         "08 0B"},
        {"6-dof", Build<input::SetDof>([](auto& m) {
             m.set_controller_id(0);
             // 6-DoF is number 2 here, unlike the head tracking mode of similar name, whose number
             // is 0. The two enumerations cannot be converted into each other by a cast.
             m.set_dof(sd::QVInputControllerDof_6Dof);
         }),
         "08 00 10 02"},
        {"start a gesture", Build<input::StartTouchpadGesture>([](auto& m) {
             m.set_controller_id(0);
             // The gesture's length 0x2E is 46: 17 for the vector with its header, 4 for type and
             // direction, and 25 for five floats in fields 4 to 8. The radius of 0 is counted too,
             // since it was set.
             auto* gesture = m.mutable_touchpad_gesture();
             SetVec123(gesture->mutable_pos_and_force());
             gesture->set_type(static_cast<sd::QVInputControllerTouchpadGestureType>(1));
             gesture->set_direction(static_cast<sd::QVInputControllerTouchpadGestureDirection>(2));
             gesture->set_speed(1);
             gesture->set_distance(2);
             gesture->set_finger_gap(3);
             gesture->set_radius(0);
             gesture->set_angle(1);
         }),
         Cat({"08 00 12 2E 0A 0F", kVec123, "10 01 18 02 25", F1, "2D", F2, "35", F3, "3D", F0, "45", F1})},
        {"position lacking z", Build<input::SetPosition>([](auto& m) {
             // With two of three components the vector is 10 bytes (0A). Its missing z makes the
             // enclosing request incomplete even though both of the request's own fields are
             // present.
             m.set_controller_id(1);
             m.mutable_position()->set_x(1);
             m.mutable_position()->set_y(2);
         }),
         Cat({"08 01 12 0A 0D", F1, "15", F2}), WireCase::kIncomplete},
        {"get orientation without controller", Build<input::GetOrientation>([](auto&) {}), "", WireCase::kIncomplete},
    });
    // Merging works per field: the first vector gives x 0 and y 2, the second x 1 and z 3, and the
    // result is (1, 2, 3). The later x wins, and y survives because the second vector does not
    // mention it.
    ExpectParseCases({
        {"button 9 is no value", &input::GetButtonPressed::default_instance(), "08 00 10 09", "08 00 10 09", false},
        {"fields in any order", &input::SetConnected::default_instance(), "10 01 08 01", "08 01 10 01", true},
        {"a scalar given twice keeps the last", &input::SetTrigger::default_instance(),
         Cat({"08 00 15", F1, "08 01 15", F05}), Cat({"08 01 15", F05}), true},
        {"a sub-message given twice merges", &input::GetPosition_Reply::default_instance(),
         Cat({"0A 0A 0D", F0, "15", F2, "0A 0A 0D", F1, "1D", F3}), Cat({"0A 0F", kVec123}), true},
    });
    // The underscore in the C++ class name stands for nesting in the schema: SetPosition_Reply is
    // the message Reply inside SetPosition, and the full name uses a dot.
    EXPECT_EQ(input::SetPosition_Reply::default_instance().GetTypeName(), "qv.sd.input.SetPosition.Reply");
    EXPECT_EQ(input::ResetInputController::default_instance().GetTypeName(), "qv.sd.input.ResetInputController");
}

TEST(WireHandTrackingCommands, Bytes) {
    ExpectWireCases({
        {"left hand", Build<sd::GetHandTrackingState>([](auto& m) { m.set_hand_index(sd::HandIndex_Left); }), "08 00"},
        {"right hand", Build<sd::GetHandTrackingState>([](auto& m) { m.set_hand_index(sd::HandIndex_Right); }),
         "08 01"},
        {"set reply true", Build<sd::SetHandTrackingState_Reply>([](auto& m) { m.set_success(true); }), "08 01"},
        {"set the right hand's state", Build<sd::SetHandTrackingState>([](auto& m) {
             // The state's length 0x18 is 24: key pose 2, confidence 5, and 17 for the centre
             // vector with its header. Thumb is number 3.
             m.set_hand_index(sd::HandIndex_Right);
             auto* state = m.mutable_hand_state();
             state->set_keypose(sd::QVHandTrackingKeyPose_Thumb);
             state->set_hand_confidence(1);
             SetVec123(state->mutable_hand_center_normalized());
         }),
         Cat({"08 01 12 18 08 03 15", F1, "32 0F", kVec123})},
        {"a hand state without its key pose", Build<sd::SetHandTrackingState>([](auto& m) {
             // Left is number 0 and is still written as 08 00. Without the key pose the state
             // drops from 24 to 22 bytes (0x16), and being incomplete itself it makes the request
             // incomplete.
             m.set_hand_index(sd::HandIndex_Left);
             auto* state = m.mutable_hand_state();
             state->set_hand_confidence(1);
             SetVec123(state->mutable_hand_center_normalized());
         }),
         Cat({"08 00 12 16 15", F1, "32 0F", kVec123}), WireCase::kIncomplete},
    });
    ExpectParseCases({
        {"hand index 2 is no value", &sd::GetHandTrackingState::default_instance(), "08 02", "08 02", false},
    });
    // An unset reply has size 0, although it lacks its required value; computing the size does not
    // check completeness. Once set, the flag takes two bytes, one for the tag and one for the
    // value.
    EXPECT_EQ(sd::SetHandTrackingState_Reply().ByteSizeLong(), 0u);
    sd::SetHandTrackingState_Reply reply;
    reply.set_success(true);
    EXPECT_EQ(reply.ByteSizeLong(), 2u);
    EXPECT_EQ(sd::GetHandTrackingState_Reply::default_instance().GetTypeName(), "qv.sd.GetHandTrackingState.Reply");
}

TEST(WirePlanesCommands, Bytes) {
    ExpectWireCases({
        {"create reply with result -1: a ten-byte varint", Build<sd::QVPlanesCreate_Reply>([](auto& m) {
             // The result may be negative, and -1 takes ten bytes after its tag where a small
             // positive code takes one. Buffers sized for small result codes would not hold it.
             m.set_result(-1);
             m.mutable_handle()->set_handle(7);
         }),
         Cat({"08", kMinusOneVarint, "12 02 08 07"})},
        {"create", Build<sd::QVPlanesCreate>([](auto&) {}), ""},
        {"destroy handle 0", Build<sd::QVPlanesDestroy>([](auto& m) { m.mutable_handle()->set_handle(0); }),
         "0A 02 08 00"},
        {"query begin reply without its text", Build<sd::QVPlanesQueryBegin_Reply>([](auto& m) {
             // The text is optional: without it the reply simply ends after the handle and is
             // still complete. The next row shows it as field 3 with its own length byte.
             m.set_result(0);
             m.mutable_handle()->set_handle(1);
         }),
         "08 00 12 02 08 01"},
        {"query begin reply with text m", Build<sd::QVPlanesQueryBegin_Reply>([](auto& m) {
             m.set_result(1);
             m.mutable_handle()->set_handle(1);
             m.set_message("m");
         }),
         "08 01 12 02 08 01 1A 01 6D"},
        {"query begin reply whose handle lacks its value", Build<sd::QVPlanesQueryBegin_Reply>([](auto& m) {
             m.set_result(0);
             // Touching the handle without giving it a value writes 12 00. A present but empty
             // handle does not satisfy the reply, because the handle's own value is required.
             m.mutable_handle();
         }),
         "08 00 12 00", WireCase::kIncomplete},
        {"destroy reply without result: the default 4 is not written", Build<sd::QVPlanesDestroy_Reply>([](auto&) {}),
         "", WireCase::kIncomplete},
        {"a query with every field, semantic flags 0x1C0", Build<sd::QVPlanesQuery>([](auto& m) {
             // 0x1C0 is 448, or 3 * 128 + 64. The low group 64 with the continuation bit is C0,
             // and 03 follows.
             m.set_flags(0x1C0);
             SetVec123(m.mutable_center());
             SetIdentity(m.mutable_rotation());
             SetVec123(m.mutable_extents());
             m.set_max_results(5);
             m.set_min_hole_length(0.5f);
             m.set_min_plane_area(1);
         }),
         Cat({"08 C0 03 12 0F", kVec123, "1A 14", kIdentity, "22 0F", kVec123, "28 05 35", F05, "3D", F1})},
        {"query begin holding a query without max results", Build<sd::QVPlanesQueryBegin>([](auto& m) {
             // The query's length 0x44 is 68: flags 2, centre 17, rotation 22, extents 17 and two
             // floats of 5. Setting max_results to a value below 128 would add two bytes and make
             // the query complete.
             auto* query = m.mutable_query();
             query->set_flags(0x7);
             SetVec123(query->mutable_center());
             SetIdentity(query->mutable_rotation());
             SetVec123(query->mutable_extents());
             query->set_min_hole_length(0.5f);
             query->set_min_plane_area(1);
         }),
         Cat({"0A 44 08 07 12 0F", kVec123, "1A 14", kIdentity, "22 0F", kVec123, "35", F05, "3D", F1}),
         WireCase::kIncomplete},
    });
    // An unset result reads as 4 and not 0, so a reply nobody filled in cannot pass for one with
    // result 0. The default is not written, as the destroy reply row shows.
    EXPECT_EQ(sd::QVPlanesCreate_Reply().result(), 4);
    EXPECT_EQ(sd::QVPlanesQueryBegin_Reply().message(), "");
    // Even a message without fields of its own keeps data it does not know and writes it back.
    EXPECT_TRUE(ReserializesUnchanged(sd::QVPlanesCreate::default_instance(), kUnknownFields));
}

TEST(WireLifecycle, Bytes) {
    ExpectWireCases({
        {"focus lost -1: eleven bytes", Build<sd::QVLifecycleEventFocusLost>([](auto& m) {
             // Enumerations are encoded like signed integers, so -1 is sign-extended to ten bytes.
             // With the tag that makes the eleven bytes of the row's name.
             m.set_reason(sd::QVLifecycleFocusLostReason_ValueMinus1);
         }),
         Cat({"08", kMinusOneVarint})},
        {"focus lost 0",
         Build<sd::QVLifecycleEventFocusLost>([](auto& m) { m.set_reason(sd::QVLifecycleFocusLostReason_Value0); }),
         "08 00"},
        {"self info with three empty texts", Build<sd::QVLifecycleGetSelfInfo_Reply>([](auto& m) {
             // An empty text that was set is a tag and a zero length, and it counts as present. A
             // sender with nothing to report must therefore set all three texts to "" to get a
             // complete reply.
             m.set_package_name("");
             m.set_visible_name("");
             m.set_component_name("");
         }),
         "0A 00 12 00 1A 00"},
        {"self info without component", Build<sd::QVLifecycleGetSelfInfo_Reply>([](auto& m) {
             // Component is the only text left unset, and that is enough to make the reply
             // incomplete; the two texts present are written as usual.
             m.set_package_name("p");
             m.set_visible_name("v");
         }),
         "0A 01 70 12 01 76", WireCase::kIncomplete},
    });
    ExpectParseCases({
        {"reason 5 is no value", &sd::QVLifecycleEventFocusLost::default_instance(), "08 05", "08 05", false},
        {"empty bytes lack the reason", &sd::QVLifecycleEventFocusLost::default_instance(), "", "", false},
        {"empty bytes lack the self info", &sd::QVLifecycleGetSelfInfo_Reply::default_instance(), "", "", false},
    });
    ProtobufLogCapture quiet;
    // After the refused 5, the getter gives the same value as for a real focus loss with reason
    // -1. has_reason() is what separates the two cases.
    const auto refused = ParsePartialHex<sd::QVLifecycleEventFocusLost>("08 05");
    EXPECT_FALSE(refused.has_reason());
    EXPECT_EQ(refused.reason(), sd::QVLifecycleFocusLostReason_ValueMinus1) << "-1 is the declared first value";
    // The known reasons are not a free range: -1 and 0 are accepted, while their neighbours 1 and
    // -2 are not. Validate a number with IsValid before casting it to the enumeration.
    EXPECT_FALSE(sd::QVLifecycleFocusLostReason_IsValid(1));
    EXPECT_FALSE(sd::QVLifecycleFocusLostReason_IsValid(-2));

    // Holds plain pointers to default instances, which the protobuf runtime owns for the life of
    // the program; nothing in this list is to be deleted.
    const std::vector<const google::protobuf::MessageLite*> fieldless = {
        &sd::QVLifecycleEventStopping::default_instance(),
        &sd::QVLifecycleEventStopping_Reply::default_instance(),
        &sd::QVLifecycleEventPausing::default_instance(),
        &sd::QVLifecycleEventResuming_Reply::default_instance(),
        &sd::QVLifecycleEventUnloadingResources::default_instance(),
        &sd::QVLifecycleEventDeviceActive::default_instance(),
        &sd::QVLifecycleEventDeviceReality_Reply::default_instance(),
        &sd::QVLifecycleEventDeviceStandby::default_instance(),
        &sd::QVLifecycleEventFocusLost_Reply::default_instance(),
        &sd::QVLifecycleEventFocusGained::default_instance(),
        &sd::QVLifecycleGetSelfInfo::default_instance(),
    };
    // Default instances are shared and read-only, so each pass parses into its own copy made with
    // New().
    for (const google::protobuf::MessageLite* prototype : fieldless) {
        SCOPED_TRACE(prototype->GetTypeName());
        std::unique_ptr<google::protobuf::MessageLite> message(prototype->New());
        EXPECT_EQ(WireHex(*message), "");
        // The full parse, not the partial one, succeeds on empty input here, which shows that
        // these types have no required field. For the self info reply, empty bytes are incomplete.
        EXPECT_TRUE(message->ParseFromString(""));
        EXPECT_TRUE(ReserializesUnchanged(*prototype, kUnknownFields));
    }
    EXPECT_EQ(sd::QVLifecycleEventStopping_Reply::default_instance().GetTypeName(),
              "qv.sd.QVLifecycleEventStopping.Reply");
}

TEST(WireIdentity, Bytes) {
    // The first two rows have the same bytes, 08 00, but differ in completeness: the wait reply is
    // satisfied by its result, while the immediate reply needs more. The one cannot be used in
    // place of the other.
    ExpectWireCases({
        {"wait reply with only its result",
         Build<sd::QVIdentityGetAttributeNamesWait_Reply>([](auto& m) { m.set_result(0); }), "08 00"},
        {"immediate reply with only its result",
         Build<sd::QVIdentityGetAttributeNames_Reply>([](auto& m) { m.set_result(0); }), "08 00",
         WireCase::kIncomplete},
        {"release reply with result 4 set",
         Build<sd::QVIdentityReleaseUserProfile_Reply>([](auto& m) { m.set_result(4); }), "08 04"},
        {"reply never given a result", Build<sd::QVIdentityReleaseUserProfile_Reply>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"empty profile with count 0", Build<sd::QVIdentityProfile>([](auto& m) { m.set_attribute_count(0); }),
         "08 00"},
        {"profile without count", Build<sd::QVIdentityProfile>([](auto&) {}), "", WireCase::kIncomplete},
        {"profile with one attribute", Build<sd::QVIdentityProfile>([](auto& m) {
             // The count is an ordinary field that does not follow the list. Code that adds
             // attributes has to set it to match, as here with one attribute and a count of 1.
             m.set_attribute_count(1);
             auto* attribute = m.add_attributes();
             // The attribute's length 0x0C is 12: key 2, name 3, value 3, and 2 for each of the
             // two flags. The refused grant is written explicitly as 28 00.
             attribute->set_key(sd::QVIdentityAttributeKey_Value7);
             attribute->set_name("n");
             attribute->set_value("v");
             attribute->set_is_requested(true);
             attribute->set_is_granted(false);
         }),
         "08 01 12 0C 08 07 12 01 6E 1A 01 76 20 01 28 00"},
        {"known attribute names 0 and 7, one tag each", Build<sd::QVIdentityGetKnownAttributeNames>([](auto& m) {
             // Key 0 is a real list entry and produces its own 08 00. In a repeated field each
             // added element is written, whatever its value.
             m.add_attribute_keys(sd::QVIdentityAttributeKey_Value0);
             m.add_attribute_keys(sd::QVIdentityAttributeKey_Value7);
         }),
         "08 00 08 07"},
        {"names async reply: handle 1, result 2", Build<sd::QVIdentityGetAttributeNamesAsync_Reply>([](auto& m) {
             // Handle is field 1 and result field 2 here, while the values reply in the next row
             // has them the other way round. Bytes of one reply read as the other have mismatched
             // wire types and end up as unknown fields, with both members absent.
             m.mutable_handle()->set_handle(0);
             m.set_result(0);
         }),
         "0A 02 08 00 10 00"},
        {"values async reply: result 1, handle 2", Build<sd::QVIdentityRequestAttributeValuesAsync_Reply>([](auto& m) {
             m.mutable_handle()->set_handle(0);
             m.set_result(0);
         }),
         "08 00 12 02 08 00"},
        {"wait for handle 5 for 100", Build<sd::QVIdentityRequestAttributeValuesWait>([](auto& m) {
             // The timeout 100 is 0x64 and fits one varint byte. It is required, so a caller that
             // does not want to wait still has to set it, even to 0.
             m.mutable_handle()->set_handle(5);
             m.set_timeout(100);
         }),
         "0A 02 08 05 10 64"},
        {"wait without timeout",
         Build<sd::QVIdentityGetAttributeNamesWait>([](auto& m) { m.mutable_handle()->set_handle(5); }), "0A 02 08 05",
         WireCase::kIncomplete},
    });
    // Key 8 was sent first but comes back last, because known fields are written before unknown
    // ones. In the second row the packed run 0A 02 00 07 is understood and its two keys come back
    // with separate tags.
    ExpectParseCases({
        {"attribute key 8 is no value: kept after the known fields", &sd::QVIdentityAttribute::default_instance(),
         "08 08 12 01 6E 1A 01 76 20 01 28 00", "12 01 6E 1A 01 76 20 01 28 00 08 08", false},
        {"packed attribute keys are written back one tag each",
         &sd::QVIdentityGetKnownAttributeNames::default_instance(), "0A 02 00 07", "08 00 08 07", true},
    });

    sd::QVIdentityGetAttributeNamesWait_Reply reply;
    // The getter returns the default 4 while has_result() is false, so a result of 4 may mean
    // either a reply that sent 4 or one that was never filled in.
    EXPECT_EQ(reply.result(), 4);
    EXPECT_FALSE(reply.has_result());
    // Moves the field away from its default first; otherwise Clear() would have nothing to undo
    // and the next check would pass without proving anything.
    reply.set_result(0);
    reply.Clear();
    EXPECT_EQ(reply.result(), 4) << "Clear restores the declared default";
    EXPECT_EQ(sd::QVIdentityGetAttributeNamesAsync_Reply().result(), 4);
    // Reading 0 from a fresh request does not mean a timeout was given: the field is required, and
    // without it the request is incomplete.
    EXPECT_EQ(sd::QVIdentityGetAttributeNamesWait().timeout(), 0u);
    // 7 is the last attribute key. 8 and -1 are the nearest numbers outside the range, and the
    // parse row above shows what happens to 8 on the wire.
    EXPECT_TRUE(sd::QVIdentityAttributeKey_IsValid(7));
    EXPECT_FALSE(sd::QVIdentityAttributeKey_IsValid(8));
    EXPECT_FALSE(sd::QVIdentityAttributeKey_IsValid(-1));
}

TEST(WireImageTrackingCommands, Bytes) {
    ExpectWireCases({
        {"set position of target 1", Build<sd::SetTargetPosition>([](auto& m) {
             // The target handle is a plain varint in field 1, not a handle sub-message as in the
             // planes and identity schemas, so it is set directly and written as 08 01.
             m.set_target_handle(1);
             SetVec123(m.mutable_position());
         }),
         Cat({"08 01 12 0F", kVec123})},
        {"position reply", Build<sd::GetTargetPosition_Reply>([](auto& m) {
             // failed must be sent even when it is false, and position is required in both
             // outcomes. The next row shows that a reply reporting failure without a position is
             // incomplete, so failing paths have to fill in a vector too.
             m.set_failed(false);
             SetVec123(m.mutable_position());
         }),
         Cat({"08 00 12 0F", kVec123})},
        {"position reply without position", Build<sd::GetTargetPosition_Reply>([](auto& m) { m.set_failed(true); }),
         "08 01", WireCase::kIncomplete},
        {"position reply without failed",
         Build<sd::GetTargetPosition_Reply>([](auto& m) { SetVec123(m.mutable_position()); }), Cat({"12 0F", kVec123}),
         WireCase::kIncomplete},
        {"orientation reply", Build<sd::GetTargetOrientation_Reply>([](auto& m) {
             m.set_failed(false);
             SetIdentity(m.mutable_orientation());
         }),
         Cat({"08 00 12 14", kIdentity})},
        {"set result tracked on target 2", Build<sd::SetTargetResult>([](auto& m) {
             m.set_target_handle(2);
             // Tracked is number 0, so a tracked result is the two bytes 08 00 within a two-byte
             // record. Testing the status for non-zero would read it the wrong way round.
             m.mutable_result()->set_status(sd::QVImageTrackerTargetStatus_Tracked);
         }),
         "08 02 12 02 08 00"},
        {"set orientation reply", Build<sd::SetTargetOrientation_Reply>([](auto& m) { m.set_success(false); }),
         "08 00"},
    });
    // The stray field 3 came first and is written after the handle. Unlike the enumeration rows in
    // the other tests, the message is complete, since the required handle was understood.
    ExpectParseCases({
        {"unknown field after the handle", &sd::GetTargetResult::default_instance(), "18 07 08 01", "08 01 18 07",
         true},
    });
    EXPECT_EQ(sd::GetTargetResult_Reply::default_instance().GetTypeName(), "qv.sd.GetTargetResult.Reply");
}

}  // namespace
