// The socket-server client: connecting through a forwarding, port pairs by host role, advertising the server,
// shared-memory port pairs, and the removal of every mapping when the client goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dov.pb.h"
#include "logging/testing/LogCapture.h"
#include "messaging/tests/remote/RemoteTestSupport.h"
#include "shared/utils/SocketUtils.h"
#include "tools/qvdb-standin/PortRelay.h"

using namespace qvtest;
using namespace remotetest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The expected tool call for a forwarding: the host port comes first, then the headset port.
std::string ForwardCall(int local, int remote) {
    return "-s S1 forward --no-rebind tcp:" + std::to_string(local) + " tcp:" + std::to_string(remote);
}

// Takes its arguments in the same order as ForwardCall but prints the headset port first, since a
// reversal listens on the headset. For local 5000 and remote 6000 it ends in "tcp:6000 tcp:5000".
std::string ReverseCall(int local, int remote) {
    return "-s S1 reverse --no-rebind tcp:" + std::to_string(remote) + " tcp:" + std::to_string(local);
}

// The host port of the forwarding Connect made: the first call of the tool.
int ConnectForwardPort(const qvtest::StandinTool& tool) {
    const std::string first = tool.Calls().at(0);
    // The first "tcp:" of a forward call is the host side. From "-s S1 forward --no-rebind
    // tcp:41000 tcp:5000" the text between it and the next space is 41000.
    const size_t start = first.find("tcp:") + 4;
    return std::stoi(first.substr(start, first.find(' ', start) - start));
}

bool SendTo(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(static_cast<unsigned>(port));
    const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closing is part of the exchange: it is the end of data that lets the reader at the other end
    // finish.
    close(fd);
    return sent;
}

}  // namespace

// Connect forwards a fresh host port to the server's headset port and talks through it; the client's destruction
// removes that forwarding with the tool and its relay stops.
TEST(SocketServerClient, ConnectForwardsAHostPortAndDestructionRemovesIt) {
    // Held by pointer and reset in parts: the client can go alone while the tool stays to show
    // what its destruction did.
    auto link = std::make_unique<ConnectedClient>(ReplyInTurn({AckU32(3)}));
    ASSERT_TRUE(link->connected);
    EXPECT_EQ(link->client->GetServerPort(), link->server.Port());
    EXPECT_EQ(link->client->GetSerial(), "S1");
    const int local = ConnectForwardPort(link->tool);
    EXPECT_THAT(link->tool.Calls(), ElementsAre(ForwardCall(local, link->server.Port())));
    std::string error;
    EXPECT_TRUE(link->client->CheckVersion(3, error)) << error;
    ASSERT_EQ(link->tool.RelayPids().size(), 1u);
    // Noted before the client goes, because the tool's list is empty afterwards and the process
    // could no longer be looked up.
    const int relay = link->tool.RelayPids()[0];

    link->client.reset();
    EXPECT_THAT(link->tool.Calls(), ElementsAre(ForwardCall(local, link->server.Port()),
                                                "-s S1 forward --remove tcp:" + std::to_string(local)));
    EXPECT_TRUE(link->tool.RelayPids().empty());
    // Asks about the process itself, not just the tool's own list of relays.
    EXPECT_FALSE(qvdb_standin::IsRelay(relay));
}

TEST(SocketServerClient, ConnectFailsWhenTheToolCannotForward) {
    qvtest::StandinTool tool;
    Json::Value scenario;
    scenario["devices"].append("S1");
    // The device is listed and its forward command fails, so the failure comes from the command
    // and not from an unknown serial.
    scenario["answers"]["forward"]["exit"] = 1;
    tool.SetScenario(scenario);
    zmq::context_t context;
    {
        SocketServerClient client(context, "S1", 4000);
        EXPECT_FALSE(client.Connect());
        // Above 65535, the highest TCP port, so it is refused before the tool is called.
        SocketServerClient refusedPort(context, "S1", 70000);
        EXPECT_FALSE(refusedPort.Connect());
    }
    // Counted after both clients are destroyed, so a removal attempted by a destructor would show
    // up here.
    EXPECT_EQ(tool.Calls().size(), 1u) << "nothing to remove; the port 70000 never reached the tool";
}

// Each pair stands in the two tables of its role only: forwarded pairs for the host as client, reversed pairs for
// the host as server.
TEST(SocketServerClient, PortPairsAreLookedUpByHostRole) {
    // Declared before the link so that the ports stay held until the client and the tool are gone.
    HeldPorts ports;
    const int headsetPort = ports.Hold();
    const int reversedHeadsetPort = ports.Hold();
    // Two replies for three mappings: the third one is given its headset port by the caller and
    // asks the server for none.
    ConnectedClient link(
        ReplyInTurn({AckU16(static_cast<uint16_t>(headsetPort)), AckU16(static_cast<uint16_t>(reversedHeadsetPort))}));
    ASSERT_TRUE(link.connected);
    SocketServerClient& client = *link.client;
    int found = 0;
    EXPECT_FALSE(client.FindPairedRemotePort(HostRole::Client, 5000, found));
    // A failed lookup overwrites the result with -1; the variable started at 0 to make that
    // visible.
    EXPECT_EQ(found, -1);

    const int local = ports.Hold();
    int remote = 0;
    // The caller fixes the host port and the server supplies the headset port.
    ASSERT_TRUE(client.MapLocalPortToRemote(HostRole::Client, local, remote));
    EXPECT_EQ(remote, headsetPort);
    EXPECT_TRUE(client.FindPairedRemotePort(HostRole::Client, local, found));
    EXPECT_EQ(found, headsetPort);
    EXPECT_TRUE(client.FindPairedLocalPort(HostRole::Client, headsetPort, found));
    EXPECT_EQ(found, local);
    // The pair was made for the host as client, so the same port must not be found under the other
    // role.
    EXPECT_FALSE(client.FindPairedRemotePort(HostRole::Server, local, found));
    EXPECT_EQ(found, -1);
    EXPECT_FALSE(client.FindPairedLocalPort(HostRole::Server, headsetPort, found));

    int reversedLocal = 0;
    int reversedRemote = 0;
    // Neither port is given: the headset port comes from the server's reply and the host port is
    // chosen on this side. As server, the host needs a reversal, so the tool gets "reverse".
    ASSERT_TRUE(client.MapNewPortPair(HostRole::Server, reversedLocal, reversedRemote));
    EXPECT_EQ(reversedRemote, reversedHeadsetPort);
    EXPECT_TRUE(client.FindPairedLocalPort(HostRole::Server, reversedHeadsetPort, found));
    EXPECT_EQ(found, reversedLocal);
    EXPECT_FALSE(client.FindPairedLocalPort(HostRole::Client, reversedHeadsetPort, found));

    const int mappedRemote = ports.Hold();
    int mappedLocal = 0;
    // The opposite case to the first mapping: the caller fixes the headset port and receives a
    // host port.
    ASSERT_TRUE(client.MapRemotePortToLocal(HostRole::Client, mappedRemote, mappedLocal));
    EXPECT_TRUE(client.FindPairedRemotePort(HostRole::Client, mappedLocal, found));
    EXPECT_EQ(found, mappedRemote);

    const std::vector<std::string> calls = link.tool.Calls();
    // Connect's forwarding and the three mappings. The lookups are answered from the client's
    // tables without calling the tool.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], ForwardCall(local, headsetPort));
    EXPECT_EQ(calls[2], ReverseCall(reversedLocal, reversedHeadsetPort));
    EXPECT_EQ(calls[3], ForwardCall(mappedLocal, mappedRemote));
    EXPECT_THAT(link.server.Frames(), ElementsAre("GET", "GET"));

    // Drops the pair from both lookup directions as well as from the tool, so the two tables stay
    // in step.
    ASSERT_TRUE(client.PerformPortUnforwardReverse(HostRole::Client, local, headsetPort));
    EXPECT_FALSE(client.FindPairedRemotePort(HostRole::Client, local, found));
    EXPECT_FALSE(client.FindPairedLocalPort(HostRole::Client, headsetPort, found));
    EXPECT_EQ(link.tool.Calls().back(), "-s S1 forward --remove tcp:" + std::to_string(local));
}

TEST(SocketServerClient, UnknownHostRoleChangesNothing) {
    ConnectedClient link(ReplyInTurn({}));
    ASSERT_TRUE(link.connected);
    // A value that is neither Client nor Server, to reach the branch for unexpected roles.
    const auto role = static_cast<HostRole>(2);
    LogCapture log(kLogLevelError);
    int port = 0;
    EXPECT_FALSE(link.client->PerformPortForwardReverse(role, 5000, 6000));
    EXPECT_FALSE(link.client->PerformPortUnforwardReverse(role, 5000, 6000));
    EXPECT_FALSE(link.client->FindPairedLocalPort(role, 6000, port));
    EXPECT_EQ(port, -1);
    EXPECT_FALSE(link.client->FindPairedRemotePort(role, 5000, port));
    // One message from each of the four calls above, the two lookups included.
    EXPECT_EQ(log.CountMentions("unexpected hostRole 2"), 4) << log.Dump();
    EXPECT_EQ(link.tool.Calls().size(), 1u) << "only Connect's forwarding";
}

// A failed mapping records nothing; a refused headset port gives -1.
TEST(SocketServerClient, FailedMappingsRecordNothing) {
    ConnectedClient link(ReplyInTurn({Nak("busy")}));
    ASSERT_TRUE(link.connected);
    Json::Value scenario;
    scenario["devices"].append("S1");
    scenario["answers"]["reverse"]["exit"] = 1;
    // Set after the link is up, so Connect's own forwarding succeeds and just the later reversals
    // fail.
    link.tool.SetScenario(scenario);
    LogCapture log(kLogLevelError);
    int port = 0;
    EXPECT_FALSE(link.client->AllocateRemotePort(port));
    // The server's refusal shows in the port as well as in the result, so a caller cannot mistake
    // the old value for a port.
    EXPECT_EQ(port, -1);
    EXPECT_EQ(log.CountMentions("Got NAK from server: busy"), 1);
    // The Server role maps with "reverse", the command that now exits with 1. The lookup below
    // then proves that the pair was not entered.
    EXPECT_FALSE(link.client->PerformPortForwardReverse(HostRole::Server, 5000, 6000));
    EXPECT_FALSE(link.client->FindPairedLocalPort(HostRole::Server, 6000, port));
}

// AdvertiseDOV asks for a headset port, reverses it to the server's host port and names it in a "DOV" frame; a
// connection the headset makes to that port reaches the host.
TEST(SocketServerClient, AdvertiseDOVReversesAHeadsetPortToTheServer) {
    HeldPorts ports;
    const int headsetPort = ports.Hold();
    // The first reply answers the request for a port, the second the "DOV" frame.
    ConnectedClient link(ReplyInTurn({AckU16(static_cast<uint16_t>(headsetPort)), Ack()}));
    ASSERT_TRUE(link.connected);
    // A real listener, so that the mapping can be tried with data at the end and not just by the
    // text of the call.
    LoopbackSocket dov(true);
    LogCapture log;
    ASSERT_TRUE(link.client->AdvertiseDOV(dov.Port(), "dovlite")) << log.Dump();
    std::string expected = "DOV";
    // The port travels as two bytes, high byte first: 40001 is 0x9c41 and gives 0x9c, then 0x41.
    // The name follows with no length before it.
    expected += static_cast<char>(headsetPort >> 8);
    expected += static_cast<char>(headsetPort & 0xff);
    expected += "dovlite";
    EXPECT_THAT(link.server.Frames(), ElementsAre("GET", expected));
    EXPECT_EQ(link.tool.Calls().back(), ReverseCall(dov.Port(), headsetPort));
    int found = 0;
    EXPECT_TRUE(link.client->FindPairedLocalPort(HostRole::Server, headsetPort, found));
    EXPECT_EQ(found, dov.Port());

    // Plays the headset's connection. The listener's backlog takes the relayed connection, so
    // sending first and accepting afterwards works on a single thread.
    ASSERT_TRUE(SendTo(headsetPort, "from the headset"));
    EXPECT_EQ(dov.AcceptAndRead(), "from the headset");
}

TEST(SocketServerClient, AdvertiseDOVFailures) {
    // The first advertisement is refused its port. The second gets 7000 and goes on to the
    // reversal, which fails.
    ConnectedClient link(ReplyInTurn({Nak("no port"), AckU16(7000)}));
    ASSERT_TRUE(link.connected);
    LogCapture log(kLogLevelError);
    EXPECT_FALSE(link.client->AdvertiseDOV(5000, "dov"));
    EXPECT_EQ(log.CountMentions("Failed to allocate port to device dov"), 1);
    EXPECT_EQ(link.tool.Calls().size(), 1u) << "no reversal without a headset port";

    Json::Value scenario;
    scenario["devices"].append("S1");
    scenario["answers"]["reverse"]["exit"] = 1;
    link.tool.SetScenario(scenario);
    EXPECT_FALSE(link.client->AdvertiseDOV(5000, "dov"));
    // Both causes end in the same message, so the count rises from one to two.
    EXPECT_EQ(log.CountMentions("Failed to allocate port to device dov"), 2);
    EXPECT_THAT(link.server.Frames(), ElementsAre("GET", "GET")) << "no DOV frame after a failed reversal";
}

// A refused "DOV" command keeps the reversal recorded; the client's end removes it.
TEST(SocketServerClient, RefusedAdvertisementKeepsTheReversalUntilTheEnd) {
    HeldPorts ports;
    const int headsetPort = ports.Hold();
    // The port is granted and the "DOV" frame refused, so the failure comes after the reversal is
    // in place.
    ConnectedClient link(ReplyInTurn({AckU16(static_cast<uint16_t>(headsetPort)), Nak("later")}));
    ASSERT_TRUE(link.connected);
    // Nothing listens on this host port; the test is about the mapping and sends no data.
    EXPECT_FALSE(link.client->AdvertiseDOV(ports.Hold(), "dov"));
    int found = 0;
    EXPECT_TRUE(link.client->FindPairedLocalPort(HostRole::Server, headsetPort, found));
    link.client.reset();
    // Reversals are removed by their headset port, forwardings by their host port. This is the
    // last call because forwardings are removed before reversals.
    EXPECT_EQ(link.tool.Calls().back(), "-s S1 reverse --remove tcp:" + std::to_string(headsetPort));
}

// One reversed pair for reading (the headset sends), one forwarded pair for writing; the "MEM" frame names the
// write port, then the read port.
TEST(SocketServerClient, SharedMemoryPairsAndTheirRemoval) {
    HeldPorts ports;
    const int readRemote = ports.Hold();
    const int writeRemote = ports.Hold();
    // The replies in the order of the requests: read port, write port, "MEM" and, for the
    // disconnection, "MUM".
    ConnectedClient link(ReplyInTurn(
        {AckU16(static_cast<uint16_t>(readRemote)), AckU16(static_cast<uint16_t>(writeRemote)), Ack(), Ack()}));
    ASSERT_TRUE(link.connected);
    qv::dov::Error message;
    message.set_message("frames");
    int readLocal = 0;
    int writeLocal = 0;
    int gotWriteRemote = 0;
    int gotReadRemote = 0;
    ASSERT_TRUE(link.client->ConnectSharedMemory(message, readLocal, writeLocal, gotWriteRemote, gotReadRemote));
    EXPECT_EQ(gotReadRemote, readRemote);
    EXPECT_EQ(gotWriteRemote, writeRemote);
    const std::vector<std::string> frames = link.server.Frames();
    ASSERT_EQ(frames.size(), 3u);
    // The read port is requested first but stands second in the frame, so the order of allocation
    // must not be taken for the order of the bytes.
    std::string mem = "MEM";
    mem += static_cast<char>(writeRemote >> 8);
    mem += static_cast<char>(writeRemote & 0xff);
    mem += static_cast<char>(readRemote >> 8);
    mem += static_cast<char>(readRemote & 0xff);
    EXPECT_EQ(frames[2], mem + message.SerializeAsString());
    std::vector<std::string> calls = link.tool.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // The index follows the order of work: after Connect's forwarding the read pair is reversed,
    // then the write pair is forwarded.
    EXPECT_EQ(calls[1], ReverseCall(readLocal, readRemote));
    EXPECT_EQ(calls[2], ForwardCall(writeLocal, writeRemote));
    int found = 0;
    EXPECT_TRUE(link.client->FindPairedLocalPort(HostRole::Server, readRemote, found));
    EXPECT_EQ(found, readLocal);
    EXPECT_TRUE(link.client->FindPairedRemotePort(HostRole::Client, writeLocal, found));
    EXPECT_EQ(found, writeRemote);

    // The value 1 becomes the single byte between "MUM" and the name in the frame checked next.
    ASSERT_TRUE(link.client->DisconnectSharedMemory("frames", 1, readLocal, writeLocal, gotWriteRemote, gotReadRemote));
    EXPECT_EQ(link.server.Frames().back(), "MUM" + Bytes({1}) + "frames");
    calls = link.tool.Calls();
    ASSERT_EQ(calls.size(), 5u);
    // The mappings go in the order they were made, read pair first, and not forwardings first as
    // when the client is destroyed.
    EXPECT_EQ(calls[3], "-s S1 reverse --remove tcp:" + std::to_string(readRemote));
    EXPECT_EQ(calls[4], "-s S1 forward --remove tcp:" + std::to_string(writeLocal));
    // Both records are gone too, so the client's destruction has just Connect's forwarding left to
    // remove.
    EXPECT_FALSE(link.client->FindPairedLocalPort(HostRole::Server, readRemote, found));
    EXPECT_FALSE(link.client->FindPairedRemotePort(HostRole::Client, writeLocal, found));
}

TEST(SocketServerClient, SharedMemoryFailures) {
    HeldPorts ports;
    qv::dov::Error message;
    message.set_message("m");
    // Shared by the blocks below. The second one starts with the port the first one left in
    // readRemote, so finding -1 there shows that a failure overwrites it.
    int readLocal = 0;
    int writeLocal = 0;
    int writeRemote = 0;
    int readRemote = 0;
    {
        // The second headset port is refused: the read pair stays recorded and mapped.
        const int firstRemote = ports.Hold();
        ConnectedClient link(ReplyInTurn({AckU16(static_cast<uint16_t>(firstRemote)), Nak("full")}));
        ASSERT_TRUE(link.connected);
        LogCapture log(kLogLevelError);
        EXPECT_FALSE(link.client->ConnectSharedMemory(message, readLocal, writeLocal, writeRemote, readRemote));
        EXPECT_EQ(readRemote, firstRemote);
        EXPECT_EQ(writeRemote, -1);
        EXPECT_EQ(log.CountMentions("Failed to allocate write port to device"), 1) << log.Dump();
        int found = 0;
        EXPECT_TRUE(link.client->FindPairedLocalPort(HostRole::Server, firstRemote, found));
        EXPECT_EQ(found, readLocal);
        // Asks the tool as well as the client's tables, since a record without its mapping would
        // pass the lookup alone.
        EXPECT_TRUE(link.tool.HoldsMapping("reverse", firstRemote));
    }
    {
        // "ERR" is treated as a refusal just like "NAK". It hits the first request, so no pair has
        // been mapped and the tool has seen only Connect's call.
        ConnectedClient link(ReplyInTurn({Err("no ports")}));
        ASSERT_TRUE(link.connected);
        LogCapture log(kLogLevelError);
        EXPECT_FALSE(link.client->ConnectSharedMemory(message, readLocal, writeLocal, writeRemote, readRemote));
        EXPECT_EQ(readRemote, -1);
        EXPECT_EQ(log.CountMentions("Failed to allocate read port to device"), 1);
        EXPECT_EQ(link.tool.Calls().size(), 1u);
    }
    {
        // A refused "MUM" ends the sequence: the pairs stay.
        ConnectedClient link(ReplyInTurn({Nak("in use")}));
        ASSERT_TRUE(link.connected);
        // The ports 1 to 4 were never mapped. As the server refuses, the sequence stops before the
        // tool is asked to remove them.
        EXPECT_FALSE(link.client->DisconnectSharedMemory("m", 0, 1, 2, 3, 4));
        EXPECT_EQ(link.tool.Calls().size(), 1u);
    }
}

TEST(SocketServerClient, RemoteTestPassesItsValuesThrough) {
    ConnectedClient link(ReplyInTurn({Ack(), Err("test failed")}));
    ASSERT_TRUE(link.connected);
    // The largest and smallest values: the first travels as one byte and the other two as two
    // bytes each, so 0xff, 0, 0xffff gives ff, 00 00, ff ff.
    EXPECT_TRUE(link.client->RunRemoteTest(0xff, 0, 0xffff));
    // Small values show the byte order: 2 is sent as 0 and 2. The "ERR" reply makes the result
    // false although the frame was sent.
    EXPECT_FALSE(link.client->RunRemoteTest(1, 2, 3));
    EXPECT_THAT(link.server.Frames(), ElementsAre(Bytes({'T', 'E', 'S', 'T', 0xff, 0, 0, 0xff, 0xff}),
                                                  Bytes({'T', 'E', 'S', 'T', 1, 0, 2, 0, 3})));
}

// The client's end removes every mapping it made through its accessor: forwardings first (Connect's among them),
// then reversals.
TEST(SocketServerClient, DestructionRemovesEveryMappingForwardingsFirst) {
    HeldPorts ports;
    const int reversed = ports.Hold();
    const int forwarded = ports.Hold();
    // The first reply goes to the Server pair and the second to the Client pair, in the order they
    // are mapped below.
    auto link = std::make_unique<ConnectedClient>(
        ReplyInTurn({AckU16(static_cast<uint16_t>(reversed)), AckU16(static_cast<uint16_t>(forwarded))}));
    ASSERT_TRUE(link->connected);
    const int connectPort = ConnectForwardPort(link->tool);
    int reversedLocal = 0;
    int forwardedLocal = 0;
    int remote = 0;
    ASSERT_TRUE(link->client->MapNewPortPair(HostRole::Server, reversedLocal, remote));
    ASSERT_TRUE(link->client->MapNewPortPair(HostRole::Client, forwardedLocal, remote));
    // One relay each for Connect's forwarding, the reversed pair and the forwarded pair.
    EXPECT_EQ(link->tool.RelayPids().size(), 3u);
    link->client.reset();
    const std::vector<std::string> calls = link->tool.Calls();
    // Three calls that made the mappings, then three that removed them, so the removals start at
    // index 3.
    ASSERT_EQ(calls.size(), 6u);
    // The two forwardings may go in either order; what is fixed is that both come before the
    // reversal.
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 3, calls.begin() + 5),
                UnorderedElementsAre("-s S1 forward --remove tcp:" + std::to_string(connectPort),
                                     "-s S1 forward --remove tcp:" + std::to_string(forwardedLocal)));
    EXPECT_EQ(calls[5], "-s S1 reverse --remove tcp:" + std::to_string(reversed));
    EXPECT_TRUE(link->tool.RelayPids().empty());
}
