// Test support: runs the stand-in server (dovlite) as a child process for end-to-end tests.
//
//   qvtest::DovliteFixture server;
//   ASSERT_TRUE(server.Start());                      // private HOME, registered, listening
//   ... the code under test finds the server through the registry (same HOME) ...
//   server.WaitForTrace([](const Json::Value& r) { return r["type"] == "qv.dov.RegisterSparseDevice"; }, 5000);
//   server.Command("prune HeadPose");                 // control commands, see dovlite --help
//   server.Stop();                                    // clean stop: devices notified, registry entry removed
//
// Every fixture of a test process shares the process's private HOME (qvtest::PrivateHome(), set before the first
// test by the test programs' main function), so the server and the code under test find each other through the
// registry there. Every time-out here is a ceiling that the fixture scales for the build (qvtest::ScaledWait).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <json/value.h>

namespace zmq {
class context_t;
}

namespace qvtest {

struct DovliteAddresses {
    std::string address;  // requests: SOCKET:localhost:<port>
    std::string events;   // server events
    std::string heartbeat;
    std::string broadcast;     // relayed channel data
    std::string memoryEvents;  // takes SharedMemoryModifiedEvent
    std::string keyMouse;      // the stand-in PeripheralKeyMouseSparseDevice
    std::string control;       // tcp:// endpoint of the control socket
};

class DovliteFixture {
public:
    struct Options {
        std::string name = "dovlite-test";
        std::vector<std::string> arguments;  // more dovlite options, e.g. {"--fault", "RegisterSparseDevice:drop"}
        int startTimeoutMs = 10000;
        bool traceAll = true;  // every Hello and every payload whole in the trace (--trace-all)
    };

    DovliteFixture();
    explicit DovliteFixture(Options options);
    ~DovliteFixture();
    DovliteFixture(const DovliteFixture&) = delete;
    DovliteFixture& operator=(const DovliteFixture&) = delete;

    // Starts the server and waits until it listens and (unless --no-registry) the registry lists it.
    bool Start(std::string* error = nullptr);
    // The "stop" command, then waits for the exit (SIGKILL after the time-out). True for a clean exit (code 0).
    bool Stop(int timeoutMs = 10000);
    // SIGKILL: the server leaves its registry entry and objects behind, as after a crash.
    void Kill();
    bool IsRunning();
    // Exit code after the process ended (-1 while running or when killed by a signal).
    int ExitCode() const { return exitCode; }
    pid_t Pid() const { return pid; }

    const DovliteAddresses& Addresses() const { return addresses; }
    const std::string& Name() const { return options.name; }
    const std::string& WorkDirectory() const { return workDirectory; }
    std::string TracePath() const { return workDirectory + "/trace.jsonl"; }
    // Standard output and error of the server.
    std::string LogText() const;

    // Every trace record so far.
    std::vector<Json::Value> Trace() const;
    // Waits until a trace record matches; the match is copied to *found.
    bool WaitForTrace(const std::function<bool(const Json::Value&)>& match, int timeoutMs,
                      Json::Value* found = nullptr) const;
    size_t CountTrace(const std::function<bool(const Json::Value&)>& match) const;

    // Sends a control command and returns the answer ("" when none came in time).
    std::string Command(const std::string& line, int timeoutMs = 5000);
    // The answer of a command that answers JSON (status, devices, inputs); null on failure.
    Json::Value CommandJson(const std::string& line, int timeoutMs = 5000);

    // Matchers for WaitForTrace.
    static std::function<bool(const Json::Value&)> Received(const std::string& type);
    static std::function<bool(const Json::Value&)> Sent(const std::string& type);
    // A device's sparse-device event sent to the server (SendSparseDeviceEvent), of that event type (any when empty).
    static std::function<bool(const Json::Value&)> ReceivedDeviceEvent(const std::string& eventType = "");

private:
    bool Reap(int timeoutMs);

    Options options;
    std::string workDirectory;
    DovliteAddresses addresses;
    pid_t pid = -1;
    int exitCode = -1;
    std::unique_ptr<zmq::context_t> context;
};

}  // namespace qvtest
