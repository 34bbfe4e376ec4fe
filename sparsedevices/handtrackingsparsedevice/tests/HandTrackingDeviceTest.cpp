// The hand-tracking device end to end: hosted on its own thread as the program hosts it, registered with the
// stand-in server, driven by sdctl, its channel data read from the server's broadcast.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "logging/testing/Wait.h"
#include "shared/utils/PathUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingCommandHandler.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::DovliteFixture;
using qvtest::SdctlResult;
using qvtest::TextField;
using HandSide = HandTrackingSparseDevice::HandTrackingHandIndex;
using std::chrono::milliseconds;

// The request texts below name the hands by number: hand_index 1 changes the right hand's state
// and 0 the left's, and a reset announced for kRight carries 1. The tests rely on these constants
// standing for the same hands.
constexpr HandSide kLeft = HandTrackingSparseDevice::Left;
constexpr HandSide kRight = HandTrackingSparseDevice::Right;
constexpr const char* kDeviceName = "HandTrackingSparseDevice";
constexpr const char* kInit = "HandTrackingSparseDevice::Init";

// StartAndListen waits for these names, so they must stay the same as the defaults in
// kChannelProperties and the CustomChannels of HandManifest. A name the device does not announce
// would fail the start of nearly every test.
const std::string kChannels[] = {"HandTrackingData", "LeftHandCenter", "RightHandCenter", "LeftHandKeypoints",
                                 "RightHandKeypoints"};

// The channel settings, then the key-pose file settings.
const std::string kChannelProperties = R"(
      "HandTrackingDataChannel": {"Type": "string", "Default": "HandTrackingData"},
      "LeftHandCenterTransformChannel": {"Type": "string", "Default": "LeftHandCenter"},
      "RightHandCenterTransformChannel": {"Type": "string", "Default": "RightHandCenter"},
      "LeftHandKeypointsChannel": {"Type": "string", "Default": "LeftHandKeypoints"},
      "RightHandKeypointsChannel": {"Type": "string", "Default": "RightHandKeypoints"})";

// The text begins with a comma, so it can only follow at least one other property, as it does
// after kChannelProperties. The file name goes into the JSON unescaped and must hold no quote or
// backslash.
std::string FileProperties(const std::string& file, bool emit) {
    return R"(,
      "KeypointsFile": {"Type": "string", "Default": ")" +
           file + R"("},
      "EmitMockKeypoints": {"Type": "boolean", "Default": )" +
           (emit ? "true" : "false") + "}";
}

// A manifest of the hand-tracking device alone.
std::string HandManifest(const std::string& properties, const std::string& extraEntryFields = "") {
    // The properties go between braces, so they must not end in a comma, while a non-empty
    // extraEntryFields sits between two members and must bring its own. At 100 updates a second a
    // pass takes about 10 ms, so a quiet wait of 300 ms spans about 30 passes. Only producer
    // channels are listed, which leaves the hand centres without observer channels.
    return R"({
  "ApplicationName": "HandTrackingTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "HandTrackingSparseDevice",
    "DeviceLabel": "Hand Tracking",
    "DeviceType": "HandTracking",
    "UpdateHertz": 100,
    "ProducerChannels": ["HandTrackingData", "LeftHandCenter", "RightHandCenter", "LeftHandKeypoints",
                         "RightHandKeypoints"],
    )" + extraEntryFields +
           R"(
    "CustomChannels": [
      {"ChannelName": "HandTrackingData", "ChannelType": "Hand Tracking Data", "DefaultProducer": "HandTrackingSparseDevice"},
      {"ChannelName": "LeftHandCenter", "ChannelType": "Transform", "DefaultProducer": "HandTrackingSparseDevice"},
      {"ChannelName": "RightHandCenter", "ChannelType": "Transform", "DefaultProducer": "HandTrackingSparseDevice"},
      {"ChannelName": "LeftHandKeypoints", "ChannelType": "Hand Tracking Keypoint Data", "DefaultProducer": "HandTrackingSparseDevice"},
      {"ChannelName": "RightHandKeypoints", "ChannelType": "Hand Tracking Keypoint Data", "DefaultProducer": "HandTrackingSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// Fist: keypoints 0, 5 and 23; Pinch: keypoint 1 and two indices the device refuses; NoHand: none. No "C".
const char* const kKeyPoseFile = R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [
  {"KeyPose": "Fist", "Keypoints": [{"Index": 0, "Position": [1, 2, 3]}, {"Index": 5, "Position": [0.25, 1, -1]},
                                    {"Index": 23, "Position": [2, 0, 0]}]},
  {"KeyPose": "Pinch", "Keypoints": [{"Index": -1, "Position": [0, 0, 0]}, {"Index": 1, "Position": [1, 1, 1]},
                                     {"Index": 24, "Position": [0, 0, 0]}]},
  {"KeyPose": "NoHand", "Keypoints": []}
]})";

// An expected keypoint, compared float by float with what was broadcast. The rotation is written
// with w last, as in TransformData here, whereas glm::quat takes w first.
struct Keypoint {
    uint32_t index;
    float position[3];
    float rotation[4];  // x, y, z, w
};

// The left hand's Fist keypoints as stored, turned by the given rotation.
std::vector<Keypoint> FistKeypoints(const float rotation[4], float mirror = 1.0f) {
    // The positions pass through the device's own ConvertPosition, so the expected floats carry
    // the same rounding and can be compared exactly. The rotation is only copied into each
    // keypoint; it does not turn the position, because the device leaves positions alone when the
    // hand centre turns.
    std::vector<Keypoint> keypoints;
    // This table repeats the Fist entry of kKeyPoseFile, so a change to one needs the same change
    // in the other. The indices rise, which is the order in which ExpectKeypoints wants them.
    const struct {
        uint32_t index;
        double x, y, z;
    } file[] = {{0, 1, 2, 3}, {5, 0.25, 1, -1}, {23, 2, 0, 0}};
    for (const auto& k : file) {
        const HandTrackingManifestProcessor::Position p = HandTrackingManifestProcessor::ConvertPosition(k.x, k.y, k.z);
        // Mirroring touches x alone: with mirror -1 the right hand has the left hand's y, z and
        // rotation, and x with its sign turned.
        keypoints.push_back(
            Keypoint{k.index, {mirror * p.x, p.y, p.z}, {rotation[0], rotation[1], rotation[2], rotation[3]}});
    }
    return keypoints;
}

// The rotation of a hand centre that has not been turned. It differs from the all-zero rotation of
// a cleared keypoint, which has w 0.
const float kIdentity[4] = {0, 0, 0, 1};

// A wrong type or an undecodable payload is recorded as a failure but does not stop the test. The
// caller then usually gets an empty message, which the keypoint count in ExpectKeypoints catches
// as well.
qv::ch::HandTrackingKeypointDataEvent DecodeKeypoints(const BroadcastEvent& event) {
    qv::ch::HandTrackingKeypointDataEvent keypoints;
    EXPECT_EQ(event.type, "qv.ch.HandTrackingKeypointDataEvent");
    EXPECT_TRUE(event.Decode(keypoints));
    return keypoints;
}

// The event holds exactly these keypoints (in this order).
void ExpectKeypoints(const qv::ch::HandTrackingKeypointDataEvent& event, const std::vector<Keypoint>& expected) {
    // The count is checked first because the loop indexes the event with the expected list's
    // positions. A fatal assertion leaves this helper only, so the calling test runs on after it.
    ASSERT_EQ(event.keypoints_size(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("keypoint " + std::to_string(expected[i].index));
        const qv::ch::HandTrackingKeypoint& actual = event.keypoints(static_cast<int>(i));
        EXPECT_EQ(actual.index(), expected[i].index);
        // Exact comparison is possible because both sides come from the same conversion or from
        // copied values. It holds -0 and 0 equal, so a mirrored zero would still match.
        EXPECT_EQ(actual.transform().position().x(), expected[i].position[0]);
        EXPECT_EQ(actual.transform().position().y(), expected[i].position[1]);
        EXPECT_EQ(actual.transform().position().z(), expected[i].position[2]);
        EXPECT_EQ(actual.transform().rotation().x(), expected[i].rotation[0]);
        EXPECT_EQ(actual.transform().rotation().y(), expected[i].rotation[1]);
        EXPECT_EQ(actual.transform().rotation().z(), expected[i].rotation[2]);
        EXPECT_EQ(actual.transform().rotation().w(), expected[i].rotation[3]);
    }
}

// The last event on the channel so far carries all 24 keypoints.
bool HasAllKeypointsLast(const std::vector<BroadcastEvent>& events) {
    // Emptiness is tested first, since back() on an empty vector is undefined. A count of 24 tells
    // the one full sending after a change from the shorter repeats: for Fist these hold 3
    // keypoints.
    return !events.empty() && DecodeKeypoints(events.back()).keypoints_size() == 24;
}

// All 24 keypoints: the listed ones as given, the others all zero (rotation included).
std::vector<Keypoint> AllKeypoints(const std::vector<Keypoint>& listed) {
    std::vector<Keypoint> all;
    for (uint32_t i = 0; i < 24; ++i) {
        // A keypoint without a position is sent with rotation 0, 0, 0, 0 and not with the
        // identity, so w must start at 0 here.
        Keypoint keypoint{i, {0, 0, 0}, {0, 0, 0, 0}};
        // If an index is listed twice the later entry wins, and a listed index of 24 or more is
        // left out without notice.
        for (const Keypoint& k : listed) {
            if (k.index == i) {
                keypoint = k;
            }
        }
        all.push_back(keypoint);
    }
    return all;
}

// The values of a repeated field in sdctl's text output ("field: [a, b]"); empty when absent.
std::vector<std::string> ListField(const std::string& output, const std::string& field) {
    const std::string text = TextField(output, field);
    std::vector<std::string> values;
    // The size test comes first because front() and back() need a non-empty string. A missing
    // field, a field that is not a list and the list "[]" give the same empty result, so a caller
    // that expects values must compare the whole vector or its size.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return values;
    }
    // For "[0.1, 0]" start is 1 and the comma is at 4, giving "0.1". Start moves to 5 and past the
    // space to 6. No comma follows, so end becomes 7, the closing bracket, giving "0". Start is
    // then 8 and the loop ends.
    size_t start = 1;
    while (start < text.size() - 1) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            // The last value has no comma after it and ends just before the closing bracket.
            end = text.size() - 1;
        }
        values.push_back(text.substr(start, end - start));
        start = end + 1;
        while (start < text.size() && text[start] == ' ') {
            ++start;
        }
    }
    return values;
}

class HandTrackingDeviceTest : public qvtest::HostedDeviceTest<HandTrackingSparseDevice> {
protected:
    // The file is written in the constructor so that it is in place before a test starts the
    // device, which reads it during Init. The members are already built when this body runs, so
    // data_ has its directory.
    HandTrackingDeviceTest() { qvtest::WriteFile(data_.Path() + "keyposes.json", kKeyPoseFile); }

    // The result is handed back unchecked, because MissingChannelsFailTheStart needs a start that
    // fails.
    bool StartHand(const std::string& manifest) { return StartFromManifest(manifest, kDeviceName); }

    // Starts the device with every channel, the test key-pose file and mock keypoints on, and waits until all its
    // channels are heard.
    void StartAndListen(bool emit = true) {
        // A failure here or in the loop returns from this helper only. With emit false the file is
        // still named in the manifest, but key-pose changes set no keypoints from it.
        ASSERT_TRUE(StartHand(HandManifest(kChannelProperties + FileProperties("keyposes.json", emit))));
        for (const std::string& channel : kChannels) {
            // Hand data and full keypoint sets are published once for a change, so a test that
            // acted before the channel was heard could miss the event it counts.
            ASSERT_TRUE(harness.WaitForChannel(channel)) << channel;
        }
    }

    SdctlResult Hand(const std::vector<std::string>& arguments) { return Shortcut("hand", arguments); }

    // The pose may be given by its name or by its number: "QVHandTrackingKeyPose_Fist" and "1" ask
    // for the same one. The result is the text of the reply's success field, so callers compare it
    // with "true" and not with a bool.
    std::string SetKeyPose(const std::string& side, const std::string& keyPose) {
        const SdctlResult set = Hand({"set-state", side, keyPose});
        // sdctl exits 3 for a reply that says success: false.
        EXPECT_EQ(set.exitCode, TextField(set.out, "success") == "false" ? 3 : 0) << set.out << set.err;
        EXPECT_NE(set.out.find("qv.sd.SetHandTrackingState.Reply"), std::string::npos) << set.out;
        return TextField(set.out, "success");
    }

    // Takes the whole request as protobuf text, which lets a test set the confidences, masks and
    // centre that the set-state shortcut above does not pass.
    SdctlResult Send(const std::string& type, const std::string& text) {
        return harness.Sdctl({"send", kDeviceName, type, text});
    }

    // The events on one channel among those collected for the time.
    std::vector<BroadcastEvent> Collect(const std::string& channel, int waitMs) {
        // Events of other channels are dropped here, so an empty result shows that this one
        // channel was quiet and says nothing about the rest.
        std::vector<BroadcastEvent> chosen;
        for (const BroadcastEvent& event : harness.Collect(waitMs)) {
            if (event.channel == channel) {
                chosen.push_back(event);
            }
        }
        return chosen;
    }

    // Filters a list that was already collected and keeps its order, so one collection can be
    // judged channel by channel.
    static std::vector<BroadcastEvent> On(const std::vector<BroadcastEvent>& events, const std::string& channel) {
        std::vector<BroadcastEvent> chosen;
        for (const BroadcastEvent& event : events) {
            if (event.channel == channel) {
                chosen.push_back(event);
            }
        }
        return chosen;
    }

    qv::ch::HandTrackingDataEvent OnlyHandData(const std::vector<BroadcastEvent>& events) {
        const std::vector<BroadcastEvent> data = On(events, "HandTrackingData");
        qv::ch::HandTrackingDataEvent event;
        // The count is an expectation, not an assertion, since the function returns a value. With
        // no event the caller gets an empty message and its own checks go on; with several, the
        // first is decoded.
        EXPECT_EQ(data.size(), 1u);
        if (!data.empty()) {
            EXPECT_EQ(data[0].type, "qv.ch.HandTrackingDataEvent");
            EXPECT_TRUE(data[0].Decode(event));
        }
        return event;
    }

    bool WaitForCenter(HandSide hand, float x, float y, float z) {
        // Centres are changed on the device's thread, so the value is polled until it arrives. The
        // comparison is exact, which suits the whole numbers used here; a NaN coordinate would
        // never match and the wait would run out.
        return qvtest::WaitFor([&] {
            const TransformData center = Device()->GetHandCenter(hand);
            return center.position.x == x && center.position.y == y && center.position.z == z;
        });
    }

    // The order of these two members matters: dataEnv_ takes its value from data_, so data_ must
    // be built first. They are destroyed in reverse, so the directory outlives the variable that
    // names it.
    qvtest::TempDir data_;
    qvtest::ScopedEnv dataEnv_{"QV_DOV_DATA", data_.Path()};
};

// The device runs with the key-pose file and mock keypoints on, so this also shows that starting
// in the NoHand pose does not by itself apply that pose's file entry and send cleared keypoints.
TEST_F(HandTrackingDeviceTest, FreshDeviceAnswersDefaultsAndPublishesNothing) {
    StartAndListen();
    for (const char* side : {"left", "right"}) {
        SCOPED_TRACE(side);
        const SdctlResult get = Hand({"get-state", side});
        ASSERT_EQ(get.exitCode, 0) << get.out << get.err;
        EXPECT_NE(get.out.find("qv.sd.GetHandTrackingState.Reply"), std::string::npos) << get.out;
        EXPECT_EQ(TextField(get.out, "keypose"), "QVHandTrackingKeyPose_NoHand");
        EXPECT_EQ(TextField(get.out, "hand_confidence"), "1");
        // The lists come back at full length even before anything was set: 10 confidences, one for
        // each named key pose number from 0 to 9, and 24 mask entries, one for each keypoint.
        EXPECT_EQ(ListField(get.out, "keypose_confidence"), std::vector<std::string>(10, "0")) << get.out;
        EXPECT_EQ(ListField(get.out, "keypose_confidence_filtered"), std::vector<std::string>(10, "0"));
        EXPECT_EQ(ListField(get.out, "keypoints_mask"), std::vector<std::string>(24, "false"));
        EXPECT_NE(get.out.find("hand_center_normalized"), std::string::npos);
        // A tracked hand has no such field in the reply; it is left out and not written as false.
        EXPECT_EQ(get.out.find("hand_untracked"), std::string::npos);
    }
    EXPECT_TRUE(harness.Collect(300).empty());
}

TEST_F(HandTrackingDeviceTest, ChangedStatePublishesOnceAndAnEqualStateNothing) {
    StartAndListen();
    // The pose stays NoHand, which is the default, so the request changes no key pose and sets no
    // keypoints in motion. The numbers 0.5, 0.25 and -1 have exact float forms, so the checks
    // below can use plain equality.
    const std::string state =
        "hand_index: 1 hand_state { keypose: QVHandTrackingKeyPose_NoHand hand_confidence: 0.5 "
        "hand_center_normalized { x: 0.25 y: 0 z: -1 } }";
    SdctlResult set = Send("qv.sd.SetHandTrackingState", state);
    ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    EXPECT_EQ(TextField(set.out, "success"), "true");
    // Only the confidence and centre changed: the hand data once, no keypoints.
    std::vector<BroadcastEvent> events = harness.CollectSettled(400);
    // This counts the events of all channels together, so a stray keypoint or centre event would
    // fail it too.
    ASSERT_EQ(events.size(), 1u);
    const qv::ch::HandTrackingDataEvent data = OnlyHandData(events);
    EXPECT_EQ(data.data().right_hand_state().hand_confidence(), 0.5f);
    EXPECT_EQ(data.data().right_hand_state().hand_center_normalized().x(), 0.25f);
    EXPECT_EQ(data.data().right_hand_state().hand_center_normalized().z(), -1.0f);
    EXPECT_EQ(data.data().left_hand_state().hand_confidence(), 1.0f);
    EXPECT_EQ(data.data().left_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_NoHand);
    // The request named neither lists nor the left hand, yet the event carries both hands with
    // their lists at full size.
    EXPECT_EQ(data.data().left_hand_state().keypoints_mask_size(), 24);
    EXPECT_EQ(data.data().right_hand_state().keypose_confidence_size(), 10);
    EXPECT_FALSE(data.data().left_hand_state().has_hand_untracked());
    EXPECT_FALSE(data.data().right_hand_state().has_hand_untracked());

    // The same state again: accepted, nothing published.
    set = Send("qv.sd.SetHandTrackingState", state);
    EXPECT_EQ(TextField(set.out, "success"), "true");
    EXPECT_TRUE(harness.Collect(300).empty());
    EXPECT_EQ(TextField(Hand({"get-state", "right"}).out, "hand_confidence"), "0.5");

    // -0 differs from 0 bit for bit: a change.
    set = Send("qv.sd.SetHandTrackingState",
               "hand_index: 1 hand_state { keypose: QVHandTrackingKeyPose_NoHand hand_confidence: 0.5 "
               "hand_center_normalized { x: 0.25 y: -0 z: -1 } }");
    EXPECT_EQ(TextField(set.out, "success"), "true");
    // An ordinary float comparison holds -0 equal to 0 and would publish nothing, so the one event
    // here shows that the change test looks at the bits.
    EXPECT_EQ(On(harness.CollectSettled(300), "HandTrackingData").size(), 1u);
}

TEST_F(HandTrackingDeviceTest, ListsAreCutOrFilledToTheirSizes) {
    StartAndListen();
    // Thirty entries are more than the 24 keypoints, so the last six must be cut, while the three
    // confidences below are fewer than 10 and must be filled up with zeros.
    std::string masks;
    for (int i = 0; i < 30; ++i) {
        masks += " keypoints_mask: true";
    }
    const SdctlResult set =
        Send("qv.sd.SetHandTrackingState",
             "hand_index: 0 hand_state { keypose: QVHandTrackingKeyPose_NoHand hand_confidence: 1" + masks +
                 " keypose_confidence: [0.1, 0.2, 0.3] hand_center_normalized { x: 0 y: 0 z: 0 "
                 "} hand_untracked: true }");
    ASSERT_EQ(TextField(set.out, "success"), "true") << set.out << set.err;
    const qv::ch::HandTrackingDataEvent data = OnlyHandData(harness.CollectSettled(300));
    const qv::sd::QVHandTrackingHandState& left = data.data().left_hand_state();
    ASSERT_EQ(left.keypoints_mask_size(), 24);
    ASSERT_EQ(left.keypose_confidence_size(), 10);
    EXPECT_FLOAT_EQ(left.keypose_confidence(2), 0.3f);
    EXPECT_EQ(left.keypose_confidence(3), 0.0f);
    EXPECT_EQ(left.keypose_confidence(9), 0.0f);
    for (int i = 0; i < 24; ++i) {
        EXPECT_TRUE(left.keypoints_mask(i)) << i;
    }
    // The untracked flag of a request is not the device's: the hand stays tracked.
    EXPECT_FALSE(left.has_hand_untracked());
    const std::string get = Hand({"get-state", "left"}).out;
    // Reads the stored state back, to show that it was cut and filled too and not just the
    // published copy.
    EXPECT_EQ(ListField(get, "keypoints_mask"), std::vector<std::string>(24, "true"));
    const std::vector<std::string> confidences = {"0.1", "0.2", "0.3", "0", "0", "0", "0", "0", "0", "0"};
    EXPECT_EQ(ListField(get, "keypose_confidence"), confidences);
}

TEST_F(HandTrackingDeviceTest, MockTrackerRequestsAnswerFixedRepliesAndTouchNothing) {
    StartAndListen();
    // Creating twice gives the same handle both times, so the reply does not depend on an earlier
    // create.
    for (int i = 0; i < 2; ++i) {
        const SdctlResult create = Hand({"create"});
        ASSERT_EQ(create.exitCode, 0) << create.out << create.err;
        EXPECT_NE(create.out.find("qv.sd.QVHandTrackingCreate.Reply"), std::string::npos) << create.out;
        EXPECT_EQ(TextField(create.out, "result"), "0");
        EXPECT_EQ(TextField(create.out, "handle"), "2");
    }
    const SdctlResult destroy = Hand({"destroy"});
    ASSERT_EQ(destroy.exitCode, 0) << destroy.err;
    EXPECT_NE(destroy.out.find("qv.sd.QVHandTrackingDestroy.Reply"), std::string::npos) << destroy.out;
    EXPECT_EQ(TextField(destroy.out, "result"), "0");
    const SdctlResult configure = Hand({"set-config"});
    ASSERT_EQ(configure.exitCode, 0) << configure.err;
    EXPECT_NE(configure.out.find("qv.sd.QVHandTrackingSetConfiguration.Reply"), std::string::npos) << configure.out;
    EXPECT_EQ(TextField(configure.out, "result"), "0");
    // Undecodable bytes are not even read.
    const SdctlResult raw = harness.Sdctl({"send-raw", kDeviceName, "qv.sd.QVHandTrackingCreate", "ff ff"});
    EXPECT_EQ(TextField(raw.out, "handle"), "2") << raw.out << raw.err;

    // The reply said handle 2, yet the device still holds -1: the answer is fixed and does not
    // pass into the device's own state. The configuration below keeps its defaults for the same
    // reason.
    EXPECT_EQ(Device()->GetTrackerHandle(), -1);
    const SdkHandTrackingConfiguration configuration = Device()->GetConfiguration();
    for (bool enabled : configuration.keypose_config) {
        EXPECT_TRUE(enabled);
    }
    EXPECT_FALSE(configuration.tracking_enabled);
    EXPECT_EQ(configuration.keypoints_filter_level, 0);
    EXPECT_TRUE(harness.Collect(200).empty());
}

TEST_F(HandTrackingDeviceTest, KeyPoseChangeSendsAllKeypointsOnceThenTheListedOnesEveryPass) {
    StartAndListen();
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Fist"), "true");
    // Three events are needed to see the full sending and at least two repeats of the listed
    // keypoints.
    std::vector<BroadcastEvent> events = harness.CollectUntil("LeftHandKeypoints", 3);
    const qv::ch::HandTrackingDataEvent data = OnlyHandData(events);
    EXPECT_EQ(data.data().left_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_Fist);
    EXPECT_EQ(data.data().right_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_NoHand);
    EXPECT_TRUE(On(events, "RightHandKeypoints").empty());

    std::vector<BroadcastEvent> left = On(events, "LeftHandKeypoints");
    ASSERT_GE(left.size(), 3u);
    const std::vector<Keypoint> fist = FistKeypoints(kIdentity);
    // The first event has all 24 entries so that a listener also learns which keypoints are now
    // cleared. From the next pass on only the three positioned ones are sent.
    ExpectKeypoints(DecodeKeypoints(left[0]), AllKeypoints(fist));
    for (size_t i = 1; i < left.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        ExpectKeypoints(DecodeKeypoints(left[i]), fist);
    }
    // The mask follows the positioned keypoints.
    const std::vector<std::string> mask = ListField(Hand({"get-state", "left"}).out, "keypoints_mask");
    ASSERT_EQ(mask.size(), 24u);
    for (size_t i = 0; i < mask.size(); ++i) {
        EXPECT_EQ(mask[i], i == 0 || i == 5 || i == 23 ? "true" : "false") << i;
    }
    EXPECT_TRUE(Device()->HasKeypointPosition(kLeft, 5));
    EXPECT_FALSE(Device()->HasKeypointPosition(kLeft, 6));

    // The right hand takes the same pose mirrored.
    ASSERT_EQ(SetKeyPose("right", "1"), "true");
    std::vector<BroadcastEvent> right = On(harness.CollectUntil("RightHandKeypoints", 2), "RightHandKeypoints");
    ASSERT_GE(right.size(), 2u);
    // Only the positions are mirrored; the keypoints take the right hand centre's rotation, which
    // is still the identity.
    ExpectKeypoints(DecodeKeypoints(right[0]), AllKeypoints(FistKeypoints(kIdentity, -1.0f)));
    ExpectKeypoints(DecodeKeypoints(right[1]), FistKeypoints(kIdentity, -1.0f));

    // A pose with no keypoints clears them all: sent once more, all zero, then no more.
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_NoHand"), "true");
    // Fist repeats may still arrive between the request and the clearing, and their number is not
    // known. The wait therefore ends on an event with 24 keypoints, not on a count.
    left = On(harness.CollectUntil("LeftHandKeypoints", HasAllKeypointsLast), "LeftHandKeypoints");
    ASSERT_FALSE(left.empty());
    ExpectKeypoints(DecodeKeypoints(left.back()), AllKeypoints({}));
    // With no keypoint positioned, the passes that follow have nothing to repeat.
    EXPECT_TRUE(Collect("LeftHandKeypoints", 300).empty());
    EXPECT_FALSE(Device()->HasKeypointPosition(kLeft, 5));
}

// A key pose stored from one thread rewrites the hand state whole, its keypoint mask included, while another thread
// positions and queries keypoints: both go through the state's lock (ThreadSanitizer checks the sharing).
TEST_F(HandTrackingDeviceTest, KeyPoseChangesAndKeypointCallsFromAnotherThreadShareTheMask) {
    StartAndListen();
    // The shared pointer keeps the device alive for the thread that uses it through this variable.
    std::shared_ptr<HandTrackingSparseDevice> device = Device();
    std::atomic<bool> done{false};
    std::thread poses([&] {
        for (int i = 1; i <= 100; ++i) {
            HandTrackingState state{};
            // Even rounds set the fist, so round 100, the last, leaves the hand in that pose with
            // keypoints 0, 5 and 23 positioned.
            state.keypose = i % 2 == 0 ? qv::sd::QVHandTrackingKeyPose_Fist : qv::sd::QVHandTrackingKeyPose_NoHand;
            EXPECT_TRUE(device->SetHandTrackingState(kLeft, state));
        }
        done = true;
    });
    const TransformData transform{{0, 0, 0, 1}, {1, 1, 1}};
    while (!done) {
        // The answer is not checked: keypoint 5 belongs to the fist and not to NoHand, so either
        // result can be right at this moment.
        device->HasKeypointPosition(kLeft, 5);
        // Keypoint 7 belongs to neither pose, so this call and the pose changes write to the same
        // mask without asking for the same entry.
        EXPECT_TRUE(device->SetKeypointPosition(kLeft, 7, transform));
        HandTrackingState state{};
        EXPECT_TRUE(device->GetHandTrackingState(kLeft, &state));
    }
    // Joining first means no pose change can fall between the state read below and the queries
    // compared with it.
    poses.join();
    // The last pose was the fist: its keypoints are positioned, the others the thread's clearing left clear.
    HandTrackingState state{};
    ASSERT_TRUE(device->GetHandTrackingState(kLeft, &state));
    EXPECT_EQ(state.keypose, qv::sd::QVHandTrackingKeyPose_Fist);
    for (size_t i = 0; i < 24; ++i) {
        // The mask in the state is compared with the device's own answers and not with a fixed
        // list. This loop may have set keypoint 7 again after the last pose change, so either
        // value is right for it; 5 and 6 are certain.
        EXPECT_EQ(device->HasKeypointPosition(kLeft, i), state.keypoints_mask[i]) << i;
    }
    EXPECT_TRUE(device->HasKeypointPosition(kLeft, 5));
    EXPECT_FALSE(device->HasKeypointPosition(kLeft, 6));
}

TEST_F(HandTrackingDeviceTest, KeyPosesWithoutKeypointsOrWithoutNameAreHandled) {
    StartAndListen();
    // "C" is not in the file: every keypoint is cleared and sent once, and the pose gets an empty entry.
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_C"), "true");
    std::vector<BroadcastEvent> left = On(harness.CollectUntil("LeftHandKeypoints", 1), "LeftHandKeypoints");
    // The clearing is a single event; no repeats follow, as the pose leaves no keypoint
    // positioned.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(Collect("LeftHandKeypoints", 300).empty());
    ExpectKeypoints(DecodeKeypoints(left[0]), AllKeypoints({}));
    // The map is copied by auto, so the entries read below do not change with the device. Asking
    // for the pose is what added "C"; the file has just Fist, Pinch and NoHand.
    const auto poses = Device()->GetKeyPoses();
    ASSERT_EQ(poses.count("C"), 1u);
    EXPECT_TRUE(poses.at("C").left.empty());
    EXPECT_TRUE(poses.at("C").right.empty());

    // Key pose 10 has no name: refused with its message, yet the state is stored and published.
    qvtest::LogCapture log(kLogLevelInfo);
    // The reply still says true: failing to set the mock keypoints is logged as an error and a
    // warning but does not undo the stored state.
    ASSERT_EQ(SetKeyPose("right", "10"), "true");
    const std::vector<BroadcastEvent> events = harness.CollectSettled(300);
    EXPECT_TRUE(On(events, "RightHandKeypoints").empty());
    EXPECT_EQ(OnlyHandData(events).data().right_hand_state().keypose(), 10);
    EXPECT_TRUE(log.Has(kLogLevelError, "HandTrackingSparseDevice::TryMockKeypoints",
                        "Missing handTracking name entry for handTracking category: 10"))
        << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelWarning, "HandTrackingSparseDevice::SetHandTrackingState",
                        "Problem setting mock keypoint data"));
    // The number 10 is the enumeration's own Count entry, so sdctl can print a name for it
    // although the device has none.
    EXPECT_EQ(TextField(Hand({"get-state", "right"}).out, "keypose"), "QVHandTrackingKeyPose_Count");
}

TEST_F(HandTrackingDeviceTest, FileKeypointsOutsideTheHandAreRefusedWhenApplied) {
    StartAndListen();
    qvtest::LogCapture log(kLogLevelWarning);
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Pinch"), "true");
    const std::vector<BroadcastEvent> left = On(harness.CollectUntil("LeftHandKeypoints", 2), "LeftHandKeypoints");
    // The first event is the full one with 24 entries; the second lists only positioned keypoints,
    // which shows that keypoint 1 was kept although its neighbours in the file were refused.
    ASSERT_GE(left.size(), 2u);
    // A y or z of 1 in the file arrives as 0.1. The x value is taken from the conversion itself.
    const Keypoint one{1, {HandTrackingManifestProcessor::ConvertPosition(1, 1, 1).x, 0.1f, 0.1f}, {0, 0, 0, 1}};
    ExpectKeypoints(DecodeKeypoints(left[1]), {one});
    // The file's index -1 becomes the largest 64-bit unsigned number, 2^64 - 1, when used as a
    // keypoint index, and so falls to the same upper range check as 24.
    EXPECT_TRUE(log.Has(kLogLevelWarning, "keypointIndex 18446744073709551615 is out of range")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelWarning, "keypointIndex 24 is out of range"));
}

TEST_F(HandTrackingDeviceTest, WithoutMockKeypointsAKeyPoseChangePublishesOnlyTheState) {
    StartAndListen(false);
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Fist"), "true");
    const std::vector<BroadcastEvent> events = harness.CollectSettled(400);
    EXPECT_EQ(OnlyHandData(events).data().left_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_Fist);
    // The count covers all channels, so the mock setting alone decides whether the pose brings
    // keypoint events.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(HandTrackingDeviceTest, MovingTheHandCenterResendsTheKeypointsTurnedWithIt) {
    StartAndListen();
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Fist"), "true");
    BroadcastEvent first;
    // Waits until the pose change has reached the keypoints channel before the centre moves. The
    // test counts on this taking the pose's own full event, so that a later one with 24 keypoints
    // belongs to the move.
    ASSERT_TRUE(harness.WaitForEvent("LeftHandKeypoints", &first));

    // The quaternion 0, 0, s, s is a quarter turn about z: half of 90 degrees is 45, whose sine
    // and cosine are both the square root of 0.5.
    const float s = std::sqrt(0.5f);
    const TransformData center{{0, 0, s, s}, {1, 2, 3}};
    ASSERT_TRUE(Device()->SetHandCenter(kLeft, center));
    // Up to an event with all keypoints, and one after it.
    const std::vector<BroadcastEvent> events =
        harness.CollectUntil("LeftHandKeypoints", [](const std::vector<BroadcastEvent>& left) {
            // The bound i + 1 asks for an event after the full one. With counts 3, 3, 24 the wait
            // goes on; with 3, 3, 24, 3 it ends at i = 2.
            for (size_t i = 0; i + 1 < left.size(); ++i) {
                if (DecodeKeypoints(left[i]).keypoints_size() == 24) {
                    return true;
                }
            }
            return false;
        });
    const std::vector<BroadcastEvent> moves = On(events, "LeftHandCenter");
    ASSERT_EQ(moves.size(), 1u);
    qv::ch::TransformChannelDataEvent move;
    ASSERT_TRUE(moves[0].Decode(move));
    EXPECT_EQ(move.transform().position().y(), 2.0f);
    EXPECT_EQ(move.transform().rotation().z(), s);
    EXPECT_EQ(move.contributors(0).contributor_id(), Device()->GetDeviceId());

    // Keypoints keep their positions (the hand centre does not move them) and take the new orientation: all 24
    // in the pass of the move, then the listed ones.
    const float turned[4] = {0, 0, s, s};
    const std::vector<BroadcastEvent> left = On(events, "LeftHandKeypoints");
    // The list's size stands for "not found" and also ends the loop as soon as a full event sets a
    // smaller index.
    size_t full = left.size();
    for (size_t i = 0; i < left.size() && full == left.size(); ++i) {
        if (DecodeKeypoints(left[i]).keypoints_size() == 24) {
            full = i;
        }
    }
    ASSERT_LT(full, left.size()) << "no event with all keypoints after the move";
    // Events sent before the move reached the keypoints are still expected with the old rotation;
    // how many there are depends on timing.
    for (size_t i = 0; i < full; ++i) {
        ExpectKeypoints(DecodeKeypoints(left[i]), FistKeypoints(kIdentity));
    }
    ExpectKeypoints(DecodeKeypoints(left[full]), AllKeypoints(FistKeypoints(turned)));
    ASSERT_GT(left.size(), full + 1);
    ExpectKeypoints(DecodeKeypoints(left.back()), FistKeypoints(turned));
    EXPECT_TRUE(On(events, "RightHandKeypoints").empty());

    // A NaN centre is refused by the dispatcher, though the call reports the hand valid.
    EXPECT_TRUE(Device()->SetHandCenter(kLeft, TransformData{{0, 0, 0, 1}, {std::nanf(""), 0, 0}}));
    // The old x of 1 shows that the NaN centre was not stored in spite of the true result.
    EXPECT_EQ(Device()->GetHandCenter(kLeft).position.x, 1.0f);
}

TEST_F(HandTrackingDeviceTest, HandCenterActionsMoveTheCentreThroughTheDevice) {
    StartAndListen();
    std::shared_ptr<HandTrackingSparseDevice> device = Device();
    PeripheralActionContext context;
    // The context holds a plain pointer, so the shared pointer above must live as long as the
    // actions are used.
    context.handTrackingDevice = device.get();
    // The arguments are the axis to move along and then the hand.
    const std::shared_ptr<PeripheralAction> move =
        device->GetActionFactory().CreateAction(PeripheralActionTypes::kMoveHandCenter, {"x", "right"});
    ASSERT_NE(move, nullptr);
    PeripheralAxisState axis;
    // The action multiplies value by scale: -2 times 0.25 moves the right centre from 0 to -0.5 on
    // x, a number that floats hold exactly.
    axis.value = -2.0f;
    axis.scale = 0.25f;
    move->ApplyAxis(context, axis);
    const std::vector<BroadcastEvent> moves = On(harness.CollectUntil("RightHandCenter", 1), "RightHandCenter");
    ASSERT_EQ(moves.size(), 1u);
    qv::ch::TransformChannelDataEvent event;
    ASSERT_TRUE(moves[0].Decode(event));
    EXPECT_EQ(event.transform().position().x(), -0.5f);
    EXPECT_EQ(device->GetHandCenter(kRight).position.x, -0.5f);

    const std::shared_ptr<PeripheralAction> fist =
        device->GetActionFactory().CreateAction(PeripheralActionTypes::kHandTrackingFist, {"right"});
    ASSERT_NE(fist, nullptr);
    PeripheralButtonState button;
    button.pressed = true;
    fist->ApplyButton(context, button);
    // Pressing sets the fist as a state request would, so the hand data goes out once; releasing,
    // below, puts the hand back to NoHand.
    EXPECT_EQ(OnlyHandData(harness.CollectSettled(300)).data().right_hand_state().keypose(),
              qv::sd::QVHandTrackingKeyPose_Fist);
    button.pressed = false;
    fist->ApplyButton(context, button);
    EXPECT_EQ(TextField(Hand({"get-state", "right"}).out, "keypose"), "QVHandTrackingKeyPose_NoHand");
}

TEST_F(HandTrackingDeviceTest, ResetIsAnnouncedOnceWithTheCurrentCenter) {
    StartAndListen();
    std::shared_ptr<HandTrackingSparseDevice> device = Device();
    // The counters are atomic because the listener may be called on the device's thread while the
    // test reads them here.
    std::atomic<int> announced{0};
    std::atomic<int> announcedHand{-1};
    device->RegisterHandCenterAnnouncedListener([&](HandSide hand) {
        ++announced;
        announcedHand = hand;
    });
    const float s = std::sqrt(0.5f);
    ASSERT_TRUE(device->SetHandCenter(kRight, TransformData{{s, 0, 0, s}, {1, 2, 3}}));
    // The pass of the move publishes the centre, then clears the keypoints (the file's NoHand has none).
    ASSERT_EQ(On(harness.CollectUntil("RightHandKeypoints", 1), "RightHandCenter").size(), 1u);
    // Two requests made close together are to give one announcement, so requests waiting for the
    // same pass are not counted one by one.
    device->RequestHandCenterReset(kRight);
    device->RequestHandCenterReset(kRight);

    Json::Value record;
    ASSERT_TRUE(harness.Server().WaitForTrace(DovliteFixture::ReceivedDeviceEvent("qv.sd.HandCenterResetEvent"), 5000,
                                              &record));
    EXPECT_EQ(record["fields"]["device_id"].asInt(), device->GetDeviceId());
    qv::sd::HandCenterResetEvent reset;
    ASSERT_TRUE(qvtest::DecodeDeviceEvent(record, reset));
    EXPECT_EQ(reset.hand_index(), 1u);
    EXPECT_EQ(reset.position().x(), 1.0f);
    EXPECT_EQ(reset.position().z(), 3.0f);
    EXPECT_EQ(reset.orientation().x(), s);
    EXPECT_EQ(reset.orientation().w(), s);
    // The count names no event type, so a device event of another kind reaching the server would
    // fail this as well as a second reset.
    EXPECT_TRUE(qvtest::StaysTrueFor(
        [&] { return harness.Server().CountTrace(DovliteFixture::ReceivedDeviceEvent()) == 1; }, milliseconds(300)));
    EXPECT_EQ(announced.load(), 1);
    EXPECT_EQ(announcedHand.load(), kRight);
    // The centre stays where it was, and nothing is published for the announcement.
    EXPECT_EQ(device->GetHandCenter(kRight).position.y, 2.0f);
    EXPECT_TRUE(harness.Collect(200).empty());
}

TEST_F(HandTrackingDeviceTest, ResetsFromOtherDevicesMoveTheCenterWithoutPublishing) {
    StartAndListen();
    std::shared_ptr<HandTrackingSparseDevice> device = Device();
    std::atomic<int> resets{0};
    device->RegisterHandCenterResetListener([&](HandSide) { ++resets; });
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "HandTracking");
    ASSERT_GT(other, 0);

    qv::sd::HandCenterResetEvent reset;
    reset.set_hand_index(1);
    reset.mutable_position()->set_x(4);
    reset.mutable_position()->set_y(5);
    reset.mutable_position()->set_z(6);
    // The zeros are set on purpose: the orientation's fields must be present for the message to
    // parse, as the partial payload further down shows. The rotation 0, 1, 0, 0 is a half turn
    // about y and so differs from the default.
    reset.mutable_orientation()->set_x(0);
    reset.mutable_orientation()->set_y(1);
    reset.mutable_orientation()->set_z(0);
    reset.mutable_orientation()->set_w(0);
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", reset.SerializeAsString());
    ASSERT_TRUE(WaitForCenter(kRight, 4, 5, 6));
    EXPECT_EQ(device->GetHandCenter(kRight).rotation.y, 1.0f);
    EXPECT_EQ(resets.load(), 1);
    EXPECT_TRUE(harness.Collect(300).empty());

    qvtest::LogCapture log(kLogLevelWarning);
    // The device's own announcement, another event type, and a hand that does not exist change nothing.
    qv::sd::HandCenterResetEvent other0 = reset;
    // Hand 0 is the left one, which is still at the origin, so a wrongly applied reset would show
    // as x = 4 there.
    other0.set_hand_index(0);
    harness.SendDeviceEvent(device->GetDeviceId(), "qv.sd.HandCenterResetEvent", other0.SerializeAsString());
    harness.SendDeviceEvent(other, "qv.sd.HeadposeResetEvent", other0.SerializeAsString());
    qv::sd::HandCenterResetEvent third = reset;
    third.set_hand_index(5);
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", third.SerializeAsString());
    // The event for hand 5 is sent last. Once its warning appears the two before it have had their
    // turn, so the unchanged centres and count below are not just read too early.
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Mentions("names hand 5"); })) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelWarning, "HandTrackingSparseDevice::OnDeviceEvent",
                        "Hand center reset event from OtherDevice names hand 5, which does not exist; ignored"));
    EXPECT_EQ(device->GetHandCenter(kLeft).position.x, 0.0f);
    EXPECT_EQ(device->GetHandCenter(kRight).position.x, 4.0f);
    EXPECT_EQ(resets.load(), 1);

    // A payload that does not parse (here: without its orientation) resets the left hand to the origin.
    ASSERT_TRUE(device->SetHandCenter(kLeft, TransformData{{0, 0, 0, 1}, {7, 7, 7}}));
    ASSERT_TRUE(WaitForCenter(kLeft, 7, 7, 7));
    qv::sd::HandCenterResetEvent partial;
    // The payload names the right hand, yet the left one is reset: after a failed parse the hand
    // index it carries is not used either. The right hand keeps its x of 4.
    partial.set_hand_index(1);
    *partial.mutable_position() = reset.position();
    // The partial form of serialising is needed because the message lacks a required field.
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", partial.SerializePartialAsString());
    ASSERT_TRUE(WaitForCenter(kLeft, 0, 0, 0));
    EXPECT_EQ(device->GetHandCenter(kLeft).rotation.w, 1.0f);
    EXPECT_EQ(device->GetHandCenter(kRight).position.x, 4.0f);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Failed to parse hand center reset event"));
    // The fall back to the origin counts as a reset, so the listener is called for it too.
    EXPECT_EQ(resets.load(), 2);

    // A NaN pose is not taken over (it would stay in the centre and its keypoints): the hand goes to the origin.
    harness.CollectSettled(300);  // what moving the left centre published
    qv::sd::HandCenterResetEvent nan = reset;
    // One NaN in the rotation is enough to drop the whole pose: the position 4, 5, 6 is not taken
    // over in part, and the hand named in the event goes to the origin.
    nan.mutable_orientation()->set_z(std::nanf(""));
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", nan.SerializeAsString());
    ASSERT_TRUE(WaitForCenter(kRight, 0, 0, 0));
    const TransformData right = device->GetHandCenter(kRight);
    EXPECT_EQ(right.rotation.z, 0.0f);
    EXPECT_EQ(right.rotation.w, 1.0f);
    EXPECT_TRUE(
        log.Has(kLogLevelWarning, "Hand center reset from OtherDevice holds a NaN value; resetting to the origin"))
        << log.Dump();
    EXPECT_EQ(resets.load(), 3);
    EXPECT_TRUE(harness.Collect(300).empty());
}

TEST_F(HandTrackingDeviceTest, AnUntrackedHandIsMarkedInTheNextHandData) {
    StartAndListen();
    // No state request follows, so the call itself must cause the hand data to be published.
    Device()->SetHandTracked(kRight, false);
    qv::ch::HandTrackingDataEvent data = OnlyHandData(harness.CollectSettled(300));
    EXPECT_TRUE(data.data().right_hand_state().hand_untracked());
    EXPECT_FALSE(data.data().left_hand_state().has_hand_untracked());
    EXPECT_FALSE(Device()->GetHandTracked(kRight));
    // Published again even without a change.
    Device()->SetHandTracked(kLeft, true);
    data = OnlyHandData(harness.CollectSettled(300));
    // The right hand's mark stays until it is tracked again; news about the left hand does not
    // clear it.
    EXPECT_TRUE(data.data().right_hand_state().hand_untracked());
}

TEST_F(HandTrackingDeviceTest, InvalidHandsAndKeypointsAreRefused) {
    StartAndListen();
    std::shared_ptr<HandTrackingSparseDevice> device = Device();
    // The cast makes a value outside the two named hands, to reach the range checks in the calls
    // below.
    const HandSide five = static_cast<HandSide>(5);
    qvtest::LogCapture log(kLogLevelInfo);
    HandTrackingState state{};
    EXPECT_FALSE(device->GetHandTrackingState(five, &state));
    EXPECT_FALSE(device->SetHandTrackingState(five, state));
    EXPECT_FALSE(device->SetHandCenter(five, TransformData{}));
    EXPECT_EQ(device->GetHandCenterDispatcher(five), nullptr);
    device->RequestHandCenterReset(five);
    // Here the quaternion is given with w first, so 1, 0, 0, 0 is the identity.
    device->OnResetHandCenter(five, glm::vec3(1.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // A peer can repeat such a call with every request: the line's first few of every second are written.
    EXPECT_GE(log.CountMentions("Invalid hand index 5"), LogRepeatLimiter::kDefaultBurst) << log.Dump();
    // Six calls above can log this line, so six is the most there can be; the limiter may hold
    // back those after its burst.
    EXPECT_LE(log.CountMentions("Invalid hand index 5"), 6) << log.Dump();
    // Filled with ones so that the failed read below can be seen to clear it: rotation.w ends as 0
    // and not as the old 1.
    TransformData transform{{1, 1, 1, 1}, {1, 1, 1}};
    EXPECT_FALSE(device->SetKeypointPosition(kLeft, 24, transform));
    EXPECT_FALSE(device->GetKeypointPosition(kLeft, 24, &transform));
    EXPECT_EQ(transform.rotation.w, 0.0f);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "keypointIndex 24 is out of range"));
    EXPECT_TRUE(harness.Collect(200).empty());

    // On the wire the hand is an enumeration of 0 and 1: another value is not read, so the left hand answers.
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Ok"), "true");
    harness.Collect(200);
    const SdctlResult raw = harness.Sdctl({"send-raw", kDeviceName, "qv.sd.GetHandTrackingState", "08 02"});
    ASSERT_EQ(raw.exitCode, 0) << raw.out << raw.err;
    EXPECT_EQ(TextField(raw.out, "keypose"), "QVHandTrackingKeyPose_Ok");
    // A request that does not parse is taken with its defaults: the left hand's default state, stored.
    const SdctlResult garbage = harness.Sdctl({"send-raw", kDeviceName, "qv.sd.SetHandTrackingState", "ff"});
    EXPECT_EQ(TextField(garbage.out, "success"), "true") << garbage.out << garbage.err;
    EXPECT_EQ(TextField(Hand({"get-state", "left"}).out, "keypose"), "QVHandTrackingKeyPose_NoHand");
    // Exit code 2 is distinct from the 3 that stands for a reply with success false.
    EXPECT_EQ(Hand({"get-state", "2"}).exitCode, 2);
}

TEST_F(HandTrackingDeviceTest, MissingChannelsFailTheStart) {
    // The first three pieces end in a comma and the keypoints piece does not, so it must come last
    // when a case joins them.
    const std::string dataChannel = R"("HandTrackingDataChannel": {"Type": "string", "Default": "HandTrackingData"},)";
    const std::string leftCenter =
        R"("LeftHandCenterTransformChannel": {"Type": "string", "Default": "LeftHandCenter"},)";
    const std::string rightCenter =
        R"("RightHandCenterTransformChannel": {"Type": "string", "Default": "RightHandCenter"},)";
    const std::string keypoints = R"(
      "LeftHandKeypointsChannel": {"Type": "string", "Default": "LeftHandKeypoints"},
      "RightHandKeypointsChannel": {"Type": "string", "Default": "RightHandKeypoints"})";
    // Each case lacks (or mistypes) one channel that the device cannot run without.
    struct Case {
        const char* name;
        std::string properties;
        std::string message;
    } cases[] = {
        {"no data channel", leftCenter + rightCenter + keypoints,
         "Failed to find hand tracking data channel property HandTrackingDataChannel"},
        {"data channel of another type",
         R"("HandTrackingDataChannel": {"Type": "string", "Default": "LeftHandKeypoints"},)" + leftCenter +
             rightCenter + keypoints,
         "Failed to find hand tracking data channel property HandTrackingDataChannel"},
        {"no left centre", dataChannel + rightCenter + keypoints,
         "Failed to find hand tracking left hand center transform producer channel property "
         "LeftHandCenterTransformChannel"},
        {"no right centre", dataChannel + leftCenter + keypoints,
         "Failed to find hand tracking right hand center transform producer channel property "
         "RightHandCenterTransformChannel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps a message from an earlier one from satisfying this
        // check; two of the cases expect the same text.
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(StartHand(HandManifest(c.properties)));
        EXPECT_TRUE(log.Has(kLogLevelError, c.message)) << log.Dump();
        // Ends the failed attempt before the next case starts a device on the same host.
        host.StopDevice();
    }
}

TEST_F(HandTrackingDeviceTest, WithoutAKeypointsChannelTheHandPublishesNoKeypoints) {
    // No setting for the right hand, and a left one naming a channel of another type.
    qvtest::LogCapture log(kLogLevelInfo);
    ASSERT_TRUE(StartHand(HandManifest(
        R"("HandTrackingDataChannel": {"Type": "string", "Default": "HandTrackingData"},
           "LeftHandCenterTransformChannel": {"Type": "string", "Default": "LeftHandCenter"},
           "RightHandCenterTransformChannel": {"Type": "string", "Default": "RightHandCenter"},
           "LeftHandKeypointsChannel": {"Type": "string", "Default": "LeftHandCenter"})" +
        FileProperties("keyposes.json", true))));
    // The start succeeded all the same: a missing or mistyped keypoints channel is an error in the
    // log, while a missing data or centre channel stops the device.
    EXPECT_TRUE(log.Has(kLogLevelError, "HandTrackingSparseDevice::SetKeypointsChannel",
                        "Failed to find Left hand keypoints channel property LeftHandKeypointsChannel"))
        << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelError, "HandTrackingSparseDevice::SetKeypointsChannel",
                        "Failed to find Right hand keypoints channel property RightHandKeypointsChannel"));
    ASSERT_TRUE(harness.WaitForChannel("HandTrackingData"));
    // Discards what has been received so far, so that the count of 1 below covers the pose change
    // alone.
    harness.Drain();
    ASSERT_EQ(SetKeyPose("left", "QVHandTrackingKeyPose_Fist"), "true");
    const std::vector<BroadcastEvent> events = harness.CollectSettled(300);
    EXPECT_EQ(OnlyHandData(events).data().left_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_Fist);
    EXPECT_EQ(events.size(), 1u);
    // The keypoints are still set in the device; only their publishing falls away without a
    // channel.
    EXPECT_TRUE(Device()->HasKeypointPosition(kLeft, 0));
}

TEST_F(HandTrackingDeviceTest, KeyPoseFileMustStayInTheDataDirectory) {
    qvtest::TempDir outside;
    qvtest::WriteFile(outside.Path() + "keyposes.json", kKeyPoseFile);
    // The path ends in a separator, which is cut off so that GetFileName finds the directory's
    // name: "/tmp/abc/" becomes "abc" and the result "../abc/keyposes.json". With both directories
    // under one parent this leads to a real, readable file, so the refusal is about the name and
    // not about a missing file.
    const std::string escaping =
        "../" + GetFileName(outside.Path().substr(0, outside.Path().size() - 1)) + "/keyposes.json";
    {
        qvtest::LogCapture log(kLogLevelVerbose);
        ASSERT_TRUE(StartHand(HandManifest(kChannelProperties + FileProperties(escaping, true))));
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to parse manifest")) << log.Dump();
        EXPECT_TRUE(log.Mentions("is not a relative name inside the data directory"));
        EXPECT_FALSE(log.Mentions("Successfully read in hand tracking keypoints file"));
        // The refused file does not stop the device; it runs with no key poses.
        EXPECT_TRUE(Device()->GetKeyPoses().empty());
        host.StopDevice();
    }
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(StartHand(HandManifest(kChannelProperties + FileProperties("keyposes.json", true))));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kInit, "Successfully read in hand tracking keypoints file keyposes.json."))
        << log.Dump();
    // The three poses of kKeyPoseFile are there, including NoHand with its empty list.
    EXPECT_EQ(Device()->GetKeyPoses().size(), 3u);
    // Without observer channels the centres work without global corrections.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "HandTrackingSparseDevice::MakeHandCenter",
                        "Failed to find hand tracking left hand center transform observer channel for property "
                        "LeftHandCenterTransformChannel, will not use globally corrected transform values"));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "HandTrackingSparseDevice::MakeHandCenter",
                        "Failed to find hand tracking right hand center transform observer channel property "
                        "RightHandCenterTransformChannel, will not use globally corrected transform values"));
}

// A device answering with the plain handler, which leaves the tracker requests unimplemented.
class PlainHandTrackingDevice : public HandTrackingSparseDevice {
public:
    // This handler takes the place of the one whose fixed replies the other tests see.
    PlainHandTrackingDevice() : HandTrackingSparseDevice(new HandTrackingCommandHandler()) {}
};

class PlainHandlerTest : public qvtest::HostedDeviceTest<PlainHandTrackingDevice> {};

TEST_F(PlainHandlerTest, TrackerRequestsAreNotImplemented) {
    ASSERT_TRUE(StartFromManifest(HandManifest(kChannelProperties), kDeviceName));
    // Pairs the sdctl verb with the handler method that the refusal names.
    const struct {
        const char* verb;
        const char* name;
    } cases[] = {{"create", "OnQVHandTrackingCreate"},
                 {"destroy", "OnQVHandTrackingDestroy"},
                 {"set-config", "OnQVHandTrackingSetConfiguration"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        const SdctlResult answer = Shortcut("hand", {c.verb});
        EXPECT_EQ(answer.exitCode, 1);
        // The two output streams are joined, so the check does not depend on which one sdctl uses
        // for the message.
        EXPECT_NE((answer.out + answer.err).find(std::string("Command [ ") + c.name + " ] is not implemented."),
                  std::string::npos)
            << answer.out << answer.err;
    }
    // Requests about the hand state still work with the plain handler.
    EXPECT_EQ(TextField(Shortcut("hand", {"get-state", "left"}).out, "hand_confidence"), "1");
}

// Counts the calls of the hook that the server's unregistration of the perception shim reaches.
class CountingHandler : public MockHandTrackingCommandHandler {
public:
    void OnPerceptionShimUnregistered() override { ++calls; }
    // Atomic because the test polls the number while the device may be calling the hook on another
    // thread.
    std::atomic<int> calls{0};
};

class ShimWatchingDevice : public HandTrackingSparseDevice {
public:
    ShimWatchingDevice() : HandTrackingSparseDevice(new CountingHandler()) {}
    int Calls() {
        // The cast holds because the constructor above puts a CountingHandler in place as the
        // device's handler; with another type under this key it would be undefined.
        return static_cast<CountingHandler*>(GetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey))
            ->calls.load();
    }
};

class PerceptionShimTest : public qvtest::HostedDeviceTest<ShimWatchingDevice> {};

TEST_F(PerceptionShimTest, OnlyThePerceptionShimReachesTheHandlerHook) {
    ASSERT_TRUE(StartFromManifest(HandManifest(kChannelProperties), kDeviceName));
    // The near match comes first. If the hook compared just the beginning of the name, both rounds
    // would count and the total would reach 2.
    for (const char* name : {"PerceptionShimSparseDevice2", "PerceptionShimSparseDevice"}) {
        ASSERT_GT(harness.RegisterPeerDevice(name, "Shim"), 0);
        // Pruning makes the server drop the peer just registered, which is what sends out the
        // unregistration.
        ASSERT_EQ(harness.Server().Command(std::string("prune ") + name), "ok");
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return Device()->Calls() == 1; }));
    // A count of 1 might also come from the wrong name with the second call still on its way, so
    // it must hold for a while.
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return Device()->Calls() == 1; }, milliseconds(200)));
}

}  // namespace
