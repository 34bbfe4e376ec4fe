// The raycast device end to end: hosted as the program hosts it (or driven pass by pass on the test's thread),
// registered with the stand-in server, asked by sdctl, its results read from the server's broadcast.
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
#include "sparsedevices/raycastsparsedevice/MockRaycastCommandHandler.h"
#include "sparsedevices/raycastsparsedevice/RaycastSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::SdctlResult;
using qvtest::TextField;

const std::string kDeviceName = "RaycastSparseDevice";
const std::string kChannel = "RaycastResults";
// Ceiling for a loaded machine while the test thread drives the device's passes.
constexpr std::chrono::milliseconds kPumpTimeout(20000);

std::string RaycastManifest(const std::string& properties = R"("RaycastResultsChannel": {"Type": "string",
                                                                  "Default": "RaycastResults"})") {
    return R"({
  "ApplicationName": "RaycastTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "RaycastSparseDevice",
    "DeviceLabel": "Raycast",
    "DeviceType": "Raycast",
    "UpdateHertz": 100,
    "ProducerChannels": ["RaycastResults"],
    "CustomChannels": [
      {"ChannelName": "RaycastResults", "ChannelType": "Raycast Results", "DefaultProducer": "RaycastSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// "query { position { x: 1 y: 2 z: 3 } direction { ... } ... }" with every field the query requires.
std::string QueryText(const std::string& x, const std::string& y, const std::string& z, const std::string& dz) {
    return "query { position { x: " + x + " y: " + y + " z: " + z + " } direction { x: 0 y: 0 z: " + dz +
           " } param_vector { x: 0 y: 0 z: 0 } param_uint_a: 0 param_uint_b: 0 param_float: 0 param_flag: false }";
}

// The mock handler, counting the device's updates and the requests it has answered.
class CountingRaycastHandler : public MockRaycastCommandHandler {
public:
    void OnDeviceUpdate() override { updates.fetch_add(1); }
    bool OnQVRaycastRequest(const AMessage& request) override {
        const bool sent = MockRaycastCommandHandler::OnQVRaycastRequest(request);
        updatesAtRequest.store(updates.load());
        answered.fetch_add(1);
        return sent;
    }
    void OnPerceptionShimUnregistered() override { shimHooks.fetch_add(1); }

    std::atomic<int> updates{0};
    std::atomic<int> updatesAtRequest{-1};
    std::atomic<int> answered{0};
    std::atomic<int> shimHooks{0};
};

qv::ch::RaycastResultsDataEvent DecodeResult(const BroadcastEvent& event) {
    EXPECT_EQ(event.channel, kChannel);
    EXPECT_EQ(event.type, "qv.ch.RaycastResultsDataEvent");
    qv::ch::RaycastResultsDataEvent decoded;
    EXPECT_TRUE(event.Decode(decoded));
    return decoded;
}

class RaycastDeviceTest : public qvtest::HostedDeviceTest<RaycastSparseDevice> {
protected:
    void Start(RaycastCommandHandler* handler = new MockRaycastCommandHandler()) {
        ASSERT_TRUE(StartFromManifest(RaycastManifest(), kDeviceName, handler));
        ASSERT_TRUE(harness.WaitForChannel(kChannel));
    }

    SdctlResult Raycast(const std::string& text) {
        return harness.Sdctl({"--partial", "send", kDeviceName, "qv.sd.QVRaycastRequest", text});
    }

    // One request and the one record it published.
    qv::ch::RaycastResultsDataEvent RaycastAndResult(const std::string& text, const std::string& expectedHandle) {
        const SdctlResult answer = Raycast(text);
        EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
        EXPECT_EQ(TextField(answer.out, "result_code"), "0");
        EXPECT_EQ(TextField(answer.out, "handle"), expectedHandle);
        const std::vector<BroadcastEvent> events = harness.CollectSettled(300);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? qv::ch::RaycastResultsDataEvent() : DecodeResult(events[0]);
    }
};

// The mock's rule: the hit lies at start plus direction, with normal and confidence zero; only a ray that starts
// exactly at (1, 2, 3) is found (state 0). Handles count from 1 per device start.
TEST_F(RaycastDeviceTest, EachQueryGetsTheNextHandleAndItsMadeUpResult) {
    Start();
    struct Case {
        std::string text;
        float hit[3];
        int32_t state;
    };
    const Case cases[] = {
        {QueryText("1", "2", "3", "-1"), {1.0f, 2.0f, 2.0f}, 0},
        {QueryText("1", "2", "3.0001", "-1"), {1.0f, 2.0f, 2.0001f}, 2},
        {QueryText("0", "0", "0", "0"), {0.0f, 0.0f, 0.0f}, 2},
        {QueryText("nan", "2", "3", "0"), {NAN, 2.0f, 3.0f}, 2},
        {"", {0.0f, 0.0f, 0.0f}, 2},  // no query at all (sent partial): the default one, all zeros
    };
    uint64_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const qv::ch::RaycastResultsDataEvent event = RaycastAndResult(c.text, std::to_string(++handle));
        EXPECT_TRUE(event.IsInitialized());
        EXPECT_EQ(event.query_handle().handle(), handle);
        const qv::sd::QVRaycastResult& result = event.result();
        EXPECT_EQ(result.state(), c.state);
        for (int axis = 0; axis < 3; ++axis) {
            const float got = axis == 0   ? result.hitpoint().x()
                              : axis == 1 ? result.hitpoint().y()
                                          : result.hitpoint().z();
            if (std::isnan(c.hit[axis])) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                EXPECT_EQ(got, c.hit[axis]) << "axis " << axis;
            }
        }
        EXPECT_EQ(result.aux_vector().x(), 0.0f);
        EXPECT_EQ(result.aux_vector().y(), 0.0f);
        EXPECT_EQ(result.aux_vector().z(), 0.0f);
        EXPECT_EQ(result.aux_float(), 0.0f);
    }

    // A new start of the device starts the handles again.
    host.StopDevice();
    Start();
    RaycastAndResult(QueryText("1", "2", "3", "1"), "1");
}

// The base handler on its own answers as not implemented and adds no result.
TEST_F(RaycastDeviceTest, TheBaseHandlerAnswersNotImplemented) {
    Start(new RaycastCommandHandler());
    const SdctlResult answer = Raycast(QueryText("1", "2", "3", "-1"));
    EXPECT_EQ(answer.exitCode, 1);
    EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), "qv.dov.Error");
    EXPECT_EQ(TextField(answer.out, "message"), "\"Command [ OnQVRaycastRequest ] is not implemented.\"");
    EXPECT_TRUE(harness.Collect(300).empty());
}

TEST_F(RaycastDeviceTest, InitFailsWithoutAResultsChannel) {
    for (const std::string& properties :
         {std::string(), std::string(R"("RaycastResultsChannel": {"Type": "string", "Default": "Elsewhere"})")}) {
        SCOPED_TRACE(properties);
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(StartFromManifest(RaycastManifest(properties), kDeviceName, new MockRaycastCommandHandler()));
        EXPECT_TRUE(log.Has(kLogLevelError, "RaycastSparseDevice::Init",
                            "Failed to find Raycast Results channel property RaycastResultsChannel"))
            << log.Dump();
    }
}

TEST_F(RaycastDeviceTest, OnlyThePerceptionShimItselfReachesTheHandlersHook) {
    auto* handler = new CountingRaycastHandler();
    RaycastSparseDevice device(handler);
    for (const char* name : {"PerceptionShimSparseDevice2", "PerceptionShim", "", "perceptionshimsparsedevice",
                             "XPerceptionShimSparseDevice"}) {
        device.OnPeerDeviceUnregistered(name);
    }
    EXPECT_EQ(handler->shimHooks.load(), 0);
    device.OnPeerDeviceUnregistered("PerceptionShimSparseDevice");
    EXPECT_EQ(handler->shimHooks.load(), 1);
}

// The device driven pass by pass on the test's own thread, so that what one pass does can be told apart from
// what the next would do.
class DrivenRaycastTest : public qvtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ManifestProcessor::ManifestData entry;
        ASSERT_TRUE(qvtest::LoadManifestEntry(RaycastManifest(), kDeviceName, &entry));
        handler = new CountingRaycastHandler();
        device = BuildInitedDevice<RaycastSparseDevice>(entry, nullptr, static_cast<RaycastCommandHandler*>(handler));
        ASSERT_NE(device, nullptr);
        // The broadcast hears the channel once its keep-alive went out in some pass.
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                device->Update();
                return harness.WaitForChannel(kChannel, 20);
            },
            kPumpTimeout));
        harness.Drain();
    }

    void TearDown() override { device.reset(); }

    CountingRaycastHandler* handler = nullptr;  // owned by the device
    std::unique_ptr<RaycastSparseDevice> device;
};

// The result of a request goes out in the update pass that answered it: once the pass that handled the request
// has returned, the record reaches the broadcast without any further pass.
TEST_F(DrivenRaycastTest, TheResultIsPublishedInThePassThatAnsweredTheRequest) {
    SdctlResult answer;
    std::thread client([&] {
        answer = harness.Sdctl({"send", kDeviceName, "qv.sd.QVRaycastRequest", QueryText("1", "2", "3", "-1")});
    });
    const bool answered = qvtest::WaitFor(
        [&] {
            device->Update();
            return handler->answered.load() == 1;
        },
        kPumpTimeout);
    client.join();
    ASSERT_TRUE(answered);
    // The update hook ran once after the request was handled: the rest of the same pass, no further one.
    EXPECT_EQ(handler->updates.load(), handler->updatesAtRequest.load() + 1);
    EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
    EXPECT_EQ(TextField(answer.out, "handle"), "1");

    BroadcastEvent event;
    ASSERT_TRUE(harness.WaitForEvent(kChannel, &event, 10000));
    const qv::ch::RaycastResultsDataEvent result = DecodeResult(event);
    EXPECT_EQ(result.query_handle().handle(), 1u);
    EXPECT_EQ(result.result().hitpoint().z(), 2.0f);
    EXPECT_EQ(result.result().state(), 0);
    EXPECT_TRUE(harness.Collect(200).empty());
}

// Every waiting result goes out in one update, each once; the next update publishes nothing. A second result for a
// handle that already waits is refused and the first one kept.
TEST_F(DrivenRaycastTest, AnUpdatePublishesEveryWaitingResultOnce) {
    auto result = [](float z, qv::sd::QVRaycastResult_QVRaycastResultState state) {
        qv::sd::QVRaycastResult value;
        value.mutable_hitpoint()->set_x(0.0f);
        value.mutable_hitpoint()->set_y(0.0f);
        value.mutable_hitpoint()->set_z(z);
        value.mutable_aux_vector()->set_x(0.0f);
        value.mutable_aux_vector()->set_y(0.0f);
        value.mutable_aux_vector()->set_z(0.0f);
        value.set_aux_float(0.0f);
        value.set_state(state);
        return value;
    };
    {
        qvtest::LogCapture log;
        EXPECT_TRUE(device->AddResult(5, result(5.0f, qv::sd::QVRaycastResult::QVRaycastResultState_Value0)));
        EXPECT_FALSE(device->AddResult(5, result(6.0f, qv::sd::QVRaycastResult::QVRaycastResultState_Value1)));
        EXPECT_EQ(log.Count(kLogLevelVerbose, "Adding result for query handle [ 5 ]"), 2) << log.Dump();
        EXPECT_EQ(log.Count(kLogLevelError, "Raycast Query handle [ 5 ] already exists."), 1) << log.Dump();
    }
    EXPECT_TRUE(device->AddResult(6, result(6.0f, qv::sd::QVRaycastResult::QVRaycastResultState_Value1)));
    EXPECT_TRUE(device->AddResult(7, result(7.0f, qv::sd::QVRaycastResult::QVRaycastResultState_Unset)));
    device->Update();

    std::map<uint64_t, qv::ch::RaycastResultsDataEvent> published;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const BroadcastEvent& event : harness.Collect(50)) {
            const qv::ch::RaycastResultsDataEvent decoded = DecodeResult(event);
            EXPECT_TRUE(published.emplace(decoded.query_handle().handle(), decoded).second) << "published twice";
        }
        return published.size() == 3;
    }));
    EXPECT_EQ(published[5].result().hitpoint().z(), 5.0f);
    EXPECT_EQ(published[6].result().state(), qv::sd::QVRaycastResult::QVRaycastResultState_Value1);
    EXPECT_EQ(published[7].result().state(), qv::sd::QVRaycastResult::QVRaycastResultState_Unset);

    device->Update();
    device->Update();
    EXPECT_TRUE(harness.Collect(300).empty());
}

}  // namespace
