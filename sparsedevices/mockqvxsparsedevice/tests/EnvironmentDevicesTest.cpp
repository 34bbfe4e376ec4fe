// The environment and system devices in the program itself, from its default manifest, against the stand-in
// server: one request of each kind through sdctl and what it answers, as a user of the control client sees it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "shared/utils/Process.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::DovliteFixture;
using qvtest::SdctlResult;
using qvtest::TextField;

// Upper limit, in milliseconds, for the program to report to the server that it is initialized;
// the wait ends as soon as the report is traced.
constexpr int kStartMs = 15000;

// Gives each test a program process of its own, so a setting or handle made by one test is not
// there in the next. The tests talk to it only through the harness: requests by sdctl, results by
// the broadcast channels.
class EnvironmentDevicesTest : public qvtest::ServerTest {
protected:
    void SetUp() override {
        // The base comes first, because the wait below needs the harness's server.
        ServerTest::SetUp();
        program.emplace(ProcessFactory({MOCKQVX_PROGRAM_PATH, "-x", "-m", DEFAULT_MANIFEST_PATH})
                            .CaptureOutput()
                            .PipeInput()
                            .Spawn());
        // Requests sent before this report could find no device to answer them. A failure here is
        // fatal, so GoogleTest skips the test body but still runs TearDown.
        ASSERT_TRUE(harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"),
                                                  kStartMs));
    }

    void TearDown() override {
        // The optional is empty if the spawn did not complete, and a program that has already
        // ended needs no kill. The tests do not look at its exit code.
        if (program && program->IsRunning()) {
            program->Kill();
        }
    }

    // One row of a request table: what to send, and what the printed answer must and must not
    // hold.
    struct Exchange {
        std::string device;
        std::string type;  // without "qv.sd."
        std::string text;
        std::string answerType;  // the first line of the answer
        // Values are written as the answer prints them, so a string keeps its quotes:
        // "\"Viewer\"", but a number is plain: "0".
        std::vector<std::pair<std::string, std::string>> fields;
        // The default lets a row leave this out, as the rows in these tests do.
        std::vector<std::string> absent = {};  // texts the answer must not hold
    };

    // Each request of the table with its answer's type and fields.
    void ExpectAnswers(const std::vector<Exchange>& table) {
        for (const Exchange& exchange : table) {
            // Names the row in every failure below, since all rows fail at the same source lines.
            SCOPED_TRACE(exchange.device + " " + exchange.type);
            // The row { "PlanesSparseDevice", "QVPlanesCreate", "" } is sent as
            // qv.sd.QVPlanesCreate with an empty text. Rows run in order, one answer read before
            // the next request goes out.
            const SdctlResult answer =
                harness.Sdctl({"--partial", "send", exchange.device, "qv.sd." + exchange.type, exchange.text});
            // Without a line break find gives npos and substr takes the whole output, so an empty
            // answer fails the comparison and does not throw. The message then shows sdctl's error
            // text too.
            EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), exchange.answerType) << answer.out << answer.err;
            for (const auto& [field, value] : exchange.fields) {
                EXPECT_EQ(TextField(answer.out, field), value) << field;
            }
            for (const std::string& text : exchange.absent) {
                EXPECT_EQ(answer.out.find(text), std::string::npos) << text;
            }
        }
    }

    // Spawned in SetUp and not in a constructor, as the server has to be up first.
    std::optional<Process> program;
};

TEST_F(EnvironmentDevicesTest, RaycastAnswersAndPublishesItsResult) {
    // SetUp waits for the application's report, not for any channel, so the channel is awaited
    // before a request whose result is published on it.
    ASSERT_TRUE(harness.WaitForChannel("RaycastResults"));
    ExpectAnswers({{"RaycastSparseDevice",
                    "QVRaycastRequest",
                    "query { position { x: 1 y: 2 z: 3 } direction { x: 0 y: 0 z: -1 } }",
                    "qv.sd.QVRaycastRequest.Reply",
                    {{"result_code", "0"}, {"handle", "1"}}}});
    BroadcastEvent event;
    // Fatal, like the decoding below, because the checks that follow read the event's content.
    ASSERT_TRUE(harness.WaitForEvent("RaycastResults", &event));
    qv::ch::RaycastResultsDataEvent result;
    ASSERT_TRUE(event.Decode(result));
    // The same handle as in the reply above, which ties the published result to this request.
    EXPECT_EQ(result.query_handle().handle(), 1u);
    // The ray starts at z 3 and points along negative z, so z 2 lies one unit along it: 3 + 1 * -1
    // = 2.
    EXPECT_EQ(result.result().hitpoint().z(), 2.0f);
    EXPECT_EQ(result.result().state(), 0);
}

// The planes requests are not implemented: each gets the framework's error with its handler's name.
TEST_F(EnvironmentDevicesTest, PlanesAnswersNotImplemented) {
    ASSERT_TRUE(harness.WaitForChannel("PlanesData"));
    const std::string device = "PlanesSparseDevice";
    // The name in the message is the request's type with On before it: QVPlanesCreate gives
    // OnQVPlanesCreate.
    ExpectAnswers({
        {device,
         "QVPlanesCreate",
         "",
         "qv.dov.Error",
         {{"message", "\"Command [ OnQVPlanesCreate ] is not implemented.\""}}},
        {device,
         "QVPlanesQueryBegin",
         "",
         "qv.dov.Error",
         {{"message", "\"Command [ OnQVPlanesQueryBegin ] is not implemented.\""}}},
        {device,
         "QVPlanesDestroy",
         "",
         "qv.dov.Error",
         {{"message", "\"Command [ OnQVPlanesDestroy ] is not implemented.\""}}},
    });
}

// The meshing mock answers success with client handle 2 and request handle 3; no mesh record follows.
TEST_F(EnvironmentDevicesTest, MeshingAnswersWithFixedHandlesAndPublishesNothing) {
    // Both channels have to exist first; otherwise the silence checked at the end would also pass
    // with no channel there to publish on.
    ASSERT_TRUE(harness.WaitForChannel("MeshInfoData"));
    ASSERT_TRUE(harness.WaitForChannel("MeshData"));
    const std::string device = "MeshingSparseDevice";
    // The last two rows use client handle 5, which no reply gave out, and still expect result code
    // 0: success here does not depend on the handle from the create request.
    ExpectAnswers({
        {device,
         "QVMeshingCreateClient",
         "",
         "qv.sd.QVMeshingCreateClient.Reply",
         {{"result_code", "0"}, {"handle", "2"}}},
        {device,
         "QVMeshingRequestMeshInfo",
         "client_handle { handle: 2 }",
         "qv.sd.QVMeshingRequestMeshInfo.Reply",
         {{"result_code", "0"}, {"handle", "3"}}},
        {device,
         "QVMeshingRequestMesh",
         "client_handle { handle: 2 }",
         "qv.sd.QVMeshingRequestMesh.Reply",
         {{"result_code", "0"}, {"handle", "3"}}},
        {device,
         "QVMeshingUpdateSettings",
         "client_handle { handle: 5 }",
         "qv.sd.QVMeshingUpdateSettings.Reply",
         {{"result_code", "0"}}},
        {device,
         "QVMeshingDestroyClient",
         "client_handle { handle: 5 }",
         "qv.sd.QVMeshingDestroyClient.Reply",
         {{"result_code", "0"}}},
    });
    // Events on other channels are allowed, because the other devices of the default manifest run
    // in the same program.
    for (const BroadcastEvent& event : harness.Collect(300)) {
        EXPECT_NE(event.channel, "MeshInfoData");
        EXPECT_NE(event.channel, "MeshData");
    }
}

TEST_F(EnvironmentDevicesTest, IdentityAnswersWithResultFour) {
    // The asynchronous request gives handle 0, and the wait that follows is sent with that same
    // handle. Each reply has its own type and no framework error, so the requests are handled even
    // though the result is not 0.
    ExpectAnswers({
        {"IdentitySparseDevice",
         "QVIdentityGetAttributeNames",
         "",
         "qv.sd.QVIdentityGetAttributeNames.Reply",
         {{"result", "4"}, {"attribute_count", "0"}}},
        {"IdentitySparseDevice",
         "QVIdentityGetAttributeNamesAsync",
         "",
         "qv.sd.QVIdentityGetAttributeNamesAsync.Reply",
         {{"result", "4"}, {"handle", "0"}}},
        {"IdentitySparseDevice",
         "QVIdentityRequestAttributeValuesWait",
         "handle { handle: 0 } timeout: 10",
         "qv.sd.QVIdentityRequestAttributeValuesWait.Reply",
         {{"result", "4"}, {"profile", ""}}},
        {"IdentitySparseDevice",
         "QVIdentityReleaseUserProfile",
         "",
         "qv.sd.QVIdentityReleaseUserProfile.Reply",
         {{"result", "4"}}},
    });
}

// Nothing in the program adds an image target: the tracker is not implemented, a target's set requests answer
// success false and its get requests the framework's error.
TEST_F(EnvironmentDevicesTest, ImageTrackingHasNoTrackerAndNoTarget) {
    const std::string device = "ImageTrackingSparseDevice";
    // The two kinds of error differ in their text: an unimplemented request is named by its
    // handler, OnQVImageTrackerCreate, a failed one by its full command type,
    // qv.sd.GetTargetPosition.
    ExpectAnswers({
        {device,
         "QVImageTrackerCreate",
         "",
         "qv.dov.Error",
         {{"message", "\"Command [ OnQVImageTrackerCreate ] is not implemented.\""}}},
        {device,
         "SetTargetPosition",
         "target_handle: 1 position { x: 1 y: 2 z: 3 }",
         "qv.sd.SetTargetPosition.Reply",
         {{"success", "false"}}},
        {device,
         "SetTargetResult",
         "target_handle: 1 result { status: QVImageTrackerTargetStatus_Tracked }",
         "qv.sd.SetTargetResult.Reply",
         {{"success", "false"}}},
        {device,
         "GetTargetPosition",
         "target_handle: 1",
         "qv.dov.Error",
         {{"message", "\"failed to process message: command type: qv.sd.GetTargetPosition\""}}},
    });
}

// The application's names are empty until the server sets them; a set one shows in the next self-info.
TEST_F(EnvironmentDevicesTest, LifecycleManagerAnswersTheSelfInfoFromItsSettings) {
    const std::string device = "LifecycleManagerSparseDevice";
    // Pins the empty names first, so that the name seen after the change can only come from the
    // setting.
    ExpectAnswers({{device,
                    "QVLifecycleGetSelfInfo",
                    "",
                    "qv.sd.QVLifecycleGetSelfInfo.Reply",
                    {{"package_name", "\"\""}, {"visible_name", "\"\""}, {"component_name", "\"\""}}}});
    const SdctlResult set = harness.Sdctl({"send", device, "qv.sd.SetDeviceConfiguration",
                                           R"(settings { name: "VisibleName" value { string_value: "Viewer" } })"});
    // Fatal, since the second self-info says nothing about the setting if the request to set it
    // failed.
    ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    // The package name is checked again to show that setting VisibleName leaves it alone.
    ExpectAnswers({{device,
                    "QVLifecycleGetSelfInfo",
                    "",
                    "qv.sd.QVLifecycleGetSelfInfo.Reply",
                    {{"package_name", "\"\""}, {"visible_name", "\"Viewer\""}}}});
}

}  // namespace
