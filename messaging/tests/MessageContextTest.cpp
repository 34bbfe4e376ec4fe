// The protobuf codec and the multi-reader poll of a message context.
#include <gtest/gtest.h>

#include "dov.pb.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "vdsrequests.pb.h"

using namespace messagingtest;
using namespace std::chrono_literals;

TEST(CodecTest, EncodeRefusesUninitialisedAndKeepsPayload) {
    TestContext test;
    ZMQMessage wire;
    // The old text is a marker: a refused encode must leave the payload as it was.
    wire.payload.rebuild("old", 3);
    qv::dov::Error unset;
    LogCapture log(kLogLevelVerbose);
    EXPECT_FALSE(test.context->EncodeMessage(unset, &wire));
    EXPECT_EQ(log.CountMentions("protoMessage 'qv.dov.Error' is not initialized"), 1);
    EXPECT_EQ(ToText(wire.payload), "old");
    // The null target is reported as an error of its own, although the message is still unset as
    // well.
    EXPECT_FALSE(test.context->EncodeMessage(unset, nullptr));
    EXPECT_EQ(log.CountMentions("wireMessage is null"), 1);
}

TEST(CodecTest, EncodeDecodeRoundTripAndTypeCheck) {
    TestContext test;
    qv::dov::Empty empty;
    ZMQMessage wire;
    // Empty serialises to zero bytes, so the old payload would remain if encoding skipped the
    // write for an empty result.
    wire.payload.rebuild("old", 3);
    ASSERT_TRUE(test.context->EncodeMessage(empty, &wire));
    EXPECT_EQ(wire.payload.size(), 0u) << "a zero-size message gives an empty payload";

    qv::dov::Error error;
    error.set_message("bad things");
    ZMQChannelMessage event;
    ASSERT_TRUE(test.context->EncodeMessage(error, &event));
    // DecodeMessage compares this type with that of its target before it parses, so it must be set
    // to match.
    event.SetType(error.GetTypeName());
    qv::dov::Error decoded;
    ASSERT_TRUE(test.context->DecodeMessage(&event, decoded));
    EXPECT_EQ(decoded.message(), "bad things");

    // Another type is not even parsed.
    qv::dov::GetDeviceInfo other;
    // Parsing would clear this field first, so finding "keep" afterwards shows that the target was
    // not touched.
    other.set_device_name("keep");
    EXPECT_FALSE(test.context->DecodeMessage(&event, other));
    EXPECT_EQ(other.device_name(), "keep");
    EXPECT_FALSE(test.context->DecodeMessage(nullptr, decoded));

    // The right type with a payload that lacks the required field fails the full parse.
    ZMQMessage missingField;
    missingField.SetType("qv.dov.Error");
    // An empty payload is valid wire data in itself; the decode fails because the required message
    // field is not in it.
    EXPECT_FALSE(test.context->DecodeMessage(&missingField, decoded));
    // Garbage bytes fail too.
    missingField.payload.rebuild("\xff\xff\xff", 3);
    EXPECT_FALSE(test.context->DecodeMessage(&missingField, decoded));
}

namespace {

// Implements the reader interface without a ZeroMQ socket, so PollReaders has nothing to poll and
// must skip it. The address is a member because GetAddress returns a reference.
class NotAZmqReader : public AMessageReader {
public:
    AMessageContext* GetContext() const override { return nullptr; }
    const MessageAddress& GetAddress() const override { return address; }
    AMessage* ReceiveNext(int64_t, bool*) override { return nullptr; }
    MessageAddress address;
};

// The zero bytes are appended as a counted string, since a literal would end at the first of them.
// The tests expect GetType to return the type without them.
std::string Header(const std::string& type) {
    return type + std::string(6, '\0');
}

class PollReadersTest : public RawPublisherTest {
public:
    PollReadersTest() : RawPublisherTest("qv.") {}
};

}  // namespace

TEST_F(PollReadersTest, NothingToPoll) {
    std::vector<std::pair<AMessageReader*, AMessage*>> received;
    // This stale entry shows that PollReaders empties the result list even when it returns false.
    received.emplace_back(nullptr, nullptr);
    LogCapture log(kLogLevelVerbose);
    EXPECT_FALSE(test.context->PollReaders({}, received, 0, nullptr));
    EXPECT_TRUE(received.empty());
    NotAZmqReader foreign;
    // Starts as true so that the check below proves the call sets it to false: having nothing to
    // poll is not a time-out.
    bool timedOut = true;
    EXPECT_FALSE(test.context->PollReaders({&foreign}, received, 0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(log.CountMentions("Ignoring non-ZMQ reader: "), 1);
}

TEST_F(PollReadersTest, DrainsQueuedEventsInOrderAndPollsDuplicatesOnce) {
    for (const char* type : {"qv.one", "qv.two", "qv.three"}) {
        SendFrames(pub, {Header(type), ""});
    }
    // Each poll drains what has arrived, in order; a loaded machine may deliver the burst in parts.
    NotAZmqReader foreign;
    std::vector<std::pair<AMessageReader*, AMessage*>> received;
    LogCapture log(kLogLevelVerbose);
    int polls = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            ++polls;
            std::vector<std::pair<AMessageReader*, AMessage*>> drained;
            // PollReaders empties its result list, so each round uses a fresh one and appends it
            // to the total. The foreign reader stands between the two mentions of the listener and
            // must not keep it from being read.
            const bool polled = test.context->PollReaders({listener, &foreign, listener}, drained, 0, nullptr);
            received.insert(received.end(), drained.begin(), drained.end());
            // A failed poll also ends the wait; the size check below then reports the missing
            // events.
            return !polled || received.size() >= 3;
        },
        10s));
    ASSERT_EQ(received.size(), 3u) << "the listener named twice is read once";
    const char* expected[] = {"qv.one", "qv.two", "qv.three"};
    for (size_t index = 0; index < received.size(); ++index) {
        EXPECT_EQ(received[index].first, listener);
        EXPECT_EQ(received[index].second->GetType(), expected[index]);
        // The caller owns the received messages.
        delete received[index].second;
    }
    // The number of polls depends on how the burst arrives, so they are counted: one line for the
    // foreign reader in each.
    EXPECT_EQ(log.CountMentions("Ignoring non-ZMQ reader"), polls);

    // Nothing left: true with an empty list after the wait.
    const auto start = std::chrono::steady_clock::now();
    // The list still holds three entries whose messages were deleted above. The call drops the
    // entries without touching those messages.
    EXPECT_TRUE(test.context->PollReaders({listener}, received, 30, nullptr));
    EXPECT_TRUE(received.empty());
    // Leaves 5 ms of slack below the 30 ms time-out for clock and timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

// A request/reply server polled with listeners yields one request at a time, so it can answer it.
TEST(PollReadersServerTest, RequestServerYieldsOneRequestPerPoll) {
    TestContext test;
    AMessagePipeRequestReply* server = test.context->GetPipeProvider()->GetRequestReplyServer(
        MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.poll"), "poll");
    ASSERT_NE(server, nullptr);
    const std::string& endpoint = server->GetAddress().endpoint;
    // Declared before the sockets so that it is destroyed after them: closing a ZeroMQ context
    // waits until its sockets are closed.
    zmq::context_t peerContext;
    std::vector<std::unique_ptr<zmq::socket_t>> peers;
    for (int index = 0; index < 2; ++index) {
        peers.push_back(std::make_unique<zmq::socket_t>(peerContext, zmq::socket_type::req));
        peers.back()->set(zmq::sockopt::linger, 0);
        // Takes the port from the server's own address, the part after the last colon: an endpoint
        // ending in ":17975" gives "17975".
        peers.back()->connect("tcp://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1));
        // Both requests are sent before the first poll, so a poll that drained the server as it
        // drains a listener could return two.
        SendFrames(*peers.back(), {"", "qv.sd.Req" + std::to_string(index), ""});
    }
    LogCapture log(kLogLevelVerbose);
    for (int answered = 0; answered < 2; ++answered) {
        std::vector<std::pair<AMessageReader*, AMessage*>> received;
        ASSERT_TRUE(test.context->PollReaders({server}, received, 5000, nullptr));
        ASSERT_EQ(received.size(), 1u);
        delete received[0].second;
        std::unique_ptr<AMessage> reply(server->CreateMessage());
        // The reply goes out before the next poll, while its request is the only one taken.
        ASSERT_TRUE(server->SendNext(reply.get(), kMessageWaitForeverMs, nullptr));
    }
    for (auto& peer : peers) {
        Frames frames;
        // The loop above does not check whose request came first; it is enough that each peer gets
        // an answer.
        EXPECT_TRUE(RecvFrames(*peer, frames, 5s));
    }
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}
