// Every request type the stand-in serves, with a payload that does not parse: a request whose fields the server
// reads is refused as malformed, one it answers without reading is answered as usual.
#include "dov.pb.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"

namespace dovtest {
namespace {

using Routing = DovliteTest;

// A length-delimited field 1 cut short: no message parses it.
const std::string kUnparsable("\x0a\x05", 2);

std::string ErrorText(const std::vector<std::string>& answer) {
    qv::dov::Error error;
    if (answer.size() != 3 || answer[1] != "qv.dov.Error" || !error.ParseFromString(answer[2])) {
        return "(no qv.dov.Error)";
    }
    return error.message();
}

// The payload 0a 05 announces five bytes for field 1 and then ends, so it fails in any message
// that is parsed. Moving a request type between the two lists changes which behaviour is demanded
// of it.
TEST_F(Routing, RequestsWithFieldsAreParsedStrictlyTheOthersNotAtAll) {
    const char* parsed[] = {
        "RegisterDeviceApplication",
        "ReportDeviceApplicationInitialized",
        "UnregisterDeviceApplication",
        "RegisterQVSDKApplication",
        "UnregisterQVSDKApplication",
        "RegisterSparseDevice",
        "CreateServerDataEventListenerAddress",
        "RegisterSparseDeviceChannels",
        "ReportSparseDeviceInitialized",
        "UnregisterSparseDevice",
        "UnregisterSparseDeviceChannels",
        "SparseDeviceStatsUpdate",
        "SendSparseDeviceEvent",
        "GetDeviceStats",
        "EnableAutomaticStatsCollection",
        "GetDeviceRequestReplyAddress",
        "GetDeviceInfo",
        "GetDevicesOfType",
        "GetChannelsOfType",
        "AddChannelMappings",
        "RemoveChannelMappings",
        "PruneDevice",
        "CreateServerSharedMemory",
        "FindServerSharedMemory",
        "ResizeServerSharedMemory",
        "DeleteServerSharedMemory",
        "SetPortableSharedMemoryConfiguration",
        "ClearPortableSharedMemoryConfiguration",
        "GetPortableSharedMemoryConfiguration",
    };
    // KillServer is answered without reading as well; it would stop the server here (the control tests send it).
    const char* unread[] = {
        "GetDeviceApplicationInfos",
        "GetQVSDKApplicationInfos",
        "GetServerEventAddress",
        "GetServerDataEventBroadcastAddress",
        "GetServerHeartbeatEventAddress",
        "GetChannelInfos",
        "GetDeviceInfos",
        "GetChannelMappings",
        "ClearChannelMappings",
        "Ping",
        "GetVersion",
        "GetProtocolVersion",
        "GetDataPath",
    };
    zmq::context_t raw(1);
    const std::string& address = server->Addresses().address;
    for (const char* name : parsed) {
        const std::string type = std::string("qv.dov.") + name;
        SCOPED_TRACE(type);
        // A non-fatal check, so one wrong answer doesn't hide the results for the remaining types;
        // the trace names the type at fault.
        EXPECT_EQ(ErrorText(RawRequest(raw, address, {"", type, kUnparsable})),
                  "malformed request: " + type + " does not parse or lacks required fields");
    }
    for (const char* name : unread) {
        const std::string type = std::string("qv.dov.") + name;
        SCOPED_TRACE(type);
        const std::vector<std::string> answer = RawRequest(raw, address, {"", type, kUnparsable});
        // Fatal, because the next line indexes the answer.
        ASSERT_EQ(answer.size(), 3u);
        // The reply's type is the full request type with a suffix: qv.dov.Ping is answered by
        // qv.dov.Ping.Reply.
        EXPECT_EQ(answer[1], type + ".Reply");
    }
}

// These types belong to the qv.sd package and go to the separate key/mouse address, where the
// refusal text differs from that of the main address.
TEST_F(Routing, KeyMouseInputsThatDoNotParseAreRefused) {
    zmq::context_t raw(1);
    for (const char* name : {"KeyInput", "MouseButtonInput", "MouseMoveInput", "MouseScrollInput"}) {
        const std::string type = std::string("qv.sd.") + name;
        SCOPED_TRACE(type);
        EXPECT_EQ(ErrorText(RawRequest(raw, server->Addresses().keyMouse, {"", type, kUnparsable})),
                  "failed to process message: command type: " + type);
    }
    // The payload is empty here, so the expected refusal rests on the type name and not on a parse
    // failure.
    EXPECT_EQ(ErrorText(RawRequest(raw, server->Addresses().keyMouse, {"", "qv.sd.KeyState", ""})),
              "unhandled request: unknown command type: qv.sd.KeyState");
    // None of the five refused requests above may leave an entry in the recorded inputs.
    EXPECT_EQ(server->CommandJson("inputs").size(), 0u);
}

}  // namespace
}  // namespace dovtest
