/*
 * Carries the client's conversation with the server and the graphics view device as single
 * requests, each passed to Exchange, which sends it and leaves the wait for its answer to
 * AwaitAnswer. Connect has to come first: it opens the server pipe, registers the application and
 * finds the device whose pipe CreateClient and StartContract use. A long wait turns to
 * PeersStillThere, which itself asks through Exchange, so the flags closing and checkingPeers
 * decide how long a wait may last and whether it may check again. What the checks learn stays in
 * serverGone and deviceGone, and Close skips its requests accordingly.
 */
#include "tools/clientlite/GraphicsClientSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dov.pb.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "vdsrequests.pb.h"

namespace clientlite {

namespace {

constexpr const char* kPipeIdentity = "clientlite";
constexpr int kDeviceLookupPauseMs = 200;
// Between two looks for an answer: from 50 us, doubled up to 1 ms, so that a quick answer is taken with little delay
// and a slow one costs few wake-ups.
constexpr auto kFirstLookPause = std::chrono::microseconds(50);
constexpr auto kLongestLookPause = std::chrono::microseconds(1000);
// After each such stretch without an answer the wait is reported and the peers are checked.
constexpr auto kCheckEvery = std::chrono::seconds(1);
constexpr int kCheckWaitMs = 2000;  // the check's own request to the server
constexpr int kCloseWaitMs = 1000;  // each request of Close
// Time limit of the registry lookup in the repeated check; running out of it counts as still
// registered.
constexpr uint64_t kRegistryLookupMs = 500;

void Note(const std::string& text) {
    std::fprintf(stderr, "clientlite: %s\n", text.c_str());
}

// Whether a server can be talked to at all: named by the environment, or registered with a running process.
bool ServerIsThere(std::string& error) {
    // A server named by the environment is accepted without contact; the registration request in
    // Connect is the first to show whether it answers.
    if (ServerRegistry::GetUserServerAddress().kind != MessageAddress::NONE)
        return true;
    std::vector<ServerDescriptor> entries;
    bool timedOut = false;
    ServerRegistry::DefaultRegistryName().GetServers(entries, ServerRegistry::kLookupTimeoutMs, &timedOut);
    for (const ServerDescriptor& entry : entries) {
        // An entry can outlive its process, so being listed is not enough.
        if (ServerRegistry::IsRunning(entry))
            return true;
    }
    // Reached only when no running entry was found. A lookup that timed out says nothing about
    // whether a server runs, so it gets its own reason.
    error = timedOut ? std::string("the server registry stayed locked")
                     : "no virtual device server is running (start one first, e.g. build/tools/dovlite/dovlite, or "
                       "bash scripts/run.sh; --server ADDRESS names one at a known address)";
    return false;
}

}  // namespace

std::string SecondsText(int milliseconds) {
    char text[32];
    // Dividing by 1000.0 keeps the fraction and %g drops trailing zeros: 1500 gives "1.5 s". Six
    // significant digits remain, so 1234567 gives "1234.57 s".
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
}

GraphicsClientSession::GraphicsClientSession(SessionSettings givenSettings) : settings(std::move(givenSettings)) {}

GraphicsClientSession::~GraphicsClientSession() {
    Close();
}

bool GraphicsClientSession::StopRequested() const {
    // Without EndAt, runEnd is the clock's maximum and only the stop flag can end the waits.
    return (stop != nullptr && stop->load()) || Clock::now() >= runEnd;
}

// Succeeds only when the peer sent the expected reply; a send that failed, a missing answer and a
// refusal each return false with their own text. Sending and waiting are each given the full
// timeout, so with the default 10000 ms one exchange can take close to 20 s.
template <class Request, class Reply>
bool GraphicsClientSession::Exchange(AMessagePipeRequestReply* pipe, const std::string& peer, const Request& request,
                                     Reply& reply, std::string& error) {
    const std::string type = request.GetTypeName();
    // Closing is tested first, so the check made inside Close also gets the shorter limit. With
    // the default 10000 ms this gives 1000 while closing, 2000 for a check and 10000 otherwise; a
    // configured 500 stays 500 in all three cases.
    const int timeoutMs = closing         ? std::min(settings.requestTimeoutMs, kCloseWaitMs)
                          : checkingPeers ? std::min(settings.requestTimeoutMs, kCheckWaitMs)
                                          : settings.requestTimeoutMs;
    bool timedOut = false;
    // Connect does not test the server pipe itself, so a pipe that could not be opened is reported
    // here, without the "within" part because timedOut stays false.
    if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs, &timedOut)) {
        error = "cannot send " + type + " to " + peer +
                (timedOut ? " within " + std::to_string(timeoutMs) + " ms" : std::string());
        return false;
    }
    // A peer may answer with an Error in place of the reply. AwaitAnswer accepts either, and a
    // message set in the refusal tells which one came.
    qv::dov::Error refusal;
    if (!AwaitAnswer(pipe, peer, type, reply, refusal, timeoutMs, error))
        return false;
    if (refusal.has_message()) {
        error = peer + " refused " + type + ": " + PeerText(refusal.message());
        return false;
    }
    return true;
}

bool GraphicsClientSession::AwaitAnswer(AMessagePipeRequestReply* pipe, const std::string& peer,
                                        const std::string& requestType, google::protobuf::MessageLite& reply,
                                        qv::dov::Error& refusal, int timeoutMs, std::string& error) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    Clock::time_point nextCheck = start + kCheckEvery;
    auto pause = kFirstLookPause;
    for (;;) {
        // A look without waiting keeps the request pending; a wait that ran out would give it up.
        bool nothingYet = false;
        // The look comes before the stop and deadline tests, so an answer that has already arrived
        // is taken even when time has just run out.
        if (MessageUtils::ReceiveOneOf(pipe, reply, refusal, 0, &nothingYet))
            return true;
        // False without nothingYet is a failure rather than a delay, so looking again would not
        // help.
        if (!nothingYet) {
            error = "no readable answer to " + requestType + " from " + peer;
            return false;
        }
        // Close usually runs after a stop request or the end of the run, and its requests must
        // still get their time.
        if (!closing && StopRequested()) {
            error = "stopped while waiting for " + peer + " to answer " + requestType;
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            error = "no answer to " + requestType + " from " + peer + " within " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        // The check's own request comes back into this function. Without the checkingPeers test it
        // could start another check from inside the first.
        if (now >= nextCheck && !closing && !checkingPeers) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            // The integer division rounds down to whole seconds, so 1003 ms is reported as "1 s".
            Note("waiting for " + peer + " to answer " + requestType + " (" +
                 SecondsText(static_cast<int>(waited.count() / 1000 * 1000)) + " so far, at most " +
                 SecondsText(timeoutMs) + ")");
            // The server is asked about the device only when this wait is on another pipe. On the
            // server pipe only the registry is consulted, and the pending request stays untouched.
            if (!PeersStillThere(pipe != serverPipe, error))
                return false;
            // Counted from the end of the check, which may itself have waited for the server;
            // counted from its start, a slow check would be followed at once by the next. The
            // deadline is not moved, so time spent checking uses up the timeout.
            nextCheck = Clock::now() + kCheckEvery;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 50, 100, 200, 400, 800 and then 1000 us for the rest of the wait.
        pause = std::min(pause * 2, kLongestLookPause);
    }
}

bool GraphicsClientSession::ServerStillRegistered() const {
    if (ServerRegistry::GetUserServerAddress().kind != MessageAddress::NONE)
        return true;  // named by the environment: only its answers tell
    std::vector<ServerDescriptor> entries;
    bool timedOut = false;
    ServerRegistry::DefaultRegistryName().GetServers(entries, kRegistryLookupMs, &timedOut);
    // A registry that stayed locked proves nothing about the server, so the session goes on.
    if (timedOut)
        return true;
    return std::any_of(entries.begin(), entries.end(), [this](const ServerDescriptor& entry) {
        // The address must match as well: another server running elsewhere does not stand in for
        // the one this session is registered with.
        return entry.address == serverAddress && ServerRegistry::IsRunning(entry);
    });
}

bool GraphicsClientSession::PeersStillThere(std::string& error) {
    return PeersStillThere(true, error);
}

// Looks in the registry first, which needs no answer from the server, and then may ask the server
// for its device list. Only a definite finding sets serverGone or deviceGone; a question left
// unanswered returns false but sets neither, so Close still tries to unregister.
bool GraphicsClientSession::PeersStillThere(bool askServer, std::string& error) {
    if (!ServerStillRegistered()) {
        serverGone = true;
        error = "the server at " + serverAddress.ToString() + " is gone (no longer in the server registry)";
        return false;
    }
    // Until FindDevice has chosen a device there is none to look for, and the registry's word is
    // enough.
    if (!askServer || deviceName.empty())
        return true;
    checkingPeers = true;
    qv::dov::GetDevicesOfType request;
    request.set_type("GraphicsView");
    qv::dov::GetDevicesOfType_Reply reply;
    const bool answered = Exchange(serverPipe, "the server", request, reply, error);
    // Cleared before either return; left set, it would shorten later requests and stop their
    // checks.
    checkingPeers = false;
    if (!answered)
        return false;
    const auto& names = reply.device_names();
    if (std::find(names.begin(), names.end(), deviceName) == names.end()) {
        deviceGone = true;
        error = deviceName + " is gone (the server no longer lists it)";
        return false;
    }
    return true;
}

bool GraphicsClientSession::Connect(std::string& error) {
    if (!ServerIsThere(error))
        return false;
    AMessageManager* manager = GetMessageManager();
    const MessageAddress server = manager->GetServerAddress();
    // Kept for ServerStillRegistered, which compares registry entries with it.
    serverAddress = server;
    context = manager->CreateContext(server);
    if (context == nullptr || context->GetPipeProvider() == nullptr) {
        error = "cannot open a messaging context for the server at " + server.ToString();
        return false;
    }
    serverPipe = context->GetPipeProvider()->GetRequestReplyClient(server, kPipeIdentity);

    qv::dov::RegisterQVSDKApplication registration;
    registration.set_name(settings.applicationName);
    registration.set_process_id(static_cast<uint64_t>(getpid()));
    qv::dov::RegisterQVSDKApplication_Reply registered;
    if (!Exchange(serverPipe, "the server", registration, registered, error))
        return false;
    // A nonzero id is what makes Close unregister, so a failure in FindDevice after this point
    // still leaves the registration for Close to end.
    applicationId = registered.application_id();
    return FindDevice(error);
}

// Asks the server repeatedly until a fitting device is listed, then opens a pipe to that device.
// The server is asked at least once, even with a waiting time of 0, and the deadline is tested
// only between questions, so a slow answer can stretch the wait beyond it.
bool GraphicsClientSession::FindDevice(std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.waitForDeviceMs);
    // False in the first round only, so the waiting note is printed once.
    for (bool noted = false;; noted = true) {
        qv::dov::GetDevicesOfType request;
        request.set_type("GraphicsView");
        qv::dov::GetDevicesOfType_Reply reply;
        if (!Exchange(serverPipe, "the server", request, reply, error))
            return false;
        for (const std::string& name : reply.device_names()) {
            if (settings.deviceName.empty() || name == settings.deviceName) {
                deviceName = name;
                break;
            }
        }
        if (!deviceName.empty())
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            error = settings.deviceName.empty()
                        ? "no graphics view device registered with the server within " +
                              std::to_string(settings.waitForDeviceMs) + " ms (is the mock headset running?)"
                        : "no graphics view device named '" + settings.deviceName + "' registered within " +
                              std::to_string(settings.waitForDeviceMs) + " ms";
            return false;
        }
        if (!noted) {
            Note("waiting for " +
                 (settings.deviceName.empty() ? std::string("a graphics view device")
                                              : "the graphics view device '" + settings.deviceName + "'") +
                 " to register with the server (the mock headset program registers one; at most " +
                 SecondsText(settings.waitForDeviceMs) + ")");
        }
        const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeviceLookupPauseMs);
        // The pause is cut into 10 ms slices so that a stop request does not have to wait out all
        // 200 ms.
        while (std::chrono::steady_clock::now() < pauseEnd) {
            if (StopRequested()) {
                error = "stopped while waiting for a graphics view device";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    request.set_client_identity(settings.applicationName);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (!Exchange(serverPipe, "the server", request, reply, error))
        return false;
    // The device gets a pipe of its own, which is what lets the server be asked about it while a
    // request to the device is pending.
    devicePipe =
        context->GetPipeProvider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()), kPipeIdentity);
    if (devicePipe == nullptr) {
        error = "cannot open a request pipe to " + deviceName + " at " + PeerText(reply.address());
        return false;
    }
    return true;
}

bool GraphicsClientSession::CreateClient(std::string& error) {
    qv::sd::CreateClient request;
    request.mutable_options()->set_graphics_flags(settings.graphicsFlags);
    request.mutable_options()->set_color_format(qv::sd::SurfaceFormat(1));
    request.mutable_options()->set_depth_format(qv::sd::SurfaceFormat(5));
    qv::sd::CreateClient_Reply reply;
    if (!Exchange(devicePipe, deviceName, request, reply, error))
        return false;
    if (reply.result() != 0) {
        error = deviceName + " answered CreateClient with result " + std::to_string(reply.result());
        return false;
    }
    // Set only after result 0, so Close sends DestroyClient just for a client the device reported
    // as created.
    clientCreated = true;
    return true;
}

// True means that the device answered, not that it granted the contract: the caller has to look at
// the return code. Without an answer the contract is left as it was.
bool GraphicsClientSession::StartContract(uint64_t frameIntervalMs, Contract& contract, std::string& error) {
    qv::sd::StartNewContract request;
    qv::sd::FrameParams* params = request.mutable_frame_params();
    params->set_near_clip(0.1f);
    params->set_far_clip(100.0f);
    params->set_extra_value_3(0.0f);
    params->set_projection_type(0);
    params->set_surface_scale(1.0f);
    params->set_extra_flag_6(false);
    request.set_frame_interval_ms(frameIntervalMs);
    qv::sd::StartNewContract_Reply reply;
    if (!Exchange(devicePipe, deviceName, request, reply, error))
        return false;
    contract.returnCode = reply.return_code();
    contract.result = reply.result();
    contract.id = reply.contract_id();
    return true;
}

// Returns 0 both for an unknown channel and for a failed request. Only the failure writes to the
// error text, so a caller that must tell them apart passes in an empty one.
int32_t GraphicsClientSession::ChannelId(const std::string& channelName, std::string& error) {
    qv::dov::GetChannelInfos request;
    qv::dov::GetChannelInfos_Reply reply;
    if (!Exchange(serverPipe, "the server", request, reply, error))
        return 0;
    for (const auto& info : reply.infos()) {
        if (info.name() == channelName)
            return info.id();
    }
    return 0;
}

bool GraphicsClientSession::DataAddress(std::string& address, std::string& error) {
    qv::dov::CreateServerDataEventListenerAddress_Reply reply;
    // The address is written only after a successful answer; on failure the caller's string keeps
    // its value.
    if (!Exchange(serverPipe, "the server", qv::dov::CreateServerDataEventListenerAddress(), reply, error))
        return false;
    address = reply.address();
    return true;
}

bool GraphicsClientSession::BroadcastAddress(std::string& address, std::string& error) {
    qv::dov::GetServerDataEventBroadcastAddress_Reply reply;
    if (!Exchange(serverPipe, "the server", qv::dov::GetServerDataEventBroadcastAddress(), reply, error))
        return false;
    address = reply.address();
    return true;
}

bool GraphicsClientSession::MapChannel(const std::string& channelName, std::string& error) {
    qv::dov::AddChannelMappings request;
    qv::dov::DeviceAndChannel* mapping = request.add_mappings();
    // The application takes the device's place in the mapping, under the same name it registered
    // with in Connect.
    mapping->set_device_name(settings.applicationName);
    mapping->set_channel_name(channelName);
    qv::dov::AddChannelMappings_Reply reply;
    return Exchange(serverPipe, "the server", request, reply, error);
}

// Undoes the steps in reverse, the graphics client before the registration. Failures are dropped,
// and each step is marked done before its request goes out, so a second call, such as the
// destructor's after an explicit Close, sends nothing again.
void GraphicsClientSession::Close() {
    std::string ignored;
    closing = true;
    if (clientCreated) {
        clientCreated = false;
        qv::sd::DestroyClient_Reply reply;
        // A device that left with the program would only let the request wait.
        if (!deviceGone && !serverGone && PeersStillThere(true, ignored))
            Exchange(devicePipe, deviceName, qv::sd::DestroyClient(), reply, ignored);
    }
    if (applicationId != 0) {
        qv::dov::UnregisterQVSDKApplication request;
        request.set_application_id(applicationId);
        applicationId = 0;
        qv::dov::UnregisterQVSDKApplication_Reply reply;
        // The check before DestroyClient may just have set serverGone, which spares this request a
        // wait for a server that has left.
        if (!serverGone)
            Exchange(serverPipe, "the server", request, reply, ignored);
    }
    closing = false;
}

}  // namespace clientlite
