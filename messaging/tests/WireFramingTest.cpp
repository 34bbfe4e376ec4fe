// The wire format and the pipes' rules, checked against raw libzmq peers over TCP loopback.
#include <csignal>
#include <pthread.h>

#include <gtest/gtest.h>

#include "dov.pb.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "messaging/tests/MessagingTestSupport.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// Builds strings with embedded zero bytes, which a plain literal would lose because its conversion
// to std::string stops at the first 0x00. Values above 127 are cast to char, so 0xff becomes the
// single byte 0xff.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// A message with a payload, for the pipes' own CreateMessage/SendNext path.
void FillPayload(AMessage* message, const std::string& payload) {
    PayloadOf(message)->rebuild(payload.data(), payload.size());
}

std::string PayloadText(const AMessage* message) {
    return ToText(*PayloadOf(message));
}

// The roles are the reverse of EventListenerTest: here the pipe publishes and a raw socket reads,
// so the frames can be compared byte for byte.
class EventWireTest : public ::testing::Test {
protected:
    // A raw SUB peer bound on loopback; the pipe under test connects a PUB to it.
    void SetUp() override {
        port = BindLoopback(sub);
        // A SUB socket without a subscription receives nothing; the empty prefix matches every
        // message.
        sub.set(zmq::sockopt::subscribe, "");
        sender = test.context->GetPipeProvider()->GetEventSender(SocketAddress(port), "publisher", 1);
        ASSERT_NE(sender, nullptr);
    }

    // PUB drops what it sends before the connection is up: send until the peer has the message.
    Frames PublishUntilReceived(const std::string& type, const std::string& channel, int32_t id,
                                const std::string& payload) {
        Frames frames;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A new message for each attempt, because SendNext empties the payload and a reused
            // message would go out with an empty second frame.
            std::unique_ptr<AChannelMessage> message(sender->CreateChannelMessage());
            message->SetType(type);
            message->SetChannelName(channel);
            message->SetChannelId(id);
            FillPayload(message.get(), payload);
            EXPECT_TRUE(sender->SendNext(message.get(), kMessageWaitForeverMs, nullptr));
            // The short wait doubles as the pause between attempts. Later copies may still be
            // queued in sub when this returns, which is harmless for tests that look at one
            // message.
            if (RecvFrames(sub, frames, 20ms)) {
                return frames;
            }
        }
        // ADD_FAILURE because the function returns a value, which rules out the fatal assertions.
        // The caller gets empty frames and stops at its own size check.
        ADD_FAILURE() << "the SUB peer received nothing";
        return frames;
    }

    TestContext test;
    zmq::context_t peerContext;
    // Declared after its context so that it is destroyed first; terminating a ZeroMQ context waits
    // until its sockets are closed.
    zmq::socket_t sub{peerContext, zmq::socket_type::sub};
    int port = 0;
    AMessagePipeEventSender* sender = nullptr;
};

// The listener under test subscribes to everything.
class EventListenerTest : public RawPublisherTest {
public:
    EventListenerTest() : RawPublisherTest("") {}
};

}  // namespace

TEST(MessageTest, NewMessagesAndSelfAssignment) {
    ZMQMessage message;
    EXPECT_EQ(message.GetType(), "<unset>");
    EXPECT_EQ(message.payload.size(), 0u);
    EXPECT_TRUE(message.senderIdentity.empty());
    const std::string text = message.ToString();
    EXPECT_NE(text.find(": (<unset>)\n\t"), std::string::npos) << text;
    // The text ends right after the separator, so an empty payload adds no dump lines.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\t") << "a zero-byte dump is the separator alone";

    ZMQChannelMessage event;
    EXPECT_EQ(event.GetChannelId(), 0);
    EXPECT_TRUE(event.GetChannelName().empty());
    event.SetChannelName("P");
    event.SetChannelId(7);
    event.SetType("qv.ch.X");
    // Each setter is given the value of its own getter, which may refer to the very string being
    // assigned; the content must survive that.
    event.SetType(event.GetType());
    event.SetChannelName(event.GetChannelName());
    EXPECT_EQ(event.GetType(), "qv.ch.X");
    EXPECT_EQ(event.GetChannelName(), "P");
    EXPECT_NE(event.ToString().find(": (qv.ch.X) -> P : 7\n\t"), std::string::npos) << event.ToString();
}

TEST(EventHeaderTest, BuildAndParseTable) {
    struct Case {
        std::string type;
        std::string channel;
        int32_t id;
        std::string expected;
    };
    const std::string hello = "qv.ch.HelloDataEvent";
    ASSERT_EQ(hello.size(), 20u);
    // The expected bytes spell out the layout: type, 0x00, channel name, 0x00, then the id as four
    // bytes with the lowest first. So 0x01020304 ends in 4, 3, 2, 1, and -1 in four 0xff bytes.
    // With both texts empty, six zero bytes remain: two terminators and the id.
    const Case cases[] = {
        {hello, "", 1, hello + Bytes({0, 0, 1, 0, 0, 0})},
        {hello, "", -1, hello + Bytes({0, 0, 0xff, 0xff, 0xff, 0xff})},
        {"qv.ch.TransformChannelDataEvent", "P", 7,
         "qv.ch.TransformChannelDataEvent" + Bytes({0}) + "P" + Bytes({0, 7, 0, 0, 0})},
        {"qv.dov.SharedMemoryModifiedEvent", "", 0x01020304,
         "qv.dov.SharedMemoryModifiedEvent" + Bytes({0, 0, 4, 3, 2, 1})},
        {"", "", 0, Bytes({0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + "/" + c.channel);
        const zmq::message_t header = BuildEventHeader(c.type, c.channel, c.id);
        EXPECT_EQ(ToText(header), c.expected);
        std::string type;
        std::string channel;
        int32_t id = 0;
        // Parsing the built header must give back the inputs, so the two functions are checked
        // against each other as well as against the fixed bytes.
        ASSERT_TRUE(ParseEventHeader(header, type, channel, id));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(channel, c.channel);
        EXPECT_EQ(id, c.id);
    }
}

TEST(EventHeaderTest, MalformedHeadersAreRejectedWithinTheFrame) {
    // 17 bytes: 7 for the type, 4 for the channel name, one terminator after each, and 4 for the
    // id. The cases below vary this length or leave out a terminator.
    const std::string good = "qv.ch.X" + Bytes({0}) + "chan" + Bytes({0, 1, 0, 0, 0});
    const std::string malformed[] = {
        good + "x",                       // one byte longer
        good.substr(0, good.size() - 1),  // one byte shorter
        "qv.ch.X-no-terminator-at-all",   // no 0x00
        "qv.ch.X" + Bytes({0}) + "chan-without-second-nul",
        "qv.ch.X" + Bytes({0}) + "chan" + Bytes({0}),  // nothing after the channel name
        "",
    };
    for (const std::string& bytes : malformed) {
        // PrintToString escapes the zero bytes, so cases that differ only after a 0x00 can still
        // be told apart in the output.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        // An exactly sized heap frame: reading past it would show under the address sanitizer.
        zmq::message_t frame(bytes.data(), bytes.size());
        std::string type;
        std::string channel;
        int32_t id = 0;
        EXPECT_FALSE(ParseEventHeader(frame, type, channel, id));
    }
}

TEST_F(EventWireTest, PublishedEventHasExactHeaderAndPayload) {
    const Frames frames = PublishUntilReceived("qv.ch.TransformChannelDataEvent", "P", 7, "payload-bytes");
    ASSERT_EQ(frames.size(), 2u);
    // The id 7 follows the second terminator as 7, 0, 0, 0, and nothing comes after it.
    EXPECT_EQ(frames[0], "qv.ch.TransformChannelDataEvent" + Bytes({0}) + "P" + Bytes({0, 7, 0, 0, 0}));
    EXPECT_EQ(frames[1], "payload-bytes");
}

TEST_F(EventWireTest, UnsetTypeAndEmptyPayloadStillFrame) {
    Frames frames;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Its own loop instead of PublishUntilReceived, which would set the type, channel and payload
    // that this test leaves untouched.
    while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<AChannelMessage> message(sender->CreateChannelMessage());
        ASSERT_TRUE(sender->SendNext(message.get(), kMessageWaitForeverMs, nullptr));
        RecvFrames(sub, frames, 20ms);
    }
    ASSERT_EQ(frames.size(), 2u);
    // The placeholder type goes out as ordinary text, followed by two terminators and the id 0.
    EXPECT_EQ(frames[0], "<unset>" + Bytes({0, 0, 0, 0, 0, 0}));
    // The empty payload still travels as a second frame; a receiver that expects two frames
    // depends on that.
    EXPECT_EQ(frames[1], "");
}

TEST_F(EventWireTest, SenderRefusesPlainMessagesAndSendingConsumesThePayload) {
    LogCapture log(kLogLevelVerbose);
    // CreateMessage on an event sender gives a message without channel fields, which the sender
    // cannot turn into an event header.
    std::unique_ptr<AMessage> plain(sender->CreateMessage());
    EXPECT_FALSE(sender->SendNext(plain.get(), kMessageWaitForeverMs, nullptr));
    EXPECT_FALSE(sender->SendNext(nullptr, kMessageWaitForeverMs, nullptr));
    // Both refusals log the same line. Only the null one also mentions "<null>", hence the counts
    // of two and one.
    EXPECT_EQ(log.CountMentions("expected ZMQChannelMessage for message"), 2);
    EXPECT_EQ(log.CountMentions("<null>"), 1);

    std::unique_ptr<AChannelMessage> event(sender->CreateChannelMessage());
    FillPayload(event.get(), "abc");
    // A zero time-out is enough because a PUB socket does not wait for subscribers; it drops what
    // it cannot deliver.
    ASSERT_TRUE(sender->SendNext(event.get(), 0, nullptr));
    EXPECT_EQ(PayloadOf(event.get())->size(), 0u);
}

TEST_F(EventListenerTest, ValidEventsParse) {
    // The id bytes 0xfe, 0xff, 0xff, 0xff read lowest first are 0xfffffffe, which is -2 as a
    // signed 32-bit number.
    SendFrames(pub, {"qv.ch.Test" + Bytes({0}) + "chan" + Bytes({0, 0xfe, 0xff, 0xff, 0xff}), "data"});
    std::unique_ptr<AMessage> message(listener->ReceiveNext(5000, nullptr));
    ASSERT_NE(message, nullptr);
    auto* event = dynamic_cast<AChannelMessage*>(message.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetType(), "qv.ch.Test");
    EXPECT_EQ(event->GetChannelName(), "chan");
    EXPECT_EQ(event->GetChannelId(), -2);
    EXPECT_EQ(PayloadText(message.get()), "data");
    // Events carry no identity frame, so this field keeps its empty default.
    EXPECT_TRUE(event->senderIdentity.empty());
}

// Each bad message is reported and dropped; the message after it arrives intact.
TEST_F(EventListenerTest, MalformedPeerMessagesNeverDesynchronise) {
    const std::string goodHeader = "qv.ch.Good" + Bytes({0}) + "c" + Bytes({0, 9, 0, 0, 0});
    struct Case {
        const char* name;
        Frames frames;
        const char* logLine;  // null: delivered (with a warning) rather than refused
    };
    // Together these cover a wrong header length, a missing terminator, a missing payload frame
    // and too many frames. In the single-frame case a reader that ignored the missing MORE flag
    // would take the next message's header for the payload.
    const Case cases[] = {
        {"header one byte longer", {goodHeader + "x", "p"}, "invalid event message frame: "},
        {"header one byte shorter",
         {goodHeader.substr(0, goodHeader.size() - 1), "p"},
         "invalid event message frame: "},
        {"header without 0x00", {"qv.ch.Good-no-nul", "p"}, "invalid event message frame: "},
        {"single frame", {goodHeader}, "expected MORE after frame: "},
        {"surplus frames", {goodHeader, "p", "extra-1", "extra-2"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevelVerbose);
        SendFrames(pub, c.frames);
        // A good message follows directly, so frames left over from the bad one would surface as
        // the wrong type or payload in the next receive.
        SendFrames(pub, {goodHeader, "after"});
        std::unique_ptr<AMessage> first(listener->ReceiveNext(5000, nullptr));
        if (c.logLine != nullptr) {
            // One ReceiveNext call uses up the whole bad message and returns null; it does not go
            // on to the next one by itself. Hence the second call below.
            EXPECT_EQ(first, nullptr);
            EXPECT_EQ(log.CountMentions(c.logLine), 1) << log.Dump();
            first.reset(listener->ReceiveNext(5000, nullptr));
        } else {
            ASSERT_NE(first, nullptr);
            // The first two frames are delivered as usual, and both extra frames are discarded
            // under a single warning.
            EXPECT_EQ(PayloadText(first.get()), "p");
            EXPECT_EQ(log.CountMentions("surplus frame"), 1) << log.Dump();
            first.reset(listener->ReceiveNext(5000, nullptr));
        }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->GetType(), "qv.ch.Good");
        EXPECT_EQ(PayloadText(first.get()), "after");
    }
}

TEST_F(EventListenerTest, TimeOutRegimes) {
    bool timedOut = false;
    // 0: a look without waiting.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->ReceiveNext(0, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    // Finite: waits about that long.
    timedOut = false;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->ReceiveNext(50, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    // The bound lies a little under the requested 50 ms to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // Without limit: returns when the event comes, flag cleared.
    std::thread late([this] {
        std::this_thread::sleep_for(100ms);
        SendFrames(pub, {"qv.ch.Late" + Bytes({0, 0, 0, 0, 0, 0}), ""});
    });
    std::unique_ptr<AMessage> message(listener->ReceiveNext(kMessageWaitForeverMs, &timedOut));
    late.join();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetType(), "qv.ch.Late");
    EXPECT_FALSE(timedOut);
}

// A signal that interrupts a bounded wait does not end it: the wait goes on for what is left of it.
TEST_F(EventListenerTest, InterruptedWaitGoesOn) {
    struct sigaction action {};
    // The handler does nothing but has to exist: the default action of SIGUSR1 would end the
    // process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // pthread_kill needs the waiting thread itself; a signal sent to the whole process could be
    // handled by another thread and interrupt nothing.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // Signals arrive after about 30, 60, 90 and 120 ms and the event after about 150 ms, all
        // well inside the 5000 ms wait. The done flag stops further signals if the wait has
        // already returned.
        for (int round = 0; round < 4 && !done; ++round) {
            std::this_thread::sleep_for(30ms);
            pthread_kill(waiter, SIGUSR1);
        }
        std::this_thread::sleep_for(30ms);
        SendFrames(pub, {"qv.ch.AfterSignals" + Bytes({0, 0, 0, 0, 0, 0}), ""});
    });
    LogCapture log(kLogLevelVerbose);
    bool timedOut = true;
    std::unique_ptr<AMessage> message(listener->ReceiveNext(5000, &timedOut));
    done = true;
    // Joined before the old handler is restored, since a late SIGUSR1 under the default action
    // would kill the test run.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_NE(message, nullptr) << log.Dump();
    EXPECT_EQ(message->GetType(), "qv.ch.AfterSignals");
    EXPECT_FALSE(timedOut);
    // Being interrupted is an ordinary event for the pipe and must not show up as a warning.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

TEST_F(EventListenerTest, ClosingPipeReturnsAtOnceEvenWithQueuedEvents) {
    SendFrames(pub, {"qv.ch.Queued" + Bytes({0, 0, 0, 0, 0, 0}), ""});
    // Polls the listener's own socket until the event is really queued. Without this the pipe
    // might be closed while still empty, and the test would not show that closing goes before
    // waiting events.
    ASSERT_TRUE(WaitFor(
        [this] {
            zmq_pollitem_t item{dynamic_cast<ZMQMessagePipeBase*>(listener)->GetSocket()->handle(), 0, ZMQ_POLLIN, 0};
            return zmq_poll(&item, 1, 0) > 0;
        },
        5s));
    test.context->GetPipeProvider()->MarkPipesClosing();
    // Set to true beforehand because the closing path of this pipe does not touch it; the
    // request/reply pipes behave differently, as ReceiveWithoutWaitingAndClosing shows.
    bool timedOut = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->ReceiveNext(kMessageWaitForeverMs, &timedOut), nullptr);
    EXPECT_TRUE(timedOut) << "the event pipe's closing path leaves the flag as it was";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a wait without end returned";
}

// ---------------------------------------------------------------------------------------------------------------
// Request/reply frames

TEST(RequestReplyWireTest, ClientSendsThreeFramesAndReadsThreeFrameReplies) {
    ScriptedRouter server([](const Frames& request) {
        // The reply is built from the request's type and payload, so the checks below also show
        // that these frames reached the server in the right places.
        return Frames{"server-identity", request[1] + ".Reply", "reply:" + request[2]};
    });
    TestContext test;
    AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "me");
    ASSERT_NE(client, nullptr);

    std::unique_ptr<AMessage> request(client->CreateMessage());
    request->SetType("qv.dov.Ping");
    // The explicit length gives exactly two bytes and keeps the payload independent of how a
    // literal ends.
    FillPayload(request.get(), std::string("\x08\x01", 2));
    ASSERT_TRUE(client->SendNext(request.get(), 5000, nullptr));
    EXPECT_EQ(PayloadOf(request.get())->size(), 0u) << "sending consumes the payload";

    std::unique_ptr<AMessage> reply(client->ReceiveNext(5000, nullptr));
    ASSERT_NE(reply, nullptr);
    // The identity frame is empty although the client was created with the name "me": the name is
    // not sent as the message's sender.
    EXPECT_EQ(server.LastRequest(), (Frames{"", "qv.dov.Ping", std::string("\x08\x01", 2)}))
        << "identity frame empty, type, payload";
    EXPECT_EQ(reply->senderIdentity, "server-identity");
    EXPECT_EQ(reply->GetType(), "qv.dov.Ping.Reply");
    // Eight bytes: six for "reply:" and the two of the request's payload.
    EXPECT_EQ(PayloadText(reply.get()), std::string("reply:\x08\x01", 8));

    // A message sent without SetType carries "<unset>".
    std::unique_ptr<AMessage> unset(client->CreateMessage());
    // Possible only because the first reply has been read: a REQ socket strictly alternates
    // between sending and receiving.
    ASSERT_TRUE(client->SendNext(unset.get(), 5000, nullptr));
    reply.reset(client->ReceiveNext(5000, nullptr));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(server.LastRequest(), (Frames{"", "<unset>", ""}));
}

TEST(RequestReplyWireTest, RefusesChannelMessagesAndNull) {
    ScriptedRouter server([](const Frames&) { return Frames{}; });
    TestContext test;
    AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "me");
    ASSERT_NE(client, nullptr);
    LogCapture log(kLogLevelVerbose);
    ZMQChannelMessage event;
    EXPECT_FALSE(client->SendNext(&event, 1000, nullptr));
    EXPECT_FALSE(client->SendNext(nullptr, 1000, nullptr));
    EXPECT_EQ(log.CountMentions("expected ZMQMessage for message"), 2);
    // The refusals happen before anything is written to the socket, so the server never sees a
    // request.
    EXPECT_EQ(server.RequestCount(), 0);
}

// Replies with too few or too many frames are dropped or trimmed, and the exchange after them still works.
TEST(RequestReplyWireTest, MalformedRepliesKeepTheClientInStep) {
    struct Case {
        const char* name;
        Frames reply;
        bool delivered;
        const char* logLine;
    };
    const Case cases[] = {
        {"two frames", {"", "qv.dov.Short"}, false, "expected MORE after frame: "},
        {"one frame", {"only"}, false, "expected MORE after frame: "},
        {"surplus frames", {"", "qv.dov.Long", "p", "x", "y"}, true, "surplus frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first request gets the malformed reply and each later one a proper reply, so one
        // server serves both rounds.
        std::atomic<int> calls{0};
        ScriptedRouter server([&](const Frames& request) {
            return calls++ == 0 ? c.reply : Frames{"", request[1] + ".Reply", "ok"};
        });
        TestContext test;
        AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "");
        ASSERT_NE(client, nullptr);
        LogCapture log(kLogLevelVerbose);
        // Round 0 takes the bad reply. Round 1 shows that the client can send again and that no
        // frame of the first reply is mistaken for the second.
        for (int round = 0; round < 2; ++round) {
            std::unique_ptr<AMessage> request(client->CreateMessage());
            request->SetType("qv.dov.Ask");
            ASSERT_TRUE(client->SendNext(request.get(), 5000, nullptr)) << "round " << round;
            std::unique_ptr<AMessage> reply(client->ReceiveNext(5000, nullptr));
            if (round == 0) {
                // Too few frames lose the reply, so null is returned; too many only lose the
                // surplus, so the reply is still delivered.
                EXPECT_EQ(reply != nullptr, c.delivered);
                EXPECT_EQ(log.CountMentions(c.logLine), 1) << log.Dump();
            } else {
                ASSERT_NE(reply, nullptr);
                EXPECT_EQ(reply->GetType(), "qv.dov.Ask.Reply");
                EXPECT_EQ(PayloadText(reply.get()), "ok");
            }
        }
    }
}

TEST(RequestReplyWireTest, ReceiveWithoutWaitingAndClosing) {
    ScriptedRouter server([](const Frames&) { return Frames{}; });
    TestContext test;
    AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "");
    ASSERT_NE(client, nullptr);
    // A request the peer never answers; looking for its reply without waiting finds nothing yet.
    std::unique_ptr<AMessage> unanswered(client->CreateMessage());
    ASSERT_TRUE(client->SendNext(unanswered.get(), 5000, nullptr));
    bool timedOut = false;
    EXPECT_EQ(client->ReceiveNext(0, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);

    test.context->GetPipeProvider()->MarkPipesClosing();
    std::unique_ptr<AMessage> request(client->CreateMessage());
    // Preset to true, the opposite of what is expected, so that the false below shows that
    // SendNext cleared it even though it refused to send.
    timedOut = true;
    // With an unlimited wait this would hang if closing were not checked before the socket is
    // used.
    EXPECT_FALSE(client->SendNext(request.get(), kMessageWaitForeverMs, &timedOut));
    EXPECT_FALSE(timedOut) << "request/reply pipes clear the flag first";
    EXPECT_EQ(client->ReceiveNext(kMessageWaitForeverMs, &timedOut), nullptr);
    // The one request counted is the unanswered one sent before closing. WaitFor is needed because
    // the server may receive it some time after SendNext returned.
    EXPECT_TRUE(WaitFor([&] { return server.RequestCount() == 1; }, 5s)) << "nothing went out after closing";
}

// A bounded wait borrows the socket's own time-out option for the call and puts it back.
TEST(RequestReplyWireTest, BoundedWaitsLeaveTheSocketsOwnTimeOuts) {
    ScriptedRouter server([](const Frames&) { return Frames{}; });
    TestContext test;
    AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "");
    ASSERT_NE(client, nullptr);
    std::unique_ptr<AMessage> request(client->CreateMessage());
    ASSERT_TRUE(client->SendNext(request.get(), 1000, nullptr));
    auto* socket = dynamic_cast<ZMQMessagePipeBase*>(client)->GetSocket();
    // Read after a send bounded to 1000 ms, so neither option may still hold 1000. The -1 for
    // sending means no limit.
    EXPECT_EQ(socket->get(zmq::sockopt::rcvtimeo), 60000);
    EXPECT_EQ(socket->get(zmq::sockopt::sndtimeo), -1);
    bool timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    // No reply will come, so this wait runs out after 60 ms. A REQ socket cannot send again while
    // a reply is outstanding, which is why the pipe replaces the socket.
    EXPECT_EQ(client->ReceiveNext(60, &timedOut), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
    EXPECT_TRUE(timedOut);
    // The unanswered request was given up with the old socket; the fresh one has the provider's options.
    socket = dynamic_cast<ZMQMessagePipeBase*>(client)->GetSocket();
    EXPECT_EQ(socket->get(zmq::sockopt::rcvtimeo), 60000);
    EXPECT_EQ(socket->get(zmq::sockopt::linger), 0);
}

TEST(RequestReplyWireTest, UseFromAnotherThreadIsTraced) {
    ScriptedRouter server([](const Frames& request) { return Frames{"", request[1] + ".Reply", ""}; });
    TestContext test;
    AMessagePipeRequestReply* client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "");
    ASSERT_NE(client, nullptr);
    // Captured at trace level, since the note about the wrong thread is a trace line and would be
    // missed at a higher threshold.
    LogCapture log(kLogLevelTrace);
    std::thread other([client] {
        std::unique_ptr<AMessage> request(client->CreateMessage());
        EXPECT_TRUE(client->SendNext(request.get(), 5000, nullptr));
        std::unique_ptr<AMessage> reply(client->ReceiveNext(5000, nullptr));
        EXPECT_NE(reply, nullptr);
    });
    // The join comes before the client is used here again: a ZeroMQ socket may move between
    // threads, but only with full synchronisation in between, never in parallel.
    other.join();
    // One line for the send and one for the receive; the thread that obtained the client counts as
    // the right one, as the second half shows with zero lines.
    EXPECT_EQ(log.CountMentions("from wrong thread"), 2);
    log.Clear();
    std::unique_ptr<AMessage> request(client->CreateMessage());
    EXPECT_TRUE(client->SendNext(request.get(), 5000, nullptr));
    std::unique_ptr<AMessage> reply(client->ReceiveNext(5000, nullptr));
    EXPECT_EQ(log.CountMentions("from wrong thread"), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Request/reply server side

namespace {

class RequestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = test.context->GetPipeProvider()->GetRequestReplyServer(
            MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.wire"), "device");
        ASSERT_NE(server, nullptr);
        // The port comes from the address the server reports rather than from the one requested
        // above. The text after the last colon is the port, so "localhost:17975" gives "17975".
        const std::string& endpoint = server->GetAddress().endpoint;
        // With linger 0, replies or requests still unsent at the end do not hold up the
        // termination of the peer context.
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("tcp://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1));
    }

    // A DEALER speaks to REP with the empty delimiter a REQ would add, and can send any frames at all.
    void Request(const Frames& frames) {
        // Without the empty first frame a REP socket would not accept the message as a request.
        // Malformed cases put their faults after it, so that they reach the server's own checks.
        Frames withDelimiter{""};
        withDelimiter.insert(withDelimiter.end(), frames.begin(), frames.end());
        SendFrames(dealer, withDelimiter);
    }

    // Returns identity, type and payload with the delimiter removed. On a time-out the failure is
    // recorded and the result is empty, which the guard below allows for.
    Frames Answer() {
        Frames frames;
        EXPECT_TRUE(RecvFrames(dealer, frames, 5s));
        if (!frames.empty()) {
            frames.erase(frames.begin());  // the delimiter
        }
        return frames;
    }

    TestContext test;
    zmq::context_t peerContext;
    zmq::socket_t dealer{peerContext, zmq::socket_type::dealer};
    AMessagePipeRequestReply* server = nullptr;
};

}  // namespace

TEST_F(RequestServerTest, MalformedRequestGetsErrorAndServerStaysInStep) {
    LogCapture log(kLogLevelVerbose);
    // Only identity and type, no payload frame.
    Request({"", "qv.sd.Short"});
    // The caller gets null and has nothing to answer. The server sends the error itself, because a
    // REP socket has to reply before it can receive again.
    EXPECT_EQ(server->ReceiveNext(5000, nullptr), nullptr);
    EXPECT_EQ(log.CountMentions("expected MORE after frame: "), 1);
    const Frames answer = Answer();
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[1], "qv.dov.Error");
    qv::dov::Error error;
    ASSERT_TRUE(error.ParseFromString(answer[2]));
    EXPECT_NE(error.message().find("Malformed request"), std::string::npos);

    // A complete exchange after the error shows that the socket went back to receiving and that no
    // frame of the short request was left behind.
    Request({"", "qv.sd.Good", "body"});
    std::unique_ptr<AMessage> request(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetType(), "qv.sd.Good");
    EXPECT_TRUE(request->senderIdentity.empty());
    std::unique_ptr<AMessage> reply(server->CreateMessage());
    reply->SetType("qv.sd.Good.Reply");
    ASSERT_TRUE(server->SendNext(reply.get(), kMessageWaitForeverMs, nullptr));
    EXPECT_EQ(Answer(), (Frames{"", "qv.sd.Good.Reply", ""}));
}

TEST_F(RequestServerTest, UnansweredRequestIsAnsweredWithErrorBeforeTheNextOne) {
    Request({"", "qv.sd.First", ""});
    std::unique_ptr<AMessage> first(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(first, nullptr);
    // Sent while the first request is still open: no SendNext has been called for it.
    Request({"", "qv.sd.Second", ""});
    LogCapture log(kLogLevelVerbose);
    // To take the second request the server must first close the first exchange, so this call
    // sends an error in its place and logs it.
    std::unique_ptr<AMessage> second(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetType(), "qv.sd.Second");
    EXPECT_EQ(log.CountMentions("was not answered"), 1);
    const Frames answer = Answer();
    ASSERT_EQ(answer.size(), 3u);
    // The error belongs to the first request; the second one has had no reply yet, so this is the
    // only answer waiting.
    EXPECT_EQ(answer[1], "qv.dov.Error");
}

// A peer that sends a message without the request envelope and goes away before the server reads it must not
// cost the next peer its reply: each junk peer below is followed by a well-formed request from a REQ client.
TEST_F(RequestServerTest, JunkPeerThatLeavesCostsNoOtherPeerItsReply) {
    const std::string endpoint = server->GetAddress().endpoint;
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const std::vector<std::pair<std::string, std::function<void()>>> junkPeers = {
        {"a DEALER sending the single frame 'x'",
         [&] {
             // A local socket, so it is closed when the lambda returns and the peer is gone by the
             // time the server reads. The single frame has no empty delimiter before it.
             zmq::socket_t junk(peerContext, zmq::socket_type::dealer);
             junk.connect("tcp://127.0.0.1:" + std::to_string(port));
             SendFrames(junk, {"x"});
         }},
        {"raw TCP bytes of an old-style peer",
         [&] {
             // Written straight to the TCP port without a ZeroMQ socket, so the server's library
             // meets bytes that do not come from a current peer.
             ASSERT_TRUE(SendRawTcp(port, Bytes({0x01, 0x00, 0x04, 0x00, 0x41, 0x42, 0x43})));
         }},
    };
    // One client serves all rounds. A single lost reply would leave this REQ socket waiting and
    // block its next request, so the damage could not go unnoticed.
    zmq::socket_t client(peerContext, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    // The library's own receive limit of 1500 ms, so a lost reply fails the test instead of
    // hanging it.
    client.set(zmq::sockopt::rcvtimeo, 1500);
    client.connect("tcp://127.0.0.1:" + std::to_string(port));
    LogCapture log;
    for (const auto& [name, sendJunk] : junkPeers) {
        // Repeated, so that trouble which shows only after an earlier junk peer has left its
        // traces is also met.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(name + ", round " + std::to_string(round));
            sendJunk();
            std::this_thread::sleep_for(50ms);  // the junk peer is gone before the server reads
            SendFrames(client, {"client", "qv.sd.HeadposeGetPosition", ""});
            std::unique_ptr<AMessage> request(server->ReceiveNext(5000, nullptr));
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(request->GetType(), "qv.sd.HeadposeGetPosition");
            EXPECT_EQ(request->senderIdentity, "client");
            std::unique_ptr<AMessage> reply(server->CreateMessage());
            reply->SetType("qv.sd.HeadposeGetPosition.Reply");
            ASSERT_TRUE(server->SendNext(reply.get(), kMessageWaitForeverMs, nullptr));
            Frames answer;
            ASSERT_TRUE(RecvFrames(client, answer, 5s)) << "the reply was lost";
            EXPECT_EQ(answer, (Frames{"", "qv.sd.HeadposeGetPosition.Reply", ""}));
        }
    }
}

// Peers that ask and never read cost the server a bounded share of their replies: the rest are dropped (their own
// loss, with a line), while a peer that reads each reply before it asks again gets every one. One silent peer reads
// at last and finds only what the server and the kernel's buffers still held for it; what the other left unread is
// counted out once it leaves. (ZeroMQ alone queues a thousand replies a connection.)
TEST_F(RequestServerTest, RepliesAPeerNeverReadsStayBoundedWhileAnotherPeerIsAnswered) {
    // The dealer's connected address is reused, so the new peers reach the same server without
    // working out the port again.
    const std::string endpoint = dealer.get(zmq::sockopt::last_endpoint);
    auto silentPeer = [&] {
        zmq::socket_t silent(peerContext, zmq::socket_type::dealer);
        silent.set(zmq::sockopt::linger, 0);
        silent.set(zmq::sockopt::rcvhwm, 1);  // what it leaves unread stays with the server, not in its own queue
        silent.set(zmq::sockopt::rcvbuf, 4096);
        silent.connect(endpoint);
        return silent;
    };
    zmq::socket_t readsAtLast = silentPeer();
    zmq::socket_t leaves = silentPeer();
    zmq::socket_t reader(peerContext, zmq::socket_type::req);
    reader.set(zmq::sockopt::linger, 0);
    reader.connect(endpoint);
    const std::string body(64 * 1024, 'r');
    constexpr int kAsked = 400;  // 25 MiB of replies for each silent peer
    // Returns nothing so that the fatal assertions can be used inside. They end only the lambda,
    // which is why the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
    auto answer = [&](const std::string& expectedType) {
        std::unique_ptr<AMessage> request(server->ReceiveNext(5000, nullptr));
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(request->GetType(), expectedType);
        std::unique_ptr<AMessage> reply(server->CreateMessage());
        reply->SetType(expectedType + ".Reply");
        FillPayload(reply.get(), body);
        // Must succeed even when the reply is dropped for a peer that does not read: the server's
        // loop is not held up by it, and the loss is reported in the log only.
        ASSERT_TRUE(server->SendNext(reply.get(), kMessageWaitForeverMs, nullptr));
    };

    LogCapture log;
    int answered = 0;
    for (int asked = 0; asked < kAsked; ++asked) {
        for (zmq::socket_t* silent : {&readsAtLast, &leaves}) {
            // The leading empty frame is the delimiter, which a DEALER has to supply itself; the
            // REQ socket used for the reader adds its own.
            SendFrames(*silent, {"", "silent", "qv.sd.Silent", ""});
            ASSERT_NO_FATAL_FAILURE(answer("qv.sd.Silent"));
        }
        // Checked after each pair of replies and not just at the end, so a brief overshoot is
        // caught as well. The factor 2 stands for the two silent connections.
        EXPECT_LE(UnreadReplies::Total().bytes, 2 * UnreadReplies::kLimits.connectionBytes);
        // True for 0, 20, 40 and so on up to 380, which makes 20 exchanges and matches kAsked / 20
        // below.
        if (asked % 20 == 0) {
            SendFrames(reader, {"reader", "qv.sd.Reader", ""});
            ASSERT_NO_FATAL_FAILURE(answer("qv.sd.Reader"));
            Frames frames;
            ASSERT_TRUE(RecvFrames(reader, frames, 5s)) << "the reading peer lost its reply " << asked;
            // Three frames because the REQ socket has already removed the delimiter. The last one
            // is the 64 KiB body, so its size shows that the reply came whole.
            EXPECT_EQ(frames.size(), 3u);
            EXPECT_EQ(frames.back().size(), body.size());
            ++answered;
        }
    }
    EXPECT_EQ(answered, kAsked / 20);
    EXPECT_GE(log.CountMentions("Dropped a reply on"), 1) << log.Dump();

    int delivered = 0;
    // Reads until one second passes without a reply. The loop condition fails on that time-out,
    // and the frames are cleared between rounds.
    for (Frames frames; RecvFrames(readsAtLast, frames, 1s); frames.clear()) {
        ++delivered;
    }
    EXPECT_GE(delivered, 1);
    // Fewer than 200 of the 400 replies: had none been dropped, all of them would still arrive
    // here.
    EXPECT_LT(delivered, kAsked / 2);

    // Guards the check after it: if nothing were counted now, a count of zero after the close
    // would prove nothing.
    EXPECT_GT(UnreadReplies::Total().replies, 0) << "nothing waited for the peer that leaves";
    leaves.close();
    // The server's socket learns of the closed connection when its owner next uses it, as a device does each update.
    EXPECT_TRUE(WaitFor([&] {
        // A receive that does not wait lets the socket process the disconnect. No request is
        // expected, and the replies held for the closed connection are taken off the total.
        std::unique_ptr<AMessage> none(server->ReceiveNext(0, nullptr));
        return UnreadReplies::Total().replies == 0;
    })) << UnreadReplies::Total().replies
        << " replies still counted after the peer left";
}

TEST_F(RequestServerTest, RequestOver64MiBIsRefusedAndTheServerServesOn) {
    // 67108865 bytes, one more than 64 MiB, so the smallest size over the limit is tried.
    Request({"", "qv.sd.Big", std::string((size_t{64} << 20) + 1, 'b')});
    std::unique_ptr<AMessage> big(server->ReceiveNext(1000, nullptr));
    EXPECT_EQ(big, nullptr) << "the oversized request reached the server";

    // A separate connection, so the check does not depend on what became of the dealer's after the
    // oversized message.
    zmq::socket_t client(peerContext, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(dealer.get(zmq::sockopt::last_endpoint));
    SendFrames(client, {"", "qv.sd.Small", "s"});
    // A longer wait than above, leaving room for a busy machine; the refused request must not come
    // up here in place of the small one.
    std::unique_ptr<AMessage> small(server->ReceiveNext(10000, nullptr));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->GetType(), "qv.sd.Small");
}
