// The head-pose, eye-tracking and hand-tracking devices in the program itself, against the stand-in server: what a user
// of the control client sees.
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "shared/utils/Process.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"

namespace {

using devicetest::BroadcastEvent;
using devicetest::ServerHarness;
using devicetest::TextField;
using dovlite::testing::DovliteFixture;

constexpr int kStartMs = 15000;
constexpr int kEndMs = 15000;

class ProgramEndToEndTest : public devicetest::ServerTest {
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
        ProcessResult result = program->Wait(static_cast<uint64_t>(timeoutMs));
        if (result.status == ProcessStatus::Running) {
            ADD_FAILURE() << "the program did not end in time";
            result = program->Kill();
        }
        return program->Finalize(result);
    }

    int32_t DeviceId(const std::string& name) {
        for (const Json::Value& device : harness.Server().CommandJson("devices")) {
            if (device["name"] == name) {
                return device["id"].asInt();
            }
        }
        return 0;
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
        const devicetest::SdctlResult result = harness.Sdctl(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return TextField(result.out, "success");
    }

    std::string WriteManifest(const std::string& text) {
        const std::string path = harness.Server().WorkDirectory() + "/manifest.json";
        std::ofstream(path) << text;
        return path;
    }

    std::optional<Process> program;
};

TEST_F(ProgramEndToEndTest, HeadAndEyesFromTheDefaultManifest) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    ASSERT_TRUE(
        harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"), kStartMs));
    for (const char* channel : {"HeadTransform", "HeadTrackingState", "EyeFixation", "EyeTrackingState"}) {
        ASSERT_TRUE(harness.WaitForChannel(channel)) << channel;
    }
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
    bool moved = false;
    for (int attempt = 0; attempt < 50 && !moved; ++attempt) {
        moved = TextField(harness.Sdctl({"head", "get-pos"}).out, "x") == "4";
    }
    EXPECT_TRUE(moved);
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
    const devicetest::SdctlResult quit = harness.Sdctl({"device", "HeadposeSparseDevice", "quit-app"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    const ProcessResult result = Finish();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 1) << result.stdoutText << result.stderrText;
}

TEST_F(ProgramEndToEndTest, HandsFromTheDefaultManifestWithItsKeyPoseFile) {
    StartProgram(DEFAULT_MANIFEST_PATH);
    ASSERT_TRUE(
        harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"), kStartMs));
    for (const char* channel : {"HandTrackingData", "LeftHandKeypoints", "RightHandKeypoints", "RightHandCenter"}) {
        ASSERT_TRUE(harness.WaitForChannel(channel)) << channel;
    }

    const devicetest::SdctlResult fresh = harness.Sdctl({"hand", "get-state", "left"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(TextField(fresh.out, "keypose"), "QVHandTrackingKeyPose_NoHand");
    const devicetest::SdctlResult create = harness.Sdctl({"hand", "create"});
    EXPECT_EQ(TextField(create.out, "result"), "0") << create.out << create.err;
    EXPECT_EQ(TextField(create.out, "handle"), "2");
    EXPECT_TRUE(harness.Collect(300).empty());

    // The open right hand: its state once, then all 24 keypoints of the default file, mirrored, on every pass.
    EXPECT_EQ(Success({"hand", "set-state", "right", "QVHandTrackingKeyPose_OpenHand"}), "true");
    std::vector<BroadcastEvent> events = harness.Collect(500);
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
    events = harness.Collect(400);
    ASSERT_FALSE(events.empty());
    qv::ch::HandTrackingKeypointDataEvent cleared;
    ASSERT_EQ(events.back().channel, "RightHandKeypoints");
    ASSERT_TRUE(events.back().Decode(cleared));
    ASSERT_EQ(cleared.keypoints_size(), 24);
    EXPECT_EQ(cleared.keypoints(13).transform().position().y(), 0.0f);
    EXPECT_TRUE(harness.Collect(300).empty());

    const devicetest::SdctlResult quit = harness.Sdctl({"device", "HandTrackingSparseDevice", "quit-app"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    const ProcessResult result = Finish();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 1) << result.stdoutText << result.stderrText;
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
