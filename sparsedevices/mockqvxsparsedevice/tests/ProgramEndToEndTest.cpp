// The head-pose, eye-tracking, hand-tracking and input-controller devices in the program itself, against the stand-in
// server: what a user of the control client sees.
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/Wait.h"
#include "shared/utils/Process.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::DovliteFixture;
using qvtest::ServerHarness;
using qvtest::TextField;

// Generous: a sanitizer build on a machine saturated by other work starts the devices slowly.
constexpr int kStartMs = 40000;
constexpr int kEndMs = 15000;

// The last of the keypoint events so far clears the hand: all 24 keypoints, at the origin.
bool EndsCleared(const std::vector<BroadcastEvent>& keypoints) {
    qv::ch::HandTrackingKeypointDataEvent last;
    return !keypoints.empty() && keypoints.back().Decode(last) && last.keypoints_size() == 24 &&
           last.keypoints(13).transform().position().y() == 0.0f;
}

class ProgramEndToEndTest : public qvtest::ServerTest {
protected:
    void TearDown() override {
        if (program && program->IsRunning()) {
            program->Kill();
        }
    }

    void StartProgram(const std::string& manifestPath) {
        program.emplace(
            ProcessFactory({MOCKQVX_PROGRAM_PATH, "-x", "-m", manifestPath}).CaptureOutput().PipeInput().Spawn());
    }

    // Runs to the end; the exit code and everything the program wrote.
    ProcessResult Finish(int timeoutMs = kEndMs) {
        ProcessResult result = program->Wait(static_cast<uint64_t>(qvtest::ScaledWaitMs(timeoutMs)));
        if (result.status == ProcessStatus::Running) {
            ADD_FAILURE() << "the program did not end in time";
            result = program->Kill();
        }
        return program->Finalize(result);
    }

    // The "quit-app" request to one of the program's devices ends the program with exit code 1.
    void QuitThrough(const std::string& deviceName) {
        const qvtest::SdctlResult quit = harness.Sdctl({"device", deviceName, "quit-app"});
        EXPECT_EQ(quit.exitCode, 0) << quit.err;
        const ProcessResult result = Finish();
        EXPECT_EQ(result.status, ProcessStatus::Exited);
        EXPECT_EQ(result.code, 1) << result.stdoutText << result.stderrText;
    }

    int32_t DeviceId(const std::string& name) {
        for (const Json::Value& device : harness.Server().CommandJson("devices")) {
            if (device["name"] == name) {
                return device["id"].asInt();
            }
        }
        return 0;
    }

    // The events of changes that publish `count` in all: collected until that many came (up to 20 s), then what else
    // arrives within 300 ms. A quiet spell alone does not end it: on a loaded machine the server may relay a later
    // change's events well after the first change's.
    std::vector<BroadcastEvent> CollectCount(size_t count) {
        std::vector<BroadcastEvent> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (const BroadcastEvent& event : harness.CollectSettled(300, 1000)) {
                events.push_back(event);
            }
        }
        for (const BroadcastEvent& event : harness.Collect(300)) {
            events.push_back(event);
        }
        return events;
    }

    std::vector<BroadcastEvent> EventsOn(const std::string& channel, int waitMs) {
        std::vector<BroadcastEvent> chosen;
        for (const BroadcastEvent& event : harness.CollectSettled(waitMs)) {
            if (event.channel == channel) {
                chosen.push_back(event);
            } else {
                ADD_FAILURE() << "unexpected event on " << event.channel;
            }
        }
        return chosen;
    }

    std::string Success(const std::vector<std::string>& arguments) {
        const qvtest::SdctlResult result = harness.Sdctl(arguments);
        // sdctl exits 3 for a reply that says success: false.
        EXPECT_EQ(result.exitCode, TextField(result.out, "success") == "false" ? 3 : 0) << result.out << result.err;
        return TextField(result.out, "success");
    }

    std::string WriteManifest(const std::string& text) {
        const std::string path = harness.Server().WorkDirectory() + "/manifest.json";
        std::ofstream(path) << text;
        return path;
    }

    // Waits until every device of the default manifest runs and takes the input device's start-up publication
    // out of the way; that publication is what comes back.
    std::vector<BroadcastEvent> WaitForDefaultDevices() {
        EXPECT_TRUE(harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"),
                                                  kStartMs));
        for (const char* channel : {"HeadTransform", "HeadTrackingState", "EyeFixation", "EyeTrackingState",
                                    "HandTrackingData", "LeftHandKeypoints", "RightHandKeypoints", "RightHandCenter",
                                    "InputController1State", "InputController2State", "InputControllerSystemState"}) {
            EXPECT_TRUE(harness.WaitForChannel(channel)) << channel;
        }
        BroadcastEvent system;
        EXPECT_TRUE(harness.WaitForEvent("InputControllerSystemState", &system));
        std::vector<BroadcastEvent> startup = harness.CollectSettled(300, 0);
        startup.push_back(system);
        return startup;
    }

    std::optional<Process> program;
};

TEST_F(ProgramEndToEndTest, HeadAndEyesFromTheDefaultManifest) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    WaitForDefaultDevices();
    const int32_t headId = DeviceId("HeadposeSparseDevice");
    ASSERT_GT(headId, 0);

    // The head position: set, read back, exactly one transform event with its flags and contributor.
    EXPECT_EQ(Success({"head", "set-pos", "1", "2", "3"}), "true");
    const std::string position = harness.Sdctl({"head", "get-pos"}).out;
    EXPECT_EQ(TextField(position, "x"), "1");
    EXPECT_EQ(TextField(position, "y"), "2");
    EXPECT_EQ(TextField(position, "z"), "3");
    std::vector<BroadcastEvent> events = EventsOn("HeadTransform", 400);
    ASSERT_EQ(events.size(), 1u);
    qv::ch::TransformChannelDataEvent transform;
    ASSERT_TRUE(events[0].Decode(transform));
    EXPECT_TRUE(transform.absolute_position());
    EXPECT_FALSE(transform.absolute_orientation() || transform.translate_relative() || transform.rotate_relative());
    ASSERT_EQ(transform.contributors_size(), 1);
    EXPECT_EQ(transform.contributors(0).contributor_id(), headId);
    EXPECT_EQ(transform.contributors(0).sequence(), 1);

    // Confidence, then mode: one state event each, carrying all four fields.
    EXPECT_EQ(Success({"head", "set-conf", "0.5"}), "true");
    events = EventsOn("HeadTrackingState", 400);
    ASSERT_EQ(events.size(), 1u);
    qv::ch::HeadTrackingStateDataEvent state;
    ASSERT_TRUE(events[0].Decode(state));
    EXPECT_EQ(state.confidence(), 0.5f);
    EXPECT_TRUE(state.has_map_events());
    EXPECT_EQ(Success({"head", "set-mode", "1"}), "true");
    events = EventsOn("HeadTrackingState", 400);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].Decode(state));
    EXPECT_EQ(state.mode(), qv::sd::QVHeadTrackingMode_Unavailable);
    EXPECT_EQ(state.confidence(), 0.5f);

    // A NaN position is refused, nothing published.
    EXPECT_EQ(Success({"head", "set-pos", "nan", "0", "0"}), "false");
    EXPECT_TRUE(harness.Collect(300).empty());

    // A reset announced by another device moves the head without a transform event.
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "Headpose");
    ASSERT_GT(other, 0);
    qv::sd::HeadposeResetEvent reset;
    reset.mutable_position()->set_x(4);
    reset.mutable_position()->set_y(5);
    reset.mutable_position()->set_z(6);
    reset.mutable_orientation()->set_x(0);
    reset.mutable_orientation()->set_y(0);
    reset.mutable_orientation()->set_z(0);
    reset.mutable_orientation()->set_w(1);
    harness.SendDeviceEvent(other, "qv.sd.HeadposeResetEvent", reset.SerializeAsString());
    EXPECT_TRUE(qvtest::WaitFor([&] { return TextField(harness.Sdctl({"head", "get-pos"}).out, "x") == "4"; }));
    EXPECT_TRUE(harness.Collect(300).empty());

    // The eyes: a blink, an error and a calibration status each publish the state once.
    EXPECT_EQ(Success({"eye", "set-blink", "left", "1"}), "true");
    events = EventsOn("EyeTrackingState", 400);
    ASSERT_EQ(events.size(), 1u);
    qv::ch::EyeTrackingStateDataEvent eyes;
    ASSERT_TRUE(events[0].Decode(eyes));
    EXPECT_TRUE(eyes.state().left_blink());
    EXPECT_FALSE(eyes.state().right_blink());
    EXPECT_EQ(Success({"eye", "set-error", "1"}), "true");
    events = EventsOn("EyeTrackingState", 400);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].Decode(eyes));
    EXPECT_EQ(eyes.state().error(), qv::sd::QVEyeTrackingError_Generic);
    EXPECT_EQ(Success({"eye", "set-calib", "2"}), "true");
    events = EventsOn("EyeTrackingState", 400);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].Decode(eyes));
    EXPECT_EQ(eyes.state().calibration_status(), qv::sd::QVEyeTrackingCalibrationStatus_Good);
    EXPECT_TRUE(eyes.state().left_blink());

    // The application quits on request: exit code 1 once devices ran.
    QuitThrough("HeadposeSparseDevice");
}

TEST_F(ProgramEndToEndTest, HandsFromTheDefaultManifestWithItsKeyPoseFile) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    WaitForDefaultDevices();

    const qvtest::SdctlResult fresh = harness.Sdctl({"hand", "get-state", "left"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(TextField(fresh.out, "keypose"), "QVHandTrackingKeyPose_NoHand");
    const qvtest::SdctlResult create = harness.Sdctl({"hand", "create"});
    EXPECT_EQ(TextField(create.out, "result"), "0") << create.out << create.err;
    EXPECT_EQ(TextField(create.out, "handle"), "2");
    EXPECT_TRUE(harness.Collect(300).empty());

    // The open right hand: its state once, then all 24 keypoints of the default file, mirrored, on every pass.
    EXPECT_EQ(Success({"hand", "set-state", "right", "QVHandTrackingKeyPose_OpenHand"}), "true");
    std::vector<BroadcastEvent> events = harness.CollectUntil("RightHandKeypoints", 2);
    std::vector<qv::ch::HandTrackingKeypointDataEvent> right;
    int handData = 0;
    for (const BroadcastEvent& event : events) {
        if (event.channel == "HandTrackingData") {
            ++handData;
            qv::ch::HandTrackingDataEvent data;
            ASSERT_TRUE(event.Decode(data));
            EXPECT_EQ(data.data().right_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_OpenHand);
        } else if (event.channel == "RightHandKeypoints") {
            right.emplace_back();
            ASSERT_TRUE(event.Decode(right.back()));
        } else {
            ADD_FAILURE() << "unexpected event on " << event.channel;
        }
    }
    EXPECT_EQ(handData, 1);
    ASSERT_GE(right.size(), 2u);
    for (const qv::ch::HandTrackingKeypointDataEvent& keypoints : right) {
        ASSERT_EQ(keypoints.keypoints_size(), 24);
        // The wrist lies at (0.25, -0.8, 0) in file units, the middle fingertip at (0.3, 1.2, 0).
        EXPECT_EQ(keypoints.keypoints(0).transform().position().x(), 0.0f);
        EXPECT_EQ(keypoints.keypoints(0).transform().position().y(), static_cast<float>(-0.8 * 0.1));
        EXPECT_EQ(keypoints.keypoints(13).transform().position().x(), -static_cast<float>((0.3 - 0.25) * 0.1));
        EXPECT_EQ(keypoints.keypoints(13).transform().position().y(), static_cast<float>(1.2 * 0.1));
        EXPECT_EQ(keypoints.keypoints(13).transform().rotation().w(), 1.0f);
    }

    // No hand: every keypoint once more, cleared, then nothing.
    EXPECT_EQ(Success({"hand", "set-state", "right", "QVHandTrackingKeyPose_NoHand"}), "true");
    events = harness.CollectUntil("RightHandKeypoints", EndsCleared);
    ASSERT_FALSE(events.empty());
    qv::ch::HandTrackingKeypointDataEvent cleared;
    ASSERT_EQ(events.back().channel, "RightHandKeypoints");
    ASSERT_TRUE(events.back().Decode(cleared));
    ASSERT_EQ(cleared.keypoints_size(), 24);
    EXPECT_EQ(cleared.keypoints(13).transform().position().y(), 0.0f);
    EXPECT_TRUE(harness.Collect(300).empty());

    // Key pose 10 has no name in the key-pose table: the state is taken and published, no keypoints.
    EXPECT_EQ(Success({"hand", "set-state", "right", "10"}), "true");
    events = EventsOn("HandTrackingData", 400);
    ASSERT_EQ(events.size(), 1u);
    qv::ch::HandTrackingDataEvent unnamed;
    ASSERT_TRUE(events[0].Decode(unnamed));
    EXPECT_EQ(unnamed.data().right_hand_state().keypose(), 10);

    // A reset of the right hand centre announced by another device turns the hand without publishing anything;
    // the keypoints of the next key pose carry the new orientation.
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "HandTracking");
    ASSERT_GT(other, 0);
    const float half = std::sqrt(0.5f);
    qv::sd::HandCenterResetEvent reset;
    reset.set_hand_index(1);
    reset.mutable_position()->set_x(1);
    reset.mutable_position()->set_y(2);
    reset.mutable_position()->set_z(3);
    reset.mutable_orientation()->set_x(0);
    reset.mutable_orientation()->set_y(0);
    reset.mutable_orientation()->set_z(half);
    reset.mutable_orientation()->set_w(half);
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", reset.SerializeAsString());
    EXPECT_TRUE(harness.Collect(300).empty());
    // The event and the request reach the device on different sockets: try again while the reset is on its way.
    bool turned = false;
    for (int attempt = 0; attempt < 10 && !turned; ++attempt) {
        EXPECT_EQ(Success({"hand", "set-state", "right", "QVHandTrackingKeyPose_OpenHand"}), "true");
        std::vector<BroadcastEvent> keypoints;
        for (const BroadcastEvent& event : harness.CollectUntil("RightHandKeypoints", 1)) {
            if (event.channel == "RightHandKeypoints") {
                keypoints.push_back(event);
            }
        }
        ASSERT_FALSE(keypoints.empty());
        qv::ch::HandTrackingKeypointDataEvent first;
        ASSERT_TRUE(keypoints.front().Decode(first));
        ASSERT_EQ(first.keypoints_size(), 24);
        turned = first.keypoints(13).transform().rotation().z() == half;
        if (turned) {
            EXPECT_EQ(first.keypoints(13).transform().rotation().w(), half);
            // The centre turns the keypoints; it does not move them.
            EXPECT_EQ(first.keypoints(13).transform().position().y(), static_cast<float>(1.2 * 0.1));
        } else {
            EXPECT_EQ(Success({"hand", "set-state", "right", "QVHandTrackingKeyPose_NoHand"}), "true");
            harness.CollectUntil("RightHandKeypoints", EndsCleared);
        }
    }
    EXPECT_TRUE(turned);

    QuitThrough("HandTrackingSparseDevice");
}

TEST_F(ProgramEndToEndTest, InputControllersFromTheDefaultManifest) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    // Start-up: both controller states and the system state, once.
    std::map<std::string, int> counts;
    for (const BroadcastEvent& event : WaitForDefaultDevices()) {
        ++counts[event.channel];
    }
    EXPECT_EQ(counts,
              (std::map<std::string, int>{
                  {"InputController1State", 1}, {"InputController2State", 1}, {"InputControllerSystemState", 1}}));
    // Idle passes publish nothing.
    EXPECT_TRUE(harness.Collect(300).empty());

    // Set and read back; each change publishes both controllers.
    EXPECT_EQ(Success({"input", "set-trigger", "1", "1.5"}), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"input", "get-trigger", "1"}).out, "trigger_normalized"), "1");
    std::vector<BroadcastEvent> events = CollectCount(2);
    ASSERT_EQ(events.size(), 2u);
    qv::ch::InputControllerDataEvent state;
    for (const BroadcastEvent& event : events) {
        ASSERT_TRUE(event.Decode(state));
        EXPECT_EQ(state.state().controller().trigger_normalized(),
                  event.channel == "InputController2State" ? 1.0f : 0.0f);
    }
    EXPECT_EQ(Success({"input", "set-button", "0", "3", "1"}), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"input", "get-button", "0", "3"}).out, "pressed"), "true");
    EXPECT_EQ(CollectCount(2).size(), 2u);
    EXPECT_EQ(Success({"input", "set-pos", "0", "1", "2", "3"}), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"input", "get-pos", "0"}).out, "y"), "2");
    events = EventsOn("InputController1Transform", 300);
    EXPECT_EQ(events.size(), 1u);

    // The touch sequence: begin, end where it is.
    EXPECT_EQ(Success({"input", "set-touch", "1", "0", "0.5", "0.5", "0.8"}), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"input", "get-touch", "1", "0"}).out, "z"), "0.8");
    EXPECT_EQ(Success({"input", "set-touch", "1", "0", "0.5", "0.5", "0"}), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"input", "get-touch", "1", "0"}).out, "z"), "0");
    EXPECT_EQ(CollectCount(4).size(), 4u);

    // An invalid controller, touch or value is refused and publishes nothing.
    EXPECT_EQ(Success({"input", "set-trigger", "2", "0.5"}), "false");
    EXPECT_EQ(Success({"input", "set-touch", "0", "2", "0.5", "0.5", "0.5"}), "false");
    EXPECT_EQ(Success({"input", "set-trigger", "0", "nan"}), "false");
    const qvtest::SdctlResult button9 =
        harness.Sdctl({"send-raw", "InputSparseDevice", "qv.sd.input.SetButtonPressed", "08 00 10 09 18 01"});
    EXPECT_EQ(TextField(button9.out, "success"), "false");
    EXPECT_TRUE(harness.Collect(300).empty());

    // A reset is announced once per request, with the controller's pose.
    EXPECT_EQ(harness.Sdctl({"input", "reset", "0"}).exitCode, 0);
    const auto resetEvent = [](const Json::Value& r) {
        return r["type"] == "qv.dov.SendSparseDeviceEvent" && r["dir"] == "in" &&
               r["fields"]["type_name"] == "qv.sd.InputControllerResetEvent";
    };
    Json::Value record;
    ASSERT_TRUE(harness.Server().WaitForTrace(resetEvent, 5000, &record));
    qv::sd::InputControllerResetEvent announced;
    ASSERT_TRUE(announced.ParseFromString(qvtest::Base64Decode(record["fields"]["data"].asString())));
    EXPECT_EQ(announced.controller_id(), 0u);
    EXPECT_EQ(announced.position().z(), 3.0f);
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return harness.Server().CountTrace(resetEvent) == 1u; },
                                     std::chrono::milliseconds(300)));

    // A reset from another device moves the controller.
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "Input");
    ASSERT_GT(other, 0);
    qv::sd::InputControllerResetEvent reset;
    reset.set_controller_id(1);
    ProtoUtils::ConvertTo(glm::vec3(4, 5, 6), reset.mutable_position());
    ProtoUtils::ConvertTo(glm::quat(1, 0, 0, 0), reset.mutable_orientation());
    harness.SendDeviceEvent(other, "qv.sd.InputControllerResetEvent", reset.SerializeAsString());
    EXPECT_TRUE(qvtest::WaitFor([&] { return TextField(harness.Sdctl({"input", "get-pos", "1"}).out, "x") == "4"; }));
    EXPECT_TRUE(harness.Collect(300).empty());

    QuitThrough("InputSparseDevice");
}

TEST_F(ProgramEndToEndTest, InputDeviceWithoutItsKeyboardChannelFailsToStart) {
    std::string manifest;
    {
        std::ifstream in(DEFAULT_MANIFEST_PATH);
        manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The default manifest with the keyboard channel's setting pointing nowhere.
    const std::string setting = "\"Default\" : \"InputKeyboardData\"";
    const size_t at = manifest.find(setting);
    ASSERT_NE(at, std::string::npos);
    manifest.replace(at, setting.size(), "\"Default\" : \"NoSuchChannel\"");
    StartProgram(WriteManifest(manifest));
    const ProcessResult result = Finish();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0);
    const std::string output = result.stdoutText + result.stderrText;
    EXPECT_NE(output.find("Failed to find keyboard data producer channel NoSuchChannel"), std::string::npos) << output;
}

TEST_F(ProgramEndToEndTest, GraphicsClientOfTheDefaultManifestSeesTheHeadPose) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    ASSERT_TRUE(
        harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"), kStartMs));
    ASSERT_TRUE(harness.WaitForChannel("GraphicsContract"));

    const qvtest::SdctlResult created = harness.Sdctl({"gfx", "create"});
    EXPECT_EQ(TextField(created.out, "result"), "QVResult_Ok") << created.out << created.err;
    EXPECT_EQ(TextField(created.out, "serializer_types"),
              "[ResourceSerializerType_Default, ResourceSerializerType_GPU]");
    EXPECT_EQ(created.out.find("codec"), std::string::npos) << "the default codec setting is NONE";
    EXPECT_EQ(TextField(harness.Sdctl({"gfx", "targets"}).out, "width"), "1280");
    EXPECT_EQ(TextField(harness.Sdctl({"gfx", "clip"}).out, "virtual_camera_id"), "4294967295");
    EXPECT_EQ(TextField(harness.Sdctl({"gfx", "hint", "2"}).out, "result"), "QVResult_Ok");

    // The head stands up; the graphics view device follows it through the head transform channel. Each new client
    // starts the contract ids again, so the first contract of each shows the head as the device saw it.
    EXPECT_EQ(Success({"head", "set-pos", "0", "1.6", "0"}), "true");
    std::string contract;
    for (int attempt = 0; attempt < 50; ++attempt) {
        harness.Sdctl({"gfx", "create"});
        contract = harness.Sdctl({"gfx", "contract"}).out;
        if (contract.find("y: 1.6") != std::string::npos) {
            break;
        }
    }
    EXPECT_EQ(TextField(contract, "return_code"), "ReturnCode_NewContract") << contract;
    EXPECT_EQ(TextField(contract, "contract_id"), "1");
    EXPECT_NE(contract.find("y: 1.6"), std::string::npos) << contract;
    BroadcastEvent published;
    EXPECT_TRUE(harness.WaitForEvent("GraphicsContract", &published));

    // Without a window no frame can arrive, and the contract waits.
    const std::string pending = harness.Sdctl({"gfx", "contract"}).out;
    EXPECT_EQ(TextField(pending, "return_code"), "ReturnCode_ContractPending") << pending;
    EXPECT_EQ(TextField(harness.Sdctl({"gfx", "destroy"}).out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextField(harness.Sdctl({"gfx", "destroy"}).out, "result"), "QVResult_Failure");

    EXPECT_EQ(harness.Sdctl({"device", "GraphicsViewSparseDevice", "quit-app"}).exitCode, 0);
    const ProcessResult result = Finish();
    EXPECT_EQ(result.code, 1) << result.stdoutText << result.stderrText;
    EXPECT_EQ((result.stdoutText + result.stderrText).find("Failed to find"), std::string::npos)
        << result.stdoutText << result.stderrText;
}

TEST_F(ProgramEndToEndTest, MissingChannelSettingFailsTheDeviceStart) {
    const std::string manifest = R"({
  "ApplicationName": "MissingChannel",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "EyeTrackingSparseDevice",
    "DeviceType": "EyeTracking",
    "UpdateHertz": 60,
    "ProducerChannels": ["EyeFixation", "EyeLeftCenter", "EyeRightCenter", "EyeTrackingState"],
    "CustomChannels": [
      {"ChannelName": "EyeFixation", "ChannelType": "Transform"},
      {"ChannelName": "EyeLeftCenter", "ChannelType": "Transform"},
      {"ChannelName": "EyeRightCenter", "ChannelType": "Transform"},
      {"ChannelName": "EyeTrackingState", "ChannelType": "Eye Tracking State"}
    ],
    "ConfigurationSettings": {
      "EyeFixationTransformChannel": "EyeFixation",
      "EyeLeftCenterTransformChannel": "EyeLeftCenter",
      "EyeRightCenterTransformChannel": "EyeRightCenter"
    }
  }]
})";
    StartProgram(WriteManifest(manifest));
    const ProcessResult result = Finish();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0);
    const std::string output = result.stdoutText + result.stderrText;
    EXPECT_NE(output.find("Failed to find eye tracking state channel property EyeTrackingStateChannel"),
              std::string::npos)
        << output;
}

}  // namespace
