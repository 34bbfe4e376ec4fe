// The remote device handler of the pipe provider: one checked connection per headset serial, and every connection
// dropped (its forwardings removed) at the provider's clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/RemoteDeviceHandler.h"
#include "messaging/source/ZMQMessageContext.h"
#include "messaging/tests/remote/RemoteTestSupport.h"

using namespace qvtest;
using namespace remotetest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Members are destroyed in reverse order of declaration: the messaging context goes first and
// takes the pipe provider and its handler with it, then the ZMQ context, the scripted servers and
// last the tool. Keep this order when adding members, since clients that are still connected at
// the end need the tool to remove their forwardings.
class RemoteDeviceHandlerTest : public ::testing::Test {
protected:
    RemoteDeviceHandlerTest() {
        Json::Value scenario;
        scenario["devices"].append("S1");
        scenario["devices"].append("S2");
        // Both serials are known to the tool before each test body runs. A test that needs other
        // answers sets its own scenario afterwards.
        tool.SetScenario(scenario);
    }

    // A headset's server that outlives the handler's clients, so that none of them reconnects to a port given up.
    ScriptedSocketServer& Server(ScriptedSocketServer::Script script) {
        // Held by pointer so that a returned reference stays good when a second server makes the
        // vector grow.
        servers.push_back(std::make_unique<ScriptedSocketServer>(std::move(script)));
        return *servers.back();
    }
    // Goes through the messaging context on each call, so it must not be used once a test has
    // reset that context.
    RemoteDeviceHandler& Handler() { return *context->GetPipeProvider()->GetRemoteDeviceHandler(); }
    SocketServerClient* Connect(const std::string& serial, int port, unsigned minimumLevel, std::string& error) {
        return Handler().ConnectRemoteClient(context.get(), serial, port, minimumLevel, error);
    }
    // The host ports of the tool's forwardings that were removed, in order.
    std::vector<std::string> RemovedForwardings() const {
        std::vector<std::string> removed;
        for (const std::string& call : tool.Calls()) {
            // Matches on the text of the call, so the "forward --no-rebind" calls that create
            // forwardings are left out. Each entry is the whole call line, beginning with "-s" and
            // the serial.
            if (call.find("forward --remove") != std::string::npos)
                removed.push_back(call);
        }
        return removed;
    }

    qvtest::StandinTool tool;
    std::vector<std::unique_ptr<ScriptedSocketServer>> servers;
    zmq::context_t zmqContext;
    // The messaging layer's context, whose pipe provider keeps the handler.
    std::unique_ptr<ZMQMessageContext> context =
        std::make_unique<ZMQMessageContext>(MessageAddress(MessageAddress::LOOPBACK, "test"), &zmqContext);
};

// A message context of another transport.
class OtherContext : public AMessageContext {
public:
    // Serves the death test only, which needs a context that is not a ZMQMessageContext. The
    // overrides below just report false.
    OtherContext() : AMessageContext(MessageAddress(MessageAddress::LOOPBACK, "other"), nullptr) {}
    bool DecodeMessage(const AMessage*, google::protobuf::MessageLite&) override { return false; }
    bool EncodeMessage(const google::protobuf::MessageLite&, AMessage*) override { return false; }
    bool PollReaders(const std::vector<AMessageReader*>&, std::vector<std::pair<AMessageReader*, AMessage*>>&, int64_t,
                     bool*) override {
        return false;
    }
};

}  // namespace

TEST_F(RemoteDeviceHandlerTest, OneCheckedClientPerSerial) {
    // The script holds a single reply, so a second version request would go unanswered. A reported
    // level of 9 against a minimum of 9 also shows that equality passes.
    ScriptedSocketServer& server = Server(ReplyInTurn({AckU32(9)}));
    // Starts out non-empty so that the later comparison with "" proves that a successful
    // connection clears it.
    std::string error = "before";
    SocketServerClient* client = Connect("S1", server.Port(), 9, error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(client->GetSerial(), "S1");
    EXPECT_THAT(server.Frames(), ElementsAre(Bytes({'V', 'E', 'R', 3})));
    EXPECT_EQ(Handler().GetRemoteClient("S1"), client);
    EXPECT_EQ(Handler().FindRemoteClientBySerial("S1"), client);
    EXPECT_EQ(Handler().GetRemoteClient("S2"), nullptr);
    EXPECT_EQ(Handler().FindRemoteClientBySerial("S2"), nullptr);

    {
        LogCapture log;
        EXPECT_EQ(Connect("S1", server.Port(), 9, error), client);
        // The device reported 9, so a minimum of 100 would fail if the level were compared again.
        // Getting the same pointer back shows that serial and port alone decide here.
        EXPECT_EQ(Connect("S1", server.Port(), 100, error), client) << "an existing client is not checked again";
        EXPECT_EQ(log.CountMentions("Remote client already connected"), 2);
        EXPECT_EQ(error, "");
    }
    // The same serial at another port is refused instead of reconnected, and the message names the
    // port already in use.
    EXPECT_EQ(Connect("S1", server.Port() + 1, 9, error), nullptr);
    EXPECT_EQ(error, "Remote client already connected at port " + std::to_string(server.Port()));
    EXPECT_EQ(Handler().GetRemoteClient("S1"), client) << "the first client stays";
    // Four connection attempts were made by now, yet the server saw one frame: the three later
    // ones were settled without talking to the headset.
    EXPECT_EQ(server.Frames().size(), 1u);
    EXPECT_EQ(tool.Calls().size(), 1u) << "one forwarding for the one client";
}

// A headset whose version check fails is not kept: its client goes at once and takes its forwarding with it.
TEST_F(RemoteDeviceHandlerTest, FailedVersionCheckKeepsNothing) {
    // Level 5 is one below the minimum of 6, the nearest value that has to fail.
    ScriptedSocketServer& server = Server(ReplyInTurn({AckU32(5)}));
    std::string error;
    EXPECT_EQ(Connect("S1", server.Port(), 6, error), nullptr);
    EXPECT_EQ(error,
              "The device is running an older platform API level (5) than the minimum level (6). Verify that you are "
              "using a Pellar SDK and Corvane compatible with the device image.");
    EXPECT_EQ(Handler().GetRemoteClient("S1"), nullptr);
    // A removal can only follow a forwarding that was made, so the check is known to run after the
    // connection is up and to undo it.
    EXPECT_EQ(RemovedForwardings().size(), 1u);
    EXPECT_TRUE(tool.RelayPids().empty());
}

TEST_F(RemoteDeviceHandlerTest, UnavailableWhenNothingCanBeForwarded) {
    Json::Value scenario;
    // The tool's forward command exits with 1, so the attempt ends before any version request.
    // That is why no scripted server is needed and 4000 is merely a number.
    scenario["answers"]["forward"]["exit"] = 1;
    tool.SetScenario(scenario);
    std::string error;
    EXPECT_EQ(Connect("S1", 4000, 0, error), nullptr);
    EXPECT_EQ(error, "Remote client is not available");
    EXPECT_EQ(Handler().GetRemoteClient("S1"), nullptr);
}

TEST_F(RemoteDeviceHandlerTest, DisconnectingRemovesTheClientAndItsForwarding) {
    ScriptedSocketServer& server = Server(ReplyInTurn({AckU32(1)}));
    std::string error;
    ASSERT_NE(Connect("S1", server.Port(), 1, error), nullptr) << error;
    // An unknown serial gives false and must leave the other headset's client and forwarding
    // alone.
    EXPECT_FALSE(Handler().DisconnectRemoteClient("S2"));
    EXPECT_NE(Handler().GetRemoteClient("S1"), nullptr);
    EXPECT_TRUE(RemovedForwardings().empty());

    EXPECT_TRUE(Handler().DisconnectRemoteClient("S1"));
    EXPECT_EQ(Handler().GetRemoteClient("S1"), nullptr);
    EXPECT_EQ(RemovedForwardings().size(), 1u);
    // The first call dropped the entry, so repeating it reports false like any unknown serial.
    EXPECT_FALSE(Handler().DisconnectRemoteClient("S1"));
}

// The provider's clean-up disconnects every client; its destruction finds none left.
TEST_F(RemoteDeviceHandlerTest, ProviderCleanupDisconnectsEveryClient) {
    ScriptedSocketServer& first = Server(ReplyInTurn({AckU32(1)}));
    ScriptedSocketServer& second = Server(ReplyInTurn({AckU32(1)}));
    std::string error;
    ASSERT_NE(Connect("S1", first.Port(), 1, error), nullptr) << error;
    ASSERT_NE(Connect("S2", second.Port(), 1, error), nullptr) << error;
    // One relay per forwarding. This count gives the empty list after the clean-up its meaning.
    EXPECT_EQ(tool.RelayPids().size(), 2u);

    // The provider and its handler stay usable after this call, as the lookups that follow rely on
    // it.
    context->GetPipeProvider()->Cleanup();
    EXPECT_EQ(Handler().GetRemoteClient("S1"), nullptr);
    EXPECT_EQ(Handler().GetRemoteClient("S2"), nullptr);
    const std::vector<std::string> removed = RemovedForwardings();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].rfind("-s S", 0), 0u);
    // The first five characters are "-s S1" or "-s S2". Comparing them with each other checks that
    // both headsets were served without fixing which one comes first.
    EXPECT_NE(removed[0].substr(0, 5), removed[1].substr(0, 5)) << "one removal per headset";
    EXPECT_TRUE(tool.RelayPids().empty());
    // Destroys the provider while the tool is still there to record calls. A count that stays at
    // two shows that nothing is removed twice.
    context.reset();
    EXPECT_EQ(RemovedForwardings().size(), 2u);
}

// The child of the death test is forked at the statement (the default style), so that it makes no directory it
// could not remove.
TEST(RemoteDeviceHandler, AContextOfAnotherTransportEndsTheProcess) {
    RemoteDeviceHandler handler;
    OtherContext other;
    std::string error;
    // The statement runs in the child process, and the parent matches the text against what the
    // child wrote to its error output.
    EXPECT_DEATH(handler.ConnectRemoteClient(&other, "S1", 4000, 0, error), "CHECK FAILED");
}
