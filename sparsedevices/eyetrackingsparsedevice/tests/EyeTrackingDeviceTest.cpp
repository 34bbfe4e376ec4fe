// The eye-tracking device end to end: hosted on its own thread as the program hosts it, registered with the
// stand-in server, driven by sdctl, its channel data read from the server's broadcast.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::ServerHarness;
using qvtest::TextField;

// A fragment without enclosing braces: EyeManifest puts it inside the ConfigurationProperties
// object. The four defaults must match the channel names that the manifest declares.
const std::string kAllProperties = R"(
      "EyeFixationTransformChannel": {"Type": "string", "Default": "EyeFixation"},
      "EyeLeftCenterTransformChannel": {"Type": "string", "Default": "EyeLeftCenter"},
      "EyeRightCenterTransformChannel": {"Type": "string", "Default": "EyeRightCenter"},
      "EyeTrackingStateChannel": {"Type": "string", "Default": "EyeTrackingState"})";

// Assembles the manifest by plain text splicing. updateHertz goes in as a bare JSON number, and
// extraEntryFields stands between two fields, so when it is not empty it must end with its own
// comma. All four channels are declared whatever the properties say, which lets a test remove one
// property and know that the channel itself is still there.
std::string EyeManifest(const std::string& properties, const std::string& updateHertz = "100",
                        const std::string& extraEntryFields = "") {
    return R"({
  "ApplicationName": "EyeTrackingTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "EyeTrackingSparseDevice",
    "DeviceLabel": "Eye Tracking",
    "DeviceType": "EyeTracking",
    "UpdateHertz": )" +
           updateHertz + R"(,
    "ProducerChannels": ["EyeFixation", "EyeLeftCenter", "EyeRightCenter", "EyeTrackingState"],
    )" + extraEntryFields +
           R"(
    "CustomChannels": [
      {"ChannelName": "EyeFixation", "ChannelType": "Transform", "DefaultProducer": "EyeTrackingSparseDevice"},
      {"ChannelName": "EyeLeftCenter", "ChannelType": "Transform", "DefaultProducer": "EyeTrackingSparseDevice"},
      {"ChannelName": "EyeRightCenter", "ChannelType": "Transform", "DefaultProducer": "EyeTrackingSparseDevice"},
      {"ChannelName": "EyeTrackingState", "ChannelType": "Eye Tracking State",
       "DefaultProducer": "EyeTrackingSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

class EyeTrackingDeviceTest : public qvtest::HostedDeviceTest<EyeTrackingSparseDevice> {
protected:
    bool StartEyes(const std::string& manifest) { return StartFromManifest(manifest, "EyeTrackingSparseDevice"); }

    // Returns void because GoogleTest's fatal assertions require it; they end this helper, not the
    // test that called it. All four channels are awaited before a test starts counting the events
    // on them.
    void StartAndListen(const std::string& updateHertz = "100") {
        ASSERT_TRUE(StartEyes(EyeManifest(kAllProperties, updateHertz)));
        for (const char* channel : {"EyeFixation", "EyeLeftCenter", "EyeRightCenter", "EyeTrackingState"}) {
            ASSERT_TRUE(harness.WaitForChannel(channel)) << channel;
        }
    }

    qvtest::SdctlResult Eye(const std::vector<std::string>& arguments) { return Shortcut("eye", arguments); }

    // The eye states that one change published (waiting for the first).
    std::vector<qv::sd::QVEyeTrackingState> States(int waitMs) {
        std::vector<qv::sd::QVEyeTrackingState> states;
        for (const BroadcastEvent& event : harness.CollectSettled(waitMs)) {
            // An event on another channel fails the test but is left out of the result. A caller
            // that expects one state therefore also checks that no position channel published.
            if (event.channel != "EyeTrackingState") {
                ADD_FAILURE() << "unexpected event on " << event.channel;
                continue;
            }
            EXPECT_EQ(event.type, "qv.ch.EyeTrackingStateDataEvent");
            qv::ch::EyeTrackingStateDataEvent decoded;
            EXPECT_TRUE(event.Decode(decoded));
            states.push_back(decoded.state());
        }
        return states;
    }
};

TEST_F(EyeTrackingDeviceTest, PositionsAreSetReadAndPublishedOnTheirOwnChannels) {
    StartAndListen();
    struct Case {
        const char* which;
        const char* channel;
    };
    const Case cases[] = {{"fixation", "EyeFixation"}, {"left", "EyeLeftCenter"}, {"right", "EyeRightCenter"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        // Each position starts at the origin, so the later 1 can only come from the set request.
        EXPECT_EQ(TextField(Eye({"get-pos", c.which}).out, "x"), "0");
        const qvtest::SdctlResult set = Eye({"set-pos", c.which, "1", "2", "3"});
        ASSERT_EQ(set.exitCode, 0) << set.err;
        EXPECT_EQ(TextField(set.out, "success"), "true");
        const std::string position = Eye({"get-pos", c.which}).out;
        EXPECT_EQ(TextField(position, "x"), "1");
        EXPECT_EQ(TextField(position, "y"), "2");
        EXPECT_EQ(TextField(position, "z"), "3");

        const std::vector<BroadcastEvent> events = harness.CollectSettled(300);
        // Exactly one event shows that setting one position publishes on its own channel and
        // leaves the other two silent. The assertion is fatal because the event is indexed next.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].channel, c.channel);
        EXPECT_EQ(events[0].type, "qv.ch.TransformChannelDataEvent");
        qv::ch::TransformChannelDataEvent event;
        ASSERT_TRUE(events[0].Decode(event));
        EXPECT_EQ(event.transform().position().z(), 3.0f);
        EXPECT_TRUE(event.absolute_position());
        ASSERT_EQ(event.contributors_size(), 1);
        EXPECT_EQ(event.contributors(0).contributor_id(), Device()->GetDeviceId());
        // Each position has a dispatcher with its own count, so the sequence is 1 in every round
        // rather than 1, 2, 3.
        EXPECT_EQ(event.contributors(0).sequence(), 1);
    }

    // A NaN component is refused and nothing is published.
    EXPECT_EQ(TextField(Eye({"set-pos", "fixation", "nan", "0", "0"}).out, "success"), "false");
    // Still the 1 stored by the loop's first round, so the refused request changed no part of the
    // position.
    EXPECT_EQ(TextField(Eye({"get-pos", "fixation"}).out, "x"), "1");
    EXPECT_TRUE(harness.Collect(300).empty());
}

TEST_F(EyeTrackingDeviceTest, OrientationRequestsAreNotImplemented) {
    StartAndListen();
    for (const char* name :
         {"GetEyeFixationOrientation", "SetEyeFixationOrientation", "GetEyeLeftCenterOrientation",
          "SetEyeLeftCenterOrientation", "GetEyeRightCenterOrientation", "SetEyeRightCenterOrientation"}) {
        SCOPED_TRACE(name);
        // The payload is never decoded: even bytes that do not parse get the same answer.
        const qvtest::SdctlResult answer =
            harness.Sdctl({"send-raw", "EyeTrackingSparseDevice", std::string("qv.sd.") + name, "ff ff"});
        // An error reply makes sdctl exit with 1, unlike a reply that decodes but says success:
        // false, which exits with 3.
        EXPECT_EQ(answer.exitCode, 1);
        EXPECT_NE(answer.out.find("qv.dov.Error"), std::string::npos) << answer.out << answer.err;
        // The message names the request without its qv.sd. package prefix, and TextField returns a
        // string field with its quotation marks.
        EXPECT_EQ(TextField(answer.out, "message"), std::string("\"Command [ ") + name + " ] is not implemented.\"");
    }
    EXPECT_TRUE(harness.Collect(200).empty());
}

TEST_F(EyeTrackingDeviceTest, ConfidencesClampAndPublishAsTheRulesSay) {
    StartAndListen();
    // Confidence starts at 1, not at 0, which the cases below rely on: setting 1 is no change,
    // while 2.5 is.
    EXPECT_EQ(TextField(Eye({"get-conf", "left"}).out, "confidence"), "1");
    EXPECT_EQ(TextField(Eye({"get-calib"}).out, "calibration_status"), "QVEyeTrackingCalibrationStatus_None");
    // Reading values must not mark the state as changed.
    EXPECT_TRUE(harness.Collect(200).empty());

    // The same value: nothing.
    EXPECT_EQ(TextField(Eye({"set-conf", "fixation", "1"}).out, "success"), "true");
    EXPECT_TRUE(harness.Collect(300).empty());

    // 2.5 differs from the stored 1 before clamping: stored as 1 and published.
    EXPECT_EQ(TextField(Eye({"set-conf", "fixation", "2.5"}).out, "success"), "true");
    EXPECT_EQ(TextField(Eye({"get-conf", "fixation"}).out, "confidence"), "1");
    std::vector<qv::sd::QVEyeTrackingState> states = States(300);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].fixation_confidence(), 1.0f);

    // Clamps at the lower end: -0.3 is stored as 0.
    EXPECT_EQ(TextField(Eye({"set-conf", "right", "-0.3"}).out, "success"), "true");
    EXPECT_EQ(TextField(Eye({"get-conf", "right"}).out, "confidence"), "0");
    states = States(300);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].right_center_confidence(), 0.0f);
    // Every event carries the whole state, so the untouched left eye is still there with its 1.
    EXPECT_EQ(states[0].left_center_confidence(), 1.0f);

    // A NaN is stored and published, every time.
    EXPECT_EQ(TextField(Eye({"set-conf", "left", "nan"}).out, "success"), "true");
    ASSERT_EQ(States(300).size(), 1u);
    // NaN compares unequal to everything, itself included, so the second request counts as a
    // change too and publishes again.
    EXPECT_EQ(TextField(Eye({"set-conf", "left", "nan"}).out, "success"), "true");
    states = States(300);
    ASSERT_EQ(states.size(), 1u);
    // An equality check could never pass here, so the value is tested with isnan, once as
    // broadcast and once as held by the device.
    EXPECT_TRUE(std::isnan(states[0].left_center_confidence()));
    EXPECT_TRUE(std::isnan(Device()->GetLeftCenterConfidence()));
}

TEST_F(EyeTrackingDeviceTest, BlinksPublishOnChangeOnlyAndErrorsEveryTime) {
    StartAndListen();
    EXPECT_EQ(TextField(Eye({"set-blink", "left", "1"}).out, "success"), "true");
    // Repeats the same blink: it succeeds but is no change, so only one state is expected below.
    EXPECT_EQ(TextField(Eye({"set-blink", "left", "1"}).out, "success"), "true");
    EXPECT_EQ(TextField(Eye({"get-blink", "left"}).out, "blink"), "true");
    EXPECT_EQ(TextField(Eye({"get-blink", "right"}).out, "blink"), "false");
    std::vector<qv::sd::QVEyeTrackingState> states = States(300);
    ASSERT_EQ(states.size(), 1u);
    // Refers into the vector that later results are assigned to, so it must not be used once
    // states is overwritten below.
    const qv::sd::QVEyeTrackingState& state = states[0];
    // True only if every required field of the message is set, so the device must fill in the
    // fields nobody has changed as well.
    EXPECT_TRUE(state.IsInitialized());
    EXPECT_EQ(state.fixation_confidence(), 1.0f);
    EXPECT_EQ(state.left_center_confidence(), 1.0f);
    EXPECT_EQ(state.right_center_confidence(), 1.0f);
    EXPECT_TRUE(state.left_blink());
    EXPECT_FALSE(state.right_blink());
    EXPECT_EQ(state.error(), qv::sd::QVEyeTrackingError_None);
    EXPECT_EQ(state.calibration_status(), qv::sd::QVEyeTrackingCalibrationStatus_None);

    EXPECT_EQ(TextField(Eye({"set-error", "1"}).out, "success"), "true");
    EXPECT_EQ(States(300).size(), 1u);
    // The same error again, but unlike a blink it is published a second time. The event of the
    // first request was collected just before, so this one is counted alone.
    EXPECT_EQ(TextField(Eye({"set-error", "1"}).out, "success"), "true");
    states = States(300);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].error(), qv::sd::QVEyeTrackingError_Generic);
    EXPECT_EQ(TextField(Eye({"get-error"}).out, "error"), "QVEyeTrackingError_Generic");

    EXPECT_EQ(TextField(Eye({"set-calib", "2"}).out, "success"), "true");
    states = States(300);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].calibration_status(), qv::sd::QVEyeTrackingCalibrationStatus_Good);
    // The earlier error is still reported: setting the calibration status does not clear it.
    EXPECT_EQ(states[0].error(), qv::sd::QVEyeTrackingError_Generic);
    EXPECT_EQ(TextField(Eye({"get-calib"}).out, "calibration_status"), "QVEyeTrackingCalibrationStatus_Good");
}

TEST_F(EyeTrackingDeviceTest, UndefinedEnumsAndEmptyPayloadsStoreDefaults) {
    StartAndListen();
    // These values are moved off their defaults first; otherwise falling back to a default could
    // not be told from doing nothing. The right confidence needs no such step, because it starts
    // at 1 and is expected to become 0.
    ASSERT_EQ(TextField(Eye({"set-error", "1"}).out, "success"), "true");
    ASSERT_EQ(TextField(Eye({"set-calib", "1"}).out, "success"), "true");
    ASSERT_EQ(TextField(Eye({"set-blink", "left", "1"}).out, "success"), "true");
    // Waits until the events of the preparation have gone by; the result is not needed.
    harness.CollectSettled(300);

    struct Case {
        const char* type;
        const char* payload;
        std::vector<std::string> get;
        const char* field;
        const char* value;
    };
    // The payloads go in raw. An enum number without a definition ends up as None, and an empty
    // payload leaves the request's field unset, so the field's default is stored: false for the
    // blink and 0 for the confidence, not the 1 the device starts with. Each request still reports
    // success.
    const Case cases[] = {
        {"qv.sd.SetError", "08 07", {"get-error"}, "error", "QVEyeTrackingError_None"},
        {"qv.sd.SetCalibrationStatus",
         "08 05",
         {"get-calib"},
         "calibration_status",
         "QVEyeTrackingCalibrationStatus_None"},
        {"qv.sd.SetLeftBlink", "", {"get-blink", "left"}, "blink", "false"},
        {"qv.sd.SetRightCenterConfidence", "", {"get-conf", "right"}, "confidence", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const qvtest::SdctlResult answer = harness.Sdctl({"send-raw", "EyeTrackingSparseDevice", c.type, c.payload});
        ASSERT_EQ(answer.exitCode, 0) << answer.out << answer.err;
        EXPECT_EQ(TextField(answer.out, "success"), "true");
        EXPECT_EQ(TextField(Eye(c.get).out, c.field), c.value);
    }
}

TEST_F(EyeTrackingDeviceTest, ChangesWithinOnePassCoalesce) {
    // Two updates a second put 500 ms between passes, which leaves room for the three direct calls
    // below to fall between the same two passes. At the usual 100 they would have only 10 ms.
    StartAndListen("2");
    std::shared_ptr<EyeTrackingSparseDevice> device = Device();
    device->SetRightBlink(true);
    device->SetFixationConfidence(0.5f);
    device->SetCalibrationStatus(qv::sd::QVEyeTrackingCalibrationStatus_Bad);
    BroadcastEvent event;
    // Three seconds span about six passes, so a slow machine does not fail the wait.
    ASSERT_TRUE(harness.WaitForEvent("EyeTrackingState", &event, 3000));
    qv::ch::EyeTrackingStateDataEvent decoded;
    ASSERT_TRUE(event.Decode(decoded));
    EXPECT_TRUE(decoded.state().right_blink());
    EXPECT_EQ(decoded.state().fixation_confidence(), 0.5f);
    EXPECT_EQ(decoded.state().calibration_status(), qv::sd::QVEyeTrackingCalibrationStatus_Bad);
    // 1200 ms covers at least two further passes; a change left over from the first event would be
    // published in that time.
    EXPECT_TRUE(harness.Collect(1200).empty());
}

TEST_F(EyeTrackingDeviceTest, EveryRequiredChannelIsCheckedAtStart) {
    const std::string fixation = R"("EyeFixationTransformChannel": {"Type": "string", "Default": "EyeFixation"})";
    const std::string left = R"("EyeLeftCenterTransformChannel": {"Type": "string", "Default": "EyeLeftCenter"})";
    const std::string right = R"("EyeRightCenterTransformChannel": {"Type": "string", "Default": "EyeRightCenter"})";
    const std::string state = R"("EyeTrackingStateChannel": {"Type": "string", "Default": "EyeTrackingState"})";
    struct Case {
        const char* name;
        std::string properties;
        std::string message;
    };
    // Every case has a single fault, so the message shows which check failed. The second one names
    // a channel that exists but is not a Transform channel, and it gets the same message as a
    // missing property.
    const Case cases[] = {
        {"no fixation", left + "," + right + "," + state,
         "Failed to find Eye Fixation Transform channel property EyeFixationTransformChannel"},
        {"fixation names the state channel",
         R"("EyeFixationTransformChannel": {"Type": "string", "Default": "EyeTrackingState"},)" + left + "," + right +
             "," + state,
         "Failed to find Eye Fixation Transform channel property EyeFixationTransformChannel"},
        {"no left centre", fixation + "," + right + "," + state,
         "Failed to find Eye Left Center Transform channel property EyeLeftCenterTransformChannel"},
        {"no right centre", fixation + "," + left + "," + state,
         "Failed to find Eye Right Center Transform channel property EyeRightCenterTransformChannel"},
        {"no state", fixation + "," + left + "," + right,
         "Failed to find eye tracking state channel property EyeTrackingStateChannel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a record of an earlier case from satisfying this one's
        // check.
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(StartEyes(EyeManifest(c.properties)));
        EXPECT_TRUE(log.Has(kLogLevelError, "EyeTrackingSparseDevice::Init", c.message)) << log.Dump();
        // Stops the device even though its start failed, so that the next case can use the same
        // host again.
        host.StopDevice();
    }

    // Without an observer of the fixation channel the device starts all the same.
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(StartEyes(EyeManifest(kAllProperties)));
    // The missing observer is reported as a verbose record, not an error, which is why this
    // capture runs at the verbose level.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "EyeTrackingSparseDevice::Init",
                        "Did not find an observer channel for the Eye Fixation Transform"))
        << log.Dump();
}

// An eye-tracking device set up by the framework alone, so that it has none of its three dispatchers: how a request
// finds the device before its own set-up has made them.
class EyesWithoutDispatchers : public EyeTrackingSparseDevice {
public:
    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override {
        // Calls the base framework's Init and steps over EyeTrackingSparseDevice::Init, so the
        // device registers and answers requests but the channel look-up and the making of
        // dispatchers never run.
        return SparseDevice::Init(entry, application);
    }
};

// Hosts the subclass in place of the real device; the manifest still names
// EyeTrackingSparseDevice.
class EyesWithoutDispatchersTest : public qvtest::HostedDeviceTest<EyesWithoutDispatchers> {};

TEST_F(EyesWithoutDispatchersTest, PositionRequestsAnswerTheOriginAndRefuseChanges) {
    ASSERT_TRUE(StartFromManifest(EyeManifest(kAllProperties), "EyeTrackingSparseDevice"));
    // Guards the premise of the test: if a dispatcher existed, the answers below would prove
    // nothing.
    ASSERT_EQ(Device()->GetFixationTransformDispatcher(), nullptr);
    struct Case {
        const char* which;
        const char* getReply;
        const char* setReply;
    };
    const Case cases[] = {
        {"fixation", "qv.sd.GetEyeFixationPosition.Reply", "qv.sd.SetEyeFixationPosition.Reply"},
        {"left", "qv.sd.GetEyeLeftCenterPosition.Reply", "qv.sd.SetEyeLeftCenterPosition.Reply"},
        {"right", "qv.sd.GetEyeRightCenterPosition.Reply", "qv.sd.SetEyeRightCenterPosition.Reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        const qvtest::SdctlResult position = Shortcut("eye", {"get-pos", c.which});
        ASSERT_EQ(position.exitCode, 0) << position.out << position.err;
        // The ordinary reply type must come back, not an error, even though there is no dispatcher
        // to ask.
        EXPECT_NE(position.out.find(c.getReply), std::string::npos) << position.out;
        EXPECT_EQ(TextField(position.out, "x"), "0");
        EXPECT_EQ(TextField(position.out, "y"), "0");
        EXPECT_EQ(TextField(position.out, "z"), "0");

        const qvtest::SdctlResult set = Shortcut("eye", {"set-pos", c.which, "1", "2", "3"});
        ASSERT_EQ(set.exitCode, 3) << set.out << set.err;  // refused: success: false
        EXPECT_NE(set.out.find(c.setReply), std::string::npos) << set.out;
        EXPECT_EQ(TextField(set.out, "success"), "false");
        // Reads the position again to show that the refused change was not kept somewhere for
        // later.
        EXPECT_EQ(TextField(Shortcut("eye", {"get-pos", c.which}).out, "x"), "0");
    }

    // The eye state does not depend on the dispatchers.
    EXPECT_EQ(TextField(Shortcut("eye", {"set-conf", "left", "0.5"}).out, "success"), "true");
    EXPECT_EQ(TextField(Shortcut("eye", {"get-conf", "left"}).out, "confidence"), "0.5");
    // Covers the confidence change too: it is stored and can be read back, but no event goes out
    // for it.
    EXPECT_TRUE(harness.Collect(300).empty());
}

}  // namespace
