// Send, publish, receive one of several types, and error answers.
#include <gtest/gtest.h>

#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "sparsedevicerequests.pb.h"
#include "vdsrequests.pb.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// Fills in the fields the message needs to count as initialised, so that Send accepts it.
// UninitialisedMessageIsNotSent uses the same type with nothing set.
qv::dov::RegisterDeviceApplication Request() {
    qv::dov::RegisterDeviceApplication request;
    request.set_name("app");
    request.set_label("App");
    request.set_process_id(42);
    return request;
}

// The partial form skips the check for missing required fields, so an incomplete message can be
// turned into bytes as well.
std::string Serialized(const google::protobuf::MessageLite& message) {
    return message.SerializePartialAsString();
}

// Serves both directions: as the payload of a queued answer and as the bytes expected in a
// received frame.
std::string ErrorPayload(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    return Serialized(error);
}

// A client pipe whose peer answers every request with the frames the test has queued.
class MessageUtilsTest : public ::testing::Test {
protected:
    // The script runs on the router's thread while the test queues answers on its own, hence the
    // lock. The request's frames are identity, type and payload, so request[1] is the type. With
    // nothing queued, the answer is that type plus ".Reply" with an empty payload.
    MessageUtilsTest()
        : server([this](const Frames& request) {
              std::lock_guard<std::mutex> lock(mutex);
              requests.push_back(request);
              Frames answer = answers.empty() ? Frames{"", request[1] + ".Reply", ""} : answers.front();
              if (!answers.empty()) {
                  answers.erase(answers.begin());
              }
              return answer;
          }) {}

    void SetUp() override {
        client = test.context->GetPipeProvider()->GetRequestReplyClient(server.Address(), "utils");
        ASSERT_NE(client, nullptr);
    }

    // Has to be called before the request is sent, since the router answers as soon as the request
    // arrives. Answers are used up in the order they were queued, one for each request.
    void Answer(const std::string& type, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(Frames{"", type, payload});
    }

    // Members are destroyed in reverse order, so the mutex and both vectors must stay declared
    // before the server: its destructor joins the thread whose script uses them.
    std::mutex mutex;
    std::vector<Frames> answers;
    std::vector<Frames> requests;
    ScriptedRouter server;
    TestContext test;
    AMessagePipeRequestReply* client = nullptr;
};

}  // namespace

TEST(MessageUtilsNullTest, NullPipesAreReported) {
    LogCapture log(kLogLevelVerbose);
    // Starts as true so that a cleared flag can be told from an untouched one.
    bool timedOut = true;
    EXPECT_FALSE(MessageUtils::Send(nullptr, Request(), 0, &timedOut));
    EXPECT_FALSE(timedOut) << "Send clears the caller's flag first";
    EXPECT_FALSE(MessageUtils::SendEvent(nullptr, 0, "c", Request(), 0, &timedOut));
    qv::dov::Error error;
    // Send has cleared the flag by now, so it is set again for the opposite check on Receive.
    timedOut = true;
    EXPECT_FALSE(MessageUtils::Receive(nullptr, error, 0, &timedOut));
    EXPECT_TRUE(timedOut) << "Receive leaves the flag as the caller set it";
    EXPECT_FALSE(MessageUtils::ReceiveOneOf(nullptr, error, error, 0, &timedOut));
    EXPECT_FALSE(MessageUtils::SendError<qv::dov::Error>(nullptr, "x"));

    const std::vector<CapturedRecord> lines = log.Records();
    // Five calls, one line from each, in call order.
    ASSERT_EQ(lines.size(), 5u) << log.Dump();
    EXPECT_EQ(lines[0].message, "Message writer for send is nullptr");
    EXPECT_EQ(lines[0].function, "MessageUtils::Send");
    EXPECT_EQ(lines[1].message, "Message sender for send is nullptr");
    EXPECT_EQ(lines[1].function, "MessageUtils::SendEvent");
    EXPECT_EQ(lines[2].message, "Message reader for receive command is nullptr");
    EXPECT_EQ(lines[3].function, "MessageUtils::ReceiveOneOf");
    EXPECT_EQ(lines[4].message, "Message writer for send is nullptr");
}

TEST_F(MessageUtilsTest, UninitialisedMessageIsNotSent) {
    LogCapture log(kLogLevelVerbose);
    // Nothing is set, so the required fields are missing and encoding must fail before anything
    // reaches the socket.
    qv::dov::RegisterDeviceApplication incomplete;
    EXPECT_FALSE(MessageUtils::Send(client, incomplete, 1000, nullptr));
    const std::vector<CapturedRecord> lines = log.Records();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].message, "protoMessage 'qv.dov.RegisterDeviceApplication' is not initialized");
    EXPECT_EQ(lines[1].message, "Failed to encode message to qv.dov.RegisterDeviceApplication");
    EXPECT_EQ(server.RequestCount(), 0);
}

TEST_F(MessageUtilsTest, ReceiveMatchesTypeAndPayload) {
    struct Case {
        const char* name;
        std::string type;
        std::string payload;
        bool received;
        std::vector<std::string> lines;
    };
    // The reply carries an id so that its payload parses; the last case shows that the right type
    // with an empty payload is rejected, and then the line names the same type as wanted and got.
    // An error answer adds its text in parentheses as a second line.
    qv::dov::RegisterDeviceApplication_Reply reply;
    reply.set_application_id(7);
    const Case cases[] = {
        {"the reply", "qv.dov.RegisterDeviceApplication.Reply", Serialized(reply), true, {}},
        {"an error answer",
         "qv.dov.Error",
         ErrorPayload("refused"),
         false,
         {"Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply, got qv.dov.Error", "(refused)"}},
        {"the wanted type that does not parse",
         "qv.dov.RegisterDeviceApplication.Reply",
         "",
         false,
         {"Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply, got "
          "qv.dov.RegisterDeviceApplication.Reply"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a full round on the same client. A rejected answer has still been read, so
        // the next request can be sent.
        Answer(c.type, c.payload);
        ASSERT_TRUE(MessageUtils::Send(client, Request(), 5000, nullptr));
        // Opened after Send, so that only the lines of Receive are counted.
        LogCapture log(kLogLevelVerbose);
        qv::dov::RegisterDeviceApplication_Reply received;
        // Preset to true: an answer of the wrong type or with a bad payload must clear it, because
        // something did arrive in time.
        bool timedOut = true;
        EXPECT_EQ(MessageUtils::Receive(client, received, 5000, &timedOut), c.received);
        EXPECT_FALSE(timedOut);
        const std::vector<CapturedRecord> lines = log.Records();
        ASSERT_EQ(lines.size(), c.lines.size()) << log.Dump();
        for (size_t index = 0; index < lines.size(); ++index) {
            EXPECT_EQ(lines[index].message, c.lines[index]);
            EXPECT_EQ(lines[index].level, kLogLevelError);
        }
        if (c.received) {
            EXPECT_EQ(received.application_id(), 7u);
        }
    }
}

TEST_F(MessageUtilsTest, ReceiveOneOfFillsTheFirstMatch) {
    // The error answer is one of the wanted types: filled, true.
    Answer("qv.dov.Error", ErrorPayload("why"));
    ASSERT_TRUE(MessageUtils::Send(client, Request(), 5000, nullptr));
    qv::dov::RegisterDeviceApplication_Reply reply;
    qv::dov::Error error;
    // The reply comes first in the argument list but its type does not match, so it stays
    // uninitialised and the error is filled instead.
    EXPECT_TRUE(MessageUtils::ReceiveOneOf(client, reply, error, 5000, nullptr));
    EXPECT_TRUE(error.IsInitialized());
    EXPECT_EQ(error.message(), "why");
    EXPECT_FALSE(reply.IsInitialized());

    // Two messages of one type: always the first.
    Answer("qv.dov.Error", ErrorPayload("first"));
    ASSERT_TRUE(MessageUtils::Send(client, Request(), 5000, nullptr));
    qv::dov::Error a;
    qv::dov::Error b;
    // Both arguments have the type that arrives. Matching stops at the first, so b never gets its
    // message.
    EXPECT_TRUE(MessageUtils::ReceiveOneOf(client, a, b, 5000, nullptr));
    EXPECT_EQ(a.message(), "first");
    EXPECT_FALSE(b.IsInitialized());

    // None matches: the three-type line, without a comma before "got".
    Answer("qv.dov.Empty", "");
    ASSERT_TRUE(MessageUtils::Send(client, Request(), 5000, nullptr));
    LogCapture log(kLogLevelVerbose);
    qv::dov::RegisterDeviceApplication_Error nested;
    // The line lists the wanted types in argument order, which is why the error comes last in the
    // expected text.
    EXPECT_FALSE(MessageUtils::ReceiveOneOf(client, reply, nested, error, 5000, nullptr));
    EXPECT_EQ(log.CountMentions("Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply or "
                                "qv.dov.RegisterDeviceApplication.Error or qv.dov.Error got qv.dov.Empty"),
              1u)
        << log.Dump();
}

TEST(MessageUtilsEventTest, SendEventPutsChannelNameAndNumberInTheHeader) {
    TestContext test;
    zmq::context_t peerContext;
    zmq::socket_t sub(peerContext, zmq::socket_type::sub);
    const int port = BindLoopback(sub);
    // ZeroMQ compares a subscription with the start of the first frame. The header begins with the
    // type name, so the name alone is enough as a filter.
    sub.set(zmq::sockopt::subscribe, "qv.dov.Error");
    AMessagePipeEventSender* sender = test.context->GetPipeProvider()->GetEventSender(SocketAddress(port), "e", 1);
    ASSERT_NE(sender, nullptr);
    qv::dov::Error event;
    event.set_message("payload");
    Frames frames;
    // A publisher drops events until the subscription has reached it, so the event is sent again
    // on each attempt, followed by a wait of up to 20 ms for one to arrive.
    ASSERT_TRUE(WaitFor(
        [&] {
            EXPECT_TRUE(MessageUtils::SendEvent(sender, 258, "chan", event, kMessageWaitForeverMs, nullptr));
            return RecvFrames(sub, frames, 20ms);
        },
        5s));
    ASSERT_EQ(frames.size(), 2u);
    // The header is 22 bytes: 12 for the type, a zero, 4 for "chan", a zero, and the number in 4
    // bytes with the lowest first. 258 is 0x0102, hence 02 01 00 00. The length must be given
    // because the text contains zero bytes, at the first of which a plain C string would end.
    EXPECT_EQ(frames[0], std::string("qv.dov.Error\0chan\0\x02\x01\0\0", 22));
    EXPECT_EQ(frames[1], ErrorPayload("payload"));
}

// A device answers a request it cannot handle with an error text, through its request server.
TEST(MessageUtilsErrorTest, SendErrorAndLogAnswersEveryRequestAndLimitsItsLines) {
    TestContext test;
    AMessagePipeRequestReply* server = test.context->GetPipeProvider()->GetRequestReplyServer(
        MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.errors"), "errors");
    ASSERT_NE(server, nullptr);
    // The pipe's address holds the port that was really bound, which the raw peer needs to
    // connect; it is the text after the last colon.
    const std::string& endpoint = server->GetAddress().endpoint;
    zmq::context_t peerContext;
    zmq::socket_t req(peerContext, zmq::socket_type::req);
    // Without this, closing the peer's context could wait for a message that was never delivered.
    req.set(zmq::sockopt::linger, 0);
    req.connect("tcp://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1));

    // The REQ socket adds the empty delimiter itself, so only identity, type and payload are
    // given. It also insists on strict turns: each answer must be read before the next request
    // goes out.
    SendFrames(req, {"", "qv.sd.Unknown", ""});
    std::unique_ptr<AMessage> request(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(request, nullptr);
    // One line a second of this kind: a peer that repeats the request is answered every time, its lines counted.
    auto now = std::chrono::steady_clock::now();
    // Allows one line per second, measured on a clock the test moves by hand. The lambda holds now
    // by reference, so raising it later needs no sleep.
    LogRepeatLimiter repeats(1, 1s, [&now] { return now; });
    Frames frames;
    {
        LogCapture log(kLogLevelVerbose);
        // The percent sign has to come through unchanged in both the log line and the answer, so
        // the text must not be treated as a format string.
        EXPECT_TRUE(
            MessageUtils::SendErrorAndLog<qv::dov::Error>(server, "Command [ qv.sd.Unknown ] 100% unknown", repeats));
        const std::vector<CapturedRecord> lines = log.Records();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "Command [ qv.sd.Unknown ] 100% unknown");
        EXPECT_EQ(lines[0].function, "MessageUtils::SendErrorAndLog");
        ASSERT_TRUE(RecvFrames(req, frames, 5s));
        EXPECT_EQ(frames, (Frames{"", "qv.dov.Error", ErrorPayload("Command [ qv.sd.Unknown ] 100% unknown")}));

        // The clock stands still, so both repeats fall into the same second: each is answered,
        // neither is logged.
        for (int repeated = 0; repeated < 2; ++repeated) {
            SendFrames(req, {"", "qv.sd.Unknown", ""});
            // The server has to take in a request before it can answer, so this comes before every
            // SendErrorAndLog.
            request.reset(server->ReceiveNext(5000, nullptr));
            ASSERT_NE(request, nullptr);
            EXPECT_TRUE(MessageUtils::SendErrorAndLog<qv::dov::Error>(server, "again", repeats));
            ASSERT_TRUE(RecvFrames(req, frames, 5s));
            EXPECT_EQ(frames, (Frames{"", "qv.dov.Error", ErrorPayload("again")}));
        }
        EXPECT_EQ(log.Records().size(), 1u);

        // Opens the next interval. The line that follows reports the two "again" texts held back
        // before it.
        now += 1s;
        SendFrames(req, {"", "qv.sd.Unknown", ""});
        request.reset(server->ReceiveNext(5000, nullptr));
        ASSERT_NE(request, nullptr);
        EXPECT_TRUE(MessageUtils::SendErrorAndLog<qv::dov::Error>(server, "later", repeats));
        EXPECT_EQ(log.Messages().back(), "later (2 more like this in the last 1.0 s)");
        ASSERT_TRUE(RecvFrames(req, frames, 5s));
        EXPECT_EQ(frames, (Frames{"", "qv.dov.Error", ErrorPayload("later")}));
    }

    // The configuration handler answers with the request's own Error message.
    SendFrames(req, {"", "qv.sd.SetDeviceConfiguration", ""});
    request.reset(server->ReceiveNext(5000, nullptr));
    ASSERT_NE(request, nullptr);
    // The message type given as the template argument decides the type frame, so the nested Error
    // message is sent as "qv.sd.SetDeviceConfiguration.Error".
    EXPECT_TRUE(MessageUtils::SendError<qv::sd::SetDeviceConfiguration_Error>(server, "bad setting"));
    ASSERT_TRUE(RecvFrames(req, frames, 5s));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], "qv.sd.SetDeviceConfiguration.Error");
    qv::sd::SetDeviceConfiguration_Error error;
    ASSERT_TRUE(error.ParseFromString(frames[2]));
    EXPECT_EQ(error.message(), "bad setting");
}
