// Faults injected into the stand-in's answers, as the client (the messaging layer) sees them.
#include <chrono>

#include "dov.pb.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"

namespace dovtest {
namespace {

using Faults = DovliteTest;

// The registration that the fault tests send. Its contents may repeat: the server hands out a new
// id for the same name, label and process id, so the ids in the answers count the registrations
// that really took place.
qv::dov::RegisterDeviceApplication Application() {
    qv::dov::RegisterDeviceApplication request;
    request.set_name("App");
    request.set_label("App");
    request.set_process_id(1);
    return request;
}

// The cases share one server and their order matters. The five spoiled answers before the delayed
// one use up no application id, so the delayed registration gets 1 and the plain one at the end
// gets 2. A case that really registers would shift both numbers.
TEST_F(Faults, EachKindSpoilsTheAnswerAsNamed) {
    struct Case {
        const char* command;
        bool exchangeSucceeds;  // as SendReceive with the reply, the typed error and qv.dov.Error sees it
        bool timesOut;
        const char* typedError;  // text of RegisterDeviceApplication.Error, when that came
        // Compared when the exchange succeeds and no typed error is expected, that is for zero-id
        // (0) and delay (1); in the other rows the 0 is just a filler.
        uint32_t applicationId;  // when the reply came
    } cases[] = {
        {"fault -n 1 RegisterDeviceApplication error refused for the test", false, false, nullptr, 0},
        {"fault -n 1 RegisterDeviceApplication typed-error go away", true, false, "go away", 0},
        {"fault -n 1 RegisterDeviceApplication zero-id", true, false, nullptr, 0},
        {"fault -n 1 RegisterDeviceApplication malformed", false, false, nullptr, 0},
        {"fault -n 1 RegisterDeviceApplication drop", false, true, nullptr, 0},
        {"fault -n 1 RegisterDeviceApplication delay 300", true, false, nullptr, 1},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.command);
        ASSERT_EQ(server->Command(entry.command), "ok");
        // A fresh client per case: a REQ socket whose answer never came is out of step.
        AMessagePipeRequestReply* client = Provider().GetRequestReplyClient(ServerAddress(), entry.command);
        ASSERT_NE(client, nullptr);
        // Declared inside the loop so that an id or a text from the case before cannot pass for
        // this answer.
        qv::dov::RegisterDeviceApplication_Reply reply;
        qv::dov::RegisterDeviceApplication_Error refused;
        bool timedOut = false;
        const auto start = std::chrono::steady_clock::now();
        // Only a dropped answer is waited out; the others get all the time a loaded machine may need.
        const int64_t timeoutMs = entry.timesOut ? 1000 : 20000;
        const bool ok = MessageUtils::SendReceive(client, Application(), reply, refused, timeoutMs, &timedOut);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ok, entry.exchangeSucceeds);
        EXPECT_EQ(timedOut, entry.timesOut);
        // Has to be asked before ok: a typed error also counts as a successful exchange, and the
        // reply is then not the message that came.
        if (entry.typedError != nullptr) {
            EXPECT_EQ(refused.message(), entry.typedError);
        } else if (ok) {
            // Tells an id of 0 that was sent from a field that was left out, which would read as 0
            // as well.
            ASSERT_TRUE(reply.has_application_id());
            EXPECT_EQ(reply.application_id(), entry.applicationId);
        }
        if (std::string(entry.command).find("delay") != std::string::npos) {
            // 20 ms below the 300 ms of the command, so that a slightly early timer does not fail
            // the test.
            EXPECT_GE(elapsed, std::chrono::milliseconds(280));
        }
    }
    // Every fault was for one answer only: the next registration is answered normally.
    qv::dov::RegisterDeviceApplication_Reply reply;
    ASSERT_TRUE(Call(Application(), reply));
    EXPECT_EQ(reply.application_id(), 2u);
}

TEST_F(Faults, ShortFramesAreNoAnswer) {
    ASSERT_EQ(server->Command("fault qv.dov.Ping short-frames"), "ok");
    zmq::context_t raw(1);
    const std::vector<std::string> answer = RawRequest(raw, server->Addresses().address, {"", "qv.dov.Ping", ""});
    // A complete answer has three frames: an empty one, the type and the body. Here the leading
    // empty frame is absent, so the type stands at index 0.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0], "qv.dov.Ping.Reply");

    qv::dov::Ping_Reply pong;
    EXPECT_FALSE(Call(qv::dov::Ping(), pong, Client("ping"), 1000));
    ASSERT_EQ(server->Command("clear-faults"), "ok");
    // Asks under another client name, so the result does not hang on the state the failed exchange
    // left behind.
    EXPECT_TRUE(Call(qv::dov::Ping(), pong, Client("ping again")));
}

TEST_F(Faults, RefusedDeviceRegistrationAndStatsErrors) {
    ASSERT_EQ(server->Command("fault RegisterSparseDevice zero-id"), "ok");
    TestDevice refused(this, "HeadPose");
    EXPECT_FALSE(refused.Register());
    EXPECT_EQ(refused.id, 0);
    // The fault stands in for the registration itself and does not just alter its reply: the
    // server lists no device.
    EXPECT_EQ(server->CommandJson("devices").size(), 0u);
    ASSERT_EQ(server->Command("clear-faults RegisterSparseDevice"), "ok");

    ASSERT_EQ(server->Command("auto-stats on"), "ok");
    TestDevice device(this, "EyeTracking", "EyeTracking");
    ASSERT_TRUE(device.Register());
    EXPECT_TRUE(device.automaticStats);

    ASSERT_EQ(server->Command("fault SparseDeviceStatsUpdate typed-error stats are off"), "ok");
    qv::dov::SparseDeviceStatsUpdate stats;
    stats.set_device_id(device.id);
    stats.set_device_name(device.name);
    // Makes the stats submessage present, though empty, without setting any of its fields.
    stats.mutable_stats();
    qv::dov::SparseDeviceStatsUpdate_Reply taken;
    qv::dov::SparseDeviceStatsUpdate_Error statsError;
    ASSERT_TRUE(Call3(stats, taken, statsError, device.client));
    EXPECT_EQ(statsError.message(), "stats are off");
    // The fault stays until cleared.
    statsError.Clear();
    ASSERT_TRUE(Call3(stats, taken, statsError, device.client));
    EXPECT_EQ(statsError.message(), "stats are off");
    // The zero-id fault was cleared by its request type, and the stats fault is listed once
    // however often it was applied.
    EXPECT_EQ(server->CommandJson("status")["faults"].size(), 1u);
}

TEST_F(Faults, CommandLineFaultsApplyFromTheStart) {
    ASSERT_TRUE(server->Stop());
    // Colons part the type, the kind and the text here, where the command uses blanks. The first
    // fault lasts, the second is spent on one answer.
    StartServer({"--fault", "RegisterDeviceApplication:typed-error:not now", "--fault-once", "Ping:drop"});
    qv::dov::RegisterDeviceApplication_Reply reply;
    qv::dov::RegisterDeviceApplication_Error refused;
    ASSERT_TRUE(Call3(Application(), reply, refused));
    EXPECT_EQ(refused.message(), "not now");

    bool timedOut = false;
    qv::dov::Ping_Reply pong;
    EXPECT_FALSE(Call(qv::dov::Ping(), pong, Client("first"), 500, &timedOut));
    EXPECT_TRUE(timedOut);
    // A new client, since the first one's REQ socket still waits for the dropped answer; it also
    // shows that the fault is used up.
    EXPECT_TRUE(Call(qv::dov::Ping(), pong, Client("second")));
    EXPECT_TRUE(server->WaitForTrace([](const Json::Value& r) { return r["fault"] == "drop"; }, 1000));
}

TEST(DovliteCommandLine, HelpAndRefusals) {
    const std::string binary = DOVLITE_TEST_BINARY;
    struct Case {
        std::string arguments;
        int exitCode;
        // An empty text means that standard error is not compared. Options that cannot be read end
        // with 2, while the unknown fault kind gets past the option parser and ends with 1.
        std::string error;  // standard error, when the case words it
    } cases[] = {
        {"--help", 0, ""},
        {"--port 0", 2, "dovlite: invalid value '0' for --port\n"},
        {"--port 70000", 2, "dovlite: invalid value '70000' for --port\n"},
        {"--heartbeat-ms x", 2, "dovlite: invalid value 'x' for --heartbeat-ms\n"},
        {"--bogus", 2, "dovlite: unknown option --bogus (see --help)\n"},
        {"extra", 2, "dovlite: unexpected argument 'extra' (see --help)\n"},
        {"--no-stdin --fault Ping:explode", 1, ""},
        {"--port", 2, "dovlite: option --port needs a value\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.arguments);
        const std::string errors = qvtest::PrivateHome() + "/dovlite-command-line.err";
        // The arguments are not quoted, so the shell splits them at blanks. Its redirection
        // empties the error file before each run, so one file serves all cases.
        const std::string command = binary + " " + entry.arguments + " >/dev/null 2>" + errors + " </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), entry.exitCode);
        if (!entry.error.empty()) {
            EXPECT_EQ(qvtest::ReadFile(errors), entry.error);
        }
    }
}

}  // namespace
}  // namespace dovtest
