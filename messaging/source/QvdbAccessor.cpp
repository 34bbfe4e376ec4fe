/*
 * Runs the qvdb command-line tool as a child process to find devices, query package states and set
 * up port mappings. Calls for one device put -s and the serial before their arguments, when a
 * serial is set, and judge the result by exit status and captured output. Mappings that succeeded
 * are remembered in forwardedPorts and reversedPorts, under a recursive mutex, so that
 * CleanupPorts and the destructor can remove them. Run throws if the tool was not found; TryRun
 * turns that into false, while GetConnectedDevices and SelectDevice let it reach their caller.
 */
#include "messaging/include/QvdbAccessor.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>

#include "logging/Logger.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"
#include "shared/utils/StringUtils.h"

namespace {

constexpr const char* kToolName = "qvdb";
constexpr const char* kEnvironmentScript = "qvsdk-env.sh";
constexpr size_t kMaxSerialLength = 64;

// Set once any "ps -j" output had an unexpected form, for the rest of the process: from then on a package without
// a matching entry is taken to be running.
std::atomic<bool> processListFormatChanged{false};

struct PackageStateName {
    const char* text;
    PackageState state;
};
// The texts must match the tool's output exactly, including case. A state missing here is reported
// as Unrecognized by GetPackageState.
constexpr PackageStateName kPackageStates[] = {
    {"NotReady", PackageState::NotReady},       {"StartNotReg", PackageState::StartNotReg},
    {"Running", PackageState::Running},         {"OnPause", PackageState::OnPause},
    {"Paused", PackageState::Paused},           {"OnStop", PackageState::OnStop},
    {"SigkillSent", PackageState::SigkillSent},
};

// Serials come from QV_SERIAL, the tool's own output and callers; only these characters reach a command line, and
// no leading '-' that the tool could read as an option.
bool IsValidSerial(const std::string& serial) {
    // An empty serial is refused here, although an accessor may have one: there it means that no
    // device is named, and callers test for it first. A serial of 64 characters passes, one of 65
    // does not; "AB-12" passes, "-AB12" does not.
    if (serial.empty() || serial.size() > kMaxSerialLength || serial[0] == '-')
        return false;
    for (const char c : serial) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == ':' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// Port 0 and 65536 are both refused. The port functions call this before they start the tool.
bool CheckPort(uint32_t port) {
    if (port >= 1 && port <= 65535)
        return true;
    QV_LOG_ERROR("Refusing port %u for qvdb: ports are 1 to 65535", port);
    return false;
}

std::string TcpPort(uint32_t port) {
    return "tcp:" + std::to_string(port);
}

// The status is checked as well as the code, because a code of 0 counts only for a process that
// exited by itself.
bool Succeeded(const ProcessResult& result) {
    return result.status == ProcessStatus::Exited && result.code == 0;
}

void LogProcessListFormatChanged() {
    QV_LOG_ERROR("format of 'qvdb ps -j' changed!");
    processListFormatChanged = true;
}

}  // namespace

// A refused serial is only logged, and the object is still created with it. BuildArguments checks
// it again and refuses each command for it, so the bad text never reaches a command line.
QvdbAccessor::QvdbAccessor(const std::string& serial_)
    : serial(serial_), toolPath(FindExecutableOnSearchPath(kToolName)) {
    QV_LOG_VERBOSE("qvdb located at %s", toolPath.c_str());
    if (!serial.empty() && !IsValidSerial(serial)) {
        QV_LOG_ERROR(
            "Refusing device serial '%s': a serial is 1 to %zu letters, digits, '.', '_', ':' or '-' and "
            "does not start with '-'",
            PeerText(serial).c_str(), kMaxSerialLength);
    }
}

QvdbAccessor::~QvdbAccessor() {
    // The mutex is recursive because CleanupPorts locks it again on this thread. The removal tasks
    // on other threads do not take it, so waiting for them here cannot deadlock.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    CleanupPorts(true);
}

bool QvdbAccessor::IsConfigured() const {
    // The same test as in Run: anything but an absolute path counts as not found.
    if (!toolPath.empty() && toolPath[0] == '/')
        return true;
    QV_LOG_RAW(kLogLevelError, "Failed to locate 'qvdb': please run '%s'", kEnvironmentScript);
    return false;
}

// Puts "-s" and the serial in front of the command: for serial "AB12" the tail {"get-state"}
// becomes {"-s", "AB12", "get-state"}. With an empty serial the tail stays alone. On false,
// arguments is empty.
bool QvdbAccessor::BuildArguments(std::vector<std::string> tail, std::vector<std::string>& arguments) const {
    arguments.clear();
    if (!serial.empty()) {
        if (!IsValidSerial(serial)) {
            QV_LOG_ERROR("Not running qvdb for the refused device serial '%s'", PeerText(serial).c_str());
            return false;
        }
        arguments = {"-s", serial};
    }
    arguments.insert(arguments.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return true;
}

ProcessResult QvdbAccessor::Run(const std::vector<std::string>& arguments) const {
    // Only the tool found on PATH is run: a bare name would be looked for elsewhere by the process factory.
    if (toolPath.empty() || toolPath[0] != '/')
        throw ProcessException("'qvdb' was not found on PATH");
    std::vector<std::string> commandLine{toolPath};
    // The tool path is the first element and each argument stays its own element. The output is
    // captured because the callers parse or log it.
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    return ProcessFactory(std::move(commandLine)).CaptureOutput().Run();
}

// True means only that the tool ran, not that it succeeded: a non-zero exit code also gives true,
// so callers have to check Succeeded as well.
bool QvdbAccessor::TryRun(std::vector<std::string> tail, ProcessResult& result) const {
    std::vector<std::string> arguments;
    if (!BuildArguments(std::move(tail), arguments))
        return false;
    try {
        result = Run(arguments);
        return true;
    } catch (const ProcessException& exception) {
        QV_LOG_RAW(kLogLevelError, "Failed to run qvdb: %s", exception.what());
        return false;
    }
}

bool QvdbAccessor::IsConnected() {
    ProcessResult result;
    // A failed command returns here without a message of its own; the log below is for a command
    // that worked but named another state.
    if (!TryRun({"get-state"}, result) || !Succeeded(result))
        return false;
    if (result.stdoutText.find("device") != std::string::npos)
        return true;
    QV_LOG_ERROR("Unexpected device state: %s%s", result.stderrText.c_str(), result.stdoutText.c_str());
    return false;
}

bool QvdbAccessor::GetConnectedDevices(std::vector<std::string>& devices) {
    devices.clear();
    // Calls Run directly and not through BuildArguments, since the list covers all devices and
    // must not be narrowed by a serial. A missing tool therefore throws here.
    const ProcessResult result = Run({"devices"});
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d detecting devices:\n%s\n%s\n", result.code, result.stdoutText.c_str(),
                     result.stderrText.c_str());
        return false;
    }
    for (const std::string& line : SplitLines(result.stdoutText, false)) {
        // Only lines with a tab describe a device; the serial is the part before it, so
        // "AB12\tdevice" gives "AB12". Other lines, such as a heading, are skipped.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            devices.push_back(line.substr(0, tab));
    }
    return true;
}

// QV_SERIAL decides first, if it is set and not empty, and must name a connected device. Without
// it a single device is taken, and two or more are an error that lists them. With A and B
// connected, QV_SERIAL=B selects B, and no QV_SERIAL fails. On false, error holds the text for the
// user.
bool QvdbAccessor::SelectDevice(std::string& serial, std::string& error) {
    serial.clear();
    error.clear();
    std::vector<std::string> devices;
    bool listed = false;
    {
        QvdbAccessor accessor("");
        listed = accessor.GetConnectedDevices(devices);
    }
    if (!listed) {
        error = "Failed to talk to qvdb.";
        return false;
    }
    if (devices.empty()) {
        error = "No Halvorn devices connected.";
        return false;
    }
    const char* chosen = getenv("QV_SERIAL");
    if (chosen != nullptr && chosen[0] != '\0') {
        // Assigned before the check, so serial keeps the requested name even when that device is
        // not connected; callers have to go by the result.
        serial = chosen;
        for (const std::string& device : devices) {
            if (device == serial)
                return true;
        }
        error = "QV_SERIAL refers to '" + serial + "' which is not currently connected";
        return false;
    }
    if (devices.size() == 1) {
        serial = devices.front();
        return true;
    }
    error = "More than one Halvorn device connected.  Specify one with QV_SERIAL=<...> or with --device <...>:\n";
    for (const std::string& device : devices) {
        error += "\n\t" + device;
    }
    return false;
}

// True means that state was set from an entry or assumed, and false that the query failed or the
// package is not listed. An entry with an unknown state text gives true with Unrecognized, so a
// caller can tell it from a package that is absent.
bool QvdbAccessor::GetPackageState(PackageState& state, const std::string& package, const std::string& component) {
    state = PackageState::Unrecognized;
    ProcessResult result;
    if (!TryRun({"ps", "-j"}, result))
        return false;
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d checking processes\n%s\n%s\n", result.code, result.stdoutText.c_str(),
                     result.stderrText.c_str());
        return false;
    }
    QV_LOG_VERBOSE("qvdb output:\n%s\n%s", result.stdoutText.c_str(), result.stderrText.c_str());

    Json::Value root;
    std::ostringstream parseErrors;
    if (!ParseJsonText(result.stdoutText, root, parseErrors)) {
        QV_LOG_ERROR("failed to parse 'qvdb ps -j' output: %s", parseErrors.str().c_str());
        return false;
    }
    if (root.isArray()) {
        for (const Json::Value& element : root) {
            // The isObject test must come first, as JsonCpp does not allow member access by name
            // on other values such as strings or numbers. A missing member reads as null, which
            // fails isString.
            const bool wellFormed = element.isObject() && element["package"].isString() &&
                                    element["component"].isString() && element["state"].isString();
            if (!wellFormed) {
                LogProcessListFormatChanged();
                // One bad entry does not end the search. With a malformed entry followed by a
                // match in state "Paused", the result is still Paused; without a match, the flag
                // set here leads to Running below.
                continue;
            }
            if (element["package"].asString() != package || element["component"].asString() != component)
                continue;
            const std::string stateText = element["state"].asString();
            QV_LOG_VERBOSE("Package %s%s is in state %s on %s", package.c_str(), component.c_str(), stateText.c_str(),
                           serial.c_str());
            for (const PackageStateName& known : kPackageStates) {
                if (stateText == known.text) {
                    state = known.state;
                    return true;
                }
            }
            QV_LOG_WARNING("Unknown package state '%s' for %s%s", stateText.c_str(), package.c_str(),
                           component.c_str());
            return true;
        }
        // A missing entry proves that the package is not running only while the list's form is
        // understood. Once the flag is set, this and later calls fall through to the assumption
        // below.
        if (!processListFormatChanged)
            return false;
    } else if (!processListFormatChanged) {
        // Logs the change of form only the first time for output that is no array; the flag stays
        // set, so repeated queries do not fill the log.
        LogProcessListFormatChanged();
    }
    QV_LOG_WARNING("Assuming package %s is (still) running", package.c_str());
    state = PackageState::Running;
    return true;
}

bool QvdbAccessor::ForwardPort(uint32_t local, uint32_t remote) {
    ProcessResult result;
    // The checks run from left to right, so the tool is not started for a refused port.
    if (!CheckPort(local) || !CheckPort(remote) ||
        !TryRun({"forward", "--no-rebind", TcpPort(local), TcpPort(remote)}, result))
        return false;
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d forwarding port %d to %d:\n%s\n%s\n", result.code, local, remote,
                     result.stdoutText.c_str(), result.stderrText.c_str());
        return false;
    }
    QV_LOG_VERBOSE("Forwarded local port %d to remote port %d", local, remote);
    // Locked only after the tool has finished, so a slow command does not block other threads that
    // use the sets.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Kept by the local port, since "forward --remove" takes that one. ForwardPort(5000, 6000)
    // runs "forward tcp:5000 tcp:6000" and stores 5000.
    forwardedPorts.insert(local);
    return true;
}

bool QvdbAccessor::ReversePort(uint32_t local, uint32_t remote) {
    ProcessResult result;
    if (!CheckPort(local) || !CheckPort(remote) ||
        !TryRun({"reverse", "--no-rebind", TcpPort(remote), TcpPort(local)}, result))
        return false;
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d reversing port %d to %d:\n%s\n%s\n", result.code, local, remote,
                     result.stdoutText.c_str(), result.stderrText.c_str());
        return false;
    }
    QV_LOG_VERBOSE("Reversed local port %d to remote port %d", local, remote);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reversedPorts.insert(remote);
    return true;
}

// Only the local port identifies the mapping; remote is used just for the log and is not checked.
bool QvdbAccessor::UnforwardPort(uint32_t local, uint32_t remote) {
    ProcessResult result;
    if (!CheckPort(local) || !TryRun({"forward", "--remove", TcpPort(local)}, result))
        return false;
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d un-forwarding port %d:\n%s\n%s\n", result.code, local, result.stdoutText.c_str(),
                     result.stderrText.c_str());
        return false;
    }
    QV_LOG_VERBOSE("Un-forwarded local port %d to %d", local, remote);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Erased only after the tool reported success, so a mapping that could not be removed stays
    // known to CleanupPorts.
    forwardedPorts.erase(local);
    return true;
}

// The counterpart of UnforwardPort: here the remote port identifies the mapping, and local is only
// logged.
bool QvdbAccessor::UnreversePort(uint32_t local, uint32_t remote) {
    ProcessResult result;
    if (!CheckPort(remote) || !TryRun({"reverse", "--remove", TcpPort(remote)}, result))
        return false;
    if (!Succeeded(result)) {
        QV_LOG_ERROR("Error %d un-reversing port %d\n%s\n%s\n", result.code, remote, result.stdoutText.c_str(),
                     result.stderrText.c_str());
        return false;
    }
    QV_LOG_VERBOSE("Un-reversed local port %d to remote port %d", local, remote);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reversedPorts.erase(remote);
    return true;
}

bool QvdbAccessor::CleanupPorts(bool stopOnFailure) {
    std::unordered_set<uint32_t> forwarded;
    std::unordered_set<uint32_t> reversed;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Swapping moves the ports out under a short lock, and the tool then runs on the local
        // copies. A second call finds the sets empty and does not remove the same mappings again.
        forwarded.swap(forwardedPorts);
        reversed.swap(reversedPorts);
    }
    // One task per mapping, all of one kind at once; each reports whether the tool removed its mapping.
    const auto removeAll = [this](const std::unordered_set<uint32_t>& ports, const char* kind,
                                  const std::function<bool(uint32_t, const ProcessResult&)>& report) {
        std::vector<std::future<bool>> tasks;
        for (const uint32_t port : ports) {
            // Capturing report by reference is allowed because a future from std::async waits for
            // its task when destroyed. Even if a get() below throws, the vector waits for the
            // other tasks before report goes out of scope.
            tasks.push_back(std::async(std::launch::async, [this, port, kind, &report] {
                std::vector<std::string> arguments;
                if (!BuildArguments({kind, "--remove", TcpPort(port)}, arguments))
                    return false;
                // Run may throw in the task; the future stores the exception and get() throws it
                // again on the calling thread, where the catch below logs it.
                return report(port, Run(arguments));
            }));
        }
        bool allRemoved = true;
        for (std::future<bool>& task : tasks) {
            // get() stands on the left so that it is called for each task, even after one has
            // failed.
            allRemoved = task.get() && allRemoved;
        }
        return allRemoved;
    };
    try {
        const bool forwardsRemoved = removeAll(forwarded, "forward", [](uint32_t port, const ProcessResult& result) {
            if (!Succeeded(result)) {
                QV_LOG_ERROR("Error %d removing forwarded port %d:\n%s\n%s\n", result.code, port,
                             result.stdoutText.c_str(), result.stderrText.c_str());
                return false;
            }
            QV_LOG_VERBOSE("Removed forwarded port %d", port);
            return true;
        });
        // With stopOnFailure, a failed forward leaves the reversals untouched. Without it both
        // kinds are tried, and one failure in either makes the result false.
        if (stopOnFailure && !forwardsRemoved)
            return false;
        const bool reversalsRemoved = removeAll(reversed, "reverse", [](uint32_t port, const ProcessResult& result) {
            if (!Succeeded(result)) {
                QV_LOG_ERROR("Error %d removing reversed port mapping to %d:\n%s\n%s\n", result.code, port,
                             result.stdoutText.c_str(), result.stderrText.c_str());
                return false;
            }
            QV_LOG_VERBOSE("Removed reversed port %d", port);
            return true;
        });
        return forwardsRemoved && reversalsRemoved;
    } catch (const std::exception& exception) {
        QV_LOG_RAW(kLogLevelError, "Failed to remove forwarded/reversed port via qvdb. Reason: %s", exception.what());
        return false;
    }
}
