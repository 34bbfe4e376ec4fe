/*
 * Checks the ProtoUtils::ConvertTo overloads for controller input, controller system states and
 * keyboard events. A controller record is published as two messages, one with buttons, touches and
 * gesture and one with the pose, and it takes a conversion from both to rebuild it. Builder
 * functions supply records whose values differ enough to expose mix-ups. Further tests send enum
 * values out of range, lists of the wrong length and events without content, and look at the log,
 * at defaults and at guard values behind the target.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "input.pb.h"
#include "logging/testing/LogCapture.h"
#include "shared/utils/protoutils/ProtoUtils.h"

using qvtest::CapturedRecord;
using qvtest::LogCapture;

namespace {

// The third component of a touch is its force. The stored touch flags contradict the forces on
// purpose: touch 0 is flagged active with force 0, touch 1 inactive with force 0.25. A conversion
// that copied the flags would therefore fail.
SdkInputControllerState MakeController() {
    SdkInputControllerState state{};
    state.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    state.position = {1.0f, 2.0f, 3.0f};
    state.touch_pos_and_force[0] = {0.1f, 0.2f, 0.0f};
    state.touch_pos_and_force[1] = {-0.5f, 0.5f, 0.25f};
    state.trigger_normalized = 0.75f;
    state.button_state[0] = true;  // never published
    state.button_state[2] = true;
    state.button_state[4] = true;
    state.is_touch_active[0] = true;  // published flags come from the forces, not from these
    state.is_touch_active[1] = false;
    state.is_connected = true;
    // After the touch point come type 11 and direction 9, then speed, distance, finger gap, radius
    // and angle as 1 to 5.
    state.touchpad_gesture = {{0.3f, 0.4f, 0.5f}, 11, 9, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    state.touchpad_gesture_state = 2;
    state.type = 1;
    state.dof = 2;
    state.hardware_index = 7;
    return state;
}

TEST(InputControllerConversions, PublishesControllerAndPoseSeparately) {
    qv::ch::InputControllerDataEvent event;
    qv::ch::TransformChannelDataEvent pose;
    // The last argument is the controller id, which appears in the state message; the pose message
    // is filled by the same call.
    ProtoUtils::ConvertTo(MakeController(), &event, &pose, 1);

    // On failure the text names the required fields that are missing.
    EXPECT_TRUE(event.IsInitialized()) << event.InitializationErrorString();
    EXPECT_TRUE(pose.IsInitialized()) << pose.InitializationErrorString();
    EXPECT_EQ(event.state().controller_id(), 1u);
    // A reference into event, so it must not outlive it.
    const qv::sd::QVInputControllerState_Controller& controller = event.state().controller();
    // Position and orientation travel in the pose message and have to be absent here.
    EXPECT_FALSE(controller.has_position());
    EXPECT_FALSE(controller.has_orientation());
    ASSERT_EQ(controller.touch_pos_and_force_size(), 2);
    EXPECT_EQ(controller.touch_pos_and_force(1).x(), -0.5f);
    EXPECT_EQ(controller.touch_pos_and_force(1).z(), 0.25f);
    ASSERT_EQ(controller.is_touch_active_size(), 2);
    EXPECT_FALSE(controller.is_touch_active(0));  // force 0.0
    EXPECT_TRUE(controller.is_touch_active(1));   // force 0.25
    EXPECT_EQ(controller.trigger_normalized(), 0.75f);
    // The record has buttons 0, 2 and 4 pressed, yet just two of these four flags are true,
    // because button 0 is not passed on.
    EXPECT_FALSE(controller.button_state_move());
    EXPECT_TRUE(controller.button_state_app());
    EXPECT_FALSE(controller.button_state_bumper());
    EXPECT_TRUE(controller.button_state_home_tap());
    EXPECT_TRUE(controller.is_connected());
    EXPECT_EQ(controller.touchpad_gesture().type(), qv::sd::QVInputControllerTouchpadGestureType_Value11);
    EXPECT_EQ(controller.touchpad_gesture().direction(), qv::sd::QVInputControllerTouchpadGestureDirection_Value9);
    EXPECT_EQ(controller.touchpad_gesture().angle(), 5.0f);
    EXPECT_EQ(controller.touchpad_gesture_state(), qv::sd::QVInputControllerTouchpadGestureState_Start);
    EXPECT_EQ(controller.hardware_index(), 7u);

    EXPECT_EQ(pose.transform().position().z(), 3.0f);
    EXPECT_EQ(pose.transform().rotation().w(), 1.0f);
}

TEST(InputControllerConversions, TimestampsFollowTheSteadyClockInMilliseconds) {
    // Takes fresh messages at each call, so a time stamp cannot be left over from an earlier
    // conversion.
    auto stamp = [] {
        qv::ch::InputControllerDataEvent event;
        qv::ch::TransformChannelDataEvent pose;
        ProtoUtils::ConvertTo(MakeController(), &event, &pose, 0);
        return event.state().timestamp_ms();
    };
    const uint64_t first = stamp();
    // Read after the first stamp was taken. The steady clock does not run backwards, so the stamp
    // cannot be later than this.
    const auto steadyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(first, static_cast<uint64_t>(steadyMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t second = stamp();
    // The sleep lasts at least 5 ms, and cutting to whole milliseconds cannot reduce the
    // difference below 5: 10.9 becomes 10, and 15.9 becomes 15.
    EXPECT_GE(second - first, 5u);
    EXPECT_GE(stamp(), second);
}

TEST(InputControllerConversions, WayBackBoundsTouchesAndKeepsLowByteOfHardwareIndex) {
    struct Case {
        int touches;  // entries of touch_pos_and_force and of is_touch_active in the message
        float expectedSecondX;
        bool expectedSecondActive;
    };
    // Touch i is sent with x equal to i. Without a second entry the old 9 stays, and with seven
    // entries the second touch still gets 1, as the surplus is ignored.
    const Case cases[] = {{0, 9.0f, false}, {1, 9.0f, false}, {2, 1.0f, true}, {7, 1.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.touches);
        qv::ch::InputControllerDataEvent event;
        // The mutable calls create the nested messages on first use; event keeps ownership of
        // them.
        qv::sd::QVInputControllerState_Controller* controller = event.mutable_state()->mutable_controller();
        for (int i = 0; i < c.touches; ++i) {
            qv::math::QVVec3f* touch = controller->add_touch_pos_and_force();
            touch->set_x(static_cast<float>(i));
            controller->add_is_touch_active(true);
        }
        controller->set_hardware_index(300);
        controller->set_button_state_bumper(true);

        // The guard lies behind the state and catches touches written past its arrays.
        struct Guarded {
            SdkInputControllerState state;
            uint64_t guard;
        } target{};
        // The x values sent run from 0 to 6 at most, so a 9 afterwards can only be this one.
        target.state.touch_pos_and_force[1].x = 9.0f;
        target.state.position = {5.0f, 5.0f, 5.0f};
        target.guard = 0x5A5A5A5A5A5A5A5Au;
        ProtoUtils::ConvertTo(event, &target.state);

        EXPECT_EQ(target.state.touch_pos_and_force[1].x, c.expectedSecondX);
        EXPECT_EQ(target.state.is_touch_active[1], c.expectedSecondActive);
        EXPECT_EQ(target.state.hardware_index, 44);  // 300 & 0xFF
        // The record stores buttons by the number of the enum, while the message has a named field
        // for this one.
        EXPECT_TRUE(target.state.button_state[qv::sd::QVInputControllerButton_Bumper]);
        EXPECT_EQ(target.state.position.x, 5.0f);  // the pose is not read from this event
        EXPECT_EQ(target.state.type, 1);           // default of an unset field
        EXPECT_EQ(target.state.dof, 2);
        EXPECT_EQ(target.guard, 0x5A5A5A5A5A5A5A5Au);
    }
}

TEST(InputControllerConversions, PublishedStateConvertsBack) {
    const SdkInputControllerState original = MakeController();
    qv::ch::InputControllerDataEvent event;
    qv::ch::TransformChannelDataEvent pose;
    ProtoUtils::ConvertTo(original, &event, &pose, 0);

    SdkInputControllerState back{};
    // The two calls complete each other: the event leaves the pose alone, and the pose message
    // leaves the remaining members alone.
    ProtoUtils::ConvertTo(event, &back);
    ProtoUtils::ConvertTo(pose, &back);
    EXPECT_EQ(back.position.y, 2.0f);
    EXPECT_EQ(back.orientation.w, 1.0f);
    EXPECT_EQ(back.touch_pos_and_force[1].y, 0.5f);
    // The flags come back reversed from those of the original record, since publishing derives
    // them from the forces 0 and 0.25.
    EXPECT_FALSE(back.is_touch_active[0]);
    EXPECT_TRUE(back.is_touch_active[1]);
    EXPECT_FALSE(back.button_state[0]);
    EXPECT_TRUE(back.button_state[2]);
    EXPECT_EQ(back.touchpad_gesture.type, 11);
    EXPECT_EQ(back.touchpad_gesture.finger_gap, 3.0f);
    EXPECT_EQ(back.touchpad_gesture_state, 2);
    EXPECT_EQ(back.hardware_index, 7);
}

TEST(InputControllerConversions, TransformEventWithoutTransformGivesOriginAndIdentity) {
    // The state starts with x at 1, so the 0 below shows that a missing transform resets the
    // position.
    SdkInputControllerState state = MakeController();
    ProtoUtils::ConvertTo(qv::ch::TransformChannelDataEvent(), &state);
    EXPECT_EQ(state.position.x, 0.0f);
    EXPECT_EQ(state.orientation.w, 1.0f);
    EXPECT_EQ(state.trigger_normalized, 0.75f);  // the rest is left alone
}

TEST(InputControllerConversions, TouchpadGestureBothWays) {
    // Type and direction differ, and so do the five floats, which makes an exchange of neighbours
    // visible.
    const SdkTouchpadGesture gesture{{0.1f, 0.2f, 0.3f}, 4, 7, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
    qv::sd::QVInputControllerTouchpadGesture message;
    ProtoUtils::ConvertTo(gesture, &message);
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.distance(), 2.5f);
    EXPECT_EQ(message.radius(), 4.5f);

    SdkTouchpadGesture back{};
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.pos_and_force.z, 0.3f);
    EXPECT_EQ(back.type, 4);
    EXPECT_EQ(back.direction, 7);
    EXPECT_EQ(back.speed, 1.5f);
    EXPECT_EQ(back.angle, 5.5f);
}

// Enum members outside their enum would trip the generated setters; they are logged and sent as the default.
TEST(InputControllerConversions, OutOfRangeEnumsAreSentAsDefaults) {
    // Has to exist before the conversion below, whose log records it counts.
    LogCapture log(kLogLevelInfo);
    SdkInputControllerState state = MakeController();
    // The three values lie outside on both sides of the ranges: 3 and 12 are too high, -1 is too
    // low. Each one costs a log record, hence the count of 3, and the event still ends up
    // complete.
    state.type = 3;
    state.dof = -1;
    state.touchpad_gesture.type = 12;
    qv::ch::InputControllerDataEvent event;
    qv::ch::TransformChannelDataEvent pose;
    ProtoUtils::ConvertTo(state, &event, &pose, 0);
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.state().controller().type(), qv::sd::QVInputControllerType_Value1);
    EXPECT_EQ(event.state().controller().dof(), qv::sd::QVInputControllerDof_6Dof);
    EXPECT_EQ(event.state().controller().touchpad_gesture().type(),
              qv::sd::QVInputControllerTouchpadGestureType_Value0);
    // ASSERT, because reading the first record of an empty list on the next line would be out of
    // bounds.
    ASSERT_EQ(log.Records().size(), 3u);
    EXPECT_EQ(log.Records()[0].level, kLogLevelError);
}

// Ids are 10 and 11, and the accuracies 1 and 2 differ from the overall accuracy of 3. Stream
// modes equal their index, and the middle stream alone is active, so controllers and streams can
// be told apart by their values.
SdkControllerSystemState MakeSystemState() {
    SdkControllerSystemState state{};
    state.accuracy = 3;
    for (uint8_t i = 0; i < 2; ++i) {
        state.controller_state[i].controller_id = static_cast<uint8_t>(10 + i);
        state.controller_state[i].accuracy = i + 1;
        for (int j = 0; j < 3; ++j) {
            state.controller_state[i].stream[j].is_active = (j == 1);
            state.controller_state[i].stream[j].mode = j;
        }
    }
    return state;
}

TEST(ControllerSystemStateConversions, AlwaysTwoControllersOfThreeStreams) {
    qv::sd::QVControllerSystemState message;
    message.add_controller_state()->add_stream();  // left from an earlier use: replaced, not added to
    ProtoUtils::ConvertTo(MakeSystemState(), &message);
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.accuracy(), qv::sd::QVControllerCalibAccuracy_Value3);
    // Appending to the controller left in the message would give 3 here.
    ASSERT_EQ(message.controller_state_size(), 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(message.controller_state(i).stream_size(), 3);
    }
    EXPECT_EQ(message.controller_state(1).controller_id(), 11u);
    EXPECT_EQ(message.controller_state(1).accuracy(), qv::sd::QVControllerCalibAccuracy_Value2);
    EXPECT_TRUE(message.controller_state(0).stream(1).is_active());
    EXPECT_EQ(message.controller_state(0).stream(2).mode(), qv::sd::QVControllerMode_Value2);

    // Zeroed before the way back, so ids and accuracies in it come from the message.
    SdkControllerSystemState back{};
    ProtoUtils::ConvertTo(message, &back);
    const SdkControllerSystemState expected = MakeSystemState();
    EXPECT_EQ(back.accuracy, expected.accuracy);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(back.controller_state[i].controller_id, expected.controller_state[i].controller_id);
        EXPECT_EQ(back.controller_state[i].accuracy, expected.controller_state[i].accuracy);
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(back.controller_state[i].stream[j].is_active, expected.controller_state[i].stream[j].is_active);
            EXPECT_EQ(back.controller_state[i].stream[j].mode, expected.controller_state[i].stream[j].mode);
        }
    }
}

// Sends four controllers with up to five streams to a record that takes two controllers of three
// streams. The surplus of both lists has to be dropped.
TEST(ControllerSystemStateConversions, WayBackIgnoresControllersAndStreamsBeyondTheRecord) {
    qv::sd::QVControllerSystemState message;
    message.set_accuracy(qv::sd::QVControllerCalibAccuracy_Value1);
    for (int i = 0; i < 4; ++i) {
        qv::sd::QVControllerState* controller = message.add_controller_state();
        controller->set_controller_id(20 + i);
        controller->set_accuracy(qv::sd::QVControllerCalibAccuracy_Value2);
        for (int j = 0; i < 3 && j < 5; ++j) {  // the third and fourth controllers have no streams
            qv::sd::QVControllerStream* stream = controller->add_stream();
            stream->set_is_active(true);
            stream->set_mode(qv::sd::QVControllerMode_Value3);
        }
    }
    // Leaves the second controller, which still fits into the record, with an empty stream list,
    // so too many and too few entries meet in one message.
    message.mutable_controller_state(1)->clear_stream();

    // The guard lies behind the state, where a third controller would be written.
    struct Guarded {
        SdkControllerSystemState state;
        uint64_t guard;
    } target{};
    target.guard = 0xA5A5A5A5A5A5A5A5u;
    ProtoUtils::ConvertTo(message, &target.state);
    EXPECT_EQ(target.guard, 0xA5A5A5A5A5A5A5A5u);
    EXPECT_EQ(target.state.accuracy, 1);
    EXPECT_EQ(target.state.controller_state[0].controller_id, 20);
    // Index 2 is the last stream of the record; the fourth and fifth entries sent have no place in
    // it.
    EXPECT_EQ(target.state.controller_state[0].stream[2].mode, 3);
    // A controller without streams still gives its id and accuracy.
    EXPECT_EQ(target.state.controller_state[1].controller_id, 21);
    EXPECT_EQ(target.state.controller_state[1].accuracy, 2);
    EXPECT_FALSE(target.state.controller_state[1].stream[0].is_active);
}

TEST(KeyboardConversions, EachKindFillsItsOneOfMember) {
    qv::ch::KeyboardDataEvent message;
    // The constructor with one unsigned argument makes a character event, the one with three
    // arguments a key event.
    ProtoUtils::ConvertTo(KeyboardEvent(65u), &message);
    ASSERT_TRUE(message.has_char_code());
    EXPECT_EQ(message.char_code(), 65u);
    EXPECT_TRUE(message.IsInitialized());

    // Reuses the message on purpose: setting one member of a oneof clears the other, so the
    // character code has to disappear.
    ProtoUtils::ConvertTo(KeyboardEvent(10, true, 3u), &message);
    EXPECT_FALSE(message.has_char_code());
    ASSERT_TRUE(message.has_key_up_down());
    EXPECT_EQ(message.key_up_down().key_code(), 10);
    EXPECT_TRUE(message.key_up_down().pressed());
    EXPECT_EQ(message.key_up_down().modifiers(), 3u);
    EXPECT_TRUE(message.IsInitialized());

    KeyboardEvent back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.GetKind(), KeyboardEvent::kKindKeyUpDown);
    EXPECT_EQ(back.GetKeyCode(), 10);
    EXPECT_TRUE(back.GetPressed());
    EXPECT_EQ(back.GetModifiers(), 3u);

    // Both objects still hold the key event, so this also checks the change back to a character in
    // the message and in the record.
    ProtoUtils::ConvertTo(KeyboardEvent(0x263Au), &message);
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.GetKind(), KeyboardEvent::kKindCharacter);
    EXPECT_EQ(back.GetCharCode(), 0x263Au);
}

// A KeyboardEvent built without arguments and a message without a oneof member have nothing to
// convert. Both directions log an error and leave the target as it was, which the values 7 and 66
// set beforehand make visible.
TEST(KeyboardConversions, WrongKindOrEmptyEventLogsAndChangesNothing) {
    LogCapture log(kLogLevelInfo);
    qv::ch::KeyboardDataEvent message;
    message.set_char_code(7);
    ProtoUtils::ConvertTo(KeyboardEvent(), &message);
    EXPECT_EQ(message.char_code(), 7u);

    KeyboardEvent target(66u);
    ProtoUtils::ConvertTo(qv::ch::KeyboardDataEvent(), &target);
    EXPECT_EQ(target.GetCharCode(), 66u);
    EXPECT_EQ(target.GetKind(), KeyboardEvent::kKindCharacter);

    // One record comes from each direction, and both carry the same function name and text.
    ASSERT_EQ(log.Records().size(), 2u);
    for (const CapturedRecord& record : log.Records()) {
        EXPECT_EQ(record.level, kLogLevelError);
        EXPECT_EQ(record.function, "ProtoUtilsDetail::ConvertTo");
        EXPECT_EQ(record.message, "Encountered wrong event type");
    }
}

TEST(KeyboardConversions, KeyCodeOutsideTheEnumIsSentAsDefault) {
    LogCapture log(kLogLevelInfo);
    qv::ch::KeyboardDataEvent message;
    // Key code 281 is not accepted by the enum: it is logged once and replaced by 0, while the
    // event is sent as a key event all the same.
    ProtoUtils::ConvertTo(KeyboardEvent(281, false, 0u), &message);
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.key_up_down().key_code(), 0);
    EXPECT_EQ(log.Records().size(), 1u);
}

using InputConversionsDeathTest = ::testing::Test;

// A null target is treated as a programming error that ends the process, unlike bad values in the
// data, which are logged and replaced.
TEST_F(InputConversionsDeathTest, NullEventEndsTheProcess) {
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv::ch::TransformChannelDataEvent pose;
    // The statement runs in the child, so the tests after it go on. The text is matched against
    // the error output of the child, and the pose is valid, so the null event is the sole null
    // pointer passed.
    EXPECT_DEATH(ProtoUtils::ConvertTo(MakeController(), nullptr, &pose, 0), "CHECK FAILED");
}

}  // namespace
