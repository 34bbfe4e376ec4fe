// The input-controller device end to end: hosted on its own thread as the program hosts it, registered with the
// stand-in server, driven by sdctl, its channel data read from the server's broadcast.
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::DovliteFixture;
using qvtest::SdctlResult;
using qvtest::TextField;

// Must equal the DeviceName in InputManifest. The device is started from the manifest by this
// name, and the raw sdctl requests are addressed to it.
constexpr const char* kDevice = "InputSparseDevice";
// Channel names count from 1 while controllers count from 0, so index 0 is InputController1State.
// InputManifest and ChannelProperties spell the same names out, and a renamed channel has to be
// changed there too.
const char* const kStateChannels[2] = {"InputController1State", "InputController2State"};
const char* const kTransformChannels[2] = {"InputController1Transform", "InputController2Transform"};
constexpr const char* kSystemChannel = "InputControllerSystemState";
constexpr const char* kKeyboardChannel = "InputKeyboardData";

// A manifest of the input-controller device alone; the rate is the device's own unless given.
std::string InputManifest(const std::string& extraEntryFields, const std::string& properties,
                          const std::string& updateHertz = "100") {
    // An empty rate drops the whole key, since a key without a value would not be JSON. The device
    // then runs at its own rate, which the start-up test expects to be 120.
    const std::string rate = updateHertz.empty() ? "" : "\"UpdateHertz\": " + updateHertz + ",";
    // extraEntryFields is pasted in as complete JSON members and must end with a comma, because
    // CustomChannels follows it. properties must not end with one, because its object closes right
    // after it.
    return R"({
  "ApplicationName": "InputTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "InputSparseDevice",
    "DeviceLabel": "Input Controllers",
    "DeviceType": "Input",
    )" + rate +
           R"(
    "ProducerChannels": ["InputController1State", "InputController2State", "InputController1Transform",
                         "InputController2Transform", "InputControllerSystemState", "InputKeyboardData"],
    )" + extraEntryFields +
           R"(
    "CustomChannels": [
      {"ChannelName": "InputController1State", "ChannelType": "Input Controller"},
      {"ChannelName": "InputController2State", "ChannelType": "Input Controller"},
      {"ChannelName": "InputController1Transform", "ChannelType": "Transform"},
      {"ChannelName": "InputController2Transform", "ChannelType": "Transform"},
      {"ChannelName": "InputControllerSystemState", "ChannelType": "Controller System State"},
      {"ChannelName": "InputKeyboardData", "ChannelType": "Keyboard Data"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// The six channel settings; `without` leaves one out, `renamed` points one at another channel.
std::string ChannelProperties(const std::string& without = "", const std::map<std::string, std::string>& renamed = {}) {
    // Setting names on the left, channel names on the right. A test can leave a setting out or
    // point it elsewhere while the manifest still declares all six channels, so only the lookup
    // through the setting fails.
    const std::map<std::string, std::string> settings = {
        {"InputController1StateChannel", "InputController1State"},
        {"InputController2StateChannel", "InputController2State"},
        {"InputController1TransformChannel", "InputController1Transform"},
        {"InputController2TransformChannel", "InputController2Transform"},
        {"InputControllerSystemStateChannel", "InputControllerSystemState"},
        {"InputKeyboardDataChannel", "InputKeyboardData"},
    };
    std::string text;
    for (const auto& [name, channel] : settings) {
        if (name == without) {
            continue;
        }
        // The replacements are keyed by the name of the setting, not by the channel it usually
        // points to.
        const auto other = renamed.find(name);
        // The comma goes in front of every entry but the first one written, so the list stays
        // valid JSON when a setting is left out, even the first.
        text += std::string(text.empty() ? "" : ",") + "\"" + name + "\": {\"Type\": \"string\", \"Default\": \"" +
                (other != renamed.end() ? other->second : channel) + "\"}";
    }
    return text;
}

qv::ch::InputControllerDataEvent DecodeState(const BroadcastEvent& event) {
    qv::ch::InputControllerDataEvent state;
    // Reported without stopping, as a function that returns a value cannot use ASSERT. After a
    // failed decode the caller still gets a message, and its own checks run on that.
    EXPECT_TRUE(event.Decode(state)) << event.channel;
    return state;
}

class InputDeviceTest : public qvtest::HostedDeviceTest<InputSparseDevice> {
protected:
    bool StartInput(const std::string& manifest) {
        // The outcome is returned and not asserted here, because one test below expects the start
        // to fail.
        return StartFromManifest(manifest, kDevice, new InputCommandHandler());
    }

    // Starts the device with the usual channels, waits until its channels are heard and takes the start-up
    // publication out of the way.
    void StartAndListen(const std::string& updateHertz = "100", const std::string& extraEntryFields = "") {
        // A failed ASSERT leaves this helper but not the test that called it, which then goes on
        // with a device that is not ready.
        ASSERT_TRUE(StartInput(InputManifest(extraEntryFields, ChannelProperties(), updateHertz)));
        for (const char* channel : {kStateChannels[0], kStateChannels[1], kSystemChannel, kKeyboardChannel}) {
            ASSERT_TRUE(harness.WaitForChannel(channel)) << channel;
        }
        // Collecting until 300 ms pass without an event empties the queue, so the events a test
        // reads later come from its own changes. The start-up test looks at what is stored here.
        startup = harness.CollectSettled(300);
    }

    SdctlResult Input(const std::vector<std::string>& arguments) { return Shortcut("input", arguments); }
    std::string Field(const std::vector<std::string>& arguments, const std::string& field) {
        // Every request made through Field or Success has its exit code checked too. The code is
        // expected to agree with the reply, so a refused request passes here, and the caller
        // decides whether the refusal was right.
        const SdctlResult result = Input(arguments);
        // sdctl exits 3 for a reply that says success: false.
        EXPECT_EQ(result.exitCode, TextField(result.out, "success") == "false" ? 3 : 0) << result.out << result.err;
        return TextField(result.out, field);
    }
    std::string Success(const std::vector<std::string>& arguments) { return Field(arguments, "success"); }

    // The events one change made, by channel.
    std::map<std::string, std::vector<BroadcastEvent>> Published(int quietMs = 300) {
        // Events are taken from the harness, so each call sees what came since the previous one.
        // It waits for a quiet spell so that a second publication of the same change is counted as
        // well.
        std::map<std::string, std::vector<BroadcastEvent>> byChannel;
        for (const BroadcastEvent& event : harness.CollectSettled(quietMs)) {
            byChannel[event.channel].push_back(event);
        }
        return byChannel;
    }

    // Both controller states of one publication, controller 0 first.
    std::vector<qv::ch::InputControllerDataEvent> StatesOf(std::map<std::string, std::vector<BroadcastEvent>>& events) {
        // The map is not const because operator[] adds an empty list for a missing channel, which
        // then fails the size check. The result is shorter than two in that case, so callers that
        // index it must check its size first.
        std::vector<qv::ch::InputControllerDataEvent> states;
        for (const char* channel : kStateChannels) {
            EXPECT_EQ(events[channel].size(), 1u) << channel;
            if (!events[channel].empty()) {
                states.push_back(DecodeState(events[channel][0]));
            }
        }
        return states;
    }

    std::vector<qv::sd::InputControllerResetEvent> AnnouncedResets() {
        // Each call reads the trace from its beginning, so the tests compare totals and not what
        // is new since the last call.
        std::vector<qv::sd::InputControllerResetEvent> resets;
        const auto isReset = DovliteFixture::ReceivedDeviceEvent("qv.sd.InputControllerResetEvent");
        for (const Json::Value& r : harness.Server().Trace()) {
            if (isReset(r)) {
                qv::sd::InputControllerResetEvent event;
                EXPECT_TRUE(qvtest::DecodeDeviceEvent(r, event));
                resets.push_back(event);
            }
        }
        return resets;
    }

    std::vector<BroadcastEvent> startup;
};

TEST_F(InputDeviceTest, StartUpPublishesBothControllersAndTheSystemStateOnceThenNothing) {
    StartAndListen("");
    // The manifest was written without a rate, so this is the device's own.
    EXPECT_EQ(Device()->GetUpdateHertz(), 120.0f);
    std::map<std::string, std::vector<BroadcastEvent>> events;
    for (const BroadcastEvent& event : startup) {
        events[event.channel].push_back(event);
    }
    // The two state channels and the system channel. No transform and no keyboard event belongs to
    // the start-up.
    EXPECT_EQ(events.size(), 3u);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(events[kStateChannels[i]].size(), 1u) << i;
        EXPECT_EQ(events[kStateChannels[i]][0].type, "qv.ch.InputControllerDataEvent");
        const qv::ch::InputControllerDataEvent state = DecodeState(events[kStateChannels[i]][0]);
        const auto& controller = state.state().controller();
        // Controllers count from 0 here, while the entries of the system state below count from 1.
        EXPECT_EQ(state.state().controller_id(), i);
        EXPECT_TRUE(controller.is_connected());
        EXPECT_EQ(controller.hardware_index(), i);
        EXPECT_EQ(controller.type(), qv::sd::QVInputControllerType_Value1);
        EXPECT_EQ(controller.dof(), qv::sd::QVInputControllerDof_6Dof);
        // The state event leaves the pose out. It travels on the transform channel of the
        // controller.
        EXPECT_FALSE(controller.has_position());
        EXPECT_FALSE(controller.has_orientation());
        ASSERT_EQ(controller.touch_pos_and_force_size(), 2);
        ASSERT_EQ(controller.is_touch_active_size(), 2);
        EXPECT_FALSE(controller.is_touch_active(0) || controller.is_touch_active(1));
        EXPECT_EQ(controller.touchpad_gesture_state(), qv::sd::QVInputControllerTouchpadGestureState_End);
    }
    ASSERT_EQ(events[kSystemChannel].size(), 1u);
    EXPECT_EQ(events[kSystemChannel][0].type, "qv.ch.ControllerSystemStateDataEvent");
    qv::ch::ControllerSystemStateDataEvent system;
    ASSERT_TRUE(events[kSystemChannel][0].Decode(system));
    EXPECT_EQ(system.state().accuracy(), qv::sd::QVControllerCalibAccuracy_Value3);
    ASSERT_EQ(system.state().controller_state_size(), 2);
    for (int j = 0; j < 2; ++j) {
        const qv::sd::QVControllerState& entry = system.state().controller_state(j);
        EXPECT_EQ(entry.controller_id(), static_cast<uint32_t>(j + 1));
        EXPECT_EQ(entry.accuracy(), qv::sd::QVControllerCalibAccuracy_Value3);
        ASSERT_EQ(entry.stream_size(), 3);
        // Three streams for each controller, all active while it is connected, with modes 0, 1 and
        // 2 in this order.
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(entry.stream(k).is_active());
            EXPECT_EQ(entry.stream(k).mode(), k);
        }
    }
    // Idle passes publish nothing, and neither do calls that store what is already there (as the window's panel
    // makes them in every frame).
    std::shared_ptr<InputSparseDevice> device = Device();
    // The setters are repeated with every poll, and each passes the value the start-up left:
    // connected, released, 0 and Value1. At 120 passes a second, 500 ms cover about 60 passes, any
    // of which would publish if a setter had marked a change.
    EXPECT_TRUE(qvtest::StaysTrueFor(
        [&] {
            device->SetInputControllerConnected(1, true);
            device->ReleaseButton(0, qv::sd::QVInputControllerButton_Bumper);
            device->SetInputControllerTrigger(0, 0.0f);
            device->SetType(1, qv::sd::QVInputControllerType_Value1);
            return harness.Drain().empty();
        },
        std::chrono::milliseconds(500)));
}

TEST_F(InputDeviceTest, EveryFieldSetsReadsBackAndPublishesBothControllers) {
    StartAndListen();
    // Position and orientation travel on the transform channel of their controller only.
    EXPECT_EQ(Success({"set-pos", "1", "1", "2", "3"}), "true");
    const SdctlResult position = Input({"get-pos", "1"});
    EXPECT_NE(position.out.find("qv.sd.input.GetPosition.Reply"), std::string::npos) << position.out;
    EXPECT_EQ(TextField(position.out, "x"), "1");
    EXPECT_EQ(TextField(position.out, "z"), "3");
    // The components are given as x, y, z, w, so this is y = 1, a half turn about the y axis.
    EXPECT_EQ(Success({"set-orient", "1", "0", "1", "0", "0"}), "true");
    EXPECT_EQ(Field({"get-orient", "1"}, "y"), "1");
    // Controller 0 still has the identity, so the request reached controller 1 alone.
    EXPECT_EQ(Field({"get-orient", "0"}, "w"), "1");
    auto events = Published();
    EXPECT_EQ(events.size(), 1u);
    // Position and orientation were set by two requests and give two events. The first one already
    // carries the new position.
    ASSERT_EQ(events[kTransformChannels[1]].size(), 2u);
    qv::ch::TransformChannelDataEvent transform;
    ASSERT_TRUE(events[kTransformChannels[1]][0].Decode(transform));
    EXPECT_EQ(transform.transform().position().y(), 2.0f);

    // Each state change publishes both controllers once.
    struct Change {
        std::vector<std::string> set;
        std::vector<std::string> get;
        std::string field;
        std::string value;
        size_t channels = 2;  // the two controller states, and the system state when the connection changed
    };
    // The rows build on one another, and the publication checked after the loop shows their sum.
    // Each must be a real change, or nothing would be published: trigger 0 goes to 0.25 first, so
    // that -0.5, clamped to 0, changes it again. The value 1.5 is clamped to 1. The first button
    // is set by name and read back by number.
    const Change changes[] = {
        {{"set-connected", "0", "0"}, {"get-connected", "0"}, "connected", "false", 3},
        {{"set-button", "1", "QVInputControllerButton_Move", "1"}, {"get-button", "1", "1"}, "pressed", "true"},
        {{"set-button", "1", "2", "1"}, {"get-button", "1", "2"}, "pressed", "true"},
        {{"set-button", "1", "3", "1"}, {"get-button", "1", "3"}, "pressed", "true"},
        {{"set-button", "1", "4", "1"}, {"get-button", "1", "4"}, "pressed", "true"},
        {{"set-button", "1", "0", "1"}, {"get-button", "1", "0"}, "pressed", "true"},
        {{"set-trigger", "1", "1.5"}, {"get-trigger", "1"}, "trigger_normalized", "1"},
        {{"set-trigger", "0", "0.25"}, {"get-trigger", "0"}, "trigger_normalized", "0.25"},
        {{"set-trigger", "0", "-0.5"}, {"get-trigger", "0"}, "trigger_normalized", "0"},
        {{"set-type", "0", "2"}, {"get-type", "0"}, "type", "QVInputControllerType_Value2"},
        {{"set-dof", "1", "1"}, {"get-dof", "1"}, "dof", "QVInputControllerDof_3Dof"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(::testing::PrintToString(change.set));
        EXPECT_EQ(Success(change.set), "true");
        EXPECT_EQ(Field(change.get, change.field), change.value);
        auto published = Published();
        // Counted before StatesOf runs, because its operator[] adds channels that are missing and
        // would raise the count.
        EXPECT_EQ(published.size(), change.channels);
        StatesOf(published);
    }
    // The last publication carries everything set so far.
    ASSERT_EQ(Success({"set-touch", "1", "1", "0.5", "-0.25", "0.75"}), "true");
    auto published = Published();
    const std::vector<qv::ch::InputControllerDataEvent> states = StatesOf(published);
    ASSERT_EQ(states.size(), 2u);
    const auto& first = states[0].state().controller();
    const auto& second = states[1].state().controller();
    EXPECT_FALSE(first.is_connected());
    // The request for -0.5 was the last one for this trigger and was clamped to 0.
    EXPECT_EQ(first.trigger_normalized(), 0.0f);
    EXPECT_EQ(first.type(), qv::sd::QVInputControllerType_Value2);
    EXPECT_TRUE(second.is_connected());
    EXPECT_TRUE(second.button_state_move() && second.button_state_app() && second.button_state_bumper() &&
                second.button_state_home_tap());
    // Buttons were pressed on controller 1 only, so this would catch a press stored for the wrong
    // controller.
    EXPECT_FALSE(first.button_state_move());
    EXPECT_EQ(second.trigger_normalized(), 1.0f);
    EXPECT_EQ(second.dof(), qv::sd::QVInputControllerDof_3Dof);
    EXPECT_EQ(second.touch_pos_and_force(1).x(), 0.5f);
    EXPECT_EQ(second.touch_pos_and_force(1).y(), -0.25f);
    EXPECT_EQ(second.touch_pos_and_force(1).z(), 0.75f);
    // A touch is published as active when its force is above 0. Touch 1 has 0.75 and touch 0 has
    // none.
    EXPECT_FALSE(second.is_touch_active(0));
    EXPECT_TRUE(second.is_touch_active(1));

    // A gesture keeps every field; its type stays after the gesture ended.
    ASSERT_EQ(Success({"start-gesture", "0", "5", "3", "0.1", "0.2", "0.3", "4", "5", "6", "7", "8"}), "true");
    // After the controller come type, direction, x, y, z, speed, distance, finger gap, radius and
    // angle. The values differ from one another, so two swapped fields would show.
    const SdctlResult gesture = Input({"get-gesture", "0"});
    for (const auto& [field, value] :
         std::map<std::string, std::string>{{"x", "0.1"},
                                            {"y", "0.2"},
                                            {"z", "0.3"},
                                            {"type", "QVInputControllerTouchpadGestureType_Value5"},
                                            {"direction", "QVInputControllerTouchpadGestureDirection_Value3"},
                                            {"speed", "4"},
                                            {"distance", "5"},
                                            {"finger_gap", "6"},
                                            {"radius", "7"},
                                            {"angle", "8"}}) {
        EXPECT_EQ(TextField(gesture.out, field), value) << field << "\n" << gesture.out;
    }
    // To be active, a gesture must be running and have the type asked for. Type 4 is refused while
    // type 5 runs, and type 5 itself after it has ended.
    EXPECT_EQ(Field({"gesture-active", "0", "5"}, "active"), "true");
    EXPECT_EQ(Field({"gesture-active", "0", "4"}, "active"), "false");
    published = Published();
    ASSERT_EQ(published[kStateChannels[0]].size(), 1u);
    EXPECT_EQ(DecodeState(published[kStateChannels[0]][0]).state().controller().touchpad_gesture_state(),
              qv::sd::QVInputControllerTouchpadGestureState_Start);
    ASSERT_EQ(Success({"continue-gesture", "0", "5"}), "true");
    // Read from the device itself, where the state is a plain number: 1 while the gesture
    // continues.
    EXPECT_EQ(Device()->GetInputState(0).touchpad_gesture_state, 1);
    ASSERT_EQ(Success({"end-gesture", "0", "5"}), "true");
    EXPECT_EQ(Field({"gesture-active", "0", "5"}, "active"), "false");
    EXPECT_EQ(Field({"get-gesture-type", "0"}, "gesture_type"), "QVInputControllerTouchpadGestureType_Value5");
    // Controller 1 never had a gesture, so it still answers the start value.
    EXPECT_EQ(Field({"get-gesture-type", "1"}, "gesture_type"), "QVInputControllerTouchpadGestureType_Value0");

    // Storing what is already there changes nothing and publishes nothing.
    harness.CollectSettled(300);
    EXPECT_EQ(Success({"set-button", "0", "2", "0"}), "true");
    EXPECT_EQ(Success({"set-connected", "1", "1"}), "true");
    // 7 is clamped to 1, which is what trigger 1 already holds. The comparison is made with the
    // clamped value, so nothing counts as changed.
    EXPECT_EQ(Success({"set-trigger", "1", "7"}), "true");
    EXPECT_EQ(Success({"set-dof", "1", "1"}), "true");
    EXPECT_TRUE(harness.Collect(300).empty());
}

TEST_F(InputDeviceTest, TouchSequenceBeginsMovesAndEnds) {
    StartAndListen();
    struct Step {
        std::vector<std::string> touch;  // x, y, force
        glm::vec3 stored;
        bool active;  // published is_touch_active of the touch
    };
    // The order of the steps matters, because what a request does depends on the place and force
    // left by the one before. Place and force are clamped first, x and y to -1 through 1 and the
    // force to 0 through 1. With force 0 the touch ends, and it keeps the last place.
    const Step steps[] = {
        {{"0.5", "0.5", "0.8"}, {0.5f, 0.5f, 0.8f}, true},  // begins
        {{"0.5", "0.5", "0.8"}, {0.5f, 0.5f, 0.8f}, true},  // moves, published again
        {{"0.5", "0.5", "0"}, {0.5f, 0.5f, 0.0f}, false},   // ends where it is
        {{"0.2", "0.1", "0"}, {0.2f, 0.1f, 0.0f}, false},   // begins, moves and ends elsewhere
        {{"3", "-3", "2"}, {1.0f, -1.0f, 1.0f}, true},      // clamped
        {{"3", "-3", "0"}, {1.0f, -1.0f, 0.0f}, false},     // not the stored place: moves, then ends
        {{"-0.25", "0.75", "0.5"}, {-0.25f, 0.75f, 0.5f}, true},
        {{"-0.25", "0.75", "-1"}, {-0.25f, 0.75f, 0.0f}, false},  // a negative force clamps to 0
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.touch));
        EXPECT_EQ(Success({"set-touch", "0", "1", step.touch[0], step.touch[1], step.touch[2]}), "true");
        const SdctlResult read = Input({"get-touch", "0", "1"});
        EXPECT_NE(read.out.find("qv.sd.input.GetTouchPosAndForce.Reply"), std::string::npos) << read.out;
        // Parsed back into a number, so the comparison does not depend on how the reply writes a
        // float.
        EXPECT_EQ(std::stof(TextField(read.out, "x")), step.stored.x);
        EXPECT_EQ(std::stof(TextField(read.out, "y")), step.stored.y);
        EXPECT_EQ(std::stof(TextField(read.out, "z")), step.stored.z);
        // Every request publishes, a touch ended where it was included.
        auto published = Published();
        // The second step repeats the first and is still published, unlike the setters of buttons,
        // trigger and connection, which ignore a value that is already stored.
        const std::vector<qv::ch::InputControllerDataEvent> states = StatesOf(published);
        ASSERT_EQ(states.size(), 2u);
        // The flag follows the force after clamping, so the last step with force -1 ends the touch
        // just as 0 does.
        EXPECT_EQ(states[0].state().controller().is_touch_active(1), step.active);
        // The steps use touch 1, and touch 0 must not become active along with it.
        EXPECT_FALSE(states[0].state().controller().is_touch_active(0));
    }
    // Touch 0 was never touched.
    EXPECT_EQ(Field({"get-touch", "0", "0"}, "z"), "0");
}

TEST_F(InputDeviceTest, InvalidControllerTouchButtonAndValuesAreRefusedWithoutChange) {
    StartAndListen();
    // Known values that are not 0, so the refused requests below can be shown to leave them alone.
    // Their publications are collected before the requests start.
    ASSERT_EQ(Success({"set-touch", "0", "0", "0.5", "0.5", "0.5"}), "true");
    ASSERT_EQ(Success({"set-trigger", "1", "0.5"}), "true");
    harness.CollectSettled(300);

    qvtest::LogCapture log;
    // Controller 2 does not exist: every setter fails, every getter answers its failure value.
    const std::vector<std::vector<std::string>> refusedSets = {
        {"set-pos", "2", "1", "1", "1"},
        {"set-orient", "2", "0", "0", "0", "1"},
        {"set-connected", "2", "1"},
        {"set-button", "2", "3", "1"},
        {"set-trigger", "2", "0.5"},
        {"set-touch", "2", "0", "0.5", "0.5", "0.5"},
        {"start-gesture", "2", "3"},
        {"continue-gesture", "2", "3"},
        {"end-gesture", "2", "3"},
        {"set-type", "2", "2"},
        {"set-dof", "2", "1"},
        // Touch 2 and 4294967295 do not exist either.
        {"set-touch", "0", "2", "0.1", "0.1", "0.1"},
        {"set-touch", "1", "4294967295", "0.1", "0.1", "0"},
        // Values that are not numbers are refused whole.
        {"set-trigger", "1", "nan"},
        {"set-touch", "0", "0", "nan", "0.5", "0"},
        {"set-touch", "0", "0", "0.1", "0.1", "nan"},
    };
    for (const auto& request : refusedSets) {
        SCOPED_TRACE(::testing::PrintToString(request));
        // The helper behind this also expects exit code 3 for each refusal.
        EXPECT_EQ(Success(request), "false");
    }
    // A failed read is answered like any other, with a fixed value. It is not 0 everywhere: the
    // orientation is the identity with w = 1. The row for gesture-active asks for type 0, the type
    // a failed read returns, and must still say false.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> failureValues = {
        {{"get-pos", "2"}, "x", "0"},
        {{"get-orient", "2"}, "w", "1"},
        {{"get-connected", "2"}, "connected", "false"},
        {{"get-button", "2", "3"}, "pressed", "false"},
        {{"get-trigger", "2"}, "trigger_normalized", "0"},
        {{"get-touch", "2", "0"}, "z", "0"},
        {{"get-touch", "0", "2"}, "z", "0"},
        {{"get-gesture", "2"}, "type", "QVInputControllerTouchpadGestureType_Value0"},
        {{"gesture-active", "2", "0"}, "active", "false"},
        {{"get-gesture-type", "2"}, "gesture_type", "QVInputControllerTouchpadGestureType_Value0"},
        {{"get-type", "2"}, "type", "QVInputControllerType_Value0"},
        {{"get-dof", "2"}, "dof", "QVInputControllerDof_None"},
    };
    for (const auto& [request, field, value] : failureValues) {
        SCOPED_TRACE(::testing::PrintToString(request));
        EXPECT_EQ(Field(request, field), value);
    }
    // A reset of controller 2 is answered and announces nothing.
    const SdctlResult reset = Input({"reset", "2"});
    // The reply to a reset does not report a failure, so sdctl exits with 0 even though the
    // controller does not exist.
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_NE(reset.out.find("qv.sd.input.ResetInputController.Reply"), std::string::npos) << reset.out;

    // A button number outside the enumeration reaches the device as it was sent and is refused there.
    const SdctlResult button9 =
        harness.Sdctl({"send-raw", kDevice, "qv.sd.input.SetButtonPressed", "08 00 10 09 18 01"});
    EXPECT_EQ(button9.exitCode, 3) << button9.err;
    EXPECT_EQ(TextField(button9.out, "success"), "false");
    EXPECT_EQ(
        TextField(harness.Sdctl({"send-raw", kDevice, "qv.sd.input.GetButtonPressed", "08 00 10 09"}).out, "pressed"),
        "false");
    // A refused number must not end up at button 0 either.
    EXPECT_EQ(Field({"get-button", "0", "0"}, "pressed"), "false");

    // The records name functions of the device, so these checks show that the requests travelled
    // through sdctl and the command handler and were refused by the device itself.
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::GetTransformDispatcher", "Invalid controller ID 2"))
        << log.Dump();
    // A request to set a button to 1 becomes a call of PressButton, hence this name in the record.
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::PressButton", "Invalid controller ID 2"));
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::ResetInputController", "Invalid controller ID 2"));
    // A touch request begins with MoveTouch, so a bad touch index is reported there, whatever the
    // force.
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::MoveTouch", "Invalid touch index 2"));
    // The largest 32-bit unsigned number is reported as it was sent and not as -1.
    EXPECT_TRUE(
        log.Has(kLogLevelError, "InputSparseDevice::GetInputControllerTouch", "Invalid touch index 4294967295"));
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::PressButton", "Invalid button 9"));
    EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::GetButtonPressed", "Invalid button 9"));

    // Nothing changed and nothing was published or announced.
    EXPECT_EQ(Field({"get-touch", "0", "0"}, "x"), "0.5");
    // The request with a NaN place had force 0. Had it been carried out in part, the touch would
    // have ended and this would read 0.
    EXPECT_EQ(Field({"get-touch", "0", "0"}, "z"), "0.5");
    EXPECT_EQ(Field({"get-trigger", "1"}, "trigger_normalized"), "0.5");
    EXPECT_TRUE(harness.Collect(300).empty());
    // The reset of controller 2 was answered, but it must not reach the other devices as an event.
    EXPECT_TRUE(AnnouncedResets().empty());
    const ControllerInputState first = Device()->GetInputState(0);
    // Buttons 0 and 3 are the ones that requests for button 9 or controller 2 could have hit by
    // mistake.
    EXPECT_FALSE(first.button_state[0] || first.button_state[3]);
}

// Infinities are numbers beyond the limits: clamped and answered with success, as any value outside them.
TEST_F(InputDeviceTest, InfiniteTriggerAndTouchValuesAreClamped) {
    StartAndListen();
    // The same touch request stands in three rows, each reading one of its coordinates. Trigger
    // and force are limited to 0 through 1, x and y to -1 through 1, so minus infinity becomes 0
    // for a force and -1 for y.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
        {{"set-trigger", "1", "inf"}, "trigger_normalized", "1"},
        {{"set-trigger", "1", "-inf"}, "trigger_normalized", "0"},
        {{"set-touch", "0", "0", "inf", "-inf", "inf"}, "x", "1"},
        {{"set-touch", "0", "0", "inf", "-inf", "inf"}, "y", "-1"},
        {{"set-touch", "0", "0", "inf", "-inf", "inf"}, "z", "1"},
        {{"set-touch", "0", "1", "0.5", "0.5", "-inf"}, "z", "0"},
    };
    for (const auto& [request, field, value] : cases) {
        SCOPED_TRACE(::testing::PrintToString(request));
        ASSERT_EQ(Success(request), "true");
        // The matching read is built from the request: the controller, and for a touch its index
        // as well.
        const std::vector<std::string> get = request[0] == "set-trigger"
                                                 ? std::vector<std::string>{"get-trigger", request[1]}
                                                 : std::vector<std::string>{"get-touch", request[1], request[2]};
        EXPECT_EQ(Field(get, field), value);
    }
    // The infinite force of the last case was clamped by itself, and the finite place sent with it
    // was stored as it was.
    EXPECT_EQ(Field({"get-touch", "0", "1"}, "x"), "0.5");
}

TEST_F(InputDeviceTest, RequestsDecodeLenientlyAndFeedbackPatternsAreNotImplemented) {
    StartAndListen();
    // Without its controller_id a request acts on controller 0.
    const SdctlResult connected = harness.Sdctl({"send-raw", kDevice, "qv.sd.input.SetConnected", "10 00"});
    EXPECT_EQ(TextField(connected.out, "success"), "true");
    EXPECT_EQ(Field({"get-connected", "0"}, "connected"), "false");
    // Controller 1 is checked as well, since the request without an id must not reach both.
    EXPECT_EQ(Field({"get-connected", "1"}, "connected"), "true");

    // Message type on the left, the command name that the answer reports on the right. The two do
    // not follow from one another, so the pairs are written out.
    const std::map<std::string, std::string> patterns = {
        {"qv.sd.QVInputStartControllerFeedbackPatternLED", "OnStartHapticsLED"},
        {"qv.sd.QVInputStartControllerFeedbackPatternEffectLED", "OnStartHapticsEffectLED"},
        {"qv.sd.QVInputStartControllerFeedbackPatternVibe", "OnStartHapticsBody"},
    };
    for (const auto& [type, name] : patterns) {
        // Not read: bytes that do not parse get the same answer.
        const SdctlResult answer = harness.Sdctl({"send-raw", kDevice, type, "ff ff"});
        // An error reply makes sdctl exit with 1, whereas a proper reply that says false makes it
        // exit with 3.
        EXPECT_EQ(answer.exitCode, 1) << answer.out;
        EXPECT_NE(answer.out.find("qv.dov.Error"), std::string::npos) << answer.out;
        EXPECT_NE(answer.out.find("Command [ " + name + " ] is not implemented."), std::string::npos) << answer.out;
    }
    const SdctlResult unknown = harness.Sdctl({"send-raw", kDevice, "qv.sd.input.SetColour", "08 01"});
    EXPECT_EQ(unknown.exitCode, 1);
    // A type the device does not know gets this other message, so it can be told apart from a
    // command that is known but not implemented.
    EXPECT_NE(unknown.out.find("unknown command type: qv.sd.input.SetColour"), std::string::npos) << unknown.out;
    // The device answers on afterwards.
    EXPECT_EQ(Field({"get-connected", "1"}, "connected"), "true");
}

TEST_F(InputDeviceTest, ResetIsAnnouncedOncePerRequestWithThePoseOfTheController) {
    StartAndListen();
    std::atomic<int> requested{0};
    // The comparison adds 1 for controller 0 and nothing for any other. The counter is atomic
    // because the device runs on its own thread while the test reads it.
    Device()->AddResetRequestListener(0, [&requested](uint32_t controller) { requested += controller == 0; });
    ASSERT_EQ(Success({"set-pos", "0", "1", "2", "3"}), "true");
    for (int i = 0; i < 2; ++i) {
        const SdctlResult reset = Input({"reset", "0"});
        ASSERT_EQ(reset.exitCode, 0) << reset.err;
        EXPECT_NE(reset.out.find("qv.sd.input.ResetInputController.Reply"), std::string::npos) << reset.out;
        // The second reset is sent after the first has been announced. Sent earlier, both could
        // fall before the same pass and give one event.
        ASSERT_TRUE(qvtest::WaitFor([&] { return AnnouncedResets().size() == static_cast<size_t>(i + 1); }));
    }
    // Waits a little longer, so a late third event would be noticed.
    ASSERT_TRUE(qvtest::StaysTrueFor([&] { return AnnouncedResets().size() == 2u; }, std::chrono::milliseconds(300)));
    for (const qv::sd::InputControllerResetEvent& event : AnnouncedResets()) {
        EXPECT_EQ(event.controller_id(), 0u);
        EXPECT_EQ(event.position().x(), 1.0f);
        EXPECT_EQ(event.position().z(), 3.0f);
        // Only the position was set, so the event carries the identity as its orientation.
        EXPECT_EQ(event.orientation().w(), 1.0f);
    }
    // The listener hears every request, so two requests make two calls.
    EXPECT_EQ(requested.load(), 2);
    // The pose stays where it was.
    EXPECT_EQ(Field({"get-pos", "0"}, "y"), "2");
}

TEST_F(InputDeviceTest, ResetsRequestedWithinOnePassGiveOneEvent) {
    // Two passes a second: calls made back to back land before the same pass.
    StartAndListen("2");
    // The calls go straight to the device, because two sdctl runs could take longer than the half
    // second between passes.
    std::shared_ptr<InputSparseDevice> device = Device();
    device->GetTransformDispatcher(1)->SetPosition(glm::vec3(7, 8, 9));
    device->ResetInputController(1);
    device->ResetInputController(1);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !AnnouncedResets().empty(); }));
    // At two passes a second, 1200 ms contain at least two more passes. A request left standing
    // after its announcement would be announced again in one of them.
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return AnnouncedResets().size() == 1u; }, std::chrono::milliseconds(1200)));
    const qv::sd::InputControllerResetEvent event = AnnouncedResets().at(0);
    EXPECT_EQ(event.controller_id(), 1u);
    EXPECT_EQ(event.position().y(), 8.0f);
}

TEST_F(InputDeviceTest, ResetFromAnotherDeviceMovesTheControllerWithoutPublishing) {
    StartAndListen();
    std::atomic<int> applied{0};
    // This listener hears resets that were applied to controller 1, unlike the request listener of
    // the earlier test. Its count is compared at each stage below.
    Device()->AddResetListener(1, [&applied](uint32_t) { ++applied; });
    // The event needs a sender other than the device under test, because the device ignores its
    // own announcements.
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "Input");
    ASSERT_GT(other, 0);

    qv::sd::InputControllerResetEvent reset;
    reset.set_controller_id(1);
    ProtoUtils::ConvertTo(glm::vec3(4, 5, 6), reset.mutable_position());
    ProtoUtils::ConvertTo(glm::quat(0, 0, 1, 0), reset.mutable_orientation());  // w, x, y, z
    harness.SendDeviceEvent(other, "qv.sd.InputControllerResetEvent", reset.SerializeAsString());
    // The event passes through the server and is applied on the device's thread, so the test has
    // to wait for the new position.
    ASSERT_TRUE(
        qvtest::WaitFor([&] { return Device()->GetTransformDispatcher(1)->GetPosition() == glm::vec3(4, 5, 6); }));
    EXPECT_EQ(Field({"get-pos", "1"}, "z"), "6");
    EXPECT_EQ(Field({"get-orient", "1"}, "y"), "1");
    EXPECT_EQ(Field({"get-pos", "0"}, "x"), "0");
    // Moving the controller this way must put nothing on the channels, although a position set by
    // request is published.
    EXPECT_TRUE(harness.Collect(300).empty());
    EXPECT_EQ(applied.load(), 1);

    // The device's own announcement and events of other types are ignored; an unknown controller is logged.
    qvtest::LogCapture log;
    qv::sd::InputControllerResetEvent own = reset;
    // An x of -1 makes the ignored events differ from the pose already taken over, so one applied
    // by mistake would show in the position.
    own.mutable_position()->set_x(-1);
    harness.SendDeviceEvent(Device()->GetDeviceId(), "qv.sd.InputControllerResetEvent", own.SerializeAsString());
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", own.SerializeAsString());
    // Sent last as an end mark: if events arrive in the order of sending, the two before it have
    // been handled once its record appears.
    qv::sd::InputControllerResetEvent fifth = reset;
    fifth.set_controller_id(5);
    harness.SendDeviceEvent(other, "qv.sd.InputControllerResetEvent", fifth.SerializeAsString());
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return log.Has(kLogLevelError, "InputSparseDevice::OnInputControllerReset", "Invalid controller ID 5");
    })) << log.Dump();
    EXPECT_EQ(Device()->GetTransformDispatcher(1)->GetPosition(), glm::vec3(4, 5, 6));
    // Neither the ignored events nor the unknown controller called the listener.
    EXPECT_EQ(applied.load(), 1);

    // A payload without all its fields resets controller 0 to the origin.
    Device()->GetTransformDispatcher(0)->SetInitialTransform(glm::vec3(2, 2, 2), glm::quat(1, 0, 0, 0));
    qv::sd::InputControllerResetEvent partial;
    // The payload names controller 1 and has a position, but no orientation. It is given up as a
    // whole: the default controller 0 goes to the origin, and controller 1 stays at (4, 5, 6).
    partial.set_controller_id(1);
    *partial.mutable_position() = reset.position();
    // SerializePartialAsString is needed here because SerializeAsString expects all required
    // fields to be set.
    harness.SendDeviceEvent(other, "qv.sd.InputControllerResetEvent", partial.SerializePartialAsString());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Device()->GetTransformDispatcher(0)->GetPosition() == glm::vec3(0); }));
    EXPECT_EQ(Device()->GetTransformDispatcher(1)->GetPosition(), glm::vec3(4, 5, 6));

    // A NaN pose is not taken over: the controller goes to the origin instead.
    qv::sd::InputControllerResetEvent nan = reset;
    // One NaN component is enough, as the whole pose is dropped and neither x nor z is kept.
    nan.mutable_position()->set_y(std::nanf(""));
    harness.SendDeviceEvent(other, "qv.sd.InputControllerResetEvent", nan.SerializeAsString());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Device()->GetTransformDispatcher(1)->GetPosition() == glm::vec3(0); }));
    // The reset with the NaN pose counts as applied to controller 1. The incomplete payload went
    // to controller 0, where no listener is registered.
    EXPECT_EQ(applied.load(), 2);
    EXPECT_TRUE(harness.Collect(200).empty());
}

TEST_F(InputDeviceTest, KeyboardEventsArePublishedOnePerPassInOrder) {
    // One pass a second: the events are read when the test polls, so a loaded machine can delay the first read; at
    // this rate it would have to stall for a whole second to hide that the three went out in separate passes.
    StartAndListen("1");
    std::shared_ptr<InputSparseDevice> device = Device();
    // The events differ in kind: a character, then a key going down with modifiers 3, then the
    // same key going up. That makes their order visible in what is published.
    device->PushKeyboardEvent(KeyboardEventData(static_cast<uint32_t>('a')));
    device->PushKeyboardEvent(KeyboardEventData(qv::sd::QVKeyCode_Value65, true, 3u));
    device->PushKeyboardEvent(KeyboardEventData(qv::sd::QVKeyCode_Value65, false, 0u));
    std::vector<BroadcastEvent> events;
    // The events arrive about a second apart, so each poll adds what it finds until three are
    // there.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const BroadcastEvent& event : harness.Drain()) {
            events.push_back(event);
        }
        return events.size() >= 3;
    }));
    // Fatal on a mismatch because the list is indexed below. It also catches an event too many.
    ASSERT_EQ(events.size(), 3u);
    qv::ch::KeyboardDataEvent keys[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].channel, kKeyboardChannel);
        EXPECT_EQ(events[i].type, "qv.ch.KeyboardDataEvent");
        ASSERT_TRUE(events[i].Decode(keys[i]));
    }
    EXPECT_EQ(keys[0].char_code(), static_cast<uint32_t>('a'));
    EXPECT_TRUE(keys[1].has_key_up_down());
    EXPECT_TRUE(keys[1].key_up_down().pressed());
    EXPECT_EQ(keys[1].key_up_down().modifiers(), 3u);
    EXPECT_FALSE(keys[2].key_up_down().pressed());
    // One per pass: two pass intervals (2 s) lie between the first and the third; all in one pass would be
    // microseconds apart.
    EXPECT_GE(events[2].received - events[0].received, std::chrono::milliseconds(1000));
}

TEST_F(InputDeviceTest, ObservedDisconnectChangesOnlyTheSystemState) {
    // The trailing comma belongs to the text, since InputManifest puts more members after it.
    StartAndListen("100", R"("ObserverChannels": ["InputController1State", "InputController2State"],)");
    ASSERT_TRUE(harness.OpenPublisher());
    // A complete state (an incomplete one is not taken), told apart from the device's own by its hardware index.
    ControllerInputState disconnected = Device()->GetInputState(1);
    // Copied from the device and changed in two fields, so the disconnect is the one difference
    // that the device should act on.
    disconnected.is_connected = false;
    disconnected.hardware_index = 7;
    qv::ch::InputControllerDataEvent observed;
    qv::ch::TransformChannelDataEvent unusedPose;
    // The conversion also fills a pose, which is not needed here because the state channel carries
    // none.
    ProtoUtils::ConvertTo(disconnected, &observed, &unusedPose, 1);
    // Published until the server has the publisher connected and the device has seen it.
    BroadcastEvent system;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        // Sending the same state again is harmless: the first one that is seen disconnects the
        // controller, and the later ones find it disconnected.
        harness.Publish(kStateChannels[1], observed);
        return harness.WaitForEvent(kSystemChannel, &system, 100);
    }));
    qv::ch::ControllerSystemStateDataEvent event;
    ASSERT_TRUE(system.Decode(event));
    // The entries are indexed from 0, so index 1 is controller 1, whose three streams turn
    // inactive. Controller 0 keeps its own.
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(event.state().controller_state(0).stream(k).is_active());
        EXPECT_FALSE(event.state().controller_state(1).stream(k).is_active());
    }
    EXPECT_FALSE(Device()->GetInputControllerConnected(1));
    // The controller state is not published for it: only what the publisher sent comes back.
    for (const BroadcastEvent& other : harness.Collect(300)) {
        // Repeated sends can leave several events of the test's own on this channel, so the
        // channel is checked and not the number of events.
        EXPECT_EQ(other.channel, kStateChannels[1]);
    }
    // The next change publishes both controllers with controller 1 disconnected.
    ASSERT_EQ(Success({"set-trigger", "0", "0.5"}), "true");
    BroadcastEvent published;
    ASSERT_TRUE(harness.WaitForEvent(kStateChannels[1], &published));
    // Skip what the test itself published on the channel.
    while (DecodeState(published).state().controller().hardware_index() == 7) {
        // The device still publishes its own hardware index 1, as only the connection was taken
        // over from the observed state. Had it taken over 7 as well, this loop would find no event
        // to stop at and the wait would fail.
        ASSERT_TRUE(harness.WaitForEvent(kStateChannels[1], &published));
    }
    EXPECT_FALSE(DecodeState(published).state().controller().is_connected());
}

TEST_F(InputDeviceTest, MissingOrMistypedChannelFailsTheStartWithItsMessage) {
    struct Case {
        std::string without;
        std::map<std::string, std::string> renamed;
        std::string message;
    };
    // Settings count the controllers from 1 and messages from 0, so InputController1StateChannel
    // appears as controller 0. The message ends with the configured channel name. For a missing
    // setting that name is empty, which leaves the space at the end.
    const Case cases[] = {
        {"InputController1StateChannel", {}, "Failed to find input controller 0 state channel "},
        {"InputController2StateChannel", {}, "Failed to find input controller 1 state channel "},
        {"InputController1TransformChannel", {}, "Failed to find input controller 0 transform producer channel "},
        {"",
         {{"InputController2TransformChannel", "InputController2State"}},
         "Failed to find input controller 1 transform producer channel InputController2State"},
        {"InputControllerSystemStateChannel", {}, "Failed to find controller system state producer channel "},
        {"InputKeyboardDataChannel", {}, "Failed to find keyboard data producer channel "},
        {"", {{"InputKeyboardDataChannel", "Elsewhere"}}, "Failed to find keyboard data producer channel Elsewhere"},
        // A producer channel of another type would be handed records it does not carry.
        {"",
         {{"InputController1StateChannel", "InputController1Transform"}},
         "Failed to find input controller 0 state channel InputController1Transform"},
        {"",
         {{"InputControllerSystemStateChannel", "InputKeyboardData"}},
         "Failed to find controller system state producer channel InputKeyboardData"},
        {"",
         {{"InputKeyboardDataChannel", "InputControllerSystemState"}},
         "Failed to find keyboard data producer channel InputControllerSystemState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A capture for each case, opened before the start, so the record must come from this
        // start and not from an earlier one.
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(StartInput(InputManifest("", ChannelProperties(c.without, c.renamed))));
        EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::Init", c.message)) << log.Dump();
        // Stopped even though the start failed, so the next case can start a device in the same
        // fixture.
        host.StopDevice();
    }
}

TEST_F(InputDeviceTest, ObserversAreOptionalAndTheirAbsenceIsNoted) {
    // Opened before the start and at the verbose level, because these notes are written while the
    // device initialises and are not errors.
    qvtest::LogCapture log(kLogLevelVerbose);
    // The state and the transform of controller 0 are observed, nothing of controller 1. The start
    // must succeed all the same, with a note for each observer of controller 1 and none for
    // controller 0.
    ASSERT_TRUE(StartInput(InputManifest(
        R"("ObserverChannels": ["InputController1Transform", "InputController1State"],)", ChannelProperties())));
    EXPECT_FALSE(
        log.Has(kLogLevelVerbose, "InputSparseDevice::Init", "Failed to find input controller 0 state observer"));
    EXPECT_TRUE(
        log.Has(kLogLevelVerbose, "InputSparseDevice::Init", "Failed to find input controller 1 state observer"));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "InputSparseDevice::Init",
                        "Failed to find input controller 1 transform observer channel InputController2Transform, "
                        "will not use globally corrected input controller transform values"))
        << log.Dump();
    EXPECT_FALSE(log.Mentions("input controller 0 transform observer"));
}

// The window's panel calls the device from the main thread while the device runs requests and passes on its own.
TEST_F(InputDeviceTest, MainThreadCallsRaceNoRequestOrPass) {
    // At 1000 passes a second, passes overlap with the calls of the panel thread far more often
    // than at the usual 100.
    StartAndListen("1000");
    std::shared_ptr<InputSparseDevice> device = Device();
    // Written by the test and read by the panel thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread panel([&] {
        for (int frame = 0; !stop.load(); ++frame) {
            // Controllers alternate between frames, so the calls meet the requests below on both
            // of them.
            const uint32_t controller = frame % 2;
            device->SetInputControllerConnected(controller, true);
            device->PressButton(controller, 1 + frame % 4);
            // One button goes down while the next one comes up, wrapping from 4 to 1: frame 3
            // presses 4 and releases 1. The states thus keep changing and the passes have
            // something to publish.
            device->ReleaseButton(controller, 1 + (frame + 1) % 4);
            device->SetInputControllerTrigger(controller, (frame % 10) / 10.0f);
            device->MoveTouch(controller, frame % 2, 0.1f, 0.2f, 0.3f);
            // Ends the touch that this frame did not move, so touches begin and end all the time.
            device->EndTouch(controller, (frame + 1) % 2);
            if (auto dispatcher = device->GetTransformDispatcher(controller)) {
                dispatcher->SetPosition(glm::vec3(static_cast<float>(frame), 0.0f, 0.0f));
            }
            if (frame % 100 == 0) {
                // Events leave the queue one per pass. With 100 frames of at least 200
                // microseconds each, one is added every 20 ms or more, which the passes can keep
                // up with.
                device->PushKeyboardEvent(KeyboardEventData(static_cast<uint32_t>('k')));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The loop checks that requests are answered, but not what they stored, since the panel may
    // overwrite it at once. It uses EXPECT throughout: an ASSERT could leave the test before the
    // join, and destroying a running thread object ends the program.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Success({"set-touch", "1", "0", "0.5", "0.5", "0.5"}), "true");
        EXPECT_EQ(Success({"set-button", "0", "3", "1"}), "true");
        EXPECT_EQ(Input({"get-pos", "0"}).exitCode, 0);
        EXPECT_EQ(Input({"reset", "1"}).exitCode, 0);
    }
    stop.store(true);
    // The thread uses locals of this test by reference, so it must have ended before they go out
    // of scope.
    panel.join();
    // The panel stored true in every frame and no request changed it, so this value is certain
    // despite the race.
    EXPECT_TRUE(device->GetInputControllerConnected(1));
}

TEST(InputSparseDeviceLabels, ControllerIndexFromLabel) {
    // The index is the number at the end of the label minus 1: 12 gives 11 and -3 gives -4. The
    // number 0 gives 0 and not -1, like a label without a number. A number too large for the type
    // gives INT32_MAX, so callers have to check the range themselves.
    const std::pair<std::string, int32_t> cases[] = {
        {"Input Controller 1", 0},
        {"Input Controller 2", 1},
        {"Input Controller 0", 0},
        {"Input Controller 12", 11},
        {"Anything at all x 2", 1},
        {"Input Controller ", 0},
        {"Input", 0},
        {"", 0},
        {"Input Controller x", 0},
        {"Input Controller -3", -4},
        {"Input Controller 99999999999999999999", INT32_MAX},
    };
    for (const auto& [label, index] : cases) {
        EXPECT_EQ(InputSparseDevice::ControllerIndexFromLabel(label), index) << "'" << label << "'";
    }
}

}  // namespace
