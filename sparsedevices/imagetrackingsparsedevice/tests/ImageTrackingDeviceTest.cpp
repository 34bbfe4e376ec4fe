// The image tracking device: hosted as the program hosts it and asked by sdctl through the stand-in server, or
// driven pass by pass on the test's thread; targets are added in-process, as nothing on the wire adds one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingCommandHandler.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::SdctlResult;
using qvtest::TextField;

// This name and the two channel names below are repeated as literals in the manifest text, so a
// change here needs the same change there.
const std::string kDeviceName = "ImageTrackingSparseDevice";
const std::string kTransformChannel = "ImageTargetTransform";
const std::string kResultChannel = "ImageTargetResult";
// An upper limit, not a fixed wait: the loops that use it pump the device and end as soon as their
// condition holds.
constexpr std::chrono::milliseconds kPumpTimeout(20000);

// A bare JSON fragment with no outer braces and no trailing comma, because ImageTrackingManifest
// places it between the braces of ConfigurationProperties. Each default names one of the channels
// declared under CustomChannels.
const std::string kAllProperties = R"(
      "ImageTrackingFeatureChannel": {"Type": "string", "Default": "ImageTrackingFeature"},
      "ImageTargetTransformChannel": {"Type": "string", "Default": "ImageTargetTransform"},
      "ImageTargetResultChannel": {"Type": "string", "Default": "ImageTargetResult"})";

// Builds the manifest by joining fixed text with the two fragments. A non-empty observers fragment
// must bring its own trailing comma, since CustomChannels follows it directly; an empty one drops
// the key. The channel declarations stay fixed, so a test varies only what the settings point at.
std::string ImageTrackingManifest(const std::string& properties = kAllProperties,
                                  const std::string& observers = R"("ObserverChannels": ["ImageTargetTransform"],)") {
    return R"({
  "ApplicationName": "ImageTrackingTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "ImageTrackingSparseDevice",
    "DeviceLabel": "Image Tracking",
    "DeviceType": "ImageTracking",
    "UpdateHertz": 100,
    "ProducerChannels": ["ImageTrackingFeature", "ImageTargetTransform", "ImageTargetResult"],)" +
           observers + R"(
    "CustomChannels": [
      {"ChannelName": "ImageTrackingFeature", "ChannelType": "Feature",
       "DefaultProducer": "ImageTrackingSparseDevice"},
      {"ChannelName": "ImageTargetTransform", "ChannelType": "Indexed Transform",
       "DefaultProducer": "ImageTrackingSparseDevice"},
      {"ChannelName": "ImageTargetResult", "ChannelType": "Image Target Result",
       "DefaultProducer": "ImageTrackingSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// Takes the coordinates as text so that a value such as nan reaches the request exactly as
// written.
std::string Position(const std::string& handle, const std::string& x, const std::string& y, const std::string& z) {
    return "target_handle: " + handle + " position { x: " + x + " y: " + y + " z: " + z + " }";
}

// The status and result frame id of a result record.
struct ResultRecord {
    int32_t status = -1;
    uint64_t frame[2] = {0, 0};
};

// Uses EXPECT rather than ASSERT because the function returns a value, and ASSERT needs a void
// function. After a mismatch the test therefore goes on with whatever was decoded, and the failure
// is still reported.
ResultRecord DecodeResult(const BroadcastEvent& event) {
    EXPECT_EQ(event.channel, kResultChannel);
    EXPECT_EQ(event.type, "qv.ch.ImageTargetResultDataEvent");
    qv::ch::ImageTargetResultDataEvent decoded;
    EXPECT_TRUE(event.Decode(decoded));
    ResultRecord record;
    record.status = decoded.result().status();
    EXPECT_EQ(decoded.cfuid().data_size(), 2);
    // Bounded by the received size and by 2: a short frame id leaves zeros in the record, and a
    // long one cannot write past the array.
    for (int word = 0; word < decoded.cfuid().data_size() && word < 2; ++word) {
        record.frame[word] = decoded.cfuid().data(word);
    }
    return record;
}

// Checks the channel and the type, then hands back the whole message. It does not check the length
// of the frame id, which is left to the caller.
qv::ch::IndexedTransformChannelDataEvent DecodeTransform(const BroadcastEvent& event) {
    EXPECT_EQ(event.channel, kTransformChannel);
    EXPECT_EQ(event.type, "qv.ch.IndexedTransformChannelDataEvent");
    qv::ch::IndexedTransformChannelDataEvent decoded;
    EXPECT_TRUE(event.Decode(decoded));
    return decoded;
}

// Keeps the order of arrival, and is for checks that must not depend on what other channels sent
// meanwhile.
std::vector<BroadcastEvent> OfChannel(const std::vector<BroadcastEvent>& events, const std::string& channel) {
    std::vector<BroadcastEvent> kept;
    for (const BroadcastEvent& event : events) {
        if (event.channel == channel) {
            kept.push_back(event);
        }
    }
    return kept;
}

// Runs the device under the host. Requests go through Send, while Device() reaches the same
// instance in-process for what the wire does not offer.
class ImageTrackingDeviceTest : public qvtest::HostedDeviceTest<ImageTrackingSparseDevice> {
protected:
    // Waits for both channels before a test acts, because the tests count broadcast events
    // exactly. A failed ASSERT in here leaves only this helper, not the test that called it.
    void Start() {
        ASSERT_TRUE(StartFromManifest(ImageTrackingManifest(), kDeviceName, new ImageTrackingCommandHandler()));
        ASSERT_TRUE(harness.WaitForChannel(kResultChannel));
        ASSERT_TRUE(harness.WaitForChannel(kTransformChannel));
    }

    // Adds the qv.sd. prefix, so callers pass the bare request name. The text may be empty, as the
    // tracker requests show.
    SdctlResult Send(const std::string& type, const std::string& text) {
        return harness.Sdctl({"--partial", "send", kDeviceName, "qv.sd." + type, text});
    }

    // With no newline in the output, find returns npos and substr then yields the whole text, so a
    // one-line answer works too.
    static std::string FirstLine(const SdctlResult& answer) { return answer.out.substr(0, answer.out.find('\n')); }

    // Compares the whole message, not a part of it. The quotes are added because the text form
    // prints a string field in quotes. Exit code 1 marks an error reply, as opposed to 3 for a
    // reply that says success: false.
    void ExpectError(const SdctlResult& answer, const std::string& message) {
        EXPECT_EQ(answer.exitCode, 1) << answer.out << answer.err;
        EXPECT_EQ(FirstLine(answer), "qv.dov.Error") << answer.out;
        EXPECT_EQ(TextField(answer.out, "message"), "\"" + message + "\"") << answer.out;
    }
};

TEST_F(ImageTrackingDeviceTest, TrackerRequestsAreNotImplemented) {
    Start();
    // The names lack the On that the error text carries: QVImageTrackerCreate is answered with
    // "Command [ OnQVImageTrackerCreate ] is not implemented."
    for (const char* name :
         {"QVImageTrackerInitSettings", "QVImageTrackerCreate", "QVImageTrackerDestroy",
          "QVImageTrackerAddTargetFromImageFile", "QVImageTrackerAddTargetFromArray", "QVImageTrackerRemoveTarget",
          "QVImageTrackerUpdateTargetSettings", "QVImageTrackerGetTargetStaticData", "QVImageTrackerUpdateSettings"}) {
        SCOPED_TRACE(name);
        ExpectError(Send(name, ""), std::string("Command [ On") + name + " ] is not implemented.");
    }
    // Checked once after the loop, so it covers all nine refused requests together.
    EXPECT_TRUE(harness.Collect(200).empty());
}

// Nothing adds a target over the wire: set requests answer success false, get requests the framework's error,
// since their empty replies cannot be sent.
TEST_F(ImageTrackingDeviceTest, WithoutTargetsSetsFailAndGetsAreRefused) {
    Start();
    // Opened after Start, so that only errors caused by the requests below are captured.
    qvtest::LogCapture log(kLogLevelError);
    struct Case {
        std::string type;
        std::string text;
    };
    // The bodies are complete and hold ordinary values, which leaves the unknown handle 7 as the
    // reason for the refusal.
    const Case sets[] = {
        {"SetTargetPosition", Position("7", "1", "2", "3")},
        {"SetTargetOrientation", "target_handle: 7 orientation { x: 0 y: 0 z: 0 w: 1 }"},
        {"SetTargetResult", "target_handle: 7 result { status: QVImageTrackerTargetStatus_Tracked }"},
    };
    for (const Case& c : sets) {
        SCOPED_TRACE(c.type);
        const SdctlResult answer = Send(c.type, c.text);
        EXPECT_EQ(answer.exitCode, 3) << answer.out << answer.err;  // refused: success: false
        EXPECT_EQ(FirstLine(answer), "qv.sd." + c.type + ".Reply");
        EXPECT_EQ(TextField(answer.out, "success"), "false");
    }
    for (const char* type : {"GetTargetPosition", "GetTargetOrientation", "GetTargetResult"}) {
        SCOPED_TRACE(type);
        ExpectError(Send(type, "target_handle: 7"),
                    std::string("failed to process message: command type: qv.sd.") + type);
    }
    // A peer can repeat such a request as fast as it likes: the line's first few of every second are written.
    EXPECT_GE(log.CountMentions("Target handle: [7] invalid!"), LogRepeatLimiter::kDefaultBurst) << log.Dump();
    // Three set and three get requests name handle 7, so six lines is the most they can write at
    // one line each. Fewer is fine when the limiter drops some, down to its burst.
    EXPECT_LE(log.CountMentions("Target handle: [7] invalid!"), 6) << log.Dump();
    EXPECT_TRUE(harness.Collect(200).empty());
}

// A target added in-process: its first result record (status 2, frame (4, handle)), then its pose and status
// through requests, each change on the broadcast.
TEST_F(ImageTrackingDeviceTest, AnAddedTargetIsReadAndSetThroughRequests) {
    Start();
    // The frame id (900, 901) is for the target's transforms. Its result records go out under (4,
    // 42) instead, so the two kinds of record carry different ids for one target.
    ASSERT_TRUE(Device()->AddTarget(42, SdkCoordinateFrameUID{{900, 901}}));
    std::vector<BroadcastEvent> events = harness.CollectSettled();
    // Exactly one event: a new target announces its result, but sends no transform until its pose
    // changes.
    ASSERT_EQ(events.size(), 1u);
    ResultRecord first = DecodeResult(events[0]);
    EXPECT_EQ(first.status, 2);
    EXPECT_EQ(first.frame[0], 4u);
    EXPECT_EQ(first.frame[1], 42u);

    SdctlResult answer = Send("SetTargetPosition", Position("42", "1.5", "-2", "3"));
    EXPECT_EQ(TextField(answer.out, "success"), "true") << answer.out << answer.err;
    events = harness.CollectSettled();
    ASSERT_EQ(events.size(), 1u);
    // The transform must carry the frame id given to AddTarget, not the (4, 42) of the result
    // record.
    const qv::ch::IndexedTransformChannelDataEvent moved = DecodeTransform(events[0]);
    ASSERT_EQ(moved.cfuid().data_size(), 2);
    EXPECT_EQ(moved.cfuid().data(0), 900u);
    EXPECT_EQ(moved.cfuid().data(1), 901u);
    // 1.5 has an exact binary form, so comparing floats for equality is sound here even after the
    // trip through text.
    EXPECT_EQ(moved.transform().transform().position().x(), 1.5f);

    answer = Send("GetTargetPosition", "target_handle: 42");
    EXPECT_EQ(FirstLine(answer), "qv.sd.GetTargetPosition.Reply") << answer.out << answer.err;
    EXPECT_EQ(TextField(answer.out, "failed"), "false");
    EXPECT_EQ(TextField(answer.out, "x"), "1.5");
    EXPECT_EQ(TextField(answer.out, "y"), "-2");

    // A NaN is refused by the pose, yet the target exists: success, the position kept, nothing published.
    answer = Send("SetTargetPosition", Position("42", "nan", "0", "0"));
    EXPECT_EQ(TextField(answer.out, "success"), "true") << answer.out;
    // Had the refused position been stored, x would read nan here. The 1.5 set earlier shows that
    // the old pose survived.
    EXPECT_EQ(TextField(Send("GetTargetPosition", "target_handle: 42").out, "x"), "1.5");

    // A half turn about y: a quaternion of unit length whose y and w can both be checked exactly.
    answer = Send("SetTargetOrientation", "target_handle: 42 orientation { x: 0 y: 1 z: 0 w: 0 }");
    EXPECT_EQ(TextField(answer.out, "success"), "true") << answer.out;
    answer = Send("GetTargetOrientation", "target_handle: 42");
    EXPECT_EQ(FirstLine(answer), "qv.sd.GetTargetOrientation.Reply") << answer.out << answer.err;
    EXPECT_EQ(TextField(answer.out, "y"), "1");
    EXPECT_EQ(TextField(answer.out, "w"), "0");
    // Counts the transforms since the last collection, which spans the NaN request as well as the
    // orientation. A transform published for the NaN would make this two.
    ASSERT_EQ(OfChannel(harness.CollectSettled(), kTransformChannel).size(), 1u);

    // The current status changes nothing; another one publishes one record.
    answer = Send("SetTargetResult", "target_handle: 42 result { status: QVImageTrackerTargetStatus_NotTracked }");
    EXPECT_EQ(TextField(answer.out, "success"), "true") << answer.out;
    EXPECT_TRUE(harness.Collect(300).empty());
    answer = Send("SetTargetResult", "target_handle: 42 result { status: QVImageTrackerTargetStatus_Tracked }");
    EXPECT_EQ(TextField(answer.out, "success"), "true") << answer.out;
    events = harness.CollectSettled();
    ASSERT_EQ(events.size(), 1u);
    // Tracked travels as 0 in the result record, while the reply below shows it by its enum name.
    EXPECT_EQ(DecodeResult(events[0]).status, 0);
    answer = Send("GetTargetResult", "target_handle: 42");
    EXPECT_EQ(FirstLine(answer), "qv.sd.GetTargetResult.Reply") << answer.out << answer.err;
    EXPECT_EQ(TextField(answer.out, "status"), "QVImageTrackerTargetStatus_Tracked");

    // Another handle is still unknown.
    ExpectError(Send("GetTargetResult", "target_handle: 43"),
                "failed to process message: command type: qv.sd.GetTargetResult");
}

TEST_F(ImageTrackingDeviceTest, InitNeedsTheFeatureTransformAndResultProducers) {
    struct Case {
        std::string name;
        std::string properties;
        std::string message;
    };
    // All three channels stay declared in each case, and only the settings differ. A setting that
    // names a declared channel of the wrong type must fail with the same message as a missing
    // setting or an undeclared channel such as Elsewhere.
    const Case cases[] = {
        {"no feature setting",
         R"("ImageTargetTransformChannel": {"Type": "string", "Default": "ImageTargetTransform"},
            "ImageTargetResultChannel": {"Type": "string", "Default": "ImageTargetResult"})",
         "Failed to find Image Tracking Feature channel property ImageTrackingFeatureChannel"},
        {"feature setting names a channel of another type",
         R"("ImageTrackingFeatureChannel": {"Type": "string", "Default": "ImageTargetResult"},
            "ImageTargetTransformChannel": {"Type": "string", "Default": "ImageTargetTransform"},
            "ImageTargetResultChannel": {"Type": "string", "Default": "ImageTargetResult"})",
         "Failed to find Image Tracking Feature channel property ImageTrackingFeatureChannel"},
        {"no result producer, the transform one there",
         R"("ImageTrackingFeatureChannel": {"Type": "string", "Default": "ImageTrackingFeature"},
            "ImageTargetTransformChannel": {"Type": "string", "Default": "ImageTargetTransform"},
            "ImageTargetResultChannel": {"Type": "string", "Default": "Elsewhere"})",
         "Failed to find producer channels for image targets!"},
        {"transform setting names a channel that is not indexed transforms",
         R"("ImageTrackingFeatureChannel": {"Type": "string", "Default": "ImageTrackingFeature"},
            "ImageTargetTransformChannel": {"Type": "string", "Default": "ImageTargetResult"},
            "ImageTargetResultChannel": {"Type": "string", "Default": "ImageTargetResult"})",
         "Failed to find producer channels for image targets!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case. Two pairs of cases expect the same message, so a shared log
        // could let one case pass on the line of the case before.
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(
            StartFromManifest(ImageTrackingManifest(c.properties), kDeviceName, new ImageTrackingCommandHandler()));
        EXPECT_TRUE(log.Has(kLogLevelError, "ImageTrackingSparseDevice::Init", c.message)) << log.Dump();
        // Also needed after a failed start, so that the next case begins without the device of
        // this one.
        host.StopDevice();
    }
}

TEST_F(ImageTrackingDeviceTest, TheObserverIsOptional) {
    // Captures at verbose level, since a missing observer is reported there and not as an error,
    // and is opened before the start because Init writes the line.
    qvtest::LogCapture log(kLogLevelVerbose);
    // The empty second argument removes ObserverChannels from the manifest; the start must still
    // succeed.
    ASSERT_TRUE(
        StartFromManifest(ImageTrackingManifest(kAllProperties, ""), kDeviceName, new ImageTrackingCommandHandler()));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "ImageTrackingSparseDevice::Init",
                        "Failed to find observer channel for image targets, will not use globally corrected "
                        "transform values"))
        << log.Dump();
}

TEST_F(ImageTrackingDeviceTest, OnlyThePerceptionShimItselfReachesTheHandlersHook) {
    // Overrides the hook only to count the calls; the rest of the command handler is unchanged.
    struct CountingHandler : ImageTrackingCommandHandler {
        void OnPerceptionShimUnregistered() override { ++hooks; }
        int hooks = 0;
    };
    auto* handler = new CountingHandler();
    // Constructed but never initialised or hosted: passing on the name of an unregistered peer
    // needs no server connection.
    ImageTrackingSparseDevice device(handler);
    // Each name defeats a looser comparison. The one ending in 2 would pass a starts-with test,
    // the one led by X an ends-with or contains test, and PerceptionShim or the empty name a test
    // for a mere prefix of the real name.
    for (const char* name : {"PerceptionShimSparseDevice2", "PerceptionShim", "", "XPerceptionShimSparseDevice"}) {
        device.OnPeerDeviceUnregistered(name);
    }
    EXPECT_EQ(handler->hooks, 0);
    device.OnPeerDeviceUnregistered("PerceptionShimSparseDevice");
    EXPECT_EQ(handler->hooks, 1);
}

// The device driven pass by pass on the test's thread, so that what one pass publishes is told apart from the next.
class DrivenImageTrackingTest : public qvtest::ServerTest {
protected:
    // The base set-up runs first, because the steps after it build a device and use the harness.
    void SetUp() override {
        ServerTest::SetUp();
        ManifestProcessor::ManifestData entry;
        ASSERT_TRUE(qvtest::LoadManifestEntry(ImageTrackingManifest(), kDeviceName, &entry));
        device = BuildInitedDevice<ImageTrackingSparseDevice>(entry, nullptr, new ImageTrackingCommandHandler());
        ASSERT_NE(device, nullptr);
        // No device thread exists here, so the condition itself must call Update() or the channels
        // would never appear. Each round gives a channel 20 ms before the device is pumped again.
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                device->Update();
                return harness.WaitForChannel(kResultChannel, 20) && harness.WaitForChannel(kTransformChannel, 20);
            },
            kPumpTimeout));
        // Throws away what set-up broadcast, so that the first Pass() of a test sees only the
        // effects of that test.
        harness.Drain();
    }

    // Destroys the device while the inherited harness still exists.
    void TearDown() override { device.reset(); }

    // One pass and what it published, once the broadcast has settled.
    std::vector<BroadcastEvent> Pass() {
        device->Update();
        return harness.Collect(300);
    }

    std::unique_ptr<ImageTrackingSparseDevice> device;
};

TEST_F(DrivenImageTrackingTest, ResultRecordsGoOutOncePerNewTargetAndPerChangeOfStatus) {
    EXPECT_TRUE(Pass().empty());  // no target, nothing published

    // Both targets are added before the pass, so a single pass has to publish two records.
    ASSERT_TRUE(device->AddTarget(1, SdkCoordinateFrameUID{{10, 11}}));
    ASSERT_TRUE(device->AddTarget(2, SdkCoordinateFrameUID{{20, 21}}));
    std::vector<BroadcastEvent> events = Pass();
    ASSERT_EQ(events.size(), 2u);
    // The order of the records within a pass is not relied on: the handles are gathered, and each
    // must occur exactly once.
    std::vector<uint64_t> frames;
    for (const BroadcastEvent& event : events) {
        const ResultRecord record = DecodeResult(event);
        EXPECT_EQ(record.status, 2);
        EXPECT_EQ(record.frame[0], 4u);
        frames.push_back(record.frame[1]);
    }
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 1u), 1);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 2u), 1);
    // A second pass without a change stays silent, so the first record of a target is not
    // repeated.
    EXPECT_TRUE(Pass().empty());

    // Several changes within one pass: one record, with the last status.
    EXPECT_TRUE(device->SetTargetState(2, 0));
    EXPECT_TRUE(device->SetTargetState(2, 1));
    events = Pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(DecodeResult(events[0]).status, 1);
    EXPECT_EQ(DecodeResult(events[0]).frame[1], 2u);
    // Back and forth within one pass still counts as a change.
    EXPECT_TRUE(device->SetTargetState(2, 0));
    EXPECT_TRUE(device->SetTargetState(2, 1));
    ASSERT_EQ(Pass().size(), 1u);
    // True although nothing changes, and nothing is published: the result tells that the target
    // exists, not that its status moved.
    EXPECT_TRUE(device->SetTargetState(2, 1));
    EXPECT_TRUE(Pass().empty());
}

// Only a target whose pose changed publishes a transform, under its own frame id; the corrected poses the server
// sends back reach the target of their frame id only.
TEST_F(DrivenImageTrackingTest, TransformsGoOutPerTargetAndCorrectionsReachTheirOwnTarget) {
    ASSERT_TRUE(device->AddTarget(1, SdkCoordinateFrameUID{{10, 11}}));
    ASSERT_TRUE(device->AddTarget(2, SdkCoordinateFrameUID{{20, 21}}));
    // Uses up the first result records of both targets, so that the next pass can hold only the
    // transform.
    Pass();

    EXPECT_TRUE(device->SetTargetPosition(2, SdkVec3f{0.0f, 5.0f, 0.0f}));
    const std::vector<BroadcastEvent> events = Pass();
    ASSERT_EQ(events.size(), 1u);
    const qv::ch::IndexedTransformChannelDataEvent moved = DecodeTransform(events[0]);
    EXPECT_EQ(moved.cfuid().data(0), 20u);
    EXPECT_EQ(moved.cfuid().data(1), 21u);
    EXPECT_EQ(moved.transform().transform().position().y(), 5.0f);

    // A server correction for frame (10, 11), as the observer would have received it.
    auto* observer = dynamic_cast<ChannelObserver*>(device->FindObserverChannel(kTransformChannel));
    ASSERT_NE(observer, nullptr);
    auto correction = std::make_shared<TransformDispatcher::IndexedTransformData>();
    // The words 10 and 11 are the frame id of target 1, and the only link between this correction
    // and a target.
    correction->event.mutable_cfuid()->add_data(10);
    correction->event.mutable_cfuid()->add_data(11);
    qv::math::QVTransform* pose = correction->event.mutable_transform()->mutable_transform();
    pose->mutable_position()->set_x(7.0f);
    pose->mutable_position()->set_y(0.0f);
    pose->mutable_position()->set_z(0.0f);
    pose->mutable_rotation()->set_x(0.0f);
    pose->mutable_rotation()->set_y(0.0f);
    pose->mutable_rotation()->set_z(0.0f);
    pose->mutable_rotation()->set_w(1.0f);
    // Only queues the correction; the pass that follows applies it.
    observer->PushNewData(correction);
    // Taking over a correction must not publish a transform, or the device would send the server's
    // own value back to it.
    EXPECT_TRUE(Pass().empty());

    SdkVec3f position{};
    ASSERT_TRUE(device->GetTargetPosition(1, &position));
    EXPECT_EQ(position.x, 7.0f);
    ASSERT_TRUE(device->GetTargetPosition(2, &position));
    // Target 2 keeps the (0, 5, 0) set above. An x of 7 here would mean that the correction was
    // applied without regard to its frame id.
    EXPECT_EQ(position.x, 0.0f);
    EXPECT_EQ(position.y, 5.0f);
}

// Targets outlive a re-initialisation of the device, their channels do not: a target's change goes out on the
// channel of the new registration, under the device id of that registration.
TEST_F(DrivenImageTrackingTest, TargetsPublishOnTheChannelsOfARegistrationAfterAnother) {
    ASSERT_TRUE(device->AddTarget(3, SdkCoordinateFrameUID{{30, 31}}));
    ASSERT_EQ(Pass().size(), 1u);
    // Kept so that the contributor of the later transform can be told from the first registration.
    const int32_t firstId = device->GetDeviceId();
    device->Uninit();
    ASSERT_EQ(device->GetState(), SparseDeviceState::Uninitialised);
    // After Uninit, repeated Update() calls bring the same device object back to Running; no new
    // device is built.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            device->Update();
            return device->GetState() == SparseDeviceState::Running;
        },
        kPumpTimeout));
    // The contributor check below proves something only if the two ids differ.
    ASSERT_NE(device->GetDeviceId(), firstId);
    harness.Drain();

    // Target 3 is not added again, so success here shows that it survived Uninit.
    EXPECT_TRUE(device->SetTargetPosition(3, SdkVec3f{1.0f, 2.0f, 3.0f}));
    bool moved = false;
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            device->Update();
            for (const BroadcastEvent& event : harness.Collect(20)) {
                // DecodeTransform would report a failure for an event of another channel, so such
                // events are passed over first.
                if (event.channel != kTransformChannel) {
                    continue;
                }
                const qv::ch::IndexedTransformChannelDataEvent decoded = DecodeTransform(event);
                EXPECT_EQ(decoded.cfuid().data(0), 30u);
                EXPECT_EQ(decoded.transform().transform().position().z(), 3.0f);
                EXPECT_EQ(decoded.transform().contributors_size(), 1);
                // A failed EXPECT does not stop the test, so the guard keeps contributors(0) from
                // being read when the list is empty.
                if (decoded.transform().contributors_size() > 0) {
                    EXPECT_EQ(decoded.transform().contributors(0).contributor_id(), device->GetDeviceId());
                }
                moved = true;
            }
            return moved;
        },
        kPumpTimeout));
}

// Targets are added by code of this process on its own threads while the device thread re-initialises: the
// channels a new target binds to are read and written under the registry's lock (ThreadSanitizer shows it).
TEST_F(DrivenImageTrackingTest, TargetsAddedDuringAReinitialisationBindToTheChannelsOfTheDevice) {
    // Atomic because the test thread clears it while the adder thread reads it.
    std::atomic<bool> adding{true};
    std::thread adder([&] {
        // Handles rise from 100 and are not reused, so no add is refused as a duplicate and none
        // meets handle 1, which is added after the loop.
        for (uint64_t handle = 100; adding.load(); ++handle) {
            EXPECT_TRUE(device->AddTarget(handle, SdkCoordinateFrameUID{{handle, handle}}));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The first clearing comes at 104, after five targets, and then after every eighth.
            if (handle % 8 == 0) {
                device->SetTrackerHandle(handle);  // forgets the targets, so that the registry stays small
            }
        }
    });
    for (int round = 0; round < 3; ++round) {
        device->Uninit();
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                device->Update();
                return device->GetState() == SparseDeviceState::Running;
            },
            kPumpTimeout));
    }
    adding = false;
    // Joined before the final check, so that the target added next is not forgotten by a late
    // SetTrackerHandle.
    adder.join();
    harness.Drain();

    ASSERT_TRUE(device->AddTarget(1, SdkCoordinateFrameUID{{10, 11}}));
    EXPECT_TRUE(device->SetTargetPosition(1, SdkVec3f{0.0f, 2.0f, 0.0f}));
    bool moved = false;
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            device->Update();
            for (const BroadcastEvent& event : harness.Collect(20)) {
                // The channel is tested first, so result records never reach DecodeTransform and
                // its channel check. Targets left by the adder have frame ids from 100 up and
                // cannot be taken for 10.
                moved = moved || (event.channel == kTransformChannel && DecodeTransform(event).cfuid().data(0) == 10u);
            }
            return moved;
        },
        kPumpTimeout));
}

TEST_F(DrivenImageTrackingTest, TheRegistryOperations) {
    qvtest::LogCapture log(kLogLevelError);
    ASSERT_TRUE(device->AddTarget(5, SdkCoordinateFrameUID{{50, 51}}));
    // Offers another frame id under the same handle, so that the lookup below can show which of
    // the two was kept.
    EXPECT_FALSE(device->AddTarget(5, SdkCoordinateFrameUID{{60, 61}}));
    EXPECT_EQ(log.Count(kLogLevelError, "Target handle: [5] exists!"), 1) << log.Dump();
    SdkCoordinateFrameUID frame{};
    ASSERT_TRUE(device->GetTargetTransformUID(5, &frame));  // the first registration kept
    EXPECT_EQ(frame.data[0], 50u);
    EXPECT_EQ(frame.data[1], 51u);
    int32_t status = -1;
    ASSERT_TRUE(device->GetTargetState(5, &status));
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(device->HasTarget(5));
    ASSERT_NE(device->GetTargetTransformDispatcher(5), nullptr);
    SdkImageTrackerTargetSettings settings{"poster", 0.5f, true, false};
    {
        // The device keeps its own copy of the name: the caller's text goes once the call returns.
        auto callersName = std::make_unique<std::string>("a poster on the wall, longer than a short string");
        // The name is a pointer into the caller's heap string. The text is overwritten and then
        // freed before the read-back, so a device that kept the pointer could not return the right
        // name.
        SdkImageTrackerTargetSettings given{callersName->c_str(), 0.5f, true, false};
        EXPECT_TRUE(device->SetTargetSettings(5, given));
        callersName->assign(callersName->size(), 'x');
        callersName.reset();
        SdkImageTrackerTargetSettings kept{};
        std::string keptName;
        // The third argument receives the name as a string of the caller's own, next to the
        // settings structure that carries it as a pointer.
        ASSERT_TRUE(device->GetTargetSettings(5, &kept, &keptName));
        EXPECT_EQ(keptName, "a poster on the wall, longer than a short string");
        EXPECT_STREQ(kept.name, keptName.c_str());
        EXPECT_EQ(kept.target_value, 0.5f);
        EXPECT_TRUE(kept.first_target_flag);
        // A null name is accepted and comes back as null, not as an empty text or the name set
        // before.
        EXPECT_TRUE(device->SetTargetSettings(5, SdkImageTrackerTargetSettings{nullptr, 1.0f, false, false}));
        ASSERT_TRUE(device->GetTargetSettings(5, &kept, &keptName));
        EXPECT_EQ(kept.name, nullptr);
    }
    EXPECT_TRUE(device->SetTargetSettings(5, settings));

    // An unknown handle: logged, false or empty, nothing changed.
    log.Clear();
    // The nines are marker values: a failed getter must leave its output untouched, which the
    // check on x confirms.
    SdkVec3f position{9.0f, 9.0f, 9.0f};
    SdkQuaternionf orientation{9.0f, 9.0f, 9.0f, 9.0f};
    EXPECT_FALSE(device->GetTargetPosition(6, &position));
    EXPECT_EQ(position.x, 9.0f);
    EXPECT_FALSE(device->GetTargetOrientationQuat(6, &orientation));
    EXPECT_FALSE(device->GetTargetState(6, &status));
    EXPECT_EQ(device->GetTargetTransformDispatcher(6), nullptr);
    EXPECT_FALSE(device->GetTargetTransformUID(6, &frame));
    EXPECT_FALSE(device->SetTargetPosition(6, position));
    EXPECT_FALSE(device->SetTargetOrientationQuat(6, orientation));
    EXPECT_FALSE(device->SetTargetSettings(6, settings));
    std::string name = "unchanged";
    EXPECT_FALSE(device->GetTargetSettings(6, &settings, &name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_FALSE(device->SetTargetState(6, 0));
    EXPECT_FALSE(device->RemoveTarget(6));
    EXPECT_FALSE(device->HasTarget(6));
    EXPECT_GE(log.CountMentions("Target handle: [6] invalid!"), LogRepeatLimiter::kDefaultBurst) << log.Dump();
    // Eleven calls, from GetTargetPosition to RemoveTarget, may each log one line. HasTarget only
    // asks whether the handle exists and is not counted. The limiter may drop lines beyond its
    // burst, hence a range.
    EXPECT_LE(log.CountMentions("Target handle: [6] invalid!"), 11) << log.Dump();

    ASSERT_TRUE(device->AddTarget(7, SdkCoordinateFrameUID{{70, 71}}));
    EXPECT_TRUE(device->RemoveTarget(5));
    EXPECT_EQ(device->GetTargets(), std::vector<uint64_t>{7});
    // Setting the tracker handle also empties the registry, so target 7 goes without a call to
    // RemoveTarget.
    device->SetTrackerHandle(99);
    EXPECT_EQ(device->GetTrackerHandle(), 99u);
    EXPECT_TRUE(device->GetTargets().empty());
    // Target 7 was added after set-up and has not been through a pass. Its first result record
    // must not go out once it is forgotten.
    EXPECT_TRUE(Pass().empty());
}

}  // namespace
