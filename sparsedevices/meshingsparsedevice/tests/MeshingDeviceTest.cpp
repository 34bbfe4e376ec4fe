// The meshing device: its requests end to end through the stand-in server and sdctl, its two conversions to channel
// records read from the server's broadcast, and in-process the polling of its request lists.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "sparsedevices/meshingsparsedevice/MeshingCommandHandler.h"
#include "sparsedevices/meshingsparsedevice/MeshingSerializer.h"
#include "sparsedevices/meshingsparsedevice/MeshingSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::SdctlResult;
using qvtest::TextField;

// Has to equal the DeviceName in the manifest below, because the device is started and addressed
// by it.
const std::string kDeviceName = "MeshingSparseDevice";
// Each Default names one of the manifest's CustomChannels. The Init test replaces this text with
// variants that omit a property or name the wrong channel.
const std::string kBothProperties = R"("MeshInfoDataChannel": {"Type": "string", "Default": "MeshInfo"},
                                       "MeshDataChannel": {"Type": "string", "Default": "Mesh"})";

// The properties are pasted between the braces of ConfigurationProperties, so they must be JSON
// members separated by commas, without braces of their own around them.
std::string MeshingManifest(const std::string& properties = kBothProperties) {
    return R"({
  "ApplicationName": "MeshingTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "MeshingSparseDevice",
    "DeviceLabel": "Meshing",
    "DeviceType": "Meshing",
    "UpdateHertz": 100,
    "ProducerChannels": ["MeshInfo", "Mesh"],
    "CustomChannels": [
      {"ChannelName": "MeshInfo", "ChannelType": "Mesh Info", "DefaultProducer": "MeshingSparseDevice"},
      {"ChannelName": "Mesh", "ChannelType": "Mesh", "DefaultProducer": "MeshingSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// The payload bytes sdctl prints with --hex.
std::string PrintedBytes(const std::string& output) {
    const std::string key = "# bytes: ";
    // Output without the key gives an empty string, which equals none of the expected byte strings
    // and so fails the comparison. If no newline follows the key, find returns npos and the length
    // becomes huge; substr then cuts it to what is left of the output.
    const size_t at = output.find(key);
    return at == std::string::npos ? "" : output.substr(at + key.size(), output.find('\n', at) - at - key.size());
}

// Hosts one meshing device built from the manifest and reads back what it broadcasts. The
// conversion tests call Start, then OnDeviceThread to publish, then OnlyRecord to fetch the
// result. Fetching after each call matters, since OnlyRecord expects a single event and would fail
// on two calls' records together.
class MeshingDeviceTest : public qvtest::HostedDeviceTest<MeshingSparseDevice> {
protected:
    // Waits for both channels before it returns, so a test can publish right away. It returns void
    // because the ASSERT macros compile only in void functions.
    void Start() {
        ASSERT_TRUE(
            StartFromManifest(MeshingManifest(), kDeviceName, new MeshingCommandHandler(), new MeshingSerializer()));
        ASSERT_TRUE(harness.WaitForChannel("MeshInfo"));
        ASSERT_TRUE(harness.WaitForChannel("Mesh"));
    }

    // Runs the call on the device's thread, where the serializer's channels live.
    void OnDeviceThread(const std::function<void(MeshingSerializer&)>& call) {
        std::shared_ptr<MeshingSparseDevice> device = Device();
        ASSERT_NE(device, nullptr);
        MeshingSerializer* serializer = device->GetSerializer();
        // Gives up this thread's share of the device before the call is queued. The plain
        // serializer pointer then relies on the host to keep the device alive until the call has
        // run.
        device.reset();
        // get() blocks until the lambda has run on the device's thread. That makes it sound to
        // capture locals by reference, and the record has been pushed by the time this function
        // returns.
        EXPECT_TRUE(host.Async([&] {
                            call(*serializer);
                            return true;
                        })
                        .get());
    }

    // The one record the call published on the channel.
    template <class Event>
    Event OnlyRecord(const std::string& channel) {
        const std::vector<BroadcastEvent> events = harness.CollectSettled(300);
        // Catches a missing record as well as a doubled one. It is an EXPECT because the function
        // returns a value, so the check of events below still has to guard the access to
        // events[0].
        EXPECT_EQ(events.size(), 1u);
        Event event;
        if (!events.empty()) {
            EXPECT_EQ(events[0].channel, channel);
            EXPECT_TRUE(events[0].Decode(event));
        }
        return event;
    }
};

// Every request is answered at once with success; clients are handle 2, mesh and mesh-information requests handle
// 3, whatever the request carries (even without its required fields: requests are not decoded); nothing is
// published.
TEST_F(MeshingDeviceTest, RequestsGetSuccessAndFixedHandles) {
    Start();
    // The type is the message name without its qv.sd. prefix, the text is the request in protobuf
    // text format, and the bytes are the whole expected reply as sdctl prints it.
    struct Case {
        const char* type;
        const char* text;
        const char* bytes;
    };
    // The replies that carry a handle end in its number, 02 for a client and 03 for a request; the
    // others hold the result code alone. The second row sends an empty create request and the
    // third destroys handle 77, which was never handed out, and both succeed like the rest.
    const Case cases[] = {
        {"QVMeshingCreateClient", "settings { uint_setting: 1 float_setting_a: 2 float_setting_b: 3 }",
         "08 00 12 02 08 02"},
        {"QVMeshingCreateClient", "", "08 00 12 02 08 02"},
        {"QVMeshingDestroyClient", "client_handle { handle: 77 }", "08 00"},
        {"QVMeshingUpdateSettings",
         "client_handle { handle: 2 } settings { uint_setting: 9 float_setting_a: 0 "
         "float_setting_b: 0 }",
         "08 00"},
        {"QVMeshingRequestMeshInfo", "client_handle { handle: 2 }", "08 00 12 02 08 03"},
        {"QVMeshingRequestMesh", "client_handle { handle: 2 } block_requests { cfuid { data: 1 data: 2 } level: 0 }",
         "08 00 12 02 08 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const SdctlResult answer =
            harness.Sdctl({"--hex", "--partial", "send", kDeviceName, std::string("qv.sd.") + c.type, c.text});
        EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
        // The first output line names the reply type, so it is cut off at the first newline; the
        // bytes are then looked up by their key in the same output.
        EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), std::string("qv.sd.") + c.type + ".Reply");
        EXPECT_EQ(PrintedBytes(answer.out), c.bytes);
    }
    EXPECT_TRUE(Device()->GetMeshInfoRequests().empty());
    EXPECT_TRUE(Device()->GetMeshRequests().empty());
    // All five request types have been sent by now, so a single record published by one of the
    // handlers would show up here.
    EXPECT_TRUE(harness.Collect(300).empty());
}

// Init takes the mesh-info channel first: without it, the mesh channel is not even looked up.
TEST_F(MeshingDeviceTest, InitNeedsBothChannelsOfTheirTypes) {
    // The properties replace the whole content of ConfigurationProperties; the error is the
    // message that Init must log for them.
    struct Case {
        std::string properties;
        const char* error;
    };
    // Rows one and three leave a property out, rows two and four point it at the channel of the
    // other type. Init gets a null producer either way, so both kinds share a message. In row two
    // the mesh property is right, yet the error concerns the mesh-info one, which is looked up
    // first.
    const Case cases[] = {
        {R"("MeshDataChannel": {"Type": "string", "Default": "Mesh"})",
         "Failed to find mesh info data channel property MeshInfoDataChannel"},
        {R"("MeshInfoDataChannel": {"Type": "string", "Default": "Mesh"},
            "MeshDataChannel": {"Type": "string", "Default": "Mesh"})",
         "Failed to find mesh info data channel property MeshInfoDataChannel"},
        {R"("MeshInfoDataChannel": {"Type": "string", "Default": "MeshInfo"})",
         "Failed to find mesh data channel property MeshDataChannel"},
        {R"("MeshInfoDataChannel": {"Type": "string", "Default": "MeshInfo"},
            "MeshDataChannel": {"Type": "string", "Default": "MeshInfo"})",
         "Failed to find mesh data channel property MeshDataChannel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        // Opened before the device starts, because the messages come from Init, and anew for each
        // row, so that an earlier row's error cannot satisfy this one.
        qvtest::LogCapture log(kLogLevelVerbose);
        EXPECT_FALSE(StartFromManifest(MeshingManifest(c.properties), kDeviceName, new MeshingCommandHandler(),
                                       new MeshingSerializer()));
        EXPECT_TRUE(log.Has(kLogLevelError, "MeshingSparseDevice::Init", c.error)) << log.Dump();
        // Exactly one mention shows that Init returns at the first missing producer. In the first
        // row, going on to the mesh channel could otherwise hide behind the expected error.
        EXPECT_EQ(log.CountMentions("Failed to find mesh"), 1) << log.Dump();
        EXPECT_FALSE(log.Has(kLogLevelVerbose, "Found mesh data channel!"));
    }
    // The control case: with both properties right the same manifest starts, so the failures above
    // come from the properties and not from the text around them.
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(
        StartFromManifest(MeshingManifest(), kDeviceName, new MeshingCommandHandler(), new MeshingSerializer()));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "MeshingSparseDevice::Init", "Found mesh data channel!")) << log.Dump();
}

// Sends the same record twice, first with code 0 and then with code 4, so that only the code can
// account for the missing blocks and the zero time stamp the second time.
TEST_F(MeshingDeviceTest, MeshInfoBecomesOneRecordWithItsBlocksOnlyOnSuccess) {
    Start();
    // The blocks differ in identifier, time stamp and state, so a swapped or repeated block would
    // be noticed. Within the extents the order is center, rotation with four components, then the
    // extents proper.
    const MeshBlockInfoRecord blocks[] = {
        {{1, 2}, {{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {4.0f, 5.0f, 6.0f}}, 100, 1},
        {{3, 4}, {{-1.0f, 0.0f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}}, 200, 3},
    };
    // The struct holds a bare pointer, so the count 2 has to match the array by hand, and both
    // must outlive the calls that read them.
    const MeshInfoRecord info{12345, 2, blocks};

    {
        qvtest::LogCapture log(kLogLevelVerbose);
        OnDeviceThread([&](MeshingSerializer& serializer) { serializer.SendMeshInfo(&info, 9, 0); });
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "data_count=2")) << log.Dump();
    }
    qv::ch::MeshInfoDataEvent event = OnlyRecord<qv::ch::MeshInfoDataEvent>("MeshInfo");
    // True only if every required field is set, those of nested messages included, so a required
    // field that the conversion skips fails here.
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.result_code(), 0u);
    // The 9 is the caller's own number, not the handler's fixed 3, which shows that the event
    // repeats the handle it was given.
    EXPECT_EQ(event.request_handle().handle(), 9u);
    EXPECT_EQ(event.timestamp(), 12345u);
    // An ASSERT, because the loop below indexes two blocks and would read out of range if there
    // were fewer.
    ASSERT_EQ(event.block_infos_size(), 2);
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const qv::ch::MeshInfoDataEvent::BlockInfo& out = event.block_infos(index);
        const MeshBlockInfoRecord& in = blocks[index];
        ASSERT_EQ(out.cfuid().data_size(), 2);
        EXPECT_EQ(out.cfuid().data(0), in.cfuid[0]);
        EXPECT_EQ(out.cfuid().data(1), in.cfuid[1]);
        EXPECT_EQ(out.extents().center().x(), in.extents.center.x);
        EXPECT_EQ(out.extents().center().z(), in.extents.center.z);
        EXPECT_EQ(out.extents().rotation().x(), in.extents.rotation.x);
        EXPECT_EQ(out.extents().rotation().w(), in.extents.rotation.w);
        EXPECT_EQ(out.extents().extents().y(), in.extents.extents.y);
        EXPECT_EQ(out.timestamp(), in.timestamp);
        EXPECT_EQ(static_cast<int32_t>(out.state()), in.state);
    }

    // A failed request: the code, the handle and time stamp 0, whatever the record holds.
    OnDeviceThread([&](MeshingSerializer& serializer) { serializer.SendMeshInfo(&info, 10, 4); });
    event = OnlyRecord<qv::ch::MeshInfoDataEvent>("MeshInfo");
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.result_code(), 4u);
    EXPECT_EQ(event.request_handle().handle(), 10u);
    // Reading an absent time stamp also gives 0, so only has_timestamp shows that the field was
    // really sent.
    EXPECT_TRUE(event.has_timestamp());
    EXPECT_EQ(event.timestamp(), 0u);
    EXPECT_EQ(event.block_infos_size(), 0);
}

// Two blocks cover both states of the optional arrays: the first has confidence values and no
// normals, the second the reverse. The mesh is then sent again with code 2 to show that nothing of
// it gets through.
TEST_F(MeshingDeviceTest, MeshesBecomeOneRecordWithVerticesIndicesAndOptionalArrays) {
    Start();
    const SdkVec3f vertices[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The last entry is the largest uint16_t and names none of the four vertices. It passes
    // because the conversion copies indices without comparing them with vertex_count.
    const uint16_t indices[] = {0, 1, 2, 0, 2, 65535};
    const float confidence[] = {0.1f, 0.2f, 0.3f, 0.4f};
    const SdkVec3f normals[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, -1}};
    // After result, identifier, level and flags come index_count and then vertex_count. The second
    // block reuses the longer arrays with counts of 3 and 3, so the counts, not the array sizes,
    // must decide how much is copied.
    const MeshBlockRecord blocks[] = {
        {2, {5, 6}, 1, 0x10, 6, 4, vertices, indices, nullptr, confidence},
        {0, {7, 8}, 0, 0, 3, 3, vertices, indices, normals, nullptr},
    };
    // Result 3 differs from the blocks' 2 and 0, so mixing up the mesh's result with a block's
    // would be noticed.
    const MeshResultRecord mesh{3, 777, 2, blocks};

    OnDeviceThread([&](MeshingSerializer& serializer) { serializer.SendMesh(&mesh, 3, 0); });
    qv::ch::MeshDataEvent event = OnlyRecord<qv::ch::MeshDataEvent>("Mesh");
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.result_code(), 0u);
    EXPECT_EQ(event.request_handle().handle(), 3u);
    EXPECT_EQ(event.result(), qv::sd::QVMeshingResult_Value3);
    EXPECT_EQ(event.timestamp(), 777u);
    ASSERT_EQ(event.blocks_size(), 2);

    const qv::ch::MeshDataEvent::Block& first = event.blocks(0);
    EXPECT_EQ(first.result(), qv::sd::QVMeshingResult_Value2);
    EXPECT_EQ(first.cfuid().data(0), 5u);
    EXPECT_EQ(first.cfuid().data(1), 6u);
    EXPECT_EQ(first.level(), 1u);
    EXPECT_EQ(first.flags(), 0x10u);
    ASSERT_EQ(first.vertices_size(), 4);
    EXPECT_EQ(first.vertices(2).x(), 1.0f);
    EXPECT_EQ(first.vertices(2).y(), 1.0f);
    ASSERT_EQ(first.indices_size(), 6);
    EXPECT_EQ(first.indices(1), 1u);
    EXPECT_EQ(first.indices(5), 65535u);  // widened, not sign-extended
    // Null normals give no entries at all, although vertex_count is 4.
    EXPECT_EQ(first.normals_size(), 0);
    ASSERT_EQ(first.confidence_size(), 4);
    EXPECT_EQ(first.confidence(3), 0.4f);

    const qv::ch::MeshDataEvent::Block& second = event.blocks(1);
    EXPECT_EQ(second.vertices_size(), 3);
    EXPECT_EQ(second.indices_size(), 3);
    ASSERT_EQ(second.normals_size(), 3);
    EXPECT_EQ(second.normals(2).z(), -1.0f);
    EXPECT_EQ(second.confidence_size(), 0);

    // A failed request: result 1 and no blocks, whatever the record holds.
    OnDeviceThread([&](MeshingSerializer& serializer) { serializer.SendMesh(&mesh, 4, 2); });
    event = OnlyRecord<qv::ch::MeshDataEvent>("Mesh");
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.result_code(), 2u);
    EXPECT_EQ(event.request_handle().handle(), 4u);
    EXPECT_EQ(event.result(), qv::sd::QVMeshingResult_Failed);
    EXPECT_EQ(event.timestamp(), 0u);
    EXPECT_EQ(event.blocks_size(), 0);
}

// ---- In-process: the request lists -------------------------------------------------------------------------------

// A serializer answering each request by its first handle, counting the polls.
class ScriptedSerializer : public MeshingSerializer {
public:
    // The answer depends on the first handle alone, but both are recorded so that the test can
    // check their order.
    int32_t PollMeshInfoRequest(uint64_t first, uint64_t second) override {
        infoPolls.emplace_back(first, second);
        // operator[] inserts 0 for a handle without a script, and 0 is kResultFinished, so such a
        // request ends at its first poll.
        return answers[first];
    }
    int32_t PollMeshRequest(uint64_t first, uint64_t second) override {
        meshPolls.emplace_back(first, second);
        return answers[first];
    }
    // Shared by both poll functions: one entry steers the mesh-info and the mesh request that have
    // this first handle.
    std::map<uint64_t, int32_t> answers;
    std::vector<std::pair<uint64_t, uint64_t>> infoPolls;
    std::vector<std::pair<uint64_t, uint64_t>> meshPolls;
};

// Calls OnUpdate directly, without Init or a host, since polling needs only the serializer and the
// lists.
TEST(MeshingPolling, PendingEntriesStayInOrderOthersLeaveAtTheNextUpdate) {
    // The device owns this object; the plain pointer is kept to change the answers and read the
    // polls, and is valid only while the device lives.
    auto* serializer = new ScriptedSerializer();
    // 1 is pending and 0 finished. The 2 is neither and must end its request as well, so 1 and 4
    // are the ones to stay.
    serializer->answers = {{1, 1}, {2, 0}, {3, 2}, {4, 1}};
    MeshingSparseDevice device(new MeshingCommandHandler(), serializer);
    for (uint64_t first : {1, 2, 3, 4}) {
        // Second handles run from 11 to 14 in this list and from 21 to 24 in the other, so an
        // entry that reached the wrong poll function would be noticed.
        device.AddMeshInfoRequest({first, 10 + first});
        device.AddMeshRequest({first, 20 + first});
    }
    EXPECT_TRUE(device.OnUpdate());
    EXPECT_EQ(device.GetMeshInfoRequests(), (std::vector<MeshingRequestEntry>{{1, 11}, {4, 14}}));
    EXPECT_EQ(device.GetMeshRequests(), (std::vector<MeshingRequestEntry>{{1, 21}, {4, 24}}));
    EXPECT_EQ(serializer->infoPolls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 11}, {2, 12}, {3, 13}, {4, 14}}));
    EXPECT_EQ(serializer->meshPolls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 21}, {2, 22}, {3, 23}, {4, 24}}));

    // Now 4 finishes while 1 stays pending, so the next update polls two entries and keeps one.
    serializer->answers[4] = 0;
    EXPECT_TRUE(device.OnUpdate());
    EXPECT_EQ(device.GetMeshInfoRequests(), (std::vector<MeshingRequestEntry>{{1, 11}}));
    EXPECT_EQ(device.GetMeshRequests(), (std::vector<MeshingRequestEntry>{{1, 21}}));
    // Four polls in the first update and two in the second make 6; the entries 2 and 3, already
    // gone, are not asked again.
    EXPECT_EQ(serializer->infoPolls.size(), 6u);  // each entry once per update

    // The serializer of this system finishes everything at the first poll.
    MeshingSparseDevice mock(new MeshingCommandHandler(), new MeshingSerializer());
    mock.AddMeshInfoRequest({1, 2});
    mock.AddMeshRequest({1, 2});
    EXPECT_TRUE(mock.OnUpdate());
    EXPECT_TRUE(mock.GetMeshInfoRequests().empty());
    EXPECT_TRUE(mock.GetMeshRequests().empty());
}

}  // namespace
