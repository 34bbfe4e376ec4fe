// qvregistry: shows and edits the per-user list of running virtual device servers.
//
//   qvregistry [--registry NAME] [--timeout MS] list
//   qvregistry [--registry NAME] [--timeout MS] register NAME ADDRESS PID HEARTBEAT MEMORY_EVENTS [PROTOCOL [MINIMUM]]
//   qvregistry [--registry NAME] [--timeout MS] remove NAME_OR_ADDRESS
//
// Addresses are message-address texts such as SOCKET:localhost:17975. "list" also names, on standard error, the
// entries whose processes no longer run. Exit code 0 on success, 1 on failure, 2 on a wrong command line. -h or
// --help prints the usage on standard output.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/utils/ServerRegistry.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: qvregistry [--registry NAME] [--timeout MS] list\n"
    "       qvregistry [--registry NAME] [--timeout MS] register NAME ADDRESS PID HEARTBEAT_ADDRESS\n"
    "                  MEMORY_EVENT_ADDRESS [PROTOCOL [MINIMUM_PROTOCOL]]\n"
    "       qvregistry [--registry NAME] [--timeout MS] remove NAME_OR_ADDRESS\n"
    "Addresses are written like SOCKET:localhost:17975. The default registry is QVCVRegistry.\n";

int Usage() {
    std::fputs(kUsageText, stderr);
    return kUsage;
}

bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

int List(ServerRegistry& registry, uint64_t timeoutMs) {
    std::vector<ServerDescriptor> entries;
    bool timedOut = false;
    const bool complete = registry.GetServers(entries, timeoutMs, &timedOut);
    if (timedOut) {
        std::fprintf(stderr, "qvregistry: the registry stayed locked for %llu ms\n",
                     static_cast<unsigned long long>(timeoutMs));
        return kFailed;
    }
    std::fputs(ServerRegistry::SerializeRegistry(entries).c_str(), stdout);
    for (const ServerDescriptor& entry : entries) {
        if (!ServerRegistry::IsRunning(entry)) {
            std::fprintf(stderr, "qvregistry: %s\n", ServerRegistry::StaleEntryText(entry).c_str());
        }
    }
    if (!complete) {
        std::fputs("qvregistry: the registry holds a line that cannot be read; the entries before it are shown\n",
                   stderr);
        return kFailed;
    }
    return kOk;
}

int Register(ServerRegistry& registry, uint64_t timeoutMs, const std::vector<std::string>& args) {
    if (args.size() < 5 || args.size() > 7) {
        return Usage();
    }
    ServerDescriptor entry;
    entry.name = args[0];
    entry.address = MessageAddress::FromString(args[1]);
    entry.heartbeatAddress = MessageAddress::FromString(args[3]);
    entry.memoryEventAddress = MessageAddress::FromString(args[4]);
    long long pid = 0;
    long long protocol = 1;
    long long minimumProtocol = 1;
    if (!ParseNumber(args[2], 0, UINT32_MAX, pid) ||
        (args.size() > 5 && !ParseNumber(args[5], INT32_MIN, INT32_MAX, protocol)) ||
        (args.size() > 6 && !ParseNumber(args[6], INT32_MIN, INT32_MAX, minimumProtocol))) {
        std::fputs("qvregistry: PID and protocol numbers must be decimal numbers\n", stderr);
        return kUsage;
    }
    entry.pid = static_cast<uint32_t>(pid);
    entry.protocol = static_cast<int32_t>(protocol);
    entry.minimumProtocol = static_cast<int32_t>(minimumProtocol);
    if (!registry.RegisterServer(entry, timeoutMs)) {
        std::fprintf(stderr, "qvregistry: could not register '%s'\n", entry.name.c_str());
        return kFailed;
    }
    return kOk;
}

int Remove(ServerRegistry& registry, uint64_t timeoutMs, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return Usage();
    }
    // The argument names the entry by its name or by its address.
    ServerDescriptor entry;
    entry.name = args[0];
    for (const char* kind : {"LOOPBACK:", "SOCKET:", "IPC:"}) {
        if (args[0].rfind(kind, 0) == 0) {
            entry.address = MessageAddress::FromString(args[0]);
        }
    }
    if (!registry.RemoveServer(entry, timeoutMs)) {
        std::fprintf(stderr, "qvregistry: no entry '%s' was removed\n", args[0].c_str());
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    std::string registryName = ServerRegistry::kDefaultName;
    uint64_t timeoutMs = ServerRegistry::kLookupTimeoutMs;
    while (args.size() >= 2 && (args[0] == "--registry" || args[0] == "--timeout")) {
        if (args[0] == "--registry") {
            registryName = args[1];
        } else {
            long long value = 0;
            if (!ParseNumber(args[1], 0, LLONG_MAX, value)) {
                return Usage();
            }
            timeoutMs = static_cast<uint64_t>(value);
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage();
    }
    const std::string command = args[0];
    args.erase(args.begin());

    ServerRegistry registry(registryName);
    if (command == "list" && args.empty()) {
        return List(registry, timeoutMs);
    }
    if (command == "register") {
        return Register(registry, timeoutMs, args);
    }
    if (command == "remove") {
        return Remove(registry, timeoutMs, args);
    }
    return Usage();
}
