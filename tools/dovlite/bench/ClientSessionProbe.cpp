// probe_client_sessions: what client sessions leave in the stand-in server. It starts dovlite (DOVLITE_BINARY picks
// another build of it), reads its open descriptors (/proc/PID/fd) and its CPU time while idle (/proc/PID/stat over
// some seconds), runs N sessions as clientlite has them with the server, and reads both again.
//
// A session is what clientlite asks of the server, in its order, over a request connection of its own (as a new
// process has): RegisterQVSDKApplication, GetDevicesOfType, CreateServerDataEventListenerAddress with its publisher
// bound at the address handed out, AddChannelMappings (the application as the producer of FrameBuffer),
// GetChannelInfos, GetServerDataEventBroadcastAddress and UnregisterQVSDKApplication; then its connection and
// publisher close. With --killed the session ends as a killed client's does: without the unregistration, and
// registered under the id of a process that has ended.
//
//   probe_client_sessions [--sessions N] [--idle-seconds S] [--killed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "logging/testing/Figures.h"
#include "logging/testing/TestFiles.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/Process.h"
#include "tools/dovlite/testing/DovliteFixture.h"
#include "vdsrequests.pb.h"

namespace {

using qvtest::LoadAverage;

constexpr int64_t kAnswerMs = 10000;

// How long the server waits after the sessions before it is measured: past its check of gone clients (once a
// second) and the closing of the connections.
constexpr auto kSettle = std::chrono::seconds(3);

// User and system time of the process in clock ticks (fields 14 and 15 of its stat line, after the name in
// parentheses).
long long CpuTicks(pid_t pid) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stream, line);
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(nameEnd + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::atoll(field.c_str());
        if (index == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// The share of one core the process used while idle for that long, in percent.
double IdleCpuPercent(pid_t pid, int seconds) {
    const long long before = CpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = CpuTicks(pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / elapsed;
}

// The id of a process that has ended (started and waited for).
int64_t EndedProcessId() {
    Process process = ProcessFactory({"true"}).Spawn();
    const int64_t pid = process.GetPid();
    process.Wait(Process::kWaitForever);
    return pid;
}

template <class Request, class Reply>
bool Ask(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, std::string& error) {
    if (MessageUtils::SendReceive(pipe, request, reply, kAnswerMs, nullptr))
        return true;
    error = "no answer to " + request.GetTypeName();
    return false;
}

bool RunSession(AMessagePipeProvider& provider, const MessageAddress& server, bool killed, std::string& error) {
    AMessagePipeRequestReply* pipe = provider.GetRequestReplyClient(server, "clientlite");
    if (pipe == nullptr) {
        error = "no request pipe";
        return false;
    }
    AMessagePipeEventSender* sender = nullptr;
    const auto close = [&] {
        if (sender != nullptr)
            provider.DisposePipe(sender);
        provider.DisposePipe(pipe);
    };
    qv::dov::RegisterQVSDKApplication registration;
    registration.set_name("clientlite");
    registration.set_process_id(static_cast<uint64_t>(killed ? EndedProcessId() : getpid()));
    qv::dov::RegisterQVSDKApplication_Reply registered;
    qv::dov::GetDevicesOfType devicesOfType;
    devicesOfType.set_type("GraphicsView");
    qv::dov::GetDevicesOfType_Reply devices;
    qv::dov::CreateServerDataEventListenerAddress_Reply dataAddress;
    if (!Ask(pipe, registration, registered, error) || !Ask(pipe, devicesOfType, devices, error) ||
        !Ask(pipe, qv::dov::CreateServerDataEventListenerAddress(), dataAddress, error)) {
        close();
        return false;
    }
    sender = provider.GetEventSender(MessageAddress::FromString(dataAddress.address()), "", 0);
    qv::dov::AddChannelMappings mapping;
    auto* entry = mapping.add_mappings();
    entry->set_device_name("clientlite");
    entry->set_channel_name("FrameBuffer");
    qv::dov::AddChannelMappings_Reply mapped;
    qv::dov::GetChannelInfos_Reply infos;
    qv::dov::GetServerDataEventBroadcastAddress_Reply broadcast;
    bool ok = sender != nullptr && Ask(pipe, mapping, mapped, error) &&
              Ask(pipe, qv::dov::GetChannelInfos(), infos, error) &&
              Ask(pipe, qv::dov::GetServerDataEventBroadcastAddress(), broadcast, error);
    if (sender == nullptr)
        error = "cannot bind the publisher at " + dataAddress.address();
    if (ok && !killed) {
        qv::dov::UnregisterQVSDKApplication unregistration;
        unregistration.set_application_id(registered.application_id());
        qv::dov::UnregisterQVSDKApplication_Reply unregistered;
        ok = Ask(pipe, unregistration, unregistered, error);
    }
    close();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 500;
    int idleSeconds = 5;
    bool killed = false;
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--sessions" && index + 1 < argc) {
            sessions = std::atoi(argv[++index]);
        } else if (word == "--idle-seconds" && index + 1 < argc) {
            idleSeconds = std::atoi(argv[++index]);
        } else if (word == "--killed") {
            killed = true;
        } else {
            sessions = 0;
            break;
        }
    }
    if (sessions <= 0 || idleSeconds <= 0) {
        std::fprintf(stderr, "usage: probe_client_sessions [--sessions N] [--idle-seconds S] [--killed]\n");
        return 2;
    }
    qvtest::DovliteFixture::Options options;
    options.name = "probe-sessions";
    options.traceAll = false;
    qvtest::DovliteFixture server(options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "probe_client_sessions: %s\n", error.c_str());
        return 1;
    }
    const MessageAddress address = MessageAddress::FromString(server.Addresses().address);
    AMessageContext* context = GetMessageManager()->CreateContext(address);
    if (context == nullptr) {
        std::fprintf(stderr, "probe_client_sessions: no messaging context for %s\n", address.ToString().c_str());
        return 1;
    }
    const pid_t pid = server.Pid();
    std::this_thread::sleep_for(kSettle);
    const int fdsBefore = qvtest::OpenDescriptorCount(pid);
    const double cpuBefore = IdleCpuPercent(pid, idleSeconds);
    std::printf("before:  fds=%d idle_cpu=%.1f%% (over %d s) load=%.1f\n", fdsBefore, cpuBefore, idleSeconds,
                LoadAverage());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    for (int session = 0; session < sessions; ++session) {
        if (!RunSession(*context->GetPipeProvider(), address, killed, error)) {
            std::fprintf(stderr, "probe_client_sessions: session %d: %s\n", session + 1, error.c_str());
            return 1;
        }
    }
    const double sessionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    const int fdsAfter = qvtest::OpenDescriptorCount(pid);
    const double cpuAfter = IdleCpuPercent(pid, idleSeconds);
    std::printf("after %d %ssessions (%.1f s):  fds=%d idle_cpu=%.1f%% (over %d s) load=%.1f\n", sessions,
                killed ? "killed " : "", sessionSeconds, fdsAfter, cpuAfter, idleSeconds, LoadAverage());
    std::printf("summary sessions=%d killed=%d fds_before=%d fds_after=%d idle_cpu_before=%.1f idle_cpu_after=%.1f\n",
                sessions, killed ? 1 : 0, fdsBefore, fdsAfter, cpuBefore, cpuAfter);
    std::fflush(stdout);
    server.Stop();
    GetMessageManager()->Shutdown();
    return 0;
}
