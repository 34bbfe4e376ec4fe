// The planes device: its requests end to end through the stand-in server and sdctl, and in-process the query
// table, its polling and the query log line, which no request reaches.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/planessparsedevice/PlanesCommandHandler.h"
#include "sparsedevices/planessparsedevice/PlanesSerializer.h"
#include "sparsedevices/planessparsedevice/PlanesSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::SdctlResult;
using qvtest::TextField;

// The manifest below repeats this name as literal text, and sdctl addresses the device by it, so
// the two must change together.
const std::string kDeviceName = "PlanesSparseDevice";

// The argument becomes the whole body of ConfigurationProperties, so an empty string gives a
// device without any setting. The NotPlanes channel is there so that a setting can name an
// existing producer channel of the wrong type.
std::string PlanesManifest(const std::string& properties = R"("PlanesDataChannel": {"Type": "string",
                                                               "Default": "PlanesData"})") {
    return R"({
  "ApplicationName": "PlanesTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "PlanesSparseDevice",
    "DeviceLabel": "Planes",
    "DeviceType": "Planes",
    "UpdateHertz": 100,
    "ProducerChannels": ["PlanesData", "NotPlanes"],
    "CustomChannels": [
      {"ChannelName": "PlanesData", "ChannelType": "Planes", "DefaultProducer": "PlanesSparseDevice"},
      {"ChannelName": "NotPlanes", "ChannelType": "Transform", "DefaultProducer": "PlanesSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// Only the fields set here differ from zero, which is why the log lines expected below read "c:
// <0,0,0>, r: <0,0,0,1>, e: <1,1,1>, m: 5, h: 0, a: 0" for a default query.
PlanesQueryRecord Query(uint32_t flags, uint32_t maxResults = 5) {
    PlanesQueryRecord query{};
    query.flags = flags;
    query.rotation.w = 1.0f;
    query.extents = SdkVec3f{1.0f, 1.0f, 1.0f};
    query.max_results = maxResults;
    return query;
}

// A serializer that answers every poll with one result and counts the polls.
class FixedSerializer : public PlanesSerializer {
public:
    // The answer decides what the device does with a query: kResultOk finishes it, kResultPending
    // keeps it in the table, and another value such as 5 drops it as failed.
    explicit FixedSerializer(int32_t answer, uint32_t planes = 0) : answer_(answer), planes_(planes) {}
    int32_t PollQueryResults(uint64_t trackerHandle, uint64_t queryHandle, const PlanesQueryRecord*,
                             uint32_t* planeCount) override {
        polls.push_back({trackerHandle, queryHandle});
        *planeCount = planes_;
        return answer_;
    }
    // The tests read this through a raw pointer after the device has taken ownership, so it can be
    // read only while that device lives.
    std::vector<std::pair<uint64_t, uint64_t>> polls;  // tracker handle, query handle

private:
    int32_t answer_;
    uint32_t planes_;
};

// Counts the calls that the device passes on when the perception shim leaves; the peer test at the
// end reads the count.
class CountingPlanesHandler : public PlanesCommandHandler {
public:
    void OnPerceptionShimUnregistered() override { ++shimHooks; }
    int shimHooks = 0;
};

// ---- End to end --------------------------------------------------------------------------------------------------

class PlanesDeviceTest : public qvtest::HostedDeviceTest<PlanesSparseDevice> {};

TEST_F(PlanesDeviceTest, EveryRequestIsAnsweredNotImplemented) {
    ASSERT_TRUE(StartFromManifest(PlanesManifest(), kDeviceName, new PlanesCommandHandler(), new PlanesSerializer()));
    ASSERT_TRUE(harness.WaitForChannel("PlanesData"));
    struct Case {
        const char* type;
        const char* text;
        const char* handler;
    };
    // Each case pairs a request with the handler method that must have received it. The error
    // message carries the method's name, so a request routed to the wrong method fails the
    // comparison.
    const Case cases[] = {
        {"qv.sd.QVPlanesCreate", "", "OnQVPlanesCreate"},
        {"qv.sd.QVPlanesQueryBegin",
         "query { flags: 7 center { x: 0 y: 0 z: 0 } rotation { x: 0 y: 0 z: 0 w: 1 } extents { x: 1 y: 1 z: 1 } "
         "max_results: 5 min_hole_length: 0 min_plane_area: 0 }",
         "OnQVPlanesQueryBegin"},
        {"qv.sd.QVPlanesDestroy", "handle { handle: 3 }", "OnQVPlanesDestroy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const SdctlResult answer = harness.Sdctl({"send", kDeviceName, c.type, c.text});
        EXPECT_EQ(answer.exitCode, 1);
        // The first output line is the type of the reply and the fields follow it, so the type is
        // cut off at the first line break.
        EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), "qv.dov.Error");
        // The quotes belong to the printed field, so the expected text contains them too.
        EXPECT_EQ(TextField(answer.out, "message"),
                  std::string("\"Command [ ") + c.handler + " ] is not implemented.\"");
    }
    // Nothing was started: no tracker, no query, no planes data.
    EXPECT_EQ(Device()->GetTrackerHandle(), PlanesSparseDevice::kNoHandle);
    EXPECT_TRUE(Device()->GetActiveQueryHandles().empty());
    // Requests that failed must leave the broadcast silent as well, not just the tables in the
    // device.
    EXPECT_TRUE(harness.Collect(300).empty());
}

// The channel must exist, be named by a text setting and have the right type. Each case breaks one
// of these conditions and leaves the rest of the manifest as it is.
TEST_F(PlanesDeviceTest, InitNeedsAPlanesDataProducerChannel) {
    const std::string cases[] = {
        "",                                                                    // no setting
        R"("PlanesDataChannel": {"Type": "string", "Default": ""})",           // names nothing
        R"("PlanesDataChannel": {"Type": "string", "Default": "NotPlanes"})",  // a channel of another type
        R"("PlanesDataChannel": {"Type": "integer", "Default": 3})",           // not a text
    };
    for (const std::string& properties : cases) {
        SCOPED_TRACE(properties);
        // The capture has to exist before the start, because the record is written during Init.
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(StartFromManifest(PlanesManifest(properties), kDeviceName, new PlanesCommandHandler(),
                                       new PlanesSerializer()));
        // All four causes end in the same record, so the log names the setting but does not tell
        // which condition failed.
        EXPECT_TRUE(log.Has(kLogLevelError, "PlanesSparseDevice::Init",
                            "Failed to find planes data channel property PlanesDataChannel"))
            << log.Dump();
    }
}

// ---- In-process: the query table and its polling -----------------------------------------------------------------

TEST(PlanesPolling, WithoutATrackerAnUpdateDropsTheQueriesUnpolled) {
    // A pending answer would keep both queries if they were polled, so an empty table afterwards
    // can only come from the branch without a tracker.
    auto* serializer = new FixedSerializer(PlanesSerializer::kResultPending);
    PlanesSparseDevice device(new PlanesCommandHandler(), serializer);
    device.AddActiveQuery(3, Query(7));
    device.AddActiveQuery(7, Query(7));
    // Created after the queries were added, because adding one writes a verbose record of its own.
    qvtest::LogCapture log;
    EXPECT_TRUE(device.OnUpdate());
    EXPECT_TRUE(device.GetActiveQueryHandles().empty());
    EXPECT_TRUE(serializer->polls.empty());
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
}

// With the mock serializer every query finishes at its first poll, in ascending order of handle; each finished one
// writes its query line and three records, and the deletions follow in the same order.
TEST(PlanesPolling, FinishedQueriesAreLoggedAndRemovedInHandleOrder) {
    PlanesSparseDevice device(new PlanesCommandHandler(), new PlanesSerializer());
    EXPECT_TRUE(device.SetTrackerHandle(11));
    EXPECT_EQ(device.GetTrackerHandle(), 11u);
    // Added with the larger handle first, so that the order 3, 7 below comes from the sorted map
    // and not from the order of the calls.
    device.AddActiveQuery(7, Query(7));
    device.AddActiveQuery(3, Query(7));
    EXPECT_EQ(device.GetActiveQueryHandles(), (std::vector<uint64_t>{3, 7}));

    qvtest::LogCapture log;
    EXPECT_TRUE(device.OnUpdate());
    // Flags 7 are all three orientation bits (1, 2 and 4), which print as one group name. The line
    // ends in its own line break, and that is part of the logged message.
    const std::string line =
        "Plane result QVResult_Ok (0) from query with parameters [QVPlanesQueryFlag_AllOrientations, c: <0,0,0>, "
        "r: <0,0,0,1>, e: <1,1,1>, m: 5, h: 0, a: 0]\n";
    // Five records for each query and then the two deletions make twelve. Deletions come last
    // because the device first goes through the whole table and removes the finished queries
    // afterwards.
    const std::vector<std::string> expected = {
        "Polling planes request handle: [3], maxResults 5",
        line,
        "Finishing planes request [3]",
        "Number of planes: 0",
        "(elapsed since construction)",
        "Polling planes request handle: [7], maxResults 5",
        line,
        "Finishing planes request [7]",
        "Number of planes: 0",
        // The first query reset the clock: the second one's time is measured from it.
        "Request elapsed time: 0 s",
        "Deleting planes request [3]",
        "Deleting planes request [7]",
    };
    std::vector<std::string> messages = log.Messages();
    // The first time counts from the device's construction, whatever a loaded machine made of it.
    ASSERT_EQ(messages.size(), expected.size()) << log.Dump();
    // Index 4 is the elapsed time of query 3, the one value that depends on the machine. Its
    // prefix is checked here, then a placeholder replaces it so that the whole list can be
    // compared at once.
    EXPECT_EQ(messages[4].rfind("Request elapsed time: ", 0), 0u) << messages[4];
    messages[4] = expected[4];
    EXPECT_EQ(messages, expected) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "PlanesSparseDevice::DebugLogQueryAndResult", line));
    // Together with the exact list above, this shows that finishing a query writes verbose records
    // only.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelInfo), 0) << log.Dump();
    EXPECT_TRUE(device.GetActiveQueryHandles().empty());
}

// Two devices with the same query differ only in the serializer's answer, which shows the two ways
// a poll can end without a result line.
TEST(PlanesPolling, PendingQueriesStayFailedOnesLeaveQuietly) {
    auto* pending = new FixedSerializer(PlanesSerializer::kResultPending);
    PlanesSparseDevice waiting(new PlanesCommandHandler(), pending);
    waiting.SetTrackerHandle(2);
    waiting.AddActiveQuery(4, Query(1, 9));
    for (int update = 0; update < 3; ++update) {
        // A fresh capture for each pass makes the test check that every single update polls once
        // and writes nothing else.
        qvtest::LogCapture log;
        EXPECT_TRUE(waiting.OnUpdate());
        EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Polling planes request handle: [4], maxResults 9"}));
    }
    EXPECT_EQ(waiting.GetActiveQueryHandles(), (std::vector<uint64_t>{4}));
    // Tracker 2 and query 4 appear once for each of the three updates, so the pending query was
    // polled again every time.
    EXPECT_EQ(pending->polls, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 4}, {2, 4}, {2, 4}}));

    // The value 5 is neither ok nor pending. Such a query leaves the table in the same update,
    // with a poll record and a deletion record but no result line or plane count.
    PlanesSparseDevice failing(new PlanesCommandHandler(), new FixedSerializer(5));
    failing.SetTrackerHandle(2);
    failing.AddActiveQuery(4, Query(1, 9));
    qvtest::LogCapture log;
    EXPECT_TRUE(failing.OnUpdate());
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Polling planes request handle: [4], maxResults 9",
                                                        "Deleting planes request [4]"}));
    EXPECT_TRUE(failing.GetActiveQueryHandles().empty());
}

// A query under the handle's none value is never polled and stays while a tracker is set.
TEST(PlanesPolling, AQueryUnderTheNoneHandleIsSkipped) {
    auto* serializer = new FixedSerializer(PlanesSerializer::kResultOk);
    PlanesSparseDevice device(new PlanesCommandHandler(), serializer);
    device.SetTrackerHandle(1);
    // The none value is the largest 64-bit number, so this entry sorts behind handle 8 in the
    // table.
    device.AddActiveQuery(PlanesSparseDevice::kNoHandle, Query(2));
    device.AddActiveQuery(8, Query(2));
    EXPECT_TRUE(device.OnUpdate());
    EXPECT_TRUE(device.OnUpdate());
    EXPECT_EQ(device.GetActiveQueryHandles(), (std::vector<uint64_t>{PlanesSparseDevice::kNoHandle}));
    // Two updates give one poll: the first polls and removes query 8, and the second finds only
    // the skipped entry.
    EXPECT_EQ(serializer->polls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 8}}));
}

// The two queries differ in flags and in maximum results (2 and 3), so the poll record can tell
// which one the table kept.
TEST(PlanesPolling, ASecondQueryUnderTheSameHandleIsRefused) {
    PlanesSparseDevice device(new PlanesCommandHandler(), new FixedSerializer(PlanesSerializer::kResultOk, 4));
    device.SetTrackerHandle(1);
    qvtest::LogCapture log;
    device.AddActiveQuery(9, Query(1, 2));
    device.AddActiveQuery(9, Query(2, 3));
    // The size is the one after the insertion, so the first query already counts as 1. The refused
    // query does not write this record.
    EXPECT_EQ(log.Count(kLogLevelVerbose, "Adding new planes request [9] - activeQuery.size: 1"), 1) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to add planes request, handle already in the map."), 1) << log.Dump();
    log.Clear();
    EXPECT_TRUE(device.OnUpdate());
    // The first record is the one polled.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Polling planes request handle: [9], maxResults 2")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Number of planes: 4")) << log.Dump();

    // The update above finished query 9, so the table is empty here and holds just these two.
    device.AddActiveQuery(1, Query(1));
    device.AddActiveQuery(2, Query(1));
    device.RemoveActiveQuery(1);
    EXPECT_EQ(device.GetActiveQueryHandles(), (std::vector<uint64_t>{2}));
    device.ClearActiveQueries();
    EXPECT_TRUE(device.GetActiveQueryHandles().empty());
}

// ---- In-process: the query log line ------------------------------------------------------------------------------

TEST(PlanesQueryLine, FlagsAreGroupedAndNumbersHaveTwoSignificantDigits) {
    struct Case {
        uint32_t flags;
        int32_t result;
        uint32_t planes;
        const char* flagText;
        const char* resultText;
    };
    // A group name replaces its members only when all of its bits are set. 0x3 has two of the
    // three orientation bits and lists them singly, while 0x7 prints AllOrientations; likewise
    // 0x1C8 is 0x8 plus the full semantic group 0x1C0, but 0x140 lacks the floor bit 0x80. Result
    // 0 prints the plane count, 1 prints as pending, and other numbers, negative or positive,
    // print as a failure.
    const Case cases[] = {
        {0x3, 0, 2, "QVPlanesQueryFlag_Vertical | QVPlanesQueryFlag_Horizontal", "QVResult_Ok (2)"},
        {0x1C8, 1, 0, "QVPlanesQueryFlag_OrientToGravity | QVPlanesQueryFlag_Semantic_All", "QVResult_Pending"},
        {0x140, -3, 0, "QVPlanesQueryFlag_Semantic_Ceiling | QVPlanesQueryFlag_Semantic_Wall", "Failure (-3)"},
        {0x0, 7, 0, "", "Failure (7)"},
        {0x7 | 0x38 | 0x80, 0, 0,
         "QVPlanesQueryFlag_AllOrientations | QVPlanesQueryFlag_OrientToGravity | QVPlanesQueryFlag_PreferInner | "
         "QVPlanesQueryFlag_IgnoreHoles | QVPlanesQueryFlag_Semantic_Floor",
         "QVResult_Ok (0)"},
        {0x4 | 0x200, 0, 0, "QVPlanesQueryFlag_Arbitrary", "QVResult_Ok (0)"},  // unnamed bits print nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flagText);
        EXPECT_EQ(PlanesSparseDevice::QueryAndResultText(Query(c.flags), c.result, c.planes),
                  std::string("Plane result ") + c.resultText + " from query with parameters [" + c.flagText +
                      ", c: <0,0,0>, r: <0,0,0,1>, e: <1,1,1>, m: 5, h: 0, a: 0]\n");
    }

    // 4000000000 is above the largest signed 32-bit number, so it comes out right only if the
    // maximum is printed as unsigned.
    PlanesQueryRecord query = Query(0x2, 4000000000u);
    // Two significant digits turn 1.234 into 1.2. Numbers that need three digits before the point
    // switch to exponents, so 123 becomes 1.2e+02, and 99.5 rounds up to 1e+02, while 10 still
    // fits and stays 10.
    query.center = SdkVec3f{1.234f, -0.5f, 123.0f};
    query.rotation = SdkQuaternionf{0.7071f, 0.0f, 0.0f, 0.7071f};
    query.extents = SdkVec3f{0.001234f, 10.0f, 99.5f};
    query.min_hole_length = 0.25f;
    query.min_plane_area = 1500.0f;
    EXPECT_EQ(PlanesSparseDevice::QueryAndResultText(query, 0, 12),
              "Plane result QVResult_Ok (12) from query with parameters [QVPlanesQueryFlag_Horizontal, "
              "c: <1.2,-0.5,1.2e+02>, r: <0.71,0,0,0.71>, e: <0.0012,10,1e+02>, m: 4000000000, h: 0.25, a: 1.5e+03]\n");
}

TEST(PlanesQueryLine, IsLoggedOnlyAtVerboseLevel) {
    PlanesSparseDevice device(new PlanesCommandHandler(), new PlanesSerializer());
    {
        // At info level the verbose line must not appear; the same call is repeated below at
        // verbose level and must then write it exactly once.
        qvtest::LogCapture log(kLogLevelInfo);
        device.DebugLogQueryAndResult(Query(7), 0, 1);
        EXPECT_TRUE(log.Records().empty());
    }
    qvtest::LogCapture log(kLogLevelVerbose);
    device.DebugLogQueryAndResult(Query(7), 0, 1);
    EXPECT_EQ(log.Count(kLogLevelVerbose, PlanesSparseDevice::QueryAndResultText(Query(7), 0, 1)), 1) << log.Dump();
}

TEST(PlanesPeers, OnlyThePerceptionShimItselfReachesTheHandlersHook) {
    auto* handler = new CountingPlanesHandler();
    PlanesSparseDevice device(handler, new PlanesSerializer());
    // The first name is the right one with a space added and the second lacks its last letter, so
    // a comparison by prefix in either direction would be caught.
    for (const char* name : {"PerceptionShimSparseDevice ", "PerceptionShimSparseDevic", "Other"}) {
        device.OnPeerDeviceUnregistered(name);
    }
    EXPECT_EQ(handler->shimHooks, 0);
    device.OnPeerDeviceUnregistered("PerceptionShimSparseDevice");
    EXPECT_EQ(handler->shimHooks, 1);
}

}  // namespace
