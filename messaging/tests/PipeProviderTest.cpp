// Making, reusing, disposing of and closing pipes.
#include <set>

#include <gtest/gtest.h>

#include "messaging/source/ZMQMessagePipeProvider.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "messaging/tests/MessagingTestSupport.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

const MessageAddress kServer(MessageAddress::SOCKET, "localhost:17975");

// Builds a logical address: Service("head") has the query "sparseDevice.head". The provider
// resolves such a name to a concrete port, so the port written here is not the one a server ends
// up on.
MessageAddress Service(const std::string& name) {
    return MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice." + name);
}

// Reads the digits after the last colon: "localhost:40001" gives 40001. std::stoi throws when no
// number follows.
int PortOf(const MessageAddress& address) {
    return std::stoi(address.endpoint.substr(address.endpoint.rfind(':') + 1));
}

class PipeProviderTest : public ::testing::Test {
protected:
    AMessagePipeProvider& Provider() { return *test.context->GetPipeProvider(); }
    TestContext test;
};

}  // namespace

TEST_F(PipeProviderTest, SameKeyGivesSamePipeWithoutNewSocket) {
    zmq::context_t peerContext;
    zmq::socket_t pub(peerContext, zmq::socket_type::pub);
    const MessageAddress address = SocketAddress(BindLoopback(pub));

    AMessagePipeEventListener* first = Provider().GetEventListener(address, "id", 1);
    ASSERT_NE(first, nullptr);
    // Opened after the first pipe exists, so its own socket line is not counted. The trace level
    // makes the empty log below a strong statement.
    LogCapture log(kLogLevelTrace);
    EXPECT_EQ(Provider().GetEventListener(address, "id", 0), first) << "connect is ignored for an existing pipe";
    EXPECT_EQ(log.CountMentions("NEW Sub ZMQ_SOCKET"), 0);
    EXPECT_TRUE(log.Records().empty()) << "reuse resolves nothing and logs nothing";

    // Address, query and identity together form the key. Changing either the identity or the query
    // alone must lead to a new socket, which accounts for the two lines expected below.
    AMessagePipeEventListener* otherIdentity = Provider().GetEventListener(address, "other", 1);
    MessageAddress withQuery = address;
    withQuery.query = "q";
    AMessagePipeEventListener* otherQuery = Provider().GetEventListener(withQuery, "id", 1);
    EXPECT_NE(otherIdentity, nullptr);
    EXPECT_NE(otherQuery, nullptr);
    EXPECT_EQ(log.CountMentions("NEW Sub ZMQ_SOCKET"), 2);
    // A set keeps equal pointers once, so a size of 3 means that no two of the pipes are the same.
    EXPECT_EQ(std::set<void*>({first, otherIdentity, otherQuery}).size(), 3u);
}

// A device's request server binds a port of the system's choosing on the loopback interface only.
TEST_F(PipeProviderTest, RequestServerBindsChosenPortOnLoopback) {
    AMessagePipeRequestReply* server = Provider().GetRequestReplyServer(Service("head"), "head");
    ASSERT_NE(server, nullptr);
    // The resolved address has lost its query, which is what sets a concrete address apart from a
    // logical one.
    const MessageAddress& concrete = server->GetAddress();
    EXPECT_EQ(concrete.kind, MessageAddress::SOCKET);
    EXPECT_TRUE(concrete.query.empty());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(concrete.endpoint.rfind("localhost:", 0), 0u);
    const int port = PortOf(concrete);
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 17975);

    // The request/reply interface does not give access to the socket, so the pipe is cast to its
    // ZeroMQ base. Asking the socket for its endpoint checks what was really bound, not just what
    // the pipe reports.
    auto* socket = dynamic_cast<ZMQMessagePipeBase*>(server)->GetSocket();
    const std::string bound = socket->get(zmq::sockopt::last_endpoint);
    EXPECT_EQ(bound, "tcp://127.0.0.1:" + std::to_string(port));

    // The logical address remains the key after it has been resolved: asking again returns the
    // same pipe with the same port.
    EXPECT_EQ(Provider().GetRequestReplyServer(Service("head"), "head"), server);
    EXPECT_EQ(Provider().GetRequestReplyServer(Service("head"), "head")->GetAddress(), concrete);
}

TEST_F(PipeProviderTest, BindsToOtherHostsAreRefused) {
    LogCapture log(kLogLevelVerbose);
    EXPECT_EQ(
        Provider().GetRequestReplyServer(MessageAddress(MessageAddress::SOCKET, "example.invalid:17975", "x"), "x"),
        nullptr);
    EXPECT_EQ(Provider().GetEventSender(MessageAddress(MessageAddress::SOCKET, "0.0.0.0:5555"), "x", 0), nullptr);
    // The last argument 0 makes the listener bind instead of connect, which is why it falls under
    // the same rule.
    EXPECT_EQ(Provider().GetEventListener(MessageAddress(MessageAddress::SOCKET, "*:5556"), "x", 0), nullptr);
    EXPECT_EQ(Provider().GetEventSender(MessageAddress(MessageAddress::SOCKET, "localhost.example:17975", "x"), "x", 0),
              nullptr);
    // One line per call: a refusal is not tried again, unlike a port that is taken.
    EXPECT_EQ(log.CountMentions("Refusing to bind"), 4) << log.Dump();
    EXPECT_EQ(log.CountMentions("after 5 tries"), 0) << "a refusal is final";

    // Loopback addresses written out are bound as they stand.
    AMessagePipeEventSender* loopback =
        Provider().GetEventSender(MessageAddress(MessageAddress::SOCKET, "127.0.0.1:17975", "y"), "y", 0);
    ASSERT_NE(loopback, nullptr);
    const std::string bound =
        dynamic_cast<ZMQMessagePipeBase*>(loopback)->GetSocket()->get(zmq::sockopt::last_endpoint);
    // Only the host is compared, because the address has a query and the port may therefore be a
    // different one.
    EXPECT_EQ(bound.rfind("tcp://127.0.0.1:", 0), 0u) << bound;
}

TEST_F(PipeProviderTest, TakenConcretePortFailsAfterFiveTriesWithoutMoving) {
    zmq::context_t peerContext;
    // Stays bound until the test ends, so every attempt finds the port in use.
    zmq::socket_t holder(peerContext, zmq::socket_type::pub);
    const MessageAddress taken = SocketAddress(BindLoopback(holder));
    LogCapture log(kLogLevelVerbose);
    EXPECT_EQ(Provider().GetEventSender(taken, "pub", 0), nullptr);
    // Each try logs the address asked for and, in parentheses, the one it resolved to. A concrete
    // address resolves to itself, so both are the same in all five lines; a single closing line
    // follows them.
    EXPECT_EQ(log.CountMentions("failed to create event server socket for " + taken.ToString() + " (" +
                                taken.ToString() + ")"),
              5u)
        << "every try kept the concrete port:\n"
        << log.Dump();
    EXPECT_EQ(log.CountMentions("Failed to create event server socket for " + taken.ToString() + " after 5 tries"), 1);
}

TEST_F(PipeProviderTest, NoTransportGivesNullWithoutErrorLine) {
    LogCapture log(kLogLevelVerbose);
    // Neither an IPC address nor an empty one leads to a pipe. The caller learns this from the
    // null result alone, as nothing at warning level or worse is logged.
    EXPECT_EQ(Provider().GetRequestReplyClient(MessageAddress(MessageAddress::IPC, "pipe", "q"), "x"), nullptr);
    EXPECT_EQ(Provider().GetEventListener(MessageAddress(), "x", 1), nullptr);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

TEST_F(PipeProviderTest, DisposeCleanupAndReuse) {
    zmq::context_t peerContext;
    zmq::socket_t router(peerContext, zmq::socket_type::router);
    const MessageAddress peer = SocketAddress(BindLoopback(router));

    // One pipe of each kind, all with the identity "d". The server and the sender bind, the client
    // and the listener connect to the raw router.
    AMessagePipeRequestReply* server = Provider().GetRequestReplyServer(Service("d"), "d");
    AMessagePipeRequestReply* client = Provider().GetRequestReplyClient(peer, "d");
    AMessagePipeEventSender* sender = Provider().GetEventSender(Service("events"), "d", 0);
    AMessagePipeEventListener* listener = Provider().GetEventListener(peer, "d", 1);
    ASSERT_TRUE(server && client && sender && listener);

    {
        LogCapture log(kLogLevelVerbose);
        // Disposal takes the common base; a disposed pipe is only ever named by that pointer again.
        AMessagePipe* base = sender;
        Provider().DisposePipe(base);
        // The pipe is already gone, so its pointer may only be looked up, never followed. This
        // call and the one with nullptr each log a line, giving the two expected below.
        Provider().DisposePipe(base);
        Provider().DisposePipe(nullptr);
        EXPECT_EQ(log.CountMentions("Can't find the message pipe in the reverse map"), 2);
    }
    {
        LogCapture log(kLogLevelVerbose);
        Provider().Cleanup();
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0) << log.Dump();
        // Four pipes were made and one was disposed of, which leaves three for Cleanup.
        EXPECT_EQ(log.CountMentions("Deleting the pipe"), 3);
    }
    // The key is the same as before, but Cleanup has emptied the provider, so a new pipe has to be
    // made. The old client pointer must not be used any more.
    AMessagePipeRequestReply* again = Provider().GetRequestReplyClient(peer, "d");
    ASSERT_NE(again, nullptr);
    std::unique_ptr<AMessage> request(again->CreateMessage());
    EXPECT_TRUE(again->SendNext(request.get(), 5000, nullptr));
    Frames frames;
    EXPECT_TRUE(RecvFrames(router, frames, 5s)) << "a pipe made after Cleanup works";
}

TEST_F(PipeProviderTest, MarkPipesClosingKeepsPipesRegistered) {
    zmq::context_t peerContext;
    zmq::socket_t router(peerContext, zmq::socket_type::router);
    const MessageAddress peer = SocketAddress(BindLoopback(router));
    AMessagePipeRequestReply* client = Provider().GetRequestReplyClient(peer, "c");
    ASSERT_NE(client, nullptr);
    // Marking only changes the state of the pipes. The provider still finds the client under its
    // key and returns the same pointer, but that pipe now refuses to send.
    Provider().MarkPipesClosing();
    EXPECT_EQ(Provider().GetRequestReplyClient(peer, "c"), client);
    EXPECT_TRUE(client->IsClosing());
    std::unique_ptr<AMessage> request(client->CreateMessage());
    EXPECT_FALSE(client->SendNext(request.get(), 1000, nullptr));
}

// A request/reply client belongs to the thread that asked for it; servers and event pipes are shared by key.
TEST_F(PipeProviderTest, ClientPipesAreKeptPerThread) {
    zmq::context_t peerContext;
    zmq::socket_t router(peerContext, zmq::socket_type::router);
    const MessageAddress peer = SocketAddress(BindLoopback(router));
    AMessagePipeRequestReply* mine = Provider().GetRequestReplyClient(peer, "c");
    AMessagePipeRequestReply* theirs = nullptr;
    AMessagePipeRequestReply* sharedServer = nullptr;
    // Made before the other thread starts, so that thread has to find an existing server, not
    // create the first one.
    AMessagePipeRequestReply* myServer = Provider().GetRequestReplyServer(Service("s"), "s");
    std::thread other([&] {
        theirs = Provider().GetRequestReplyClient(peer, "c");
        sharedServer = Provider().GetRequestReplyServer(Service("s"), "s");
    });
    // The results are written by the other thread, so they may be read only after the join.
    other.join();
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    // ZeroMQ sockets must not be used by two threads at once, and a request has to be followed by
    // its own answer, so equal keys on different threads must not share a client.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(sharedServer, myServer);
    // The other thread's request must not have replaced this thread's entry.
    EXPECT_EQ(Provider().GetRequestReplyClient(peer, "c"), mine);
}

// Several threads asking one provider at once: each gets a working pipe and the maps stay consistent.
TEST_F(PipeProviderTest, ConcurrentCallersAreSerialised) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes to its own slot without a lock.
    std::vector<AMessagePipeRequestReply*> servers(kThreads, nullptr);
    std::vector<AMessagePipeRequestReply*> sameServer(kThreads, nullptr);
    for (int index = 0; index < kThreads; ++index) {
        // The index is taken by value, since the loop variable changes while the threads are
        // running.
        threads.emplace_back([&, index] {
            // Each thread does three things: it makes a server of its own, asks for one that all
            // threads share, and makes and drops a sender. Entries are thus added, found and
            // removed in the maps at the same time.
            servers[index] = Provider().GetRequestReplyServer(Service("t" + std::to_string(index)), "t");
            sameServer[index] = Provider().GetRequestReplyServer(Service("common"), "t");
            Provider().DisposePipe(Provider().GetEventSender(Service("tmp" + std::to_string(index)), "t", 0));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<AMessagePipeRequestReply*> distinct(servers.begin(), servers.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    // Checked on its own because a single null among seven valid pointers would still give eight
    // distinct values.
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(std::set<AMessagePipeRequestReply*>(sameServer.begin(), sameServer.end()).size(), 1u);
    LogCapture log(kLogLevelVerbose);
    // Visits whatever the threads left behind; an entry damaged by unsynchronised access could
    // show up here as an error line.
    Provider().Cleanup();
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0) << log.Dump();
}

// A logical name whose port was taken meanwhile moves to a fresh port on the next try.
TEST(PipeProviderRetryTest, TakenLogicalPortMovesOnRetry) {
    zmq::context_t peerContext;
    zmq::socket_t holder(peerContext, zmq::socket_type::pub);
    const MessageAddress taken = SocketAddress(BindLoopback(holder));

    // Stands in for a port lost between choosing and binding: the first resolution returns the
    // occupied address, and a retry goes to the real provider, which picks another.
    class FirstTryTaken : public ZMQMessagePipeProvider {
    public:
        FirstTryTaken(AMessageContext* context, MessageAddress taken)
            : ZMQMessagePipeProvider(context), taken(std::move(taken)) {}
        MessageAddress Resolve(const MessageAddress& logical, bool retry) override {
            ++calls;
            return retry ? ZMQMessagePipeProvider::Resolve(logical, retry) : taken;
        }
        MessageAddress taken;
        int calls = 0;
    };

    TestContext test;
    // This provider is separate from the one inside the test context but uses the same context, so
    // the test has to clean it up itself.
    FirstTryTaken provider(test.context.get(), taken);
    LogCapture log(kLogLevelVerbose);
    AMessagePipeRequestReply* server = provider.GetRequestReplyServer(Service("moved"), "moved");
    ASSERT_NE(server, nullptr) << log.Dump();
    // One call for the first try and one for the retry that succeeded.
    EXPECT_EQ(provider.calls, 2);
    EXPECT_NE(server->GetAddress(), taken);
    // The number at the end counts the tries from zero, so "#0" marks the first. The parentheses
    // hold the occupied address it was given.
    EXPECT_EQ(log.CountMentions("failed to create request/reply server socket for " + Service("moved").ToString() +
                                " (" + taken.ToString() + ") #0"),
              1u)
        << log.Dump();
    // A failed try that a later one makes good is not logged as an error.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0);
    // Closes the pipes while the ZeroMQ context of the test is still alive.
    provider.Cleanup();
}

// In-process pipes resolve loopback names and carry the same frames as TCP ones.
TEST_F(PipeProviderTest, LoopbackPipesTalkInProcess) {
    const MessageAddress logical(MessageAddress::LOOPBACK, "default", "sparseDevice.local");
    AMessagePipeRequestReply* server = Provider().GetRequestReplyServer(logical, "local");
    ASSERT_NE(server, nullptr);
    // For a loopback name the endpoint and the query are joined with a dot, "default" and
    // "sparseDevice.local" here, and the query is then empty.
    EXPECT_EQ(server->GetAddress(), MessageAddress(MessageAddress::LOOPBACK, "default.sparseDevice.local"));
    // The client is given the same logical address as the server, so both must resolve to the same
    // in-process name for the exchange to work.
    AMessagePipeRequestReply* client = Provider().GetRequestReplyClient(logical, "caller");
    ASSERT_NE(client, nullptr);

    // The caller owns the message: SendNext gets a plain pointer and the unique_ptr deletes it
    // afterwards.
    std::unique_ptr<AMessage> request(client->CreateMessage());
    request->SetType("qv.sd.Local");
    // One thread can play both sides because a sent message is queued until the other end reads
    // it. The order matters, though: the server may reply only after it has received the request,
    // and the client reads the answer last.
    ASSERT_TRUE(client->SendNext(request.get(), 5000, nullptr));
    std::unique_ptr<AMessage> received(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetType(), "qv.sd.Local");
    std::unique_ptr<AMessage> reply(server->CreateMessage());
    reply->SetType("qv.sd.Local.Reply");
    ASSERT_TRUE(server->SendNext(reply.get(), 5000, nullptr));
    std::unique_ptr<AMessage> answer(client->ReceiveNext(5000, nullptr));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetType(), "qv.sd.Local.Reply");
}
