// The head-pose device end to end: hosted on its own thread as the program hosts it, registered with the stand-in
// server, driven by sdctl, its channel data read from the server's broadcast.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::DovliteFixture;
using qvtest::ServerHarness;
using qvtest::TextField;

// A manifest of the head-pose device alone; the channel settings and rate are filled in by each test.
std::string HeadManifest(const std::string& extraEntryFields, const std::string& properties,
                         const std::string& updateHertz = "100") {
    // The text is spliced into the JSON as it stands. extraEntryFields must therefore end with its
    // own comma, since "CustomChannels" follows it, while properties must not end with one.
    // updateHertz lands outside quotes, so "100" becomes the number 100.
    return R"({
  "ApplicationName": "HeadposeTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "HeadposeSparseDevice",
    "DeviceLabel": "Head Pose",
    "DeviceType": "Headpose",
    "UpdateHertz": )" +
           updateHertz + R"(,
    "ProducerChannels": ["HeadTrackingState", "HeadTransform"],
    )" + extraEntryFields +
           R"(
    "CustomChannels": [
      {"ChannelName": "HeadTrackingState", "ChannelType": "Head Tracking State", "DefaultProducer": "HeadposeSparseDevice"},
      {"ChannelName": "HeadTransform", "ChannelType": "Transform", "DefaultProducer": "HeadposeSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// Each property gives, as its default, the name of a channel that the manifest declares. Both are
// needed for a start, as MissingOrMistypedChannelFailsTheStart shows.
const std::string kChannelProperties = R"(
      "HeadTrackingStateChannel": {"Type": "string", "Default": "HeadTrackingState"},
      "HeadTransformChannel": {"Type": "string", "Default": "HeadTransform"})";

// Adds the head-pose shortcuts to the hosted-device fixture. Tests change the device through sdctl
// or directly through Device(), then count what the harness has received.
class HeadposeDeviceTest : public qvtest::HostedDeviceTest<HeadposeSparseDevice> {
protected:
    // The second argument has to match the DeviceName that HeadManifest writes.
    bool StartHead(const std::string& manifest) { return StartFromManifest(manifest, "HeadposeSparseDevice"); }

    // Starts the device with the usual channels and waits until its transform channel is heard.
    void StartAndListen(const std::string& updateHertz = "100") {
        // The helper returns void because the ASSERT macros leave a function with a bare return.
        ASSERT_TRUE(StartHead(HeadManifest("", kChannelProperties, updateHertz)));
        // Both channels have to be heard before a test changes anything, because the tests count
        // events exactly and one sent too early would be missed.
        ASSERT_TRUE(harness.WaitForChannel("HeadTransform"));
        ASSERT_TRUE(harness.WaitForChannel("HeadTrackingState"));
    }

    // The events of one change (waiting for the first), on that channel.
    std::vector<BroadcastEvent> EventsOn(const std::string& channel, int waitMs) {
        // Collecting takes the events of every channel out of the harness, so those filtered out
        // below are gone for later calls too. A test that must prove silence on all channels calls
        // Collect directly instead.
        std::vector<BroadcastEvent> all = harness.CollectSettled(waitMs);
        std::vector<BroadcastEvent> chosen;
        for (const BroadcastEvent& event : all) {
            if (event.channel == channel) {
                chosen.push_back(event);
            }
        }
        return chosen;
    }

    qvtest::SdctlResult Head(const std::vector<std::string>& arguments) { return Shortcut("head", arguments); }

    // Waits until the head's position is the expected one.
    bool WaitForPosition(const glm::vec3& expected, int timeoutMs = 5000) {
        // The pose changes on the device's thread some time after an event is sent, so it is
        // polled against a steady clock, which adjustments of the system time do not move.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // The comparison is exact. That works for the small whole numbers used here, which a
            // float holds without rounding, but it could never succeed for a position with a NaN
            // component.
            if (Device()->GetTransformDispatcher()->GetPosition() == expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Follows one position change and one orientation change from the command to the broadcast and
// back through the getters, checking that each yields a single event.
TEST_F(HeadposeDeviceTest, SetPositionRepliesAndPublishesExactlyOneTransformEvent) {
    StartAndListen();
    const qvtest::SdctlResult set = Head({"set-pos", "1", "2", "3"});
    ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    EXPECT_NE(set.out.find("qv.sd.HeadposeSetPosition.Reply"), std::string::npos) << set.out;
    EXPECT_EQ(TextField(set.out, "success"), "true");

    const std::vector<BroadcastEvent> events = EventsOn("HeadTransform", 400);
    // The exact count also catches a change that is published again on a later pass.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "qv.ch.TransformChannelDataEvent");
    qv::ch::TransformChannelDataEvent event;
    ASSERT_TRUE(events[0].Decode(event));
    EXPECT_EQ(event.transform().position().x(), 1.0f);
    EXPECT_EQ(event.transform().position().y(), 2.0f);
    EXPECT_EQ(event.transform().position().z(), 3.0f);
    // A position change still carries a whole transform, here with the identity rotation. The
    // flags checked next tell a receiver that only the position is meant.
    EXPECT_EQ(event.transform().rotation().w(), 1.0f);
    EXPECT_EQ(event.transform().rotation().x(), 0.0f);
    EXPECT_TRUE(event.absolute_position());
    EXPECT_FALSE(event.absolute_orientation());
    EXPECT_FALSE(event.translate_relative());
    EXPECT_FALSE(event.rotate_relative());
    ASSERT_EQ(event.contributors_size(), 1);
    EXPECT_EQ(event.contributors(0).contributor_id(), Device()->GetDeviceId());
    // Sequence numbers start at 1 for the first change, not at 0.
    EXPECT_EQ(event.contributors(0).sequence(), 1);

    const qvtest::SdctlResult get = Head({"get-pos"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(TextField(get.out, "x"), "1");
    EXPECT_EQ(TextField(get.out, "y"), "2");
    EXPECT_EQ(TextField(get.out, "z"), "3");

    // The orientation takes the next sequence number; nothing is published for the state channel.
    ASSERT_EQ(TextField(Head({"set-orient", "0", "0", "1", "0"}).out, "success"), "true");
    const std::vector<BroadcastEvent> all = harness.CollectSettled(400);
    // The events are not filtered by channel here, so a stray tracking-state event would make the
    // count 2.
    ASSERT_EQ(all.size(), 1u);
    qv::ch::TransformChannelDataEvent turn;
    ASSERT_TRUE(all[0].Decode(turn));
    EXPECT_TRUE(turn.absolute_orientation());
    EXPECT_FALSE(turn.absolute_position());
    // The third argument of set-orient is z, so "0 0 1 0" arrives as z = 1, a half turn about the
    // z axis.
    EXPECT_EQ(turn.transform().rotation().z(), 1.0f);
    EXPECT_EQ(turn.contributors(0).sequence(), 2);
    EXPECT_EQ(TextField(Head({"get-orient"}).out, "z"), "1");
}

// Only one component is NaN in each refused request, which shows that a single bad component
// rejects the whole change rather than being replaced.
TEST_F(HeadposeDeviceTest, NaNPositionOrOrientationIsRefusedWithoutEvent) {
    StartAndListen();
    ASSERT_EQ(TextField(Head({"set-pos", "4", "5", "6"}).out, "success"), "true");
    ASSERT_EQ(EventsOn("HeadTransform", 300).size(), 1u);

    const qvtest::SdctlResult nanPosition = Head({"set-pos", "1", "nan", "3"});
    EXPECT_EQ(nanPosition.exitCode, 3) << nanPosition.err;  // refused: success: false
    EXPECT_EQ(TextField(nanPosition.out, "success"), "false");
    EXPECT_EQ(TextField(Head({"set-orient", "nan", "0", "0", "1"}).out, "success"), "false");
    // The first position event was already taken by the count above, so anything collected here
    // would come from the two refused requests.
    EXPECT_TRUE(harness.Collect(300).empty());
    // Infinite components are accepted.
    EXPECT_EQ(TextField(Head({"set-pos", "inf", "0", "0"}).out, "success"), "true");
    EXPECT_EQ(EventsOn("HeadTransform", 300).size(), 1u);
    // Puts back a finite pose after the infinite one, so that the values read below are known.
    ASSERT_EQ(TextField(Head({"set-pos", "4", "5", "6"}).out, "success"), "true");
    EXPECT_EQ(EventsOn("HeadTransform", 300).size(), 1u);

    const qvtest::SdctlResult get = Head({"get-pos"});
    EXPECT_EQ(TextField(get.out, "x"), "4");
    EXPECT_EQ(TextField(get.out, "y"), "5");
    // The orientation is still the identity, so the refused NaN quaternion left nothing behind.
    EXPECT_EQ(TextField(Head({"get-orient"}).out, "w"), "1");
    // Three changes were accepted: (4, 5, 6), the infinite position and (4, 5, 6) again. The two
    // refused requests used up no sequence number.
    EXPECT_EQ(Device()->GetTransformDispatcher()->GetSequence(), 3);
}

// Reading the state must not publish it, and neither must starting up: state events come from
// changes alone.
TEST_F(HeadposeDeviceTest, FreshDeviceAnswersDefaultsAndPublishesNoState) {
    StartAndListen();
    EXPECT_EQ(TextField(Head({"get-conf"}).out, "confidence"), "1");
    EXPECT_EQ(TextField(Head({"get-mode"}).out, "mode"), "QVHeadTrackingMode_6DOF");
    EXPECT_EQ(TextField(Head({"get-error"}).out, "error"), "QVHeadTrackingError_None");
    const std::string orientation = Head({"get-orient"}).out;
    EXPECT_EQ(TextField(orientation, "x"), "0");
    EXPECT_EQ(TextField(orientation, "w"), "1");
    EXPECT_TRUE(harness.Collect(300).empty());
}

// Each accepted change gives one event holding the complete state, while a request that leaves the
// stored value as it was succeeds silently.
TEST_F(HeadposeDeviceTest, ConfidenceAndModeChangesPublishOneStateEventEach) {
    StartAndListen();
    ASSERT_EQ(TextField(Head({"set-conf", "0.5"}).out, "success"), "true");
    std::vector<BroadcastEvent> events = EventsOn("HeadTrackingState", 300);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "qv.ch.HeadTrackingStateDataEvent");
    qv::ch::HeadTrackingStateDataEvent state;
    ASSERT_TRUE(events[0].Decode(state));
    EXPECT_EQ(state.mode(), qv::sd::QVHeadTrackingMode_6DOF);
    // 0.5 and the other fractions compared exactly in these tests are sums of powers of two, so
    // they pass through a float unchanged.
    EXPECT_EQ(state.confidence(), 0.5f);
    EXPECT_EQ(state.error(), qv::sd::QVHeadTrackingError_None);
    // The field must be present even when it is 0, hence the separate check before its value is
    // read.
    ASSERT_TRUE(state.has_map_events());
    EXPECT_EQ(state.map_events(), 0u);

    // 2.5 is clamped to 1; then 1.5 clamps to the stored 1 and is no change.
    EXPECT_EQ(TextField(Head({"set-conf", "2.5"}).out, "success"), "true");
    EXPECT_EQ(TextField(Head({"get-conf"}).out, "confidence"), "1");
    // The stored confidence goes from 0.5 to the clamped 1, which is a real change and so gives
    // one event.
    EXPECT_EQ(EventsOn("HeadTrackingState", 300).size(), 1u);
    EXPECT_EQ(TextField(Head({"set-conf", "1.5"}).out, "success"), "true");
    // 0.99995 is only 0.00005 below the stored 1. So small a difference counts as no change, and
    // the getter goes on answering 1.
    EXPECT_EQ(TextField(Head({"set-conf", "0.99995"}).out, "success"), "true");
    // Unlike a NaN position, a NaN confidence is answered with success, but it is not stored.
    EXPECT_EQ(TextField(Head({"set-conf", "nan"}).out, "success"), "true");
    EXPECT_EQ(TextField(Head({"get-conf"}).out, "confidence"), "1");
    // Mode 0 is QVHeadTrackingMode_6DOF, which is already set, so this is no change either.
    EXPECT_EQ(TextField(Head({"set-mode", "0"}).out, "success"), "true");
    // Covers the four requests since the last count: 1.5, 0.99995, nan and mode 0.
    EXPECT_TRUE(harness.Collect(300).empty());

    ASSERT_EQ(TextField(Head({"set-mode", "1"}).out, "success"), "true");
    events = EventsOn("HeadTrackingState", 300);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].Decode(state));
    EXPECT_EQ(state.mode(), qv::sd::QVHeadTrackingMode_Unavailable);
    // The confidence of 1 travels with the mode change, since an event holds the whole state and
    // not just the field that changed.
    EXPECT_EQ(state.confidence(), 1.0f);
    EXPECT_EQ(TextField(Head({"get-mode"}).out, "mode"), "QVHeadTrackingMode_Unavailable");
}

TEST_F(HeadposeDeviceTest, ChangesWithinOnePassCoalesceIntoOneStateEvent) {
    // Two passes a second: setters called back to back land in the same pass.
    StartAndListen("2");
    // The setters are called directly rather than through sdctl, whose round trips could spread
    // the changes over several passes.
    std::shared_ptr<HeadposeSparseDevice> device = Device();
    device->SetMapEvents(0x5);
    device->SetMode(qv::sd::QVHeadTrackingMode_Unavailable);
    // The mode goes to Unavailable and straight back, so the event must show only the last value
    // and no trace of the one between.
    device->SetMode(qv::sd::QVHeadTrackingMode_6DOF);
    device->SetError(qv::sd::QVHeadTrackingError_LowLight);
    device->SetConfidence(0.25f);
    BroadcastEvent first;
    // At two passes a second the event is due within about 500 ms; the 3000 ms leave room for a
    // slow machine.
    ASSERT_TRUE(harness.WaitForEvent("HeadTrackingState", &first, 3000));
    qv::ch::HeadTrackingStateDataEvent state;
    ASSERT_TRUE(first.Decode(state));
    EXPECT_EQ(state.mode(), qv::sd::QVHeadTrackingMode_6DOF);
    EXPECT_EQ(state.error(), qv::sd::QVHeadTrackingError_LowLight);
    EXPECT_EQ(state.confidence(), 0.25f);
    EXPECT_EQ(state.map_events(), 0x5u);
    // 1200 ms span at least two further passes at 500 ms each, enough for a change that was split
    // or sent twice to show.
    EXPECT_TRUE(harness.Collect(1200).empty());

    // The map events were handed over with the first event; the next carries only what was added since.
    device->SetConfidence(0.75f);
    BroadcastEvent second;
    ASSERT_TRUE(harness.WaitForEvent("HeadTrackingState", &second, 3000));
    ASSERT_TRUE(second.Decode(state));
    EXPECT_EQ(state.confidence(), 0.75f);
    // The 0x5 of the first event would reappear here if sending it did not clear the pending map
    // events.
    EXPECT_EQ(state.map_events(), 0u);
}

TEST_F(HeadposeDeviceTest, UndefinedOrMissingEnumStoresZeroAndSucceeds) {
    StartAndListen();
    // Mode and error are first moved off their zero values, as a fall back to zero could not be
    // seen otherwise.
    ASSERT_EQ(TextField(Head({"set-mode", "1"}).out, "success"), "true");
    ASSERT_EQ(TextField(Head({"set-error", "2"}).out, "success"), "true");
    EXPECT_EQ(TextField(Head({"get-error"}).out, "error"), "QVHeadTrackingError_LowLight");

    // A raw payload gets past the shortcut's own arguments, so a mode number that the enum does
    // not define reaches the device.
    const qvtest::SdctlResult undefined =
        harness.Sdctl({"send-raw", "HeadposeSparseDevice", "qv.sd.HeadposeSetMode", "08 05"});
    ASSERT_EQ(undefined.exitCode, 0) << undefined.err;
    EXPECT_EQ(TextField(undefined.out, "success"), "true");
    // Unavailable has given way to the zero value, and the reply still said success.
    EXPECT_EQ(TextField(Head({"get-mode"}).out, "mode"), "QVHeadTrackingMode_6DOF");

    const qvtest::SdctlResult empty = harness.Sdctl({"send-raw", "HeadposeSparseDevice", "qv.sd.HeadposeSetError", ""});
    ASSERT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(TextField(empty.out, "success"), "true");
    EXPECT_EQ(TextField(Head({"get-error"}).out, "error"), "QVHeadTrackingError_None");

    // A position request without its field moves the head to the origin.
    ASSERT_EQ(TextField(Head({"set-pos", "1", "1", "1"}).out, "success"), "true");
    const qvtest::SdctlResult noPosition =
        harness.Sdctl({"send-raw", "HeadposeSparseDevice", "qv.sd.HeadposeSetPosition", ""});
    EXPECT_EQ(TextField(noPosition.out, "success"), "true");
    // The head stood at (1, 1, 1), so x = 0 shows that the request was carried out and not merely
    // acknowledged.
    EXPECT_EQ(TextField(Head({"get-pos"}).out, "x"), "0");
}

// A reset asked of this device announces its pose to others and does not move it. The announcement
// travels as a device event through the server, not on the transform channel, so it is looked for
// in the server's trace.
TEST_F(HeadposeDeviceTest, ResetAnnouncesTheCurrentPoseOnceAndKeepsIt) {
    StartAndListen();
    ASSERT_EQ(TextField(Head({"set-pos", "1", "2", "3"}).out, "success"), "true");
    const qvtest::SdctlResult reset = Head({"reset"});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_NE(reset.out.find("qv.sd.ResetHeadpose.Reply"), std::string::npos) << reset.out;

    Json::Value record;
    ASSERT_TRUE(
        harness.Server().WaitForTrace(DovliteFixture::ReceivedDeviceEvent("qv.sd.HeadposeResetEvent"), 5000, &record));
    EXPECT_EQ(record["fields"]["device_id"].asInt(), Device()->GetDeviceId());
    EXPECT_EQ(TextField(Head({"get-pos"}).out, "x"), "1");
    // Only the one reset event, and the pose stays where it was.
    const auto deviceEvents = [this] { return harness.Server().CountTrace(DovliteFixture::ReceivedDeviceEvent()); };
    // At 100 passes a second, 200 ms cover about 20 passes. A reset request that stayed pending
    // would be announced again in one of them.
    EXPECT_TRUE(qvtest::StaysTrueFor(
        [&] { return deviceEvents() == 1u && Device()->GetTransformDispatcher()->GetPosition() == glm::vec3(1, 2, 3); },
        std::chrono::milliseconds(200)));
    // The two conditions are checked again separately because EXPECT_EQ prints the actual values,
    // which the combined check above cannot.
    EXPECT_EQ(deviceEvents(), 1u);
    EXPECT_EQ(Device()->GetTransformDispatcher()->GetPosition(), glm::vec3(1, 2, 3));
}

// A reset is sent by the device's pass, not by RequestReset itself, so it must contain a position
// set just before it, and two requests ahead of one pass must merge.
TEST_F(HeadposeDeviceTest, ResetEventCarriesThePoseOfEveryEarlierChange) {
    StartAndListen("2");
    std::shared_ptr<HeadposeSparseDevice> device = Device();
    std::atomic<int> requested = 0;  // counted on the device's thread
    device->RegisterResetRequestedCallback([&requested] { ++requested; });
    // The position is set through the dispatcher, without waiting for a reply, so that it and both
    // requests can fall within the same 500 ms pass.
    device->GetTransformDispatcher()->SetPosition(glm::vec3(7, 8, 9));
    device->RequestReset();
    device->RequestReset();
    ASSERT_TRUE(harness.Server().WaitForTrace(DovliteFixture::ReceivedDeviceEvent(), 5000));
    // Leaves time for two more passes, in which the second request would show up if it had not
    // been merged with the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::vector<Json::Value> trace = harness.Server().Trace();
    int resets = 0;
    for (const Json::Value& r : trace) {
        if (DovliteFixture::ReceivedDeviceEvent()(r)) {
            ++resets;
            qv::sd::HeadposeResetEvent event;
            ASSERT_TRUE(qvtest::DecodeDeviceEvent(r, event));
            EXPECT_EQ(event.position().x(), 7.0f);
            EXPECT_EQ(event.position().y(), 8.0f);
            EXPECT_EQ(event.position().z(), 9.0f);
            EXPECT_EQ(event.orientation().w(), 1.0f);
        }
    }
    EXPECT_EQ(resets, 1);
    // The callback runs once for the merged reset, not once for each call of RequestReset.
    EXPECT_EQ(requested, 1);
}

// A reset received from a peer replaces the pose silently. The test then goes through the events
// that must be ignored and the payloads that fall back to the rest pose.
TEST_F(HeadposeDeviceTest, ResetFromAnotherDeviceMovesTheHeadWithoutTransformEvent) {
    StartAndListen();
    std::atomic<int> applied = 0;  // counted on the device's thread
    Device()->RegisterResetAppliedCallback([&applied] { ++applied; });
    // The peer needs an id of its own, because the device tells its own announcements from others
    // by the sender's id.
    const int32_t other = harness.RegisterPeerDevice("OtherDevice", "Headpose");
    ASSERT_GT(other, 0);

    qv::sd::HeadposeResetEvent reset;
    reset.mutable_position()->set_x(4);
    reset.mutable_position()->set_y(5);
    reset.mutable_position()->set_z(6);
    reset.mutable_orientation()->set_x(0);
    reset.mutable_orientation()->set_y(1);
    reset.mutable_orientation()->set_z(0);
    reset.mutable_orientation()->set_w(0);
    harness.SendDeviceEvent(other, "qv.sd.HeadposeResetEvent", reset.SerializeAsString());
    ASSERT_TRUE(WaitForPosition(glm::vec3(4, 5, 6)));
    const std::string position = Head({"get-pos"}).out;
    EXPECT_EQ(TextField(position, "x"), "4");
    EXPECT_EQ(TextField(position, "z"), "6");
    EXPECT_EQ(TextField(Head({"get-orient"}).out, "y"), "1");
    // The pose is taken over without being published as a change of this device.
    EXPECT_TRUE(harness.Collect(300).empty());
    EXPECT_EQ(applied, 1);

    // Another type of event changes nothing.
    harness.SendDeviceEvent(other, "qv.sd.HandCenterResetEvent", reset.SerializeAsString());
    // The head's own announcement is ignored even though it carries a reset.
    qv::sd::HeadposeResetEvent own = reset;
    // An x of -1 differs from the current 4, so the position would give it away if the device
    // applied its own event.
    own.mutable_position()->set_x(-1);
    harness.SendDeviceEvent(Device()->GetDeviceId(), "qv.sd.HeadposeResetEvent", own.SerializeAsString());
    // Nothing is expected to happen, so there is no condition to wait for and a fixed pause has to
    // do.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Device()->GetTransformDispatcher()->GetPosition(), glm::vec3(4, 5, 6));
    EXPECT_EQ(applied, 1);

    // A payload with only one of its two fields resets to the origin and drops pending local changes.
    qv::sd::HeadposeResetEvent half;
    *half.mutable_position() = reset.position();
    // SerializePartialAsString leaves out the check for missing required fields, which this
    // message would not pass.
    harness.SendDeviceEvent(other, "qv.sd.HeadposeResetEvent", half.SerializePartialAsString());
    // The position (4, 5, 6) in the payload is dropped as well: a reset counts as a whole or falls
    // back to the rest pose.
    ASSERT_TRUE(WaitForPosition(glm::vec3(0, 0, 0)));
    // The glm constructor takes w first, so (1, 0, 0, 0) is the identity rotation.
    EXPECT_EQ(Device()->GetTransformDispatcher()->GetOrientation(), glm::quat(1, 0, 0, 0));

    // A NaN pose is not taken over either.
    qv::sd::HeadposeResetEvent nan = reset;
    nan.mutable_position()->set_y(std::nanf(""));
    // The head already stands at the origin after the half payload. Without moving it to (2, 2, 2)
    // first, the wait below would succeed before the NaN event had arrived.
    Device()->GetTransformDispatcher()->SetInitialTransform(glm::vec3(2, 2, 2), glm::quat(1, 0, 0, 0));
    harness.SendDeviceEvent(other, "qv.sd.HeadposeResetEvent", nan.SerializeAsString());
    ASSERT_TRUE(WaitForPosition(glm::vec3(0, 0, 0)));
    EXPECT_TRUE(harness.Collect(200).empty());
}

TEST_F(HeadposeDeviceTest, AfterAPruneTheDeviceRegistersAgainWithNewChannelsAndContributorId) {
    StartAndListen();
    ASSERT_EQ(TextField(Head({"set-pos", "1", "1", "1"}).out, "success"), "true");
    ASSERT_EQ(EventsOn("HeadTransform", 200).size(), 1u);
    const int32_t firstId = Device()->GetDeviceId();
    // Holding the old dispatcher keeps its memory in use, so a new one cannot get the same address
    // and the comparison of pointers further down is meaningful.
    const std::shared_ptr<TransformDispatcher> firstDispatcher = Device()->GetTransformDispatcher();

    ASSERT_EQ(harness.Server().Command("prune HeadposeSparseDevice"), "ok");
    // The report of the first start already satisfies this wait, which is why the loop below goes
    // on until two have been counted.
    ASSERT_TRUE(harness.Server().WaitForTrace(
        [](const Json::Value& r) { return r["type"] == "qv.dov.ReportSparseDeviceInitialized" && r["dir"] == "in"; },
        5000));
    // The second report follows the re-registration.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (harness.Server().CountTrace([](const Json::Value& r) {
        return r["type"] == "qv.dov.ReportSparseDeviceInitialized" && r["dir"] == "in";
    }) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server's record, not the device's member, which its own thread writes.
    int32_t secondId = 0;
    // If the device is not listed, the id stays 0 and the assertion below stops the test.
    for (const Json::Value& device : harness.Server().CommandJson("devices")) {
        if (device["name"] == "HeadposeSparseDevice") {
            secondId = device["id"].asInt();
        }
    }
    ASSERT_GT(secondId, 0);
    ASSERT_NE(secondId, firstId);
    EXPECT_NE(Device()->GetTransformDispatcher(), firstDispatcher);
    ASSERT_TRUE(harness.WaitForChannel("HeadTransform"));
    // Discards whatever was broadcast around the new registration, so that the count below sees
    // only the next change.
    harness.Drain();

    // A new dispatcher: the pose starts again at the origin and the sequence again at 1, under the new id.
    EXPECT_EQ(TextField(Head({"get-pos"}).out, "x"), "0");
    ASSERT_EQ(TextField(Head({"set-pos", "2", "2", "2"}).out, "success"), "true");
    const std::vector<BroadcastEvent> events = EventsOn("HeadTransform", 300);
    ASSERT_EQ(events.size(), 1u);
    qv::ch::TransformChannelDataEvent event;
    ASSERT_TRUE(events[0].Decode(event));
    EXPECT_EQ(event.contributors(0).contributor_id(), secondId);
    EXPECT_EQ(event.contributors(0).sequence(), 1);
    // The state channel was looked up again as well.
    ASSERT_EQ(TextField(Head({"set-conf", "0.5"}).out, "success"), "true");
    EXPECT_EQ(EventsOn("HeadTrackingState", 300).size(), 1u);
}

TEST_F(HeadposeDeviceTest, MissingOrMistypedChannelFailsTheStart) {
    struct Case {
        const char* name;
        std::string properties;
        std::string message;
    };
    // The third case names a channel that exists but has the wrong type, and it must be reported
    // just like one that does not exist.
    const Case cases[] = {
        {"no state channel property", R"("HeadTransformChannel": {"Type": "string", "Default": "HeadTransform"})",
         "Failed to find head tracking state channel"},
        {"no transform channel property",
         R"("HeadTrackingStateChannel": {"Type": "string", "Default": "HeadTrackingState"})",
         "Failed to find head transform producer channel"},
        {"transform property names the state channel",
         R"("HeadTrackingStateChannel": {"Type": "string", "Default": "HeadTrackingState"},
            "HeadTransformChannel": {"Type": "string", "Default": "HeadTrackingState"})",
         "Failed to find head transform producer channel"},
        {"state property names no channel",
         R"("HeadTrackingStateChannel": {"Type": "string", "Default": "Elsewhere"},
            "HeadTransformChannel": {"Type": "string", "Default": "HeadTransform"})",
         "Failed to find head tracking state channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps an earlier case's message from satisfying this one;
        // several cases expect the same text.
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(StartHead(HeadManifest("", c.properties)));
        EXPECT_TRUE(log.Has(kLogLevelError, "HeadposeSparseDevice::Init", c.message)) << log.Dump();
        // The host is stopped even though the start failed, so that the next case begins from an
        // idle one.
        host.StopDevice();
    }
}

TEST_F(HeadposeDeviceTest, ObserverChannelIsOptionalAndChangesShowBeforeConfirmation) {
    qvtest::LogCapture log(kLogLevelVerbose);
    // The extra entry field brings its own trailing comma, as HeadManifest requires.
    ASSERT_TRUE(StartHead(HeadManifest(R"("ObserverChannels": ["HeadTransform"],)", kChannelProperties)));
    EXPECT_FALSE(log.Has(kLogLevelVerbose, "HeadposeSparseDevice::Init",
                         "Failed to find head transform observer channel, will not use globally corrected head "
                         "transform values"));
    ASSERT_EQ(TextField(Head({"set-pos", "1", "2", "3"}).out, "success"), "true");
    // With an observer channel configured, the getter already shows the local change, without
    // waiting for a corrected transform to come back.
    EXPECT_EQ(TextField(Head({"get-pos"}).out, "y"), "2");
    host.StopDevice();

    // Removes the lines of the first start, so that the message found below can only come from the
    // second.
    log.Clear();
    ASSERT_TRUE(StartHead(HeadManifest("", kChannelProperties)));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "HeadposeSparseDevice::Init",
                        "Failed to find head transform observer channel, will not use globally corrected head "
                        "transform values"))
        << log.Dump();
}

// A head-pose device set up by the framework alone, so that it has no transform dispatcher: how a request finds
// the device before its own set-up has made one.
class HeadWithoutDispatcher : public HeadposeSparseDevice {
public:
    // Calls the framework's Init directly and so passes over HeadposeSparseDevice::Init, including
    // its channel lookups.
    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override {
        return SparseDevice::Init(entry, application);
    }
};

// The fixture is chosen by device class, so this device needs its own and uses the general helpers
// instead of those of HeadposeDeviceTest.
class HeadWithoutDispatcherTest : public qvtest::HostedDeviceTest<HeadWithoutDispatcher> {};

TEST_F(HeadWithoutDispatcherTest, PoseRequestsAnswerTheRestPoseAndRefuseChanges) {
    ASSERT_TRUE(StartFromManifest(HeadManifest("", kChannelProperties), "HeadposeSparseDevice"));
    // The rest of the test means nothing unless the dispatcher is really absent, so this stops it
    // at once.
    ASSERT_EQ(Device()->GetTransformDispatcher(), nullptr);

    const qvtest::SdctlResult position = Shortcut("head", {"get-pos"});
    ASSERT_EQ(position.exitCode, 0) << position.out << position.err;
    EXPECT_NE(position.out.find("qv.sd.HeadposeGetPosition.Reply"), std::string::npos) << position.out;
    EXPECT_EQ(TextField(position.out, "x"), "0");
    EXPECT_EQ(TextField(position.out, "y"), "0");
    EXPECT_EQ(TextField(position.out, "z"), "0");

    const qvtest::SdctlResult orientation = Shortcut("head", {"get-orient"});
    ASSERT_EQ(orientation.exitCode, 0) << orientation.out << orientation.err;
    EXPECT_NE(orientation.out.find("qv.sd.HeadposeGetOrientation.Reply"), std::string::npos) << orientation.out;
    EXPECT_EQ(TextField(orientation.out, "x"), "0");
    EXPECT_EQ(TextField(orientation.out, "y"), "0");
    EXPECT_EQ(TextField(orientation.out, "z"), "0");
    EXPECT_EQ(TextField(orientation.out, "w"), "1");

    const qvtest::SdctlResult setPosition = Shortcut("head", {"set-pos", "1", "2", "3"});
    ASSERT_EQ(setPosition.exitCode, 3) << setPosition.out << setPosition.err;  // refused: success: false
    EXPECT_NE(setPosition.out.find("qv.sd.HeadposeSetPosition.Reply"), std::string::npos) << setPosition.out;
    EXPECT_EQ(TextField(setPosition.out, "success"), "false");
    const qvtest::SdctlResult setOrientation = Shortcut("head", {"set-orient", "0", "0", "1", "0"});
    ASSERT_EQ(setOrientation.exitCode, 3) << setOrientation.out << setOrientation.err;
    EXPECT_NE(setOrientation.out.find("qv.sd.HeadposeSetOrientation.Reply"), std::string::npos) << setOrientation.out;
    EXPECT_EQ(TextField(setOrientation.out, "success"), "false");
    // Reading again after the refusals shows that nothing was stored for later: x is still 0 and
    // not the requested 1.
    EXPECT_EQ(TextField(Shortcut("head", {"get-pos"}).out, "x"), "0");
    EXPECT_EQ(TextField(Shortcut("head", {"get-orient"}).out, "z"), "0");

    // The tracking state does not depend on the dispatcher.
    EXPECT_EQ(TextField(Shortcut("head", {"set-conf", "0.5"}).out, "success"), "true");
    EXPECT_EQ(TextField(Shortcut("head", {"get-conf"}).out, "confidence"), "0.5");
    // Even the accepted confidence change stays off the air, as the set-up that looks up the state
    // channel was skipped.
    EXPECT_TRUE(harness.Collect(300).empty());
}

}  // namespace
