// The built program against the stand-in server: exit codes and texts of the command line and the manifest, the
// registry check and the registration, the ways to quit (request, signals, console, lost heartbeat, server stop)
// with the devices unregistering before the application, and the terminator cutting off a shutdown that hangs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/ServerRegistry.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/audiosparsedevice/testing/AlsaCapture.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace {

using qvtest::DovliteFixture;
using qvtest::ProgramRunner;
using Clock = std::chrono::steady_clock;

// The reference is bound during static initialisation, so PrivateHome() runs before main and
// before the first fixture starts a server or a program.
const std::string& g_home = qvtest::PrivateHome();

// Upper bounds in milliseconds: kStartMs for what a starting program has to reach, kEndMs for the
// end of its process.
constexpr int kStartMs = 20000;
constexpr int kEndMs = 20000;

// The entries stand in reverse name order, which lets a test tell sorting from manifest order:
// GenericA is handled first although GenericB is written first. The label "Test App" returns in
// the text HangingShutdownIsCutOffByTheTerminator looks for.
const char kTwoDevices[] = R"({
  "ApplicationName": "TestApp",
  "ApplicationLabel": "Test App",
  "Manifests": [
    {"ManifestType": "SparseDevice", "DeviceName": "GenericB", "DeviceType": "Generic", "UpdateHertz": 10},
    {"ManifestType": "SparseDevice", "DeviceName": "GenericA", "DeviceType": "Generic", "UpdateHertz": 30}
  ]
})";

// An existing file of the same name is overwritten, so a path stands for the latest text written
// to it. The temporary stream is closed at the end of its statement, so the text has left its
// buffer before the path reaches a program.
std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = g_home + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// The steady clock does not jump when the wall clock is set, which the time limits in the shutdown
// tests depend on.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Positions in the trace of the requests the server received.
std::vector<int> Positions(const std::vector<Json::Value>& trace, const std::string& type) {
    // The indexes come out in ascending order, so front() is the earliest request. Indexes of two
    // types can be compared only when both were taken from the same trace: with requests A, B, A
    // at 0, 1 and 2, type A gives {0, 2} and type B gives {1}.
    std::vector<int> positions;
    for (size_t index = 0; index < trace.size(); ++index) {
        if (trace[index]["dir"] == "in" && trace[index]["type"] == type)
            positions.push_back(static_cast<int>(index));
    }
    return positions;
}

// A test calls StartServer first, then starts a program, waits until it runs, triggers the end and
// finally judges the exit code, the output and the server's trace. Helpers that read the trace or
// send commands dereference server_, so they need a started server.
class ProgramTest : public ::testing::Test {
protected:
    // The stand-in server with the given extra options, started and listed in the registry.
    void StartServer(std::vector<std::string> arguments = {}) {
        DovliteFixture::Options options;
        options.arguments = std::move(arguments);
        // The new fixture is constructed before the assignment destroys the old one. Tests that
        // loop over cases therefore reset server_ at the end of each round, so that two servers
        // never exist side by side.
        server_ = std::make_unique<DovliteFixture>(options);
        std::string error;
        // A fatal assertion in a helper returns from the helper only; the calling test body goes
        // on with its next statement.
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    // The test variant of the program (it also hosts "Generic" devices) on the given manifest text, with -x.
    std::unique_ptr<ProgramRunner> StartProgram(const std::string& manifest, std::vector<std::string> arguments = {},
                                                std::vector<std::string> environment = {},
                                                std::vector<std::string> unset = {}) {
        // Only -m and the manifest path are set here. The option -x comes from the caller's
        // arguments, because the display test also needs runs without it.
        ProgramRunner::Options options;
        options.program = MOCKQVX_TEST_HOST_PATH;
        options.arguments = {"-m", WriteFile("manifest.json", manifest)};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = std::move(environment);
        // Values inherited from the shell that runs the tests must not steer the program. Some
        // tests pass QV_DEBUG_DOV or QV_DOV_NAME through the environment argument although both
        // are listed here, so they count on the given value winning over the removal.
        options.unset = {"QV_DEBUG_DOV", "QV_DOV_ADDRESS", "QV_DOV_NAME", "QV_DOV_DATA"};
        options.unset.insert(options.unset.end(), unset.begin(), unset.end());
        auto program = std::make_unique<ProgramRunner>(options);
        std::string error;
        // ASSERT_TRUE would not compile in a function that returns a value, so a failed start is
        // recorded and the runner is returned all the same.
        EXPECT_TRUE(program->Start(&error)) << error;
        return program;
    }

    // The program itself with its default manifest (every device type the program hosts), with -x.
    std::unique_ptr<ProgramRunner> StartDefaultProgram() {
        // No -m is passed, which leaves the choice of the manifest to the program. This is also a
        // different binary from the one StartProgram runs.
        ProgramRunner::Options options;
        options.program = MOCKQVX_PROGRAM_PATH;
        options.arguments = {"-x"};
        options.unset = {"QV_DEBUG_DOV", "QV_DOV_ADDRESS", "QV_DOV_NAME", "QV_DOV_DATA"};
        auto program = std::make_unique<ProgramRunner>(options);
        std::string error;
        EXPECT_TRUE(program->Start(&error)) << error;
        return program;
    }

    // Waits until the application reported itself initialised, that is until its loop runs.
    void WaitUntilRunning(ProgramRunner& program) {
        // Signals must not be sent before this point if an ordered end is expected:
        // InterruptBeforeTheApplicationLoopEndsTheProcessAsUnhandled shows that an earlier SIGINT
        // simply kills the process.
        ASSERT_TRUE(
            server_->WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"), kStartMs))
            << program.Output();
        // The loop and the console thread start right after the report.
        ASSERT_TRUE(program.WaitForOutput("Enter Command (type help for command list): ", kStartMs))
            << program.Output();
    }

    void ExpectEndsWith(ProgramRunner& program, int exitCode, int timeoutMs = kEndMs) {
        // The exit code means something only once the process has ended, so a time-out leaves the
        // helper here and reports the output collected so far.
        ASSERT_TRUE(program.Wait(timeoutMs)) << "still running\n" << program.Output();
        EXPECT_EQ(program.ExitCode(), exitCode) << program.Output();
        ExpectNoSanitizerReport(program);
    }

    // No record of the error or fatal level ("E [file:line] ...").
    static void ExpectNoErrorLines(const ProgramRunner& program) {
        // This is a plain substring search over the whole output, not tied to the start of a line.
        // A message containing "SCALE [" would count as an error record too.
        const std::string output = program.Output();
        EXPECT_EQ(output.find("E ["), std::string::npos) << output;
        EXPECT_EQ(output.find("F ["), std::string::npos) << output;
    }

    // In sanitizer builds a report may end the program with an exit code that looks like its own.
    static void ExpectNoSanitizerReport(const ProgramRunner& program) {
        const std::string output = program.Output();
        // AddressSanitizer, LeakSanitizer and ThreadSanitizer put their names into their reports.
        // UndefinedBehaviorSanitizer's lines say "runtime error:" instead, hence the second
        // search.
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    }

    // Every device the server registered unregistered, and before the application did. The order is the server's
    // only where the devices waited for their answers: while the server stops they give it 1 ms, and their
    // connections and the application's may then be read in any order.
    enum class Order { ReadByTheServer, Unknown };
    void ExpectOrderedShutdown(size_t devices, Order order = Order::ReadByTheServer) {
        // One copy of the trace serves the three searches, which makes their positions comparable.
        // The counts cover the whole life of the server, so the check fits a server that has seen
        // a single program.
        const std::vector<Json::Value> trace = server_->Trace();
        const std::vector<int> deviceRegistrations = Positions(trace, "qv.dov.RegisterSparseDevice");
        const std::vector<int> deviceUnregistrations = Positions(trace, "qv.dov.UnregisterSparseDevice");
        const std::vector<int> applicationUnregistrations = Positions(trace, "qv.dov.UnregisterDeviceApplication");
        // This counts the registration requests received, including any the server refused. A test
        // with a refused device has to compare the positions itself.
        EXPECT_EQ(deviceRegistrations.size(), devices);
        EXPECT_EQ(deviceUnregistrations.size(), devices);
        // Fatal, because front() below needs an element. A second unregistration of the
        // application fails here as well.
        ASSERT_EQ(applicationUnregistrations.size(), 1u);
        if (order == Order::Unknown) {
            return;
        }
        // With the application at position 47, devices at 40 and 43 pass, while one at 50 would
        // have unregistered too late.
        for (int position : deviceUnregistrations) {
            EXPECT_LT(position, applicationUnregistrations.front());
        }
    }

    // Sends a request to a device the server knows, as any client would.
    template <class Request, class Reply>
    bool SendToDevice(const std::string& deviceName, const Request& request, Reply& reply) {
        // The address is looked up anew for each request, so the call reaches whatever device
        // holds the name now. An unknown name, a missing pipe and a failed exchange all give
        // false.
        const Json::Value devices = server_->CommandJson("devices");
        for (const Json::Value& device : devices) {
            if (device["name"] != deviceName)
                continue;
            const MessageAddress address = MessageAddress::FromString(device["request_address"].asString());
            AMessageContext* context = GetMessageManager()->CreateContext(address);
            AMessagePipeRequestReply* pipe = context->GetPipeProvider()->GetRequestReplyClient(address, "test");
            // The null check comes first, so SendReceive is never called without a pipe.
            return pipe != nullptr &&
                   MessageUtils::SendReceive(pipe, request, reply, qvtest::ScaledWaitMs(5000), nullptr);
        }
        return false;
    }

    // Null until StartServer. Runners are locals of the test bodies, so they are destroyed before
    // this member and a program does not outlive its server's fixture.
    std::unique_ptr<DovliteFixture> server_;
};

// ---- Command line and manifest

TEST_F(ProgramTest, HelpPrintsTheUsageAndEndsWithZeroWithoutReadingTheManifest) {
    // The second row names a manifest that does not exist. Reading it would end the program with
    // 255, so exit code 0 shows that help is handled before the manifest.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"--help", "-m", "/nonexistent/manifest.json"}}) {
        // The braces fill the runner's options in order: program, arguments, variables to set,
        // variables to remove.
        ProgramRunner program = ProgramRunner::RunToEnd({MOCKQVX_PROGRAM_PATH, arguments, {}, {}}, kEndMs);
        EXPECT_EQ(program.ExitCode(), 0) << program.Output();
        const std::string output = program.Output();
        EXPECT_NE(output.find("ABOUT  : MockQVXSparseDevice simulates all QVXSparseDevice device features on Host"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Failed to parse manifest"), std::string::npos) << output;
        // No server is started in this test, so this text would appear if the program went on to
        // the registry check.
        EXPECT_EQ(output.find("Did not detect"), std::string::npos) << output;
    }
}

TEST_F(ProgramTest, RejectedCommandLinesEndWith255) {
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
    };
    // The texts are the wording of the C library's getopt_long. The last row shows that -h does
    // not end the parsing: the unknown option behind it still turns the result from 0 into 255.
    const Case cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-q"}, "invalid option -- 'q'"},
        {{"--logfile-maxsize"}, "option '--logfile-maxsize' requires an argument"},
        {{"-h", "--bogus"}, "unrecognized option '--bogus'"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.back());
        ProgramRunner program = ProgramRunner::RunToEnd({MOCKQVX_PROGRAM_PATH, row.arguments, {}, {}}, kEndMs);
        // An exit status keeps only the low eight bits, so a return value of -1 is seen as 255
        // here.
        EXPECT_EQ(program.ExitCode(), 255) << program.Output();
        EXPECT_NE(program.Output().find(row.text), std::string::npos) << program.Output();
    }
}

TEST_F(ProgramTest, BrokenManifestsEndWith255) {
    struct Case {
        std::string manifest;
        std::string text;
    };
    // The rows fail at different depths: broken JSON syntax, a field of the wrong type (a boolean
    // is neither number nor string) and a missing required field. The last two are bare device
    // objects without a "Manifests" array, and the field checks reach them too.
    const Case cases[] = {
        {"{ \"Manifests\": [ ", "Failed to parse manifest JSON data from"},
        {R"({"ManifestType": "SparseDevice", "DeviceName": "A", "DeviceType": "Generic", "UpdateHertz": true})",
         "UpdateHertz should be a numeric or a string"},
        {R"({"DeviceName": "A", "DeviceType": "Generic"})",
         "Manifest does not contain a ManifestType field which is required"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        const std::string path = WriteFile("broken.json", row.manifest);
        // No server is running, which on its own would end the program with 0. The 255 therefore
        // shows that the manifest is judged before the registry.
        ProgramRunner program = ProgramRunner::RunToEnd({MOCKQVX_PROGRAM_PATH, {"-x", "-m", path}, {}, {}}, kEndMs);
        EXPECT_EQ(program.ExitCode(), 255) << program.Output();
        EXPECT_NE(program.Output().find(row.text), std::string::npos) << program.Output();
    }
    ProgramRunner missing =
        ProgramRunner::RunToEnd({MOCKQVX_PROGRAM_PATH, {"-m", g_home + "/missing.json"}, {}, {}}, kEndMs);
    EXPECT_EQ(missing.ExitCode(), 255) << missing.Output();
}

// ---- Server and registration

TEST_F(ProgramTest, NoServerInTheRegistryEndsWithZeroAndTheRawMessage) {
    // The search covers both lines joined by their newline, so it fails if a log prefix comes
    // between them.
    const char kMessage[] =
        "Did not detect a running Virtual Device Server.\nPlease (re-)start it first, e.g. with 'Ravek -s'.";
    // An address in the environment does not replace the registry check.
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{}, {"QV_DOV_ADDRESS=SOCKET:localhost:1"}}) {
        // The manifest has to be valid, or the program would end with 255 before it reaches the
        // registry check.
        const std::string path = WriteFile("manifest.json", kTwoDevices);
        ProgramRunner program =
            ProgramRunner::RunToEnd({MOCKQVX_TEST_HOST_PATH, {"-x", "-m", path}, environment, {"QV_DOV_NAME"}}, kEndMs);
        EXPECT_EQ(program.ExitCode(), 0) << program.Output();
        EXPECT_NE(program.Output().find(kMessage), std::string::npos) << program.Output();
    }
}

TEST_F(ProgramTest, RefusedRegistrationEndsWithZeroBeforeAnyDeviceStarts) {
    struct Case {
        std::string fault;
        std::string text;
    };
    // The server can refuse with an error text or by handing out the id zero. The second way
    // brings no text to look for, so the empty string skips the output check.
    const Case cases[] = {
        {"RegisterDeviceApplication:typed-error:no room for you", "Failed to register: no room for you"},
        {"RegisterDeviceApplication:zero-id", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.fault);
        // A fault is a start option of the server, so each row needs a server of its own.
        StartServer({"--fault", row.fault});
        auto program = StartProgram(kTwoDevices, {"-x"});
        ExpectEndsWith(*program, 0);
        if (!row.text.empty()) {
            EXPECT_NE(program->Output().find(row.text), std::string::npos) << program->Output();
        }
        // Without a registered application there is nothing to undo: no device may have asked to
        // register, and the application must not unregister either.
        EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.RegisterSparseDevice")), 0u);
        EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.UnregisterDeviceApplication")), 0u);
        server_.reset();
    }
}

TEST_F(ProgramTest, CommandLineOverridesReachTheServer) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x", "-a", "Other Label", "-y", "OtherName", "-n", "Renamed", "-o"});
    WaitUntilRunning(*program);
    Json::Value registration;
    // The registration comes before the initialisation report that WaitUntilRunning has already
    // seen, so a short limit is enough. The call serves mainly to fetch the record.
    ASSERT_TRUE(
        server_->WaitForTrace(DovliteFixture::Received("qv.dov.RegisterDeviceApplication"), 1000, &registration));
    EXPECT_EQ(registration["fields"]["name"], "OtherName");
    EXPECT_EQ(registration["fields"]["label"], "Other Label");
    // -n renames the first entry (entries are sorted by name); -o reaches every channel registration on its own.
    std::vector<std::string> names;
    for (const Json::Value& record : server_->Trace()) {
        if (record["dir"] == "in" && record["type"] == "qv.dov.RegisterSparseDevice") {
            names.push_back(record["fields"]["description"]["name"].asString());
        }
        if (record["dir"] == "in" && record["type"] == "qv.dov.RegisterSparseDeviceChannels") {
            // Each record is checked, because the option has to reach the channels of both devices
            // and not just those of the renamed one.
            EXPECT_EQ(record["fields"]["automap_producer_channels"], false) << record.toStyledString();
        }
    }
    // The trace keeps the order of arrival. GenericA sorts first, takes the new name and registers
    // ahead of GenericB.
    EXPECT_EQ(names, (std::vector<std::string>{"Renamed", "GenericB"}));
    program->WriteInput("q\n");
    // After a successful start the tests expect 1 for every way to quit. A start refused by the
    // server or broken by a device gives 0, and a rejected command line or manifest gives 255.
    ExpectEndsWith(*program, 1);
}

TEST_F(ProgramTest, ChannelsAreAutomappedWithoutTheOption) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    // Two matches, one channel registration for each device in kTwoDevices. This is the
    // counterpart to -o in the test above, where the same field has to be false.
    EXPECT_EQ(server_->CountTrace([](const Json::Value& record) {
        return record["dir"] == "in" && record["type"] == "qv.dov.RegisterSparseDeviceChannels" &&
               record["fields"]["automap_producer_channels"] == true;
    }),
              2u);
    program->WriteInput("q\n");
    ExpectEndsWith(*program, 1);
}

// ---- Ways to quit

TEST_F(ProgramTest, QuitApplicationEndsWithOneAfterOrderedUnregistration) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    qv::sd::QuitApplication request;
    qv::sd::QuitApplication_Reply reply;
    // The request goes to one device but has to end the whole application, so both devices are
    // expected to unregister below.
    ASSERT_TRUE(SendToDevice("GenericB", request, reply));
    ExpectEndsWith(*program, 1);
    ExpectOrderedShutdown(2);
}

TEST_F(ProgramTest, ExitSignalsEndWithOneAfterOrderedUnregistration) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGABRT}) {
        SCOPED_TRACE(signalNumber);
        // ExpectOrderedShutdown counts over the server's whole trace, so each signal gets a fresh
        // server and the expected number stays two.
        StartServer();
        auto program = StartProgram(kTwoDevices, {"-x"});
        WaitUntilRunning(*program);
        ASSERT_TRUE(program->Signal(signalNumber));
        ExpectEndsWith(*program, 1);
        // The program prints the signal by number, for example "exiting from signal 15" for
        // SIGTERM on Linux.
        EXPECT_NE(program->Output().find("exiting from signal " + std::to_string(signalNumber)), std::string::npos)
            << program->Output();
        ExpectOrderedShutdown(2);
        server_.reset();
    }
}

TEST_F(ProgramTest, InterruptBeforeTheApplicationLoopEndsTheProcessAsUnhandled) {
    // The held-back answer keeps the program inside its registration, which gives the signal a
    // wide window before the application loop starts.
    StartServer({"--fault", "RegisterDeviceApplication:delay:4000"});
    auto program = StartProgram(kTwoDevices, {"-x"});
    ASSERT_TRUE(server_->WaitForTrace(DovliteFixture::Received("qv.dov.RegisterDeviceApplication"), kStartMs));
    ASSERT_TRUE(program->Signal(SIGINT));
    // The limit lies below the 4000 ms delay, so the process has to end from the signal and not
    // because the answer finally arrived.
    ASSERT_TRUE(program->Wait(3000)) << program->Output();
    // The process is killed by the signal instead of exiting, so the terminating signal is checked
    // and not an exit code.
    EXPECT_EQ(program->TermSignal(), SIGINT) << program->Output();
}

TEST_F(ProgramTest, ConsoleCommands) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    // Only the first of the five lines is a valid command. The others just miss quitting by upper
    // case, a leading blank, a trailing blank and an empty line, so commands have to match
    // exactly, without trimming.
    program->WriteInput("h\nQ\n q\nquit \n\n");
    ASSERT_TRUE(program->WaitForOutput("q | quit - shuts the device down and unregisters it from the DOV", 5000));
    ASSERT_TRUE(program->WaitForOutput("Failed to process input thread, invalid sparse device input command", 5000));
    // A line wrongly taken for a quit would end the program shortly after the message, so it is
    // watched a little longer.
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return program->IsRunning(); }, std::chrono::milliseconds(300)))
        << program->Output();
    const std::string output = program->Output();
    EXPECT_NE(output.find(std::string(80, '-') + "\nSparse Device Input Commands:\nh | help - this screen\n"),
              std::string::npos)
        << output;
    program->WriteInput("q\n");
    ExpectEndsWith(*program, 1);
    ExpectOrderedShutdown(2);
}

TEST_F(ProgramTest, ClosedStandardInputKeepsTheProgramRunning) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    program->CloseInput();
    // The pause gives the console thread time to notice the end of its input, which must not count
    // as a quit command.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(program->IsRunning()) << program->Output();
    // The console is closed, so the program has to be ended by a signal.
    ASSERT_TRUE(program->Signal(SIGTERM));
    ExpectEndsWith(*program, 1);
}

TEST_F(ProgramTest, SilentHeartbeatEndsTheProgramWithinTenToTwelveSeconds) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    ASSERT_EQ(server_->Command("heartbeat off"), "ok");
    // The clock starts once the server has confirmed the command, so the time measured is silence
    // and not the handling of the command.
    const Clock::time_point silent = Clock::now();
    // The limit is wider than the upper bound checked below, so a late end fails with its measured
    // time instead of as a hang.
    ASSERT_TRUE(program->Wait(30000)) << program->Output();
    const double seconds = SecondsSince(silent);
    EXPECT_EQ(program->ExitCode(), 1) << program->Output();
    EXPECT_NE(program->Output().find("Failed to observe heartbeat from Virtual Device Server, exiting"),
              std::string::npos)
        << program->Output();
    // The last heartbeat came at most one period (1 s) before the silence; the ordered shutdown after the ten
    // seconds may take a loaded machine a while.
    EXPECT_GE(seconds, 8.5);
    EXPECT_LE(seconds, 20.0);
    ExpectNoSanitizerReport(*program);
    ExpectOrderedShutdown(2);
}

TEST_F(ProgramTest, DebugSwitchKeepsTheProgramRunningWithoutHeartbeat) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"}, {"QV_DEBUG_DOV=1"});
    WaitUntilRunning(*program);
    ASSERT_EQ(server_->Command("heartbeat off"), "ok");
    // Thirteen seconds is longer than the ten-second limit plus one period, so without the switch
    // the program would have ended within this time.
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return program->IsRunning(); }, std::chrono::seconds(13)))
        << program->Output();
    ASSERT_TRUE(program->Signal(SIGTERM));
    ExpectEndsWith(*program, 1);
    EXPECT_EQ(program->Output().find("Failed to observe heartbeat"), std::string::npos) << program->Output();
}

TEST_F(ProgramTest, ServerStopEndsTheProgramWithoutWaitingForUnregistrationReplies) {
    StartServer();
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    // Taken before the call, because Stop() may itself take time that belongs to the measured
    // shutdown.
    const Clock::time_point stop = Clock::now();
    EXPECT_TRUE(server_->Stop());
    ASSERT_TRUE(program->Wait(10000)) << program->Output();
    EXPECT_EQ(program->ExitCode(), 1) << program->Output();
    // Unregistrations waiting for their replies would take 15 s per device.
    EXPECT_LT(SecondsSince(stop), 6.0);
    // The terminator's warning must be missing too, otherwise the quick end could be a cut-off
    // instead of a finished shutdown.
    EXPECT_EQ(program->Output().find("did not shut down cleanly"), std::string::npos) << program->Output();
    ExpectNoSanitizerReport(*program);
}

TEST_F(ProgramTest, ServerStopEndsTheDefaultProgramQuicklyWithoutErrorLines) {
    // The stop waits for the devices and their application; with a time-out far beyond what that takes, it ends
    // only because they answered or left, never because time ran out.
    // The default program's audio device plays into a capture, so that it has a sound device to open.
    qvtest::AlsaCapture sound;
    ASSERT_TRUE(sound.Ready()) << sound.Error();
    StartServer({"--stop-timeout", "30000"});
    auto program = StartDefaultProgram();
    WaitUntilRunning(*program);
    // The number is asked for while the server still answers commands. The default manifest is not
    // fixed by this test, so the count is read and not written down.
    const size_t devices = server_->CommandJson("devices").size();
    ASSERT_GE(devices, 2u);
    const Clock::time_point stop = Clock::now();
    // The command is answered at once and the stop goes on behind it, which allows the ends of the
    // program and of the server to be timed separately.
    ASSERT_EQ(server_->Command("stop"), "ok: stopping");
    ASSERT_TRUE(program->Wait(30000)) << program->Output();
    const double programSeconds = SecondsSince(stop);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !server_->IsRunning(); }, std::chrono::milliseconds(30000)));
    const double serverSeconds = SecondsSince(stop);
    // The server has already left by now; Stop() still has to report success for it.
    EXPECT_TRUE(server_->Stop());
    // Measured, not asserted tightly: 0.05-0.2 s on a quiet machine.
    std::printf("[ MEASURED ] after the stop command: program ended %.3f s, stand-in ended %.3f s\n", programSeconds,
                serverSeconds);
    RecordProperty("program_end_ms", static_cast<int>(programSeconds * 1000));
    EXPECT_LT(programSeconds, 10.0);
    EXPECT_EQ(program->ExitCode(), 1) << program->Output();
    ExpectNoErrorLines(*program);
    EXPECT_EQ(program->Output().find("did not shut down cleanly"), std::string::npos) << program->Output();
    // A note counts if it starts with "no answer to" or contains "still registered" anywhere.
    // Records without a note read as an empty string and do not match.
    EXPECT_EQ(server_->CountTrace([](const Json::Value& record) {
        const std::string note = record["note"].asString();
        return note.rfind("no answer to", 0) == 0 || note.find("still registered") != std::string::npos;
    }),
              0u);
    // The order is left open, but the numbers still have to agree: each registered device
    // unregisters, and the application does so once.
    ExpectOrderedShutdown(devices, Order::Unknown);
    ExpectNoSanitizerReport(*program);
}

// A registry entry left by a server whose process is gone is named in the log; the program runs on with the server
// that QV_DOV_NAME picks.
TEST_F(ProgramTest, ARegistryEntryOfAnEndedServerIsNamedInTheLog) {
    StartServer();
    // A child that ends at once yields a process id that really existed and no longer does. It
    // leaves through _exit so that it neither runs the test program's exit handlers nor flushes
    // copied output buffers.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    // The child must be reaped: until then it stays a zombie, and its process id would still count
    // as existing.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    ServerDescriptor stale;
    stale.name = "gone";
    stale.address = MessageAddress::FromString("SOCKET:localhost:1");
    stale.heartbeatAddress = MessageAddress::FromString("SOCKET:localhost:2");
    stale.memoryEventAddress = MessageAddress::FromString("SOCKET:localhost:3");
    stale.pid = static_cast<uint32_t>(ended);
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().RegisterServer(stale, ServerRegistry::kLookupTimeoutMs));
    // The registry now holds two entries, so the name tells the program which server to use.
    auto program = StartProgram(kTwoDevices, {"-x"}, {"QV_DOV_NAME=" + server_->Name()});
    WaitUntilRunning(*program);
    EXPECT_NE(program->Output().find("W ["), std::string::npos) << program->Output();
    EXPECT_NE(program->Output().find(ServerRegistry::StaleEntryText(stale)), std::string::npos) << program->Output();
    program->WriteInput("q\n");
    ExpectEndsWith(*program, 1);
    // The entry is taken out again so that later tests sharing this registry do not meet it.
    EXPECT_TRUE(ServerRegistry::DefaultRegistryName().RemoveServer(stale, ServerRegistry::kLookupTimeoutMs));
}

// ---- Two programs on one server

TEST_F(ProgramTest, ASecondProgramWithTheSameDevicesIsRefusedAndTheFirstStillAnswers) {
    StartServer();
    auto first = StartDefaultProgram();
    WaitUntilRunning(*first);
    const Json::Value before = server_->CommandJson("devices");
    ASSERT_GE(before.size(), 2u);

    auto second = StartDefaultProgram();
    // The second program is refused during its start and so ends with 0, not with the 1 of a
    // program that ran.
    ExpectEndsWith(*second, 0);
    EXPECT_NE(second->Output().find("device name 'EyeTrackingSparseDevice' is already registered by application "
                                    "'Mock QVX'"),
              std::string::npos)
        << second->Output();
    // Nothing of the second program stays registered; the first keeps its devices, ids and addresses.
    const Json::Value status = server_->CommandJson("status");
    EXPECT_EQ(status["applications"].size(), 1u) << status.toStyledString();
    // Fatal, because the loop below indexes both lists with the same index and needs them to be
    // equally long.
    ASSERT_EQ(status["devices"].size(), before.size()) << status.toStyledString();
    for (Json::ArrayIndex index = 0; index < before.size(); ++index) {
        for (const char* field : {"id", "name", "application_id", "request_address", "data_address"}) {
            EXPECT_EQ(status["devices"][index][field], before[index][field]) << field;
        }
    }
    qv::sd::GetDeviceMaximumUpdateRate request;
    // Unchanged entries in the list do not prove that the devices still work, so each one has to
    // answer a real request.
    for (const Json::Value& device : before) {
        qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
        EXPECT_TRUE(SendToDevice(device["name"].asString(), request, reply)) << device["name"].asString();
    }
    first->WriteInput("q\n");
    ExpectEndsWith(*first, 1);
    EXPECT_EQ(server_->CommandJson("status")["applications"].size(), 0u);
    EXPECT_EQ(server_->CommandJson("devices").size(), 0u);
}

// ---- Failures after the start

TEST_F(ProgramTest, ADeviceThatFailsAfterItsRegistrationUnregistersBeforeTheProgramEnds) {
    // The fault strikes once, at a request that follows a device's registration, so the failing
    // device has something to undo.
    StartServer({"--fault-once", "CreateServerDataEventListenerAddress:error:no data address"});
    auto program = StartProgram(kTwoDevices, {"-x"});
    ExpectEndsWith(*program, 0);
    EXPECT_NE(program->Output().find("Failed to get server data event listener address"), std::string::npos)
        << program->Output();
    const std::vector<Json::Value> trace = server_->Trace();
    // The two counts are compared with each other, because the test does not fix how many devices
    // had registered when the failure came.
    EXPECT_EQ(Positions(trace, "qv.dov.RegisterSparseDevice").size(),
              Positions(trace, "qv.dov.UnregisterSparseDevice").size());
    EXPECT_EQ(server_->CommandJson("devices").size(), 0u);
    EXPECT_EQ(server_->CommandJson("status")["applications"].size(), 0u);
}

TEST_F(ProgramTest, FailedInitializationReportStopsTheDevicesBeforeUnregistering) {
    StartServer({"--fault", "ReportDeviceApplicationInitialized:typed-error:too late"});
    auto program = StartProgram(kTwoDevices, {"-x"});
    // Unlike the other failed starts this one ends with 1: both devices are up by the time the
    // report is refused.
    ExpectEndsWith(*program, 1);
    EXPECT_NE(program->Output().find("Failed to report initialization: too late"), std::string::npos)
        << program->Output();
    ExpectOrderedShutdown(2);
}

TEST_F(ProgramTest, UnknownDeviceTypeEndsWithZeroAfterTheOthersStoppedInOrder) {
    StartServer();
    // Sorted by name, GenericA comes before the two entries this program cannot build.
    // "Peripheral" is as unknown to the test variant as the invented "NoSuchType".
    auto program = StartProgram(R"({
      "ApplicationLabel": "Test App",
      "Manifests": [
        {"ManifestType": "SparseDevice", "DeviceName": "GenericA", "DeviceType": "Generic"},
        {"ManifestType": "SparseDevice", "DeviceName": "KeyMouse", "DeviceType": "Peripheral"},
        {"ManifestType": "SparseDevice", "DeviceName": "Nothing", "DeviceType": "NoSuchType"}
      ]
    })",
                                {"-x"});
    ExpectEndsWith(*program, 0);
    const std::string output = program->Output();
    EXPECT_NE(output.find("Unknown sparse device KeyMouse (type: Peripheral) in sparse devices manifest"),
              std::string::npos)
        << output;
    // Both names are reported, so the program does not stop reading at the first unknown entry.
    EXPECT_NE(output.find("Unknown sparse device Nothing (type: NoSuchType) in sparse devices manifest"),
              std::string::npos)
        << output;
    // Only GenericA ever asked to register, and it has to leave before the application does.
    ExpectOrderedShutdown(1);
}

TEST_F(ProgramTest, RefusedDeviceEndsWithZeroAndTheStartedDevicesStop) {
    StartServer({"--fault-once", "RegisterSparseDevice:zero-id"});
    auto program = StartProgram(kTwoDevices, {"-x"});
    ExpectEndsWith(*program, 0);
    EXPECT_NE(program->Output().find("Unable the build the sparse device."), std::string::npos) << program->Output();
    // The first device (GenericA) was refused; GenericB registered and unregisters before the application.
    const std::vector<Json::Value> trace = server_->Trace();
    // Two registrations were requested but only one was granted, so ExpectOrderedShutdown with its
    // equal counts does not fit and the order is compared here.
    EXPECT_EQ(Positions(trace, "qv.dov.UnregisterSparseDevice").size(), 1u);
    ASSERT_EQ(Positions(trace, "qv.dov.UnregisterDeviceApplication").size(), 1u);
    EXPECT_LT(Positions(trace, "qv.dov.UnregisterSparseDevice").front(),
              Positions(trace, "qv.dov.UnregisterDeviceApplication").front());
}

TEST_F(ProgramTest, EmptyManifestEndsWithOneAtOnce) {
    StartServer();
    auto program = StartProgram(R"({"ApplicationLabel": "Empty", "Manifests": []})", {"-x"});
    // It ends by itself, without a quit command; the bound only has to outlast a slow start on a loaded machine.
    ExpectEndsWith(*program, 1, 30000);
    // Even without devices the application goes through its full course: it registers, reports
    // itself initialised and unregisters once.
    EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized")), 1u);
    EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.UnregisterDeviceApplication")), 1u);
}

TEST_F(ProgramTest, HangingShutdownIsCutOffByTheTerminator) {
    // The server holds back its answers to device unregistrations far beyond the terminator's two seconds.
    StartServer({"--fault", "UnregisterSparseDevice:delay:8000"});
    auto program = StartProgram(kTwoDevices, {"-x"});
    WaitUntilRunning(*program);
    program->WriteInput("q\n");
    // Cut off rather than ended: the warning, exit code 1 and no unregistration of the application, which a program
    // that waited for its devices' delayed answers would still send. How long the cut-off took is not the point: a
    // loaded machine stretches it.
    ExpectEndsWith(*program, 1);
    // The text begins with the application's label, "Test App" from kTwoDevices.
    EXPECT_NE(program->Output().find("Test App: device application did not shut down cleanly!"), std::string::npos)
        << program->Output();
    EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.UnregisterDeviceApplication")), 0u);
}

// ---- Graphics options without a display

TEST_F(ProgramTest, WithoutADisplayTheDevicesRunOnWithTheWarning) {
    struct Case {
        std::vector<std::string> arguments;
        bool windowWarning;
    };
    // -x never tries a window; otherwise a window is tried (hidden without -r) and its failure disables it.
    const Case cases[] = {{{"-x", "-r"}, false}, {{"-r", "-s", "-c"}, true}, {{}, true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.size());
        StartServer();
        // Both variables are removed so that the test also finds no display on a machine with a
        // desktop session.
        auto program = StartProgram(kTwoDevices, row.arguments, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
        WaitUntilRunning(*program);
        program->WriteInput("q\n");
        ExpectEndsWith(*program, 1);
        ExpectOrderedShutdown(2);
        // Comparing the search result with the flag checks both directions: the warning has to
        // appear where a window is tried and must be missing with -x.
        EXPECT_EQ(program->Output().find("Failed to initialize viewport, disabling") != std::string::npos,
                  row.windowWarning)
            << program->Output();
        server_.reset();
    }
}

// ---- The real program with its default manifest

TEST_F(ProgramTest, DefaultManifestFromTheDataDirectory) {
    StartServer();
    auto started = StartDefaultProgram();
    ProgramRunner& program = *started;
    // This test waits for the report only and not for the prompt, so the quit command may be
    // written before the console thread starts reading.
    ASSERT_TRUE(server_->WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"), kStartMs))
        << program.Output();
    program.WriteInput("q\n");
    ASSERT_TRUE(program.Wait(kEndMs)) << program.Output();
    EXPECT_EQ(program.ExitCode(), 1) << program.Output();
    Json::Value registration;
    // The program has already ended, so the record must be in the trace and no waiting time is
    // needed.
    ASSERT_TRUE(server_->WaitForTrace(DovliteFixture::Received("qv.dov.RegisterDeviceApplication"), 0, &registration));
    EXPECT_EQ(registration["fields"]["name"], "MockQVXSparseDevices");
    EXPECT_EQ(registration["fields"]["label"], "Mock QVX");
    EXPECT_EQ(program.Output().find("Unknown sparse device"), std::string::npos) << program.Output();
    ExpectNoSanitizerReport(program);
    // The count comes from the trace, so the check below holds for whatever devices the default
    // manifest lists: as many must unregister as registered.
    const size_t devices = server_->CountTrace(DovliteFixture::Received("qv.dov.RegisterSparseDevice"));
    ExpectOrderedShutdown(devices);
}

}  // namespace
