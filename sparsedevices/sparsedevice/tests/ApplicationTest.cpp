// The device application in-process: parameters and manifest overrides, console commands and the console thread,
// host polling and pacing, the registry check, registration against the stand-in server, the heartbeat switch,
// and the terminator.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Logger.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceMuleBase.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace {

using qvtest::DovliteFixture;
using qvtest::LogCapture;
using Clock = std::chrono::steady_clock;

// Fetched during static initialization, before any test runs. WriteFile puts its files here; no
// test writes missing.json, which the failure cases name.
const std::string& g_home = qvtest::PrivateHome();

// Makes the application's steps callable one at a time, so that a test can check a single step
// without going through Run.
class TestApplication : public SparseDeviceApplication {
public:
    // Ends the threads while the object is still whole; a thread that ran on into the base
    // destructor would use an object already partly destroyed.
    ~TestApplication() override { ShutdownThreads(); }

    using SparseDeviceApplication::CheckDevices;
    using SparseDeviceApplication::GetUpdateHertz;
    using SparseDeviceApplication::HandleInputCommand;
    using SparseDeviceApplication::HookSignals;
    using SparseDeviceApplication::OnInitialization;
    using SparseDeviceApplication::OnUpdate;
    using SparseDeviceApplication::PrintHelp;
    using SparseDeviceApplication::RegisterApplication;
    using SparseDeviceApplication::ShutdownThreads;
    using SparseDeviceApplication::StartInputThread;
    using SparseDeviceApplication::UnregisterApplication;

    // The host is not owned. It must outlive the application, whose shutdown still stops hosts, so
    // tests declare their hosts before the application.
    void AddHost(SparseDeviceMuleBase* host) { hosts_.push_back(host); }
    // Sets only the flag, without stopping a host: what the terminator sees once a stop is
    // complete.
    void SetStopped() { stopped_.store(true); }
    // A thread that has finished but is not yet joined still counts, so this says that the thread
    // was started, not that it is still reading.
    bool InputThreadRunning() const { return inputThread_.joinable(); }
};

// A host without a thread: its state is set by the test. With a call list, it notes "ask <name>" for each stop
// request and "wait <name>" for each stop.
class FakeHost : public SparseDeviceMuleBase {
public:
    // Leaves `running` as it is, since a request alone does not end a host; only StopDevice does.
    void RequestStop() override {
        if (calls != nullptr)
            calls->push_back("ask " + name);
    }
    // Ends the host at once by clearing both flags, so the application can count it as stopped
    // within the same pass. `stops` shows whether it was called more than once.
    void StopDevice() override {
        if (calls != nullptr)
            calls->push_back("wait " + name);
        ++stops;
        running = false;
        stopping = false;
    }
    bool IsRunning() override { return running; }
    // A host without a device gives null here and an empty pointer from GetDevice, which is enough
    // for the tests that look only at the running and stopping flags.
    const SparseDeviceDescriptor* GetDeviceDescriptor() override { return device ? device->GetDescriptor() : nullptr; }
    bool IsStopping() override { return stopping; }
    std::weak_ptr<SparseDevice> GetDevice() override { return device; }

    bool running = true;
    bool stopping = false;
    int stops = 0;
    std::shared_ptr<SparseDevice> device;
    std::string name;
    std::vector<std::string>* calls = nullptr;
};

// The temporary stream is closed at the end of its statement, so the text is in the file before
// the path is handed out. A file of the same name is overwritten.
std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = g_home + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Standard input replaced by a pipe for the life of the object.
class StdinPipe {
public:
    // Declare this before the application: objects are destroyed in reverse order, so the input
    // thread has ended before the real standard input comes back.
    StdinPipe() {
        // A second descriptor of the real standard input, from which the destructor restores it.
        saved_ = dup(STDIN_FILENO);
        int ends[2];
        if (pipe(ends) == 0) {
            // Descriptor 0 now is the pipe's read end, and the spare copy is closed. The write end
            // stays with this object, so the reader meets the end of the file only after Close.
            dup2(ends[0], STDIN_FILENO);
            close(ends[0]);
            writer_ = ends[1];
        }
    }
    ~StdinPipe() {
        Close();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // Adds no line end, so a test decides whether a line is complete. A failed ASSERT leaves only
    // this function; the test itself goes on.
    void Write(const std::string& text) { ASSERT_EQ(write(writer_, text.data(), text.size()), ssize_t(text.size())); }
    void Close() {
        // The -1 set below makes a second Close do nothing, such as the destructor's after a
        // test's own. Closing the same number twice could hit a descriptor opened in between.
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }

private:
    int saved_ = -1;
    int writer_ = -1;
};

// ---- Console commands

TEST(ApplicationConsole, CommandsAreExactWholeLines) {
    struct Case {
        std::string line;
        bool accepted;
        bool exits;
        std::string output;
    };
    const std::string help = std::string(80, '-') +
                             "\nSparse Device Input Commands:\n"
                             "h | help - this screen\n"
                             "q | quit - shuts the device down and unregisters it from the DOV\n";
    // Upper case, a space before or after, and a carriage return each make a line unknown. An
    // unknown line prints nothing, while the empty line is accepted and prints a line end.
    const Case cases[] = {
        {"", true, false, "\n"},    {"h", true, false, help},  {"help", true, false, help}, {"q", true, true, ""},
        {"quit", true, true, ""},   {"Q", false, false, ""},   {" q", false, false, ""},    {"quit ", false, false, ""},
        {"HELP", false, false, ""}, {"q\r", false, false, ""}, {"hq", false, false, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE("'" + row.line + "'");
        // Both applications are new for each row. Row "Q" comes after "quit" and expects no exit
        // request, so a request must not carry over to applications made later.
        TestApplication application;
        TestApplication other;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(application.HandleInputCommand(row.line), row.accepted);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.output);
        // A quit reaches every application of the process.
        EXPECT_EQ(application.IsExitRequested(), row.exits);
        EXPECT_EQ(other.IsExitRequested(), row.exits);
    }
}

TEST(ApplicationConsole, InputThreadQuitsOnQAndEndsAtEndOfFile) {
    {
        StdinPipe input;
        TestApplication application;
        ::testing::internal::CaptureStdout();
        application.StartInputThread();
        // The unknown line comes first, to show that it neither ends the thread nor keeps the next
        // line from being read.
        input.Write("nonsense\nq\n");
        EXPECT_TRUE(qvtest::WaitFor([&] { return application.IsExitRequested(); }, std::chrono::milliseconds(5000)));
        // The thread is ended before the output is taken, so that it prints nothing more
        // afterwards.
        application.ShutdownThreads();
        const std::string output = ::testing::internal::GetCapturedStdout();
        // rfind with position 0 can match only at the start, so the prompt must be the very first
        // output.
        EXPECT_EQ(output.rfind("Enter Command (type help for command list): ", 0), 0u) << output;
    }
    {
        // Closing standard input ends the thread without requesting the exit; the last line needs no line end.
        StdinPipe input;
        TestApplication application;
        LogCapture log;
        ::testing::internal::CaptureStdout();
        application.StartInputThread();
        input.Write("h");
        input.Close();
        // The record marks the end of the thread, by which time "h" has been handled and its help
        // text printed. Taking the output earlier could miss it.
        EXPECT_TRUE(qvtest::WaitFor([&] { return log.Has(kLogLevelVerbose, "Terminating process input thread"); },
                                    std::chrono::milliseconds(5000)));
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(application.IsExitRequested());
        EXPECT_NE(output.find("Sparse Device Input Commands:"), std::string::npos) << output;
    }
}

TEST(ApplicationConsole, DestructionWaitsForTheInputThreadWithoutInput) {
    // Outlives the block below and is never written to or closed in it, so the thread gets neither
    // a line nor an end of file to wake it.
    StdinPipe input;
    const Clock::time_point start = Clock::now();
    {
        TestApplication application;
        ::testing::internal::CaptureStdout();
        application.StartInputThread();
        EXPECT_TRUE(application.InputThreadRunning());
        // Gives the thread time to begin waiting for input, so that the destructor meets a waiting
        // reader and not one that is just starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::testing::internal::GetCapturedStdout();
    // A reader blocked on the open pipe would never end; polling ends within a poll or two, even when loaded.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
}

// ---- Parameters

const char kManifest[] = R"({
  "ApplicationName": "FromFile",
  "ApplicationLabel": "From File",
  "Manifests": [
    {"ManifestType": "SparseDevice", "DeviceName": "B", "DeviceType": "Generic"},
    {"ManifestType": "SparseDevice", "DeviceName": "A", "DeviceType": "Generic"}
  ]
})";

// The file lists B before A, yet A is expected first, so the entries are checked in name order.
// The device name replaces that of the first entry, and "Renamed" stays in front of "B": the order
// is not made again after the override.
TEST(ApplicationParams, OverridesApplyToTheManifestEachOnItsOwn) {
    struct Case {
        SparseDeviceApplicationParams params;
        std::string name, label, firstDevice;
        bool noAutoMapping;
    };
    const std::string path = WriteFile("params.json", kManifest);
    // The parameters are, in order, path, label, name, device name, the switch against auto
    // mapping and the help switch. An empty text leaves the manifest's value in place.
    const Case cases[] = {
        {{path, "", "", "", false, false}, "FromFile", "From File", "A", false},
        {{path, "Label", "", "", false, false}, "FromFile", "Label", "A", false},
        {{path, "", "Name", "", false, false}, "Name", "From File", "A", false},
        {{path, "", "", "Renamed", false, false}, "FromFile", "From File", "Renamed", false},
        {{path, "", "", "", true, false}, "FromFile", "From File", "A", true},
        {{path, "Label", "Name", "Renamed", true, false}, "Name", "Label", "Renamed", true},
        // Without a path of its own the default one is read.
        {{"", "", "", "", false, false}, "FromFile", "From File", "A", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.params.applicationLabel + "/" + row.params.applicationName + "/" + row.params.deviceName);
        TestApplication application;
        ASSERT_TRUE(application.HandleParams(row.params, path));
        EXPECT_EQ(application.GetApplicationData().applicationName, row.name);
        EXPECT_EQ(application.GetApplicationData().applicationLabel, row.label);
        EXPECT_EQ(application.GetApplicationData().noAutoMapping, row.noAutoMapping);
        ASSERT_EQ(application.GetManifest().GetDatas().size(), 2u);
        EXPECT_EQ(application.GetManifest().GetDatas()[0].deviceName, row.firstDevice);
        EXPECT_EQ(application.GetManifest().GetDatas()[1].deviceName, "B");
    }
}

TEST(ApplicationParams, UnreadableManifestFails) {
    LogCapture log;
    TestApplication application;
    // The text ends inside the array, so the file can be read but not parsed.
    const std::string broken = WriteFile("broken.json", "{ \"Manifests\": [");
    EXPECT_FALSE(application.HandleParams({broken, "", "", "", false, false}, ""));
    // The path parameter is empty, so the default path is tried, and no such file exists.
    EXPECT_FALSE(application.HandleParams({"", "", "", "", false, false}, g_home + "/missing.json"));
}

TEST(ApplicationParamsDeathTest, HelpEndsTheProcessWithZeroBeforeTheManifest) {
    // This style starts the test program anew for the child, instead of running the statement in a
    // plain fork that may copy locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the manifest missing, HandleParams would return false and the child would end with 3.
    // Exit code 0 therefore shows that the help was handled before the manifest was read.
    EXPECT_EXIT(
        {
            TestApplication application;
            application.HandleParams({g_home + "/missing.json", "", "", "", false, true}, "");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Hosts and pacing

TEST(ApplicationHosts, CheckDevicesStopsStoppingHostsAndEndsWhenNoneRuns) {
    struct Case {
        std::vector<std::pair<bool, bool>> hosts;  // running, stopping
        bool allStopped;
        std::vector<int> stops;
    };
    // A host that is running and stopping is stopped once and then no longer counts, so {true,
    // true} alone gives true. A host that runs without stopping keeps the result false, and one
    // that does not run is not stopped again.
    const Case cases[] = {
        {{}, true, {}},
        {{{true, false}}, false, {0}},
        {{{true, true}}, true, {1}},
        {{{true, true}, {true, false}}, false, {1, 0}},
        {{{false, false}, {false, false}}, true, {0, 0}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.hosts.size());
        std::vector<std::unique_ptr<FakeHost>> hosts;
        TestApplication application;
        for (auto [running, stopping] : row.hosts) {
            hosts.push_back(std::make_unique<FakeHost>());
            hosts.back()->running = running;
            hosts.back()->stopping = stopping;
            application.AddHost(hosts.back().get());
        }
        EXPECT_EQ(application.CheckDevices(), row.allStopped);
        for (size_t index = 0; index < hosts.size(); ++index) {
            EXPECT_EQ(hosts[index]->stops, row.stops[index]);
        }
        // Stops the hosts that CheckDevices left running, so none may be running afterwards.
        application.ShutdownThreads();
        for (const auto& host : hosts)
            EXPECT_FALSE(host->running);
    }
}

// Asking all first lets the hosts wind down side by side. With each one asked and awaited in turn,
// their stopping times would add up.
TEST(ApplicationHosts, StopAsksEveryRunningHostToStopBeforeWaitingForAny) {
    std::vector<std::string> calls;
    FakeHost hosts[3];
    const char* names[] = {"A", "B", "C"};
    TestApplication application;
    for (int index = 0; index < 3; ++index) {
        hosts[index].name = names[index];
        hosts[index].calls = &calls;
        application.AddHost(&hosts[index]);
    }
    // B is not running, so it is expected in neither round of the calls.
    hosts[1].running = false;
    application.StopAll();
    EXPECT_EQ(calls, (std::vector<std::string>{"ask A", "ask C", "wait A", "wait C"}));
    EXPECT_TRUE(application.IsStopped());
    application.StopAll();
    EXPECT_EQ(calls.size(), 4u) << "a stop is done once";
    application.ShutdownThreads();
}

TEST(ApplicationHosts, ExitRequestEndsCheckDevicesWithoutTouchingHosts) {
    FakeHost host;
    // An ordinary pass would stop this host once, so a count of 0 shows that the exit request is
    // looked at before the hosts.
    host.stopping = true;
    TestApplication application;
    application.AddHost(&host);
    application.RequestExit();
    EXPECT_TRUE(application.CheckDevices());
    EXPECT_EQ(host.stops, 0);
    application.ShutdownThreads();
}

TEST(ApplicationHosts, LoopIsPacedToTheFastestDevice) {
    struct Case {
        std::vector<float> rates;
        float hertz;
        const char* sleepRecord;  // null: not paced
    };
    // The rate is the highest of the devices but at least 1 Hz, so 0.5 gives 1. The sleep is 1000
    // / rate in whole milliseconds: 30 Hz gives 33.3, logged as 33. At 2000 Hz the period is 0.5
    // ms, less than one millisecond, and there is no sleep.
    const Case cases[] = {
        {{}, 1.0f, "Sleeping for [ 1000 ]"},
        {{10.0f, 30.0f}, 30.0f, "Sleeping for [ 33 ]"},
        {{0.5f}, 1.0f, "Sleeping for [ 1000 ]"},
        {{10.0f, 2000.0f}, 2000.0f, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.hertz);
        std::vector<std::unique_ptr<FakeHost>> hosts;
        TestApplication application;
        for (float rate : row.rates) {
            hosts.push_back(std::make_unique<FakeHost>());
            // A bare device is enough, since only its update rate matters here.
            hosts.back()->device = std::make_shared<SparseDevice>(SparseDeviceType::Generic);
            hosts.back()->device->SetUpdateHertz(rate);
            application.AddHost(hosts.back().get());
        }
        EXPECT_FLOAT_EQ(application.GetUpdateHertz(), row.hertz);
        // Taken before the pass that the next one is paced from, so that a delay between the two passes (a loaded
        // machine) cannot shorten the time measured below the period.
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(application.OnUpdate());  // marks the end of a pass
        // Capturing starts after the first pass, so the records are those of the second pass
        // alone.
        LogCapture log;
        EXPECT_TRUE(application.OnUpdate());
        // The lower bound is 0.9 of the period because the sleep is cut to whole milliseconds: at
        // 30 Hz it is 33 ms, not 33.3.
        if (row.sleepRecord != nullptr) {
            EXPECT_TRUE(log.Has(kLogLevelTrace, row.sleepRecord)) << log.Dump();
            // The next pass starts one period after the end of the previous one.
            EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.9 / row.hertz);
        } else {
            EXPECT_FALSE(log.Mentions("Sleeping for")) << log.Dump();
        }
        application.ShutdownThreads();
    }
}

TEST(ApplicationHosts, ExitRequestCutsThePacingSleepShort) {
    TestApplication application;
    // Taken before the pass that the next one is paced from: a pass that slept its whole period ends 1 s or more
    // after this, however loaded the machine, and one that was cut short ends well before.
    const Clock::time_point start = Clock::now();
    application.OnUpdate();  // marks the end of a pass; the next one would sleep 1 s (1 Hz without devices)
    // The request has to come from another thread, as this one is asleep in OnUpdate by then.
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        application.RequestExit();
    });
    application.OnUpdate();
    // Joined before the application goes out of scope, because the thread uses it by reference.
    quitter.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

// ---- Registry check, registration, heartbeat switch

TEST(ApplicationServer, NoServerInTheRegistryMeansNoRun) {
    // This test process's private registry lists no server.
    for (const char* address : {static_cast<const char*>(nullptr), "SOCKET:localhost:1"}) {
        SCOPED_TRACE(address != nullptr ? address : "(unset)");
        // The first round leaves the variable alone; the second gives an address, which must not
        // get past the registry check either.
        if (address != nullptr)
            setenv("QV_DOV_ADDRESS", address, 1);
        LogCapture log(kLogLevelInfo);
        TestApplication application;
        EXPECT_FALSE(application.Run());
        EXPECT_TRUE(log.Has(kLogLevelError,
                            "Did not detect a running Virtual Device Server.\nPlease (re-)start it "
                            "first, e.g. with 'Ravek -s'."))
            << log.Dump();
        // The run has to end at the registry check: a registration error here would mean that a
        // connection was tried first.
        EXPECT_FALSE(log.Mentions("Failed to register")) << log.Dump();
        // Cleared so that the address does not reach later tests in this process.
        unsetenv("QV_DOV_ADDRESS");
    }
}

TEST(ApplicationServer, RegistrationOutcomes) {
    struct Case {
        std::vector<std::string> faults;
        bool registered;
        std::string rawError;
    };
    // The faults are an answer with id 0, a typed error that carries a text, and a generic error.
    // All three count as not registered. The record is checked only for the typed one, where the
    // text after the last colon, "go away", must appear.
    const Case cases[] = {
        {{}, true, ""},
        {{"--fault", "RegisterDeviceApplication:zero-id"}, false, ""},
        {{"--fault", "RegisterDeviceApplication:typed-error:go away"}, false, "Failed to register: go away"},
        {{"--fault", "RegisterDeviceApplication:error:generic"}, false, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.faults.empty() ? "(no fault)" : row.faults.back());
        DovliteFixture::Options options;
        options.arguments = row.faults;
        DovliteFixture server(options);
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        LogCapture log(kLogLevelInfo);
        {
            // The block ends the application before the trace is counted, so an unregistration
            // sent by its destruction would be counted too.
            TestApplication application;
            ASSERT_TRUE(application.HandleParams({WriteFile("reg.json", kManifest), "", "", "", false, false}, ""));
            EXPECT_EQ(application.RegisterApplication(), row.registered);
            EXPECT_EQ(application.GetApplicationId() != 0, row.registered);
            if (!row.rawError.empty()) {
                EXPECT_TRUE(log.Has(kLogLevelError, row.rawError)) << log.Dump();
            }
            // Succeeds even when nothing was registered, and the id is 0 afterwards in both cases.
            EXPECT_TRUE(application.UnregisterApplication());
            EXPECT_EQ(application.GetApplicationId(), 0u);
        }
        Json::Value registration;
        // The request is expected in the failing rows as well, because the fault changes only the
        // answer. The trace comes from the server, hence the wait.
        ASSERT_TRUE(
            server.WaitForTrace(DovliteFixture::Received("qv.dov.RegisterDeviceApplication"), 5000, &registration));
        EXPECT_EQ(registration["fields"]["name"], "FromFile");
        EXPECT_EQ(registration["fields"]["label"], "From File");
        // 64-bit numbers may come as JSON text.
        const Json::Value& processId = registration["fields"]["process_id"];
        EXPECT_EQ(processId.isString() ? processId.asString() : std::to_string(processId.asInt64()),
                  std::to_string(getpid()));
        // Only a registered application unregisters.
        EXPECT_EQ(server.CountTrace(DovliteFixture::Received("qv.dov.UnregisterDeviceApplication")),
                  row.registered ? 1u : 0u);
    }
}

TEST(ApplicationServer, HeartbeatWatchdogIsOffOnlyForDebugValueOne) {
    DovliteFixture server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // Only the exact text "1" turns the watchdog off. "10" would pass a check of the first
    // character and "true" a check for a set variable, yet both leave it on.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true}, {"1", false}, {"10", true}, {"true", true}, {"0", true}, {"", true},
    };
    for (auto [value, enabled] : cases) {
        SCOPED_TRACE(value != nullptr ? value : "(unset)");
        // The variable is set or removed before the application is made and initialized. Removing
        // it in the first row also clears a value inherited from the environment.
        if (value != nullptr) {
            setenv("QV_DEBUG_DOV", value, 1);
        } else {
            unsetenv("QV_DEBUG_DOV");
        }
        TestApplication application;
        ASSERT_TRUE(application.OnInitialization());
        EXPECT_EQ(application.IsHeartbeatWatchdogEnabled(), enabled);
    }
    // Leaves the variable unset for the tests that follow.
    unsetenv("QV_DEBUG_DOV");
}

// Counts the passes that saw the server's heartbeat.
class HeartbeatCountingApplication : public TestApplication {
public:
    // Counts first and then runs the ordinary handling, so the log record that the test looks for
    // is still written.
    void OnServerHeartbeat() override {
        ++sightings;
        TestApplication::OnServerHeartbeat();
    }
    int sightings = 0;
};

TEST(ApplicationServer, HeartbeatsPendingInOnePassAreSeenOnce) {
    DovliteFixture::Options options;
    options.arguments = {"--heartbeat-ms", "20"};
    DovliteFixture server(options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // A device too fast for pacing: each pass runs when it is called.
    FakeHost host;
    host.device = std::make_shared<SparseDevice>(SparseDeviceType::Generic);
    host.device->SetUpdateHertz(2000.0f);
    HeartbeatCountingApplication application;
    application.AddHost(&host);
    ASSERT_TRUE(application.OnInitialization());
    // Makes one update per call. WaitFor repeats it and stops after the first pass that saw a
    // heartbeat, so no further pass can add to the count.
    const auto pass = [&] {
        EXPECT_TRUE(application.OnUpdate());
        return application.sightings > 0;
    };
    ASSERT_TRUE(qvtest::WaitFor(pass, std::chrono::milliseconds(10000)));  // the subscription delivers

    // Several heartbeats come before the next pass that finds any, which takes them all as one sighting.
    application.sightings = 0;
    const auto heartbeatsSent = [&] { return server.CountTrace(DovliteFixture::Sent("qv.dov.ServerHeartbeat")); };
    // No pass runs while the trace is counted, so the heartbeats pile up unread. Five more at 20
    // ms apart take about 100 ms.
    const size_t before = heartbeatsSent();
    ASSERT_TRUE(qvtest::WaitFor([&] { return heartbeatsSent() >= before + 5; }, std::chrono::milliseconds(10000)));
    LogCapture log(kLogLevelVerbose);
    // At least five heartbeats were sent, but a pass that counted each one would leave sightings
    // above 1 and write several records.
    ASSERT_TRUE(qvtest::WaitFor(pass, std::chrono::milliseconds(10000)));
    EXPECT_EQ(application.sightings, 1);
    EXPECT_EQ(log.Count(kLogLevelVerbose, "Saw Virtual Device Server heartbeat"), 1) << log.Dump();
    application.ShutdownThreads();
}

// ---- Terminator

TEST(ApplicationTerminatorDeathTest, HangingShutdownEndsTheProcessWithOneAfterTwoSeconds) {
    // The exit is requested but the application is never marked as stopped, so the terminator has
    // to end the process with 1. Were it to do nothing, the sleep would run out and the child
    // would end with 3.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestApplication application;
            application.HookSignals();
            application.RequestExit();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(1), "");
}

// After the flag is set the child lives 2 s longer, to about 3.25 s after the request. That is
// past the terminator's 2 s, so exit code 3 shows that the stop called it off.
TEST(ApplicationTerminatorDeathTest, StopWithinTheGraceSecondIsNotCutOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Stopped 1.25 s after the request: past the first second, and far enough before the terminator would kill (2 s)
    // that a loaded machine's late wake-up does not cross it.
    EXPECT_EXIT(
        {
            TestApplication application;
            application.HookSignals();
            application.RequestExit();
            std::this_thread::sleep_for(std::chrono::milliseconds(1250));
            application.SetStopped();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(ApplicationTerminator, CleanStopEndsTheTerminatorAtOnce) {
    // No exit is requested here, so the destructor alone has to wake the terminator and end it;
    // waiting out its seconds would break the 1 s limit.
    const Clock::time_point start = Clock::now();
    {
        TestApplication application;
        application.HookSignals();
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

}  // namespace
