// The socket-server protocol against a scripted server behind the stand-in tool's forwarding: request frames byte
// for byte, every kind of reply, the version check's texts and the time-outs.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dov.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/tests/remote/RemoteTestSupport.h"
#include "shared/utils/StringUtils.h"

using namespace qvtest;
using namespace remotetest;
using ::testing::ElementsAre;

namespace {

const std::string kPackage = SocketServerClient::kServerPackage;

// The replies of a table of cases, in its order.
template <typename Cases>
std::deque<ScriptedReply> RepliesOf(const Cases& cases) {
    std::deque<ScriptedReply> replies;
    for (const auto& c : cases) {
        replies.push_back(c.reply);
    }
    return replies;
}

// Whether the server has (or soon has) exactly that many frames: a request whose reply timed out may still be on
// its way on a busy machine.
bool HasFrames(const ScriptedSocketServer& server, size_t count) {
    return WaitFor([&] { return server.Frames().size() >= count; }, std::chrono::seconds(30)) &&
           server.Frames().size() == count;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(SocketServerBase, BigEndianFieldsAndSocketTypeNames) {
    uint8_t buffer[7] = {0xee, 0, 0, 0, 0, 0, 0xee};
    SocketServerBase::WriteU32(buffer, 1, 0x01020304u);
    EXPECT_THAT(buffer, ElementsAre(0xee, 1, 2, 3, 4, 0, 0xee));
    EXPECT_EQ(SocketServerBase::ReadU32(buffer, 1), 0x01020304u);
    SocketServerBase::WriteU16(buffer, 4, 0xfffe);
    EXPECT_THAT(buffer, ElementsAre(0xee, 1, 2, 3, 0xff, 0xfe, 0xee));
    EXPECT_EQ(SocketServerBase::ReadU16(buffer, 4), 0xfffe);
    EXPECT_EQ(SocketServerBase::ReadU32(buffer, 3), 0x03fffeeeu);

    const char* names[] = {"ZMQ_PAIR",   "ZMQ_PUB",  "ZMQ_SUB",  "ZMQ_REQ",  "ZMQ_REP",  "ZMQ_DEALER",
                           "ZMQ_ROUTER", "ZMQ_PULL", "ZMQ_PUSH", "ZMQ_XPUB", "ZMQ_XSUB", "ZMQ_STREAM"};
    for (int type = 0; type < 12; ++type) {
        EXPECT_EQ(SocketServerBase::SocketTypeName(type), names[type]);
    }
    EXPECT_EQ(SocketServerBase::SocketTypeName(ZMQ_REQ), "ZMQ_REQ");
    EXPECT_EQ(SocketServerBase::SocketTypeName(12), "12");
    EXPECT_EQ(SocketServerBase::SocketTypeName(-1), "-1");
}

// Every command's frame as the headset's server receives it, from a REQ socket whose identity is "socket server".
TEST(SocketServerProtocol, RequestFramesAreByteExact) {
    ConnectedClient link(ReplyInTurn({AckU32(7), AckU16(0xbeef), Ack(), Ack(), Ack(), Ack()}));
    ASSERT_TRUE(link.connected);
    SocketServerClient& client = *link.client;
    LogCapture log;
    std::string error;
    EXPECT_TRUE(client.CommandVersion(7, error)) << error << log.Dump();
    uint16_t port = 0;
    EXPECT_TRUE(client.CommandGetPort(port));
    EXPECT_EQ(port, 0xbeef);
    EXPECT_TRUE(client.CommandAdvertiseDOV(258, "ab"));
    qv::dov::Error message;
    message.set_message("shm");
    EXPECT_TRUE(client.CommandConnectSharedMemory(0x1234, 0xabcd, message));
    EXPECT_TRUE(client.CommandDisconnectSharedMemory("name", 0x7f));
    EXPECT_TRUE(client.CommandRunRemoteTest(9, 0x0102, 0xfffe));

    EXPECT_THAT(link.server.Frames(),
                ElementsAre(Bytes({'V', 'E', 'R', 3}), "GET", Bytes({'D', 'O', 'V', 1, 2, 'a', 'b'}),
                            "MEM" + Bytes({0x12, 0x34, 0xab, 0xcd}) + message.SerializeAsString(),
                            "MUM" + Bytes({0x7f}) + "name", Bytes({'T', 'E', 'S', 'T', 9, 1, 2, 0xff, 0xfe})));
    EXPECT_EQ(link.server.PeerSocketType(), "REQ");
    EXPECT_EQ(link.server.PeerIdentity(), "socket server");
    EXPECT_EQ(log.CountMentions("Got ACK 48879 from remote"), 1) << "GET logs the port it received";
    EXPECT_EQ(log.CountMentions("Got ACK 258 from remote"), 1) << "DOV logs the port it sent";
    EXPECT_EQ(log.CountMentions("Got ACK from remote"), 4) << "VER, MEM, MUM and TEST";
}

// Only the exact success reply succeeds; every other reply is explained in the log, peer bytes escaped.
TEST(SocketServerProtocol, EveryReplyKindOfACommand) {
    struct Case {
        std::string reply;
        bool succeeds;
        std::string first;   // the first error line
        std::string second;  // the repeated text, "" when none is logged
    } cases[] = {
        {AckU16(6000), true, "", ""},
        {"ACK" + Bytes({1}), false, "Got unexpected ACK from server: \\x01",
         "Unexpected content in ACK message: client and server may be different versions"},
        {"ACK" + Bytes({0x17, 0x70, 0}), false, "Got unexpected ACK from server: \\x17p\\x00",
         "Unexpected content in ACK message: client and server may be different versions"},
        {"NAK", false, "Got NAK from server: ", ""},
        {"NAKno free port", false, "Got NAK from server: no free port", "no free port"},
        {"ERRsocket closed", false, "Got ERR from server: socket closed", "socket closed"},
        {"OK", false, "Got unknown reply from server: OK", "OK"},
        {"", false, "Got unknown reply from server: ", ""},
        {"XYZabc", false, "Got unknown reply from server: XYZabc", "XYZabc"},
        {"NAK%s%n" + Bytes({0, '\n', 0xff}), false, "Got NAK from server: %s%n\\x00\\x0a\\xff", "%s%n\\x00\\x0a\\xff"},
        {"ERR" + std::string(1000, 'e'), false, "Got ERR from server: " + std::string(kPeerTextMaxBytes, 'e') + "...",
         std::string(kPeerTextMaxBytes, 'e') + "..."},
    };
    ConnectedClient link(ReplyInTurn(RepliesOf(cases)));
    ASSERT_TRUE(link.connected);
    for (const Case& c : cases) {
        LogCapture log(kLogLevelError);
        uint16_t port = 0;
        EXPECT_EQ(link.client->CommandGetPort(port), c.succeeds) << c.first;
        std::vector<std::string> lines;
        for (const CapturedRecord& line : log.Records()) {
            lines.push_back(line.message);
        }
        if (c.succeeds) {
            EXPECT_EQ(port, 6000);
            EXPECT_TRUE(lines.empty());
        } else if (c.second.empty()) {
            EXPECT_THAT(lines, ElementsAre(c.first));
        } else {
            EXPECT_THAT(lines, ElementsAre(c.first, c.second));
        }
    }
    EXPECT_EQ(link.server.Frames().size(), std::size(cases));

    // Commands whose success is the bare "ACK" refuse anything longer.
    ConnectedClient other(ReplyInTurn({"ACKx", "ACK" + Bytes({0}), "ACK  ", "ACK!"}));
    ASSERT_TRUE(other.connected);
    LogCapture log(kLogLevelError);
    qv::dov::Error message;
    message.set_message("m");
    EXPECT_FALSE(other.client->CommandAdvertiseDOV(1, "n"));
    EXPECT_FALSE(other.client->CommandConnectSharedMemory(1, 2, message));
    EXPECT_FALSE(other.client->CommandDisconnectSharedMemory("n", 0));
    EXPECT_FALSE(other.client->CommandRunRemoteTest(0, 0, 0));
    EXPECT_EQ(log.CountMentions("Got unexpected ACK from server: "), 4) << log.Dump();
}

TEST(SocketServerProtocol, VersionCheckTexts) {
    const std::string outOfDate =
        "The " + kPackage + " package on device is out-of-date.  Please install a newer version.";
    const std::string shortReply =
        "Unexpectedly short reply to VER command.  Verify that Corvane and the " + kPackage + " package match.";
    struct Case {
        std::string reply;
        unsigned minimumLevel;
        bool passes;
        std::string error;
    } cases[] = {
        {AckU32(6), 6, true, ""},
        {AckU32(0xffffffffu), 6, true, ""},
        {AckU32(7) + "more", 7, true, ""},
        {AckU32(5), 6, false,
         "The device is running an older platform API level (5) than the minimum level (6). Verify that you are "
         "using a Pellar SDK and Corvane compatible with the device image."},
        {AckU32(0), 0xffffffffu, false,
         "The device is running an older platform API level (0) than the minimum level (4294967295). Verify that "
         "you are using a Pellar SDK and Corvane compatible with the device image."},
        {"ERRBad VER message", 0, false, outOfDate},
        {"NAKBad VER message", 0, false, outOfDate},
        {"ERRBad VER message!", 0, false, "Bad VER message!"},
        {"ACK" + Bytes({0, 0, 0}), 0, false, shortReply},
        {"ACK", 0, false, shortReply},
        {"NAKunknown command", 0, false, "unknown command"},
        {"AC", 0, false, "AC"},
    };
    ConnectedClient link(ReplyInTurn(RepliesOf(cases)));
    ASSERT_TRUE(link.connected);
    for (const Case& c : cases) {
        std::string error = "before";
        LogCapture log;
        EXPECT_EQ(link.client->CheckVersion(c.minimumLevel, error), c.passes) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log.CountMentions("Got ACK from remote"), c.passes ? 1 : 0);
    }
}

// A frame above the client's limit makes the socket drop the peer: the reply never arrives.
TEST(SocketServerProtocol, OversizedReplyIsRefused) {
    ConnectedClient link(ReplyInTurn({std::string(SocketServerClient::kMaxReplyBytes + 1, 'A'), AckU16(1)}));
    ASSERT_TRUE(link.connected);
    link.client->SetTimeoutsForTesting(1500, 1500);
    LogCapture log(kLogLevelError);
    uint16_t port = 0;
    EXPECT_FALSE(link.client->CommandGetPort(port));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(log.Records().empty()) << "the frame never reached the reply handling";
    EXPECT_TRUE(HasFrames(link.server, 1));
}

// The real time-out (5 s) of the version check's reply; afterwards the REQ socket waits for a reply that will not
// come, so no request can be sent any more: the client is not reconnected.
TEST(SocketServerProtocol, UnansweredVersionCheckTimesOutThenNothingCanBeSent) {
    ConnectedClient link(ReplyInTurn({}));
    ASSERT_TRUE(link.connected);
    link.client->SetTimeoutsForTesting(-1, SocketServerClient::kLongCommandTimeoutMs);  // the real values
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.client->CheckVersion(0, error));
    EXPECT_GE(MillisecondsSince(start), 4900);
    EXPECT_EQ(error,
              "Did not receive a reply to the version check request.\nNOTE: this usually indicates a mismatch between "
              "a consumer vs. R&D device.\nIf you have a consumer device, you need an official release of Pellar SDK "
              "to talk to it.\nOtherwise, be sure the device is connected properly and that the " +
                  kPackage + " package is running.");

    link.client->SetTimeoutsForTesting(200, 200);
    EXPECT_FALSE(link.client->CheckVersion(0, error));
    EXPECT_EQ(error,
              "Was not able to send version check request.\nBe sure the device is connected properly and "
              "that the " +
                  kPackage + " package is running.");
    LogCapture log;
    uint16_t port = 0;
    EXPECT_FALSE(link.client->CommandGetPort(port));
    EXPECT_FALSE(link.client->CommandRunRemoteTest(1, 2, 3));
    EXPECT_TRUE(log.Records().empty()) << "a time-out is no error record: " << log.Dump();
    EXPECT_TRUE(HasFrames(link.server, 1));
}

// "MEM" waits for its reply with the long time-out, "MUM" sends and waits with it.
TEST(SocketServerProtocol, SharedMemoryCommandsWaitWithTheLongTimeout) {
    ConnectedClient link(ReplyInTurn({}));
    ASSERT_TRUE(link.connected);
    link.client->SetTimeoutsForTesting(100, 1500);
    qv::dov::Error message;
    message.set_message("m");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.client->CommandConnectSharedMemory(1, 2, message));
    EXPECT_GE(MillisecondsSince(start), 1400);
    EXPECT_TRUE(HasFrames(link.server, 1));

    ConnectedClient other(ReplyInTurn({}));
    ASSERT_TRUE(other.connected);
    other.client->SetTimeoutsForTesting(100, 1500);
    const auto mumStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(other.client->CommandDisconnectSharedMemory("n", 1));
    EXPECT_GE(MillisecondsSince(mumStart), 1400);
    EXPECT_TRUE(HasFrames(other.server, 1));
}

// With nothing behind the forwarded port the request is queued, and the version check reports the missing reply.
// The headset port is held by a socket that does not listen: a port merely found free could be taken by another
// test's listener meanwhile, which the client's reconnections would then reach.
TEST(SocketServerProtocol, NoServerBehindTheForwardedPort) {
    qvtest::StandinTool tool;
    Json::Value scenario;
    scenario["devices"].append("S1");
    tool.SetScenario(scenario);
    const LoopbackSocket held(false);
    zmq::context_t context;
    SocketServerClient client(context, "S1", held.Port());
    client.SetTimeoutsForTesting(300, 300);
    ASSERT_TRUE(client.Connect());
    std::string error;
    EXPECT_FALSE(client.CheckVersion(0, error));
    EXPECT_EQ(error.rfind("Did not receive a reply to the version check request.", 0), 0u) << error;
}
