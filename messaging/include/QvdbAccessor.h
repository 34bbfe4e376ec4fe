// The device-bridge tool `qvdb`, run once per operation as a child process: lists the connected headsets, picks one,
// reads a package's state on it, and forwards (host port to headset port) and reverses (headset port to host port)
// TCP ports. Every mapping it makes is recorded and removed again when the accessor goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct ProcessResult;

// The state of an application package on the headset, from the "state" text of the tool's process list.
enum class PackageState : int {
    NotReady = 0,
    StartNotReg = 1,
    Running = 2,
    OnPause = 3,
    Paused = 4,
    OnStop = 5,
    SigkillSent = 6,
    Unrecognized = 7,
};

class QvdbAccessor {
public:
    // An empty serial lets the tool choose the headset (no "-s" on its command lines).
    explicit QvdbAccessor(const std::string& serial);
    // Removes every recorded mapping (CleanupPorts with stop-on-failure).
    ~QvdbAccessor();

    QvdbAccessor(const QvdbAccessor&) = delete;
    QvdbAccessor& operator=(const QvdbAccessor&) = delete;

    // Whether the tool was found on PATH.
    bool IsConfigured() const;
    bool IsConnected();
    // The serials of the connected headsets. Throws ProcessException when the tool cannot be started.
    bool GetConnectedDevices(std::vector<std::string>& devices);
    // The headset to use: QV_SERIAL when set, else the only connected one; error holds the text for the user.
    // Throws ProcessException when the tool cannot be started.
    static bool SelectDevice(std::string& serial, std::string& error);
    bool GetPackageState(PackageState& state, const std::string& package, const std::string& component);

    // local is the host port, remote the headset port.
    bool ForwardPort(uint32_t local, uint32_t remote);
    bool ReversePort(uint32_t local, uint32_t remote);
    bool UnforwardPort(uint32_t local, uint32_t remote);
    bool UnreversePort(uint32_t local, uint32_t remote);
    // Removes every recorded forwarding, then every recorded reversal (skipped when stopOnFailure is set and a
    // forwarding could not be removed); the records are emptied first either way.
    bool CleanupPorts(bool stopOnFailure);

    const std::string& GetToolPath() const { return toolPath; }

private:
    // The serial's "-s" pair (when there is one) and then the arguments; false when the serial or a port may not
    // go on a command line.
    bool BuildArguments(std::vector<std::string> tail, std::vector<std::string>& arguments) const;
    // Runs the tool with these arguments after the tool path and waits for it; throws ProcessException when the
    // tool cannot be started (also when it was not found on PATH).
    ProcessResult Run(const std::vector<std::string>& arguments) const;
    // BuildArguments and Run; a tool that cannot be started is logged ("Failed to run qvdb") and gives false.
    bool TryRun(std::vector<std::string> tail, ProcessResult& result) const;

    std::string serial;
    std::string toolPath;
    std::recursive_mutex mutex;
    std::unordered_set<uint32_t> forwardedPorts;
    std::unordered_set<uint32_t> reversedPorts;
};
