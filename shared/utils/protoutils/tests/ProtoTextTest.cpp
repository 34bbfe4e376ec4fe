/*
 * Pins the exact text that protobuf messages and channel events produce for diagnostics. Text()
 * goes through operator<< directly, while EventText() serializes an event and hands its type name
 * and bytes to ChannelDataEventToString, so it also covers the lookup by name and the parsing.
 * Spaces, separators and negative zeros are part of the expected strings, so a change of format
 * has to be made here too. The last tests cover type names that give no text and payloads that
 * break off or cannot be parsed.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "shared/utils/protoutils/ProtoText.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

// A fresh stream has the default precision of six significant digits, so 0.7071068 appears as
// 0.707107.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The text of an event as it travels: its type name and its serialized bytes.
template <typename Event>
std::string EventText(const Event& event) {
    // The start value shows up in the result if the call does not assign its output, and it makes
    // an expected empty string meaningful.
    std::string out = "untouched";
    // Partial serialization accepts events with required fields unset, which several tests pass on
    // purpose.
    EXPECT_TRUE(ProtoUtils::ChannelDataEventToString(event.GetTypeName(), event.SerializePartialAsString(), &out));
    return out;
}

// Half of 90 degrees is 45, whose sine and cosine are both 0.7071068. The sine goes to z and the
// cosine to w.
qv::math::QVQuaternionf RotationAboutZ90() {
    qv::math::QVQuaternionf q;
    q.set_x(0.0f);
    q.set_y(0.0f);
    q.set_z(0.7071068f);
    q.set_w(0.7071068f);
    return q;
}

TEST(ProtoText, MathMessages) {
    qv::math::QVVec3f v;
    v.set_x(1.0f);
    v.set_y(0.5f);
    v.set_z(-0.0f);
    qv::math::QVRectf r;
    r.set_w(1920.0f);
    r.set_h(1080.0f);
    qv::sd::QVCoordinateFrameUID oneWord;
    oneWord.add_data(5);
    qv::sd::QVCoordinateFrameUID twoWords;
    // The largest 64-bit value shows that words are printed as unsigned numbers.
    twoWords.add_data(18446744073709551615u);
    twoWords.add_data(6);

    // Quaternion text lists w first, as the identity's [1, 0, 0, 0] shows, and then adds the Euler
    // angles in degrees. An id is always printed as two words, so the single word 5 becomes [5,
    // 0].
    const std::pair<std::string, std::string> cases[] = {
        {Text(v), "(1, 0.5, -0)"},
        {Text(RotationAboutZ90()), "[0.707107, 0, 0, 0.707107]=(0, -0, 90)"},
        // The middle angle is atan2(-0, 1): the identity shows a negative zero too.
        {Text(qv::math::QVQuaternionf()), "[1, 0, 0, 0]=(0, -0, 0)"},
        {Text(r), "(0, 0 x 1920, 1080)"},
        {Text(oneWord), "cfuid=[5, 0]"},
        {Text(twoWords), "cfuid=[18446744073709551615, 6]"},
        {Text(qv::sd::QVCoordinateFrameUID()), "cfuid=[0, 0]"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

TEST(ProtoText, PosesAndKeypoints) {
    qv::ch::TransformChannelDataEvent full;
    full.mutable_transform()->mutable_position()->set_x(1.0f);
    full.mutable_transform()->mutable_position()->set_y(2.0f);
    full.mutable_transform()->mutable_position()->set_z(3.0f);
    *full.mutable_transform()->mutable_rotation() = RotationAboutZ90();

    qv::ch::TransformChannelDataEvent positionOnly;
    // Only x is set. The position counts as present and its other components print as 0, while the
    // absent rotation is named as missing.
    positionOnly.mutable_transform()->mutable_position()->set_x(-1.5f);

    qv::ch::IndexedTransformChannelDataEvent indexed;
    *indexed.mutable_transform() = full;
    indexed.mutable_cfuid()->add_data(5);
    indexed.mutable_cfuid()->add_data(6);
    // Without a transform the text still starts with the comma that otherwise separates it from
    // the id.
    qv::ch::IndexedTransformChannelDataEvent frameOnly;
    frameOnly.mutable_cfuid()->add_data(5);
    frameOnly.mutable_cfuid()->add_data(6);

    qv::ch::HandTrackingKeypoint keypoint;
    // A keypoint with no transform prints default values for position and rotation, unlike a
    // transform event, which prints "(no pos),(no rot)".
    keypoint.set_index(3);

    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(4.0f);
    vec.set_absolute(false);
    qv::ch::QuatChannelDataEvent quat;
    quat.set_z(0.7071068f);
    quat.set_w(0.7071068f);

    // Inside a pose the Euler angles follow a "~", and after a standalone quaternion they follow
    // "=". The absolute flag set on vec leaves no trace in its text.
    const std::pair<std::string, std::string> cases[] = {
        {Text(full), "pos=(1, 2, 3),rot=[0.707107, 0, 0, 0.707107]~(0, -0, 90)"},
        {Text(positionOnly), "pos=(-1.5, 0, 0),(no rot)"},
        {Text(qv::ch::TransformChannelDataEvent()), "(no pos),(no rot)"},
        {Text(indexed), "pos=(1, 2, 3),rot=[0.707107, 0, 0, 0.707107]~(0, -0, 90), cfuid=[5, 6]"},
        {Text(frameOnly), ", cfuid=[5, 6]"},
        {Text(qv::ch::IndexedTransformChannelDataEvent()), ""},
        {Text(keypoint), "(index=3, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0))"},
        {Text(vec), "(4, 0, 0)"},
        {Text(quat), "[0.707107, 0, 0, 0.707107]=(0, -0, 90)"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

TEST(ProtoText, TransformEventsWithTheirFlags) {
    qv::ch::TransformChannelDataEvent noFlags;
    qv::ch::TransformChannelDataEvent oneFlag;
    // A flag set to false still counts as set and prints as 0; flags that were not set are left
    // out.
    oneFlag.set_absolute_position(false);
    qv::ch::TransformChannelDataEvent all;
    *all.mutable_transform()->mutable_rotation() = RotationAboutZ90();
    all.set_absolute_position(true);
    all.set_absolute_orientation(false);
    all.set_translate_relative(true);
    all.set_rotate_relative(false);

    // The event text adds a space after the pose even when no flag follows. Streaming the same
    // message with operator<< gives no such space.
    EXPECT_EQ(EventText(noFlags), "(no pos),(no rot) ");
    EXPECT_EQ(EventText(oneFlag), "(no pos),(no rot) absolute_position=0 ");
    EXPECT_EQ(EventText(all),
              "(no pos),rot=[0.707107, 0, 0, 0.707107]~(0, -0, 90) absolute_position=1 absolute_orientation=0 "
              "translate_relative=1 rotate_relative=0 ");

    qv::ch::IndexedTransformChannelDataEvent indexed;
    *indexed.mutable_transform() = all;  // the flags of an indexed transform are not printed
    indexed.mutable_cfuid()->add_data(1);
    EXPECT_EQ(EventText(indexed), "(no pos),rot=[0.707107, 0, 0, 0.707107]~(0, -0, 90), cfuid=[1, 0]");
}

TEST(ProtoText, ScalarEvents) {
    qv::ch::IntegerChannelDataEvent integer;
    integer.set_value(-42);
    qv::ch::TimestampChannelDataEvent timestamp;
    timestamp.mutable_timestamp()->set_value(1234567890123u);
    qv::ch::HeadTrackingStateDataEvent head;
    // Enum fields are printed as their numbers, so changing an enum value changes the expected
    // text.
    head.set_mode(qv::sd::QVHeadTrackingMode_6DOF);
    head.set_confidence(0.5f);
    head.set_error(qv::sd::QVHeadTrackingError_LowLight);
    head.set_map_events(7);
    // The copy differs only in the cleared field, which then disappears from the text with its
    // label.
    qv::ch::HeadTrackingStateDataEvent headWithoutEvents = head;
    headWithoutEvents.clear_map_events();
    qv::ch::ImageTargetResultDataEvent image;
    image.mutable_result()->set_status(qv::sd::QVImageTrackerTargetStatus_NotTracked);
    image.mutable_cfuid()->add_data(9);

    EXPECT_EQ(EventText(integer), "-42");
    EXPECT_EQ(EventText(qv::ch::IntegerChannelDataEvent()), "");
    EXPECT_EQ(EventText(timestamp), "1234567890123");
    // An unset timestamp reads as 0 and is printed, whereas the unset integer above gives an empty
    // text.
    EXPECT_EQ(EventText(qv::ch::TimestampChannelDataEvent()), "0");
    EXPECT_EQ(EventText(head), "mode=0 confidence=0.5 error=2 map_events=7 ");
    EXPECT_EQ(EventText(headWithoutEvents), "mode=0 confidence=0.5 error=2 ");
    // The cfuid set on this event is not printed; only the status of the result is.
    EXPECT_EQ(EventText(image), "status=2 ");
    EXPECT_EQ(EventText(qv::ch::ImageTargetResultDataEvent()), "");
}

TEST(ProtoText, GraphicsContract) {
    qv::ch::GraphicsContractChannelDataEvent event;
    event.set_contract_id(9);
    EXPECT_EQ(EventText(event), "contract_id=9 ");

    qv::sd::VirtualCameraInfoArray* cameras = event.mutable_virtual_cameras();
    // The count is a field of its own. It is printed as stored and not derived from the list, as
    // the last check shows by clearing it while two cameras remain.
    cameras->set_num_virtual_cameras(2);
    cameras->mutable_viewport()->set_w(1920.0f);
    cameras->mutable_viewport()->set_h(1080.0f);
    cameras->add_virtual_cameras()->set_left_half_angle(0.5f);
    cameras->add_virtual_cameras()->set_left_half_angle(0.5f);
    event.set_mode_flag(true);  // fields 3 and 4 are not printed
    // The dots close every camera entry, even one with all four angles printed, as in the last
    // check.
    EXPECT_EQ(EventText(event),
              "contract_id=9 num_virtual_cameras=2 viewport=(0, 0 x 1920, 1080) "
              "virtual_cameras=[{left_half_angle=0.5  ... }{left_half_angle=0.5  ... }]");

    // Index 1 is the second camera, which already has its left angle of 0.5 from above.
    qv::sd::VirtualCameraInfo* full = cameras->mutable_virtual_cameras(1);
    full->set_right_half_angle(0.25f);
    full->set_top_half_angle(-0.125f);
    full->set_bottom_half_angle(1.0f);
    cameras->clear_num_virtual_cameras();
    cameras->clear_viewport();
    EXPECT_EQ(EventText(event),
              "contract_id=9 virtual_cameras=[{left_half_angle=0.5  ... }{left_half_angle=0.5 right_half_angle=0.25 "
              "top_half_angle=-0.125 bottom_half_angle=1  ... }]");
}

// Printing the left hand's keypose_confidence switches the stream to three significant digits, and
// that setting stays for the rest of the event. So the left hand_confidence still prints as
// 0.123457, but the right one, printed later, turns 0.987654 into 0.988, and its center shows
// 0.333 instead of 0.333333. Changing the print order or restoring the precision would change this
// text.
TEST(ProtoText, HandTrackingKeepsPrecisionThreeOnceSet) {
    qv::ch::HandTrackingDataEvent event;
    qv::sd::QVHandTrackingHandState* left = event.mutable_data()->mutable_left_hand_state();
    left->set_keypose(qv::sd::QVHandTrackingKeyPose_NoHand);
    left->set_hand_confidence(0.123456789f);
    left->mutable_hand_center_normalized()->set_x(0.333333333f);
    left->add_keypose_confidence(0.123456f);
    left->add_keypose_confidence(1.0f);
    left->add_keypoints_mask(true);
    left->add_keypoints_mask(false);
    qv::sd::QVHandTrackingHandState* right = event.mutable_data()->mutable_right_hand_state();
    right->set_keypose(qv::sd::QVHandTrackingKeyPose_Fist);
    right->set_hand_confidence(0.987654f);
    right->mutable_hand_center_normalized()->set_x(0.333333333f);

    EXPECT_EQ(EventText(event),
              "{ keypose=9 hand_confidence=0.123457 hand_center_normalized=(0.333333, 0, 0) "
              "keypose_confidence=[0.123, 1] keypoints_mask=[1, 0] },"
              "{ keypose=1 hand_confidence=0.988 hand_center_normalized=(0.333, 0, 0) "
              "keypose_confidence=[] keypoints_mask=[] }");
    // Both hands are printed even when the event has no data: scalar fields vanish, but the two
    // lists keep their empty brackets.
    EXPECT_EQ(EventText(qv::ch::HandTrackingDataEvent()),
              "{ keypose_confidence=[] keypoints_mask=[] },{ keypose_confidence=[] keypoints_mask=[] }");
}

TEST(ProtoText, Keypoints) {
    qv::ch::HandTrackingKeypointDataEvent event;
    qv::ch::HandTrackingKeypoint* first = event.add_keypoints();
    // Setting the index to 0 explicitly keeps "index=0" in the text.
    first->set_index(0);
    first->mutable_transform()->mutable_position()->set_z(0.5f);
    qv::ch::HandTrackingKeypoint* second = event.add_keypoints();
    second->set_index(23);
    *second->mutable_transform()->mutable_rotation() = RotationAboutZ90();

    EXPECT_EQ(EventText(event),
              "keypoints=[(index=0, position=(0, 0, 0.5), rotation=[1, 0, 0, 0]=(0, -0, 0)), "
              "(index=23, position=(0, 0, 0), rotation=[0.707107, 0, 0, 0.707107]=(0, -0, 90))]");
    EXPECT_EQ(EventText(qv::ch::HandTrackingKeypointDataEvent()), "keypoints=[]");
    // A repeated message field holds its elements by pointer, so first is still valid after the
    // second add_keypoints(). A keypoint sent as its own event gives the list's text without the
    // surrounding brackets.
    EXPECT_EQ(EventText(*first), "(index=0, position=(0, 0, 0.5), rotation=[1, 0, 0, 0]=(0, -0, 0))");
}

TEST(ProtoText, SharedBufferUpdate) {
    qv::ch::SharedBufferChannelDataUpdatedEvent event;
    // The fields are set in another order than they are printed in; the printer puts generation
    // first. The offset of 0 is printed because it was set.
    event.set_server_memory_id("mem");
    event.set_generation(3);
    event.set_updated_offset(0);
    event.set_updated_size(64);
    EXPECT_EQ(EventText(event), "generation=3 server_memory_id=mem updated_offset=0 updated_size=64 ");

    // No member of the descriptor's oneof is chosen yet, which protobuf reports as case 0.
    event.mutable_descriptor()->set_buffersize(64);
    EXPECT_EQ(EventText(event),
              "generation=3 server_memory_id=mem updated_offset=0 updated_size=64 descriptor={buffersize=64 case=0}");

    // Asking for the mutable member is enough to select it, even with nothing in it. The case
    // printed is then its field number, 3.
    event.mutable_descriptor()->mutable_raw_buffer();
    event.mutable_descriptor()->clear_buffersize();
    EXPECT_EQ(EventText(event),
              "generation=3 server_memory_id=mem updated_offset=0 updated_size=64 descriptor={case=3}");
}

TEST(ProtoText, EyeTrackingState) {
    qv::ch::EyeTrackingStateDataEvent event;
    qv::sd::QVEyeTrackingState* state = event.mutable_state();
    // The three confidences and the two blink flags all differ from their neighbours, so swapped
    // labels would be noticed.
    state->set_fixation_confidence(1.0f);
    state->set_left_center_confidence(0.5f);
    state->set_right_center_confidence(0.25f);
    state->set_left_blink(true);
    state->set_right_blink(false);
    state->set_error(qv::sd::QVEyeTrackingError_Generic);
    state->set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_Good);
    EXPECT_EQ(EventText(event),
              "fixation_confidence=1 left_center_confidence=0.5 right_center_confidence=0.25 left_blink=1 "
              "right_blink=0 error=1 calibration_status=2 ");
}

TEST(ProtoText, InputController) {
    SdkInputControllerState state{};
    state.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    state.position = {1.0f, 2.0f, 3.0f};
    // No touch flag is set by this test, yet is_touch_active comes out as [0, 1], in line with the
    // third values 0 and 0.25 of the two touch entries.
    state.touch_pos_and_force[0] = {0.1f, 0.2f, 0.0f};
    state.touch_pos_and_force[1] = {-0.5f, 0.5f, 0.25f};
    state.trigger_normalized = 0.75f;
    // Entries 2 and 4 of the array surface as the app and home_tap buttons, while move and bumper
    // stay 0.
    state.button_state[2] = true;
    state.button_state[4] = true;
    state.is_connected = true;
    state.touchpad_gesture = {{0.3f, 0.4f, 0.5f}, 11, 9, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    state.touchpad_gesture_state = 2;
    state.type = 1;
    state.dof = 2;
    state.hardware_index = 7;
    qv::ch::InputControllerDataEvent event;
    qv::ch::TransformChannelDataEvent pose;
    // The event is produced by the conversion, so this test covers both the mapping and the
    // printing. The last argument becomes controller_id, and the orientation and position do not
    // appear in the event's text.
    ProtoUtils::ConvertTo(state, &event, &pose, 1);

    EXPECT_EQ(EventText(event),
              "controller_id=1 touch_pos_and_force=[(0.1, 0.2, 0), (-0.5, 0.5, 0.25)] trigger_normalized=0.75 "
              "button_state_move=0 button_state_app=1 button_state_bumper=0 button_state_home_tap=1 "
              "is_touch_active=[0, 1] is_connected=1 touchpad_gesture={pos_and_force=(0.3, 0.4, 0.5) type=11 "
              "direction=9 speed=1 distance=2 finger_gap=3 radius=4 angle=5 } touchpad_gesture_state=2 type=1 "
              "dof=2 hardware_index=7 ");
    // An empty event keeps the labels and brackets of its two lists; the remaining fields are
    // omitted.
    EXPECT_EQ(EventText(qv::ch::InputControllerDataEvent()), "touch_pos_and_force=[] is_touch_active=[] ");
}

TEST(ProtoText, CoordinateFramesAndControllerSystemState) {
    qv::ch::PcfDataEvent pcf;
    qv::sd::PcfData* first = pcf.mutable_pcf()->add_pcf_data();
    first->mutable_cfuid()->add_data(1);
    first->mutable_cfuid()->add_data(2);
    first->mutable_transform()->mutable_position()->set_x(1.0f);
    // Calling the accessor creates a rotation with default values, so the identity is printed. The
    // second entry has no transform and shows only its id, with the missing word as 0.
    first->mutable_transform()->mutable_rotation();
    pcf.mutable_pcf()->add_pcf_data()->mutable_cfuid()->add_data(3);
    EXPECT_EQ(EventText(pcf), "cfuid={1-2} position=(1, 0, 0) rotation=[1, 0, 0, 0]=(0, -0, 0) cfuid={3-0} ");

    qv::ch::ControllerSystemStateDataEvent system;
    system.mutable_state()->set_accuracy(qv::sd::QVControllerCalibAccuracy_Value3);  // not printed
    qv::sd::QVControllerState* controller = system.mutable_state()->add_controller_state();
    controller->set_controller_id(4);
    controller->set_accuracy(qv::sd::QVControllerCalibAccuracy_Value1);
    qv::sd::QVControllerStream* stream = controller->add_stream();
    stream->set_mode(qv::sd::QVControllerMode_Value2);
    stream->set_is_active(true);
    // The mode stays unset here, so the second stream prints only its flag.
    controller->add_stream()->set_is_active(false);
    // An empty controller still gets its numbered entry with empty braces.
    system.mutable_state()->add_controller_state();
    EXPECT_EQ(EventText(system),
              "Controller state 0: {controller_id=4 accuracy=1 Stream 0: {mode=2 is_active=1 }"
              "Stream 1: {is_active=0 }}Controller state 1: {}");
}

TEST(ProtoText, UnknownTypesGiveNoText) {
    // The names must match in full, package included: the last one lacks its package, and a math
    // message is not accepted as an event although it can be streamed.
    for (const std::string typeName :
         {"qv.ch.KeyboardDataEvent", "qv.ch.RaycastResultsDataEvent", "qv.math.QVVec3f", "", "Vec3ChannelDataEvent"}) {
        SCOPED_TRACE(typeName);
        std::string out = "untouched";
        EXPECT_FALSE(ProtoUtils::ChannelDataEventToString(typeName, "", &out));
        // A refusal has to leave the caller's string alone, not clear it.
        EXPECT_EQ(out, "untouched");
    }
}

// A diagnostic shows a damaged event as far as it parsed.
TEST(ProtoText, TruncatedOrGarbledPayloadsPrintWhatWasRead) {
    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(1.0f);
    vec.set_y(2.0f);
    vec.set_z(3.0f);
    const std::string bytes = vec.SerializeAsString();
    std::string out;
    // Each float field takes five bytes, one for the tag and four for the value. Seven bytes
    // therefore hold all of x and only the start of y, so y and z read as 0. The call still
    // returns true.
    ASSERT_TRUE(ProtoUtils::ChannelDataEventToString(vec.GetTypeName(), bytes.substr(0, 7), &out));
    EXPECT_EQ(out, "(1, 0, 0)");
    // Each of these bytes says that another one follows, so not even the first field tag is
    // complete and the event prints like an empty one.
    ASSERT_TRUE(ProtoUtils::ChannelDataEventToString("qv.ch.HandTrackingDataEvent", "\xff\xff\xff", &out));
    EXPECT_EQ(out, "{ keypose_confidence=[] keypoints_mask=[] },{ keypose_confidence=[] keypoints_mask=[] }");
}

}  // namespace
