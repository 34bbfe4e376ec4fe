// The synchronous request against a raw ROUTER server: every answer form, time-outs, and the pipe staying usable.
#include <gtest/gtest.h>

#include "KeyMouseInput.pb.h"
#include "lifecycle.pb.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "vdsrequests.pb.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

const std::string kRequestType = "qv.dov.RegisterDeviceApplication";
// A nested protobuf message has a dotted full name, so the C++ class
// RegisterDeviceApplication_Reply travels under this string in the type frame of an answer.
const std::string kReplyType = "qv.dov.RegisterDeviceApplication.Reply";

// The default process id 42 equals the default specialId of Start(), so a plain Request() draws
// the scripted answer and any other id draws a normal reply.
qv::dov::RegisterDeviceApplication Request(int64_t processId = 42) {
    qv::dov::RegisterDeviceApplication request;
    request.set_name("app");
    request.set_label("App");
    request.set_process_id(processId);
    return request;
}

std::string ReplyPayload(uint32_t applicationId) {
    qv::dov::RegisterDeviceApplication_Reply reply;
    reply.set_application_id(applicationId);
    return reply.SerializeAsString();
}

// set_message() is called even for empty text, so ErrorPayload("") still carries the field, unlike
// an empty payload string. The same bytes also serve as a RegisterDeviceApplication.Error, whose
// text is read back through message() below.
std::string ErrorPayload(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    return error.SerializeAsString();
}

// The request's process id chooses the reply's application id, so a late reply is told from a fresh one.
uint32_t ApplicationIdFor(const Frames& request) {
    // Index 2 is the payload, after the empty frame 0 and the type name in frame 1. The partial
    // parse accepts absent required fields, and IsInitialized() then rejects them, so a message of
    // another kind ends as id 0 instead of a half-read id.
    qv::dov::RegisterDeviceApplication parsed;
    return parsed.ParsePartialFromString(request.at(2)) && parsed.IsInitialized()
               ? static_cast<uint32_t>(parsed.process_id())
               : 0;
}

// The reply type is built from the request's own type frame. The payload is a registration reply
// in each case, with application id 0 when the request was not a registration.
Frames NormalReply(const Frames& request) {
    return {"", request.at(1) + ".Reply", ReplyPayload(ApplicationIdFor(request))};
}

// Each test calls Start() to get a scripted server and a client pipe to it, sends through
// MessageUtils, and then proves with ExpectNextRequestWorks() that the pipe survived the outcome.
// The client pointer comes from the pipe provider and is not deleted here.
class SendReceiveTest : public ::testing::Test {
protected:
    // The request whose process id is `specialId` gets `special` (nothing: no answer at all) after `delay`; every
    // other request a normal reply. Keyed by content, not by order: a request still queued in a socket that the
    // client reopens may never arrive.
    void Start(Frames special, std::chrono::milliseconds delay = 0ms, uint32_t specialId = 42) {
        // The script captures by value because the router keeps calling it after Start() has
        // returned and its parameters are gone.
        server = std::make_unique<ScriptedRouter>([special, delay, specialId](const Frames& request) {
            // With specialId 0 this matches every request that does not parse as a complete
            // registration, because ApplicationIdFor() gives 0 for those.
            if (ApplicationIdFor(request) == specialId) {
                std::this_thread::sleep_for(delay);
                return special;
            }
            return NormalReply(request);
        });
        // The server has to exist first, since the pipe is requested for its address. The ASSERT
        // below returns from the enclosing function, which is why Start() must stay void.
        client = test.context->GetPipeProvider()->GetRequestReplyClient(server->Address(), "client");
        ASSERT_NE(client, nullptr);
    }

    // After any outcome the pipe carries the next request.
    void ExpectNextRequestWorks(int64_t processId = 99) {
        // timedOut starts as true, so the later check for false proves that the call wrote it. The
        // id comparison proves whose answer arrived: a stale reply to an earlier request would
        // carry that request's process id and not this one's.
        qv::dov::RegisterDeviceApplication_Reply reply;
        bool timedOut = true;
        EXPECT_TRUE(MessageUtils::SendReceive(client, Request(processId), reply, 5000, &timedOut));
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(reply.application_id(), static_cast<uint32_t>(processId));
    }

    // Members are destroyed in reverse order, so the server goes before the context that the
    // client pipe came from.
    TestContext test;
    std::unique_ptr<ScriptedRouter> server;
    AMessagePipeRequestReply* client = nullptr;
};

}  // namespace

TEST_F(SendReceiveTest, TwoTypeFormAnswers) {
    // One row is the whole multi-part answer of the server, the value SendReceive must return for
    // it, and the log text that must appear exactly once.
    struct Case {
        const char* name;
        Frames answer;
        bool result;
        std::string line;  // empty: no line at all
    };
    // The two-type form accepts only the reply and qv.dov.Error. An error whose text is present
    // but empty is still a protocol error, with nothing after the colon, while an error without
    // the field counts as unexpected, so its own name appears as both wanted and received. The
    // payload "\xff" cannot parse because its only byte announces a further byte that never comes.
    const Case cases[] = {
        {"reply", {"", kReplyType, ReplyPayload(7)}, true, ""},
        {"protocol error",
         {"", "qv.dov.Error", ErrorPayload("denied")},
         false,
         "got protocol error from qv.dov.RegisterDeviceApplication: denied"},
        {"protocol error with empty text",
         {"", "qv.dov.Error", ErrorPayload("")},
         false,
         "got protocol error from qv.dov.RegisterDeviceApplication: "},
        {"protocol error without its text",
         {"", "qv.dov.Error", ""},
         false,
         "Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply or qv.dov.Error, got "
         "qv.dov.Error"},
        {"wrong type",
         {"", "qv.dov.Empty", ""},
         false,
         "Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply or qv.dov.Error, got "
         "qv.dov.Empty"},
        {"the request's own error where none is wanted",
         {"", "qv.dov.RegisterDeviceApplication.Error", ErrorPayload("nested")},
         false,
         "Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply or qv.dov.Error, got "
         "qv.dov.RegisterDeviceApplication.Error"},
        {"reply that does not parse",
         {"", kReplyType, "\xff"},
         false,
         "Unexpected message received, wanted qv.dov.RegisterDeviceApplication.Reply or qv.dov.Error, got "
         "qv.dov.RegisterDeviceApplication.Reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server and pipe, so no answer or socket state carries over from
        // the row before.
        Start(c.answer);
        // The capture begins after Start(), which keeps lines logged during set-up out of the row
        // that demands an empty log.
        LogCapture log(kLogLevelVerbose);
        qv::dov::RegisterDeviceApplication_Reply reply;
        // An answer of any form, even a refused one, arrived in time, so the flag must change from
        // true to false in every row.
        bool timedOut = true;
        EXPECT_EQ(MessageUtils::SendReceive(client, Request(), reply, 5000, &timedOut), c.result);
        EXPECT_FALSE(timedOut);
        if (c.line.empty()) {
            EXPECT_TRUE(log.Records().empty()) << log.Dump();
            // 7 can only come from the scripted payload. A normal reply to the default request
            // would have carried 42.
            EXPECT_EQ(reply.application_id(), 7u);
        } else {
            EXPECT_EQ(log.CountMentions(c.line), 1) << log.Dump();
        }
        // This has to be read before the next request is sent, because LastRequest() would then
        // describe that one.
        EXPECT_EQ(server->LastRequest().at(0), "") << "the identity frame is empty";
        ExpectNextRequestWorks();
        // The client side is cleaned up while its server still exists. The next Start() then
        // fetches a new client pointer, replacing the one used in this row.
        test.context->GetPipeProvider()->Cleanup();
        server.reset();
    }
}

// In the three-type form an answer of the third type is a success: the call returns true and logs
// nothing. The caller learns which answer came by looking at which of the two messages was filled.
TEST_F(SendReceiveTest, ThreeTypeFormAnswers) {
    Start({"", "qv.dov.RegisterDeviceApplication.Error", ErrorPayload("taken")});
    LogCapture log(kLogLevelVerbose);
    qv::dov::RegisterDeviceApplication_Reply reply;
    qv::dov::RegisterDeviceApplication_Error error;
    EXPECT_TRUE(MessageUtils::SendReceive(client, Request(), reply, error, 5000, nullptr));
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
    EXPECT_FALSE(reply.IsInitialized()) << "the reply is left as it was";
    EXPECT_EQ(error.message(), "taken");

    // A qv.dov.Error answer is still a protocol error here.
    test.context->GetPipeProvider()->Cleanup();
    // Start() constructs the new router before the assignment destroys the old one, so both exist
    // for a moment.
    Start({"", "qv.dov.Error", ErrorPayload("no")});
    // A fresh message is needed because `error` already holds "taken" and could not show that this
    // call left it alone.
    qv::dov::RegisterDeviceApplication_Error untouched;
    EXPECT_FALSE(MessageUtils::SendReceive(client, Request(), reply, untouched, 5000, nullptr));
    EXPECT_EQ(log.CountMentions("got protocol error from qv.dov.RegisterDeviceApplication: no"), 1);
    EXPECT_FALSE(untouched.IsInitialized());
    ExpectNextRequestWorks();
}

// The shared-memory resize names qv.dov.Error itself as its third answer: an error answer fills the caller's error.
TEST_F(SendReceiveTest, ThirdTypeProtocolErrorIsTheCallersToInspect) {
    Start({"", "qv.dov.Error", ErrorPayload("cannot resize")}, 0ms, 0);  // 0: not a registration request
    qv::dov::ResizeServerSharedMemory request;
    request.set_name("block");
    request.set_size(4096);
    qv::dov::ResizeServerSharedMemory_Reply reply;
    qv::dov::Error error;
    LogCapture log(kLogLevelVerbose);
    // The same answer makes the call return false when the third type is another one. Here the
    // third type is qv.dov.Error itself, so matching it takes precedence over the protocol-error
    // handling and the result is true, without a log line.
    EXPECT_TRUE(MessageUtils::SendReceive(client, request, reply, error, 5000, nullptr));
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
    EXPECT_EQ(error.message(), "cannot resize");
    EXPECT_EQ(server->LastRequest().at(1), "qv.dov.ResizeServerSharedMemory");
}

// A peer that never answers: the call times out, and the next request on the same pipe works; the late reply to the
// first request is never taken for the second one's.
TEST_F(SendReceiveTest, NoAnswerThenNextRequestWorks) {
    Start({"", kReplyType, ReplyPayload(1)}, 400ms, 1);  // answered, but far too late
    LogCapture log(kLogLevelVerbose);
    qv::dov::RegisterDeviceApplication_Reply reply;
    bool timedOut = false;
    // The steady clock is not moved by adjustments of the system time, which could otherwise
    // falsify the measured wait.
    const auto start = std::chrono::steady_clock::now();
    // The limit of 100 ms lies well below the scripted delay of 400 ms, so the answer cannot be
    // there in time.
    EXPECT_FALSE(MessageUtils::SendReceive(client, Request(1), reply, 100, &timedOut));
    // The lower bound is 10 ms under the limit, to tolerate timer rounding while still catching a
    // call that gives up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(log.CountMentions("timedOut to receive expected reply for qv.dov.RegisterDeviceApplication"), 1)
        << log.Dump();
    EXPECT_FALSE(reply.IsInitialized());

    // The late reply carries application id 1, so taking it for this request would fail the
    // comparison with 2. The 5000 ms limit in the helper leaves room for what remains of the
    // server's 400 ms sleep.
    ExpectNextRequestWorks(2);
    ExpectNextRequestWorks(3);
    // The late request itself may never reach the server: on a loaded machine the client can give up and drop its
    // socket before the request has left it. The two after it must both have been served.
    EXPECT_GE(server->RequestCount(), 2);
}

TEST_F(SendReceiveTest, NoAnswerWithoutFlagLogsNothingHere) {
    // An empty frame list makes the server stay silent for process id 42, while the later request
    // with id 99 is answered.
    Start({});
    LogCapture log(kLogLevelVerbose);
    qv::dov::RegisterDeviceApplication_Reply reply;
    // With a null flag the caller cannot be told about the time-out separately: only the false
    // result remains, and the time-out line seen in the test above must not be logged.
    EXPECT_FALSE(MessageUtils::SendReceive(client, Request(), reply, 50, nullptr));
    EXPECT_EQ(log.CountMentions("timedOut"), 0) << log.Dump();
    ExpectNextRequestWorks();
}

TEST_F(SendReceiveTest, TimeOutRegimes) {
    // Only process id 5 is delayed, by 50 ms. The ids 6 and 8 used further down get the immediate
    // normal reply.
    Start({"", kReplyType, ReplyPayload(5)}, 50ms, 5);
    qv::dov::RegisterDeviceApplication_Reply reply;
    bool timedOut = false;
    // 0: the request goes out, the answer cannot be there yet.
    EXPECT_FALSE(MessageUtils::SendReceive(client, Request(5), reply, 0, &timedOut));
    // A zero limit that finds no answer is reported as a time-out like any other, not as a
    // separate kind of failure.
    EXPECT_TRUE(timedOut);
    // A later request still works and is not answered by the first one's reply.
    ExpectNextRequestWorks(6);
    // Without limit: waits as long as the answer takes.
    timedOut = true;
    // Id 8 is not the special id, so the normal reply comes back with application id 8. A leftover
    // reply to the first request would show 5 instead.
    EXPECT_TRUE(MessageUtils::SendReceive(client, Request(8), reply, kMessageWaitForeverMs, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reply.application_id(), 8u);
}

// The pipe is given a null context but a socket that is really connected to a bound router.
// Anything sent would therefore arrive, which gives the empty receive at the end its meaning.
TEST(SendReceiveContextTest, PipeWithoutContextSendsNothing) {
    // The context is declared before the sockets so that it is destroyed after them, since
    // terminating a ZeroMQ context waits until its sockets are closed.
    zmq::context_t peerContext;
    zmq::socket_t router(peerContext, zmq::socket_type::router);
    const int port = BindLoopback(router);
    zmq::socket_t socket(peerContext, zmq::socket_type::req);
    socket.connect("tcp://127.0.0.1:" + std::to_string(port));
    ZMQMessagePipeRequestReply orphan(nullptr, SocketAddress(port), &socket, "", false);
    LogCapture log(kLogLevelVerbose);
    qv::dov::RegisterDeviceApplication_Reply reply;
    bool timedOut = true;
    EXPECT_FALSE(MessageUtils::SendReceive(&orphan, Request(), reply, 100, &timedOut));
    // A refused call is not a time-out, so the flag has to be cleared even though nothing was
    // sent.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(log.CountMentions("messaging context needs to be initialized prior to a Send/Receive"), 1);
    Frames frames;
    // The router waits 100 ms, so a message still in transit would be noticed too.
    EXPECT_FALSE(RecvFrames(router, frames, 100ms));
}

// Every request the system makes synchronously, with its reply and third answer types, builds and reports a
// missing pipe the same way.
namespace {
// The two overloads are told apart by the number of template arguments: with two given, Third
// cannot be deduced and the other overload drops out.
template <class Request, class Reply>
bool Instance() {
    Request request;
    Reply reply;
    // The null pipe makes the call fail before any communication, so default-constructed messages
    // are enough and the 15000 ms limit is never waited out.
    return MessageUtils::SendReceive(nullptr, request, reply, 15000, nullptr);
}
template <class Request, class Reply, class Third>
bool Instance() {
    Request request;
    Reply reply;
    Third third;
    return MessageUtils::SendReceive(nullptr, request, reply, third, 15000, nullptr);
}
}  // namespace

// Much of the value lies in compiling: each row forces the SendReceive template to be built for
// one real combination of message types. At run time each must return false and log the missing
// context.
TEST(SendReceiveInstancesTest, EveryInstanceOfTheSystem) {
    using namespace qv::dov;
    using namespace qv::sd;
    LogCapture log(kLogLevelVerbose);
    // The array size is deduced from the rows, so the count below notices a row that was added or
    // removed.
    const bool results[] = {
        Instance<AddChannelMappings, AddChannelMappings_Reply, AddChannelMappings_Error>(),
        Instance<ClearPortableSharedMemoryConfiguration, ClearPortableSharedMemoryConfiguration_Reply>(),
        Instance<CreateServerDataEventListenerAddress, CreateServerDataEventListenerAddress_Reply>(),
        Instance<GetChannelInfos, GetChannelInfos_Reply>(),
        Instance<GetChannelMappings, GetChannelMappings_Reply>(),
        Instance<GetChannelsOfType, GetChannelsOfType_Reply>(),
        Instance<GetDeviceInfo, GetDeviceInfo_Reply, GetDeviceInfo_Error>(),
        Instance<GetDeviceInfos, GetDeviceInfos_Reply>(),
        Instance<GetDeviceRequestReplyAddress, GetDeviceRequestReplyAddress_Reply>(),
        Instance<GetDevicesOfType, GetDevicesOfType_Reply>(),
        Instance<GetPortableSharedMemoryConfiguration, GetPortableSharedMemoryConfiguration_Reply,
                 GetPortableSharedMemoryConfiguration_NotPortable>(),
        Instance<GetQVSDKApplicationInfos, GetQVSDKApplicationInfos_Reply>(),
        Instance<GetServerDataEventBroadcastAddress, GetServerDataEventBroadcastAddress_Reply>(),
        Instance<GetServerEventAddress, GetServerEventAddress_Reply>(),
        Instance<GetServerHeartbeatEventAddress, GetServerHeartbeatEventAddress_Reply>(),
        Instance<RegisterDeviceApplication, RegisterDeviceApplication_Reply, RegisterDeviceApplication_Error>(),
        Instance<RegisterSparseDevice, RegisterSparseDevice_Reply>(),
        Instance<RegisterSparseDeviceChannels, RegisterSparseDeviceChannels_Reply>(),
        Instance<ReportDeviceApplicationInitialized, ReportDeviceApplicationInitialized_Reply,
                 ReportDeviceApplicationInitialized_Error>(),
        Instance<ReportSparseDeviceInitialized, ReportSparseDeviceInitialized_Reply>(),
        Instance<ResizeServerSharedMemory, ResizeServerSharedMemory_Reply, Error>(),
        Instance<SendSparseDeviceEvent, SendSparseDeviceEvent_Reply, SendSparseDeviceEvent_Error>(),
        Instance<SetPortableSharedMemoryConfiguration, SetPortableSharedMemoryConfiguration_Reply>(),
        Instance<SparseDeviceStatsUpdate, SparseDeviceStatsUpdate_Reply, SparseDeviceStatsUpdate_Error>(),
        Instance<UnregisterDeviceApplication, UnregisterDeviceApplication_Reply>(),
        Instance<UnregisterSparseDevice, UnregisterSparseDevice_Reply>(),
        Instance<UnregisterSparseDeviceChannels, UnregisterSparseDeviceChannels_Reply>(),
        Instance<KeyInput, KeyInput_Reply>(),
        Instance<MouseButtonInput, MouseButtonInput_Reply>(),
        Instance<MouseMoveInput, MouseMoveInput_Reply>(),
        Instance<QVLifecycleEventDeviceActive, QVLifecycleEventDeviceActive_Reply>(),
        Instance<QVLifecycleEventDeviceReality, QVLifecycleEventDeviceReality_Reply>(),
        Instance<QVLifecycleEventDeviceStandby, QVLifecycleEventDeviceStandby_Reply>(),
        Instance<QVLifecycleEventFocusGained, QVLifecycleEventFocusGained_Reply>(),
        Instance<QVLifecycleEventFocusLost, QVLifecycleEventFocusLost_Reply>(),
        Instance<QVLifecycleEventPausing, QVLifecycleEventPausing_Reply>(),
        Instance<QVLifecycleEventResuming, QVLifecycleEventResuming_Reply>(),
        Instance<QVLifecycleEventStopping, QVLifecycleEventStopping_Reply>(),
        Instance<QVLifecycleEventUnloadingResources, QVLifecycleEventUnloadingResources_Reply>(),
    };
    // A new row means raising 39 both here and in the log count at the end, because each instance
    // contributes exactly one line.
    EXPECT_EQ(std::size(results), 39u);
    for (bool result : results) {
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(log.CountMentions("messaging context needs to be initialized prior to a Send/Receive"), 39);
}
