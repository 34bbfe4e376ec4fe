// The application's life on the main thread: parameters and manifest, the registry check, registration with the
// server, the paced application loop with the heartbeat watchdog, and the ordered stop.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dov.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceMuleBase.h"
#include "vdsrequests.pb.h"

namespace {
// The pacing sleep looks at the exit flag this often, so that a quit is not held back by a slow rate.
constexpr int64_t kSleepSliceNs = 5'000'000;
}  // namespace

// Steady-clock time, so a change of the wall clock neither stretches a pacing sleep nor trips the
// heartbeat watchdog. The values have no calendar meaning; use them for differences and deadlines
// within this process.
int64_t SparseDeviceApplication::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SparseDeviceApplication::Initialize(int /*argc*/, char** /*argv*/) {
    return true;
}

bool SparseDeviceApplication::LoadManifest(const std::string& path) {
    manifest_.Reset();
    return manifest_.ProcessManifest(path);
}

// The overrides are written after the manifest is loaded, because LoadManifest resets it and would
// wipe them. An empty string means "not given" and leaves the manifest's value in place.
bool SparseDeviceApplication::HandleParams(SparseDeviceApplicationParams params,
                                           const std::string& defaultManifestPath) {
    if (params.help) {
        std::exit(0);
    }
    const std::string& path = params.manifestPath.empty() ? defaultManifestPath : params.manifestPath;
    if (!LoadManifest(path)) {
        return false;
    }
    ManifestProcessor::ApplicationData& application = manifest_.GetMutableApplicationData();
    if (!params.applicationName.empty()) {
        application.applicationName = params.applicationName;
    }
    if (!params.applicationLabel.empty()) {
        application.applicationLabel = params.applicationLabel;
    }
    // The flag applies on its own, as the usage text promises, not only together with a label override.
    if (params.noAutoMapping) {
        application.noAutoMapping = true;
    }
    if (!params.deviceName.empty()) {
        manifest_.GetMutableData().deviceName = params.deviceName;
    }
    return true;
}

bool SparseDeviceApplication::Run() {
    std::vector<ServerDescriptor> servers;
    if (!ServerRegistry::GetDefaultRegistry().GetServers(servers, kRegistryTimeoutMs) || servers.empty()) {
        QV_LOG_RAW(
            kLogLevelError,
            "Did not detect a running Virtual Device Server.\nPlease (re-)start it first, e.g. with 'Ravek -s'.");
        return false;
    }
    // A stale entry is reported but does not end the start; whether a server really answers is
    // decided by the registration below.
    for (const ServerDescriptor& server : servers) {
        if (!ServerRegistry::IsRunning(server)) {
            QV_LOG_WARNING("%s", ServerRegistry::StaleEntryText(server).c_str());
        }
    }
    // No device has been started at this point, so a failed registration can return without
    // StopAll.
    if (!RegisterApplication()) {
        return false;
    }
    const bool result = RunDevices();
    if (result) {
        RunApplication();
    }
    // Devices unregister before the application does, also when the start failed half-way.
    StopAll();
    // Returns at once when the application id is 0. The result handed back is that of RunDevices,
    // so a start that failed half-way is still reported after the orderly stop.
    UnregisterApplication();
    return result;
}

// Sets up the heartbeat and reports to the server, then alternates CheckDevices and OnUpdate until
// an exit is requested or no host runs any more. The pacing sits in OnUpdate, so an override that
// does not wait there turns this loop into a busy one. Both ways out go through StopAll, which
// makes the later call in Run a no-op.
bool SparseDeviceApplication::RunApplication() {
    QV_LOG_VERBOSE("Starting application %s", GetApplicationData().applicationName.c_str());
    HookSignals();
    bool initialised = OnInitialization();
    if (!initialised) {
        QV_LOG_ERROR("Failed to initialize");
    } else {
        initialised = ReportInitialization();
    }
    if (!initialised) {
        // The devices still stop and unregister before the application does.
        StopAll();
        return false;
    }

    // A signal or a device may have asked for the exit during initialisation; then no post-init is
    // raised and no console thread is started only to be ended again.
    if (!IsExitRequested()) {
        for (SparseDeviceMuleBase* host : hosts_) {
            if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
                device->RequestPostInit();
            }
        }
        StartInputThread();
    }

    while (!IsExitRequested()) {
        const bool allStopped = CheckDevices();
        // Tested again because the exit may be raised while the devices are checked; OnUpdate
        // would otherwise sleep and poll the heartbeat once more before the loop ends.
        if (IsExitRequested()) {
            break;
        }
        if (allStopped) {
            RequestExit();
            break;
        }
        if (!OnUpdate()) {
            QV_LOG_WARNING("failed to handle application update");
        }
    }
    OnShutdown();
    StopAll();
    return true;
}

// Returns true when no host runs, which the loop takes as the end of the application; an empty
// host list therefore ends it too. With three hosts of which one is stopping and two run, the
// first is stopped here and the result is false.
bool SparseDeviceApplication::CheckDevices() {
    if (IsExitRequested()) {
        return true;
    }
    bool anyRunning = false;
    for (SparseDeviceMuleBase* host : hosts_) {
        // A host that is stopping by itself is finished off before the running test, so that the
        // test sees its state after the stop.
        if (host->IsStopping()) {
            host->StopDevice();
        }
        if (host->IsRunning()) {
            anyRunning = true;
        }
    }
    return !anyRunning;
}

void SparseDeviceApplication::StopAll() {
    // The exchange lets exactly one caller do the stop. A later or concurrent caller returns
    // immediately, which does not mean that the hosts have finished: stopped_ tells that.
    if (!active_.exchange(false)) {
        return;
    }
    // The console thread sees the request before its next read and ends.
    RequestExit();
    ShareServerStopping();
    // Every running host is asked to stop before the first one is waited for: the devices' last passes and
    // unregistrations then overlap instead of adding up one after the other, which a stop of many devices on a slow
    // or loaded machine could otherwise stretch beyond the terminator's limit.
    std::vector<SparseDeviceMuleBase*> running;
    // The list is fixed before the first request, so the waiting loop covers exactly the hosts
    // that were asked, including one that stops running in between.
    for (SparseDeviceMuleBase* host : hosts_) {
        if (host->IsRunning()) {
            running.push_back(host);
        }
    }
    for (SparseDeviceMuleBase* host : running) {
        host->RequestStop();
    }
    for (SparseDeviceMuleBase* host : running) {
        host->StopDevice();
    }
    {
        // The flag is atomic, yet it is set under the mutex: a waiter that has just tested it
        // under the lock and is about to sleep could otherwise miss the notification. The
        // notification follows after the lock is released, so the woken thread does not block on
        // it.
        std::lock_guard<std::mutex> lock(terminatorMutex_);
        stopped_.exchange(true);
    }
    terminatorWake_.notify_all();
}

// Works in two passes, since the device that knows of the stop may be the last in the list. If
// only the third of three devices knows, the first pass sets serverStopping_ and the second tells
// the other two. The flag stays set and later silences the time-out line in UnregisterApplication.
void SparseDeviceApplication::ShareServerStopping() {
    for (SparseDeviceMuleBase* host : hosts_) {
        if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
            if (device->IsServerStopping()) {
                serverStopping_.store(true);
            }
        }
    }
    if (!serverStopping_.load()) {
        return;
    }
    // The stop may have reached only some devices: one that was asked while the application was already
    // exiting refused the request, and a stopped host does not read its events any more.
    for (SparseDeviceMuleBase* host : hosts_) {
        if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
            // Devices that already know are skipped, so the handler does not run a second time for
            // them. The null argument stands for a stop learned without an event of their own.
            if (!device->IsServerStopping()) {
                device->OnServerStopping(nullptr);
            }
        }
    }
}

// Asks the server where it publishes heartbeats, subscribes there and starts the clocks that
// OnUpdate relies on. Without a listener the start fails, as the watchdog would have nothing to
// observe.
bool SparseDeviceApplication::OnInitialization() {
    qv::dov::GetServerHeartbeatEventAddress request;
    qv::dov::GetServerHeartbeatEventAddress_Reply reply;
    if (!ServerRequest(request, reply, kAddressTimeoutMs)) {
        QV_LOG_ERROR("Failed to GetServerHeartbeatEventAddress");
        return false;
    }
    const MessageAddress address = MessageAddress::FromString(reply.address());
    AMessagePipeRequestReply* client = GetServerRequestReply();
    AMessagePipeProvider* provider =
        client != nullptr && client->GetContext() != nullptr ? client->GetContext()->GetPipeProvider() : nullptr;
    heartbeatListener_ =
        provider != nullptr ? provider->GetEventListener(address, GetApplicationData().applicationLabel, 1) : nullptr;
    if (heartbeatListener_ == nullptr) {
        QV_LOG_ERROR("Failed to GetEventListener for serverHeartbeatEventListener @ %s", address.ToString().c_str());
        return false;
    }
    heartbeatListener_->Subscribe(qv::dov::ServerHeartbeat().GetTypeName());

    // Counting from now gives the server the full ten seconds for its first heartbeat; left at 0,
    // the time would look long expired on the first pass.
    lastHeartbeatTimeNs_ = NowNs();
    lastUpdateTimeNs_ = lastHeartbeatTimeNs_;
    const char* debug = std::getenv("QV_DEBUG_DOV");
    // Just the exact value "1" switches the watchdog off; an unset variable, an empty one or
    // "true" leaves it on.
    heartbeatWatchdogEnabled_ = debug == nullptr || std::string(debug) != "1";
    return true;
}

// Sleeps in slices of at most 5 ms: with 12 ms left it takes about 5, 5 and 2 ms, and an exit
// request is noticed after the current slice. A deadline already past returns without sleeping.
void SparseDeviceApplication::SleepUntil(int64_t deadlineNs) {
    for (int64_t now = NowNs(); now < deadlineNs && !IsExitRequested(); now = NowNs()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(deadlineNs - now, kSleepSliceNs)));
    }
}

// One paced pass: wait, drain the heartbeats, then judge their age. At 10 Hz the period is 100000
// us, counted from the previous pass, so if the work since then took 30 ms the sleep is about 70
// ms. At 1001 Hz or more there is no sleep at all.
bool SparseDeviceApplication::OnUpdate() {
    const float hertz = GetUpdateHertz();
    if (hertz < kUnpacedUpdateHertz) {
        const int64_t periodUs = static_cast<int64_t>(1000000.0f / hertz);
        if (periodUs > 0) {
            QV_LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>(periodUs / 1000));
            SleepUntil(lastUpdateTimeNs_ + periodUs * 1000);
        }
    }
    // Taken from the clock rather than by adding the period to the old value, so a late pass moves
    // the schedule on instead of causing a burst of passes to catch up.
    lastUpdateTimeNs_ = NowNs();
    if (heartbeatListener_ == nullptr) {
        return true;
    }

    bool sawHeartbeat = false;
    // Empties the queue, and each received message is deleted here. Several heartbeats waiting
    // together count as one sign of life.
    while (AMessage* message = heartbeatListener_->ReceiveNext(0, nullptr)) {
        delete message;
        sawHeartbeat = true;
    }
    if (sawHeartbeat) {
        OnServerHeartbeat();
    }
    // Judged after the queue is drained, so a heartbeat that came in during the sleep still
    // counts. RequestExit merely raises the flags; the loop in RunApplication then ends and the
    // usual ordered stop follows.
    if (heartbeatWatchdogEnabled_ && NowNs() >= lastHeartbeatTimeNs_ + kHeartbeatTimeoutNs) {
        QV_LOG_ERROR("Failed to observe heartbeat from Virtual Device Server, exiting");
        RequestExit();
    }
    return true;
}

// An override has to renew lastHeartbeatTimeNs_ as well, for instance by calling this one, or the
// watchdog ends the application ten seconds after the last renewal.
void SparseDeviceApplication::OnServerHeartbeat() {
    lastHeartbeatTimeNs_ = NowNs();
    QV_LOG_VERBOSE("Saw Virtual Device Server heartbeat");
}

// The loop follows the fastest device and does not fall below 1 Hz: devices at 10 and 60 give 60,
// and no devices give 1. The floor also keeps the division in OnUpdate away from zero and the
// period at one second or less.
float SparseDeviceApplication::GetUpdateHertz() {
    float hertz = 1.0f;
    for (SparseDeviceMuleBase* host : hosts_) {
        if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
            hertz = std::max(hertz, device->GetUpdateHertz());
        }
    }
    return hertz;
}

bool SparseDeviceApplication::OnShutdown() {
    if (heartbeatListener_ != nullptr) {
        while (AMessage* message = heartbeatListener_->ReceiveNext(0, nullptr)) {
            delete message;
        }
    }
    return true;
}

bool SparseDeviceApplication::OnSuspend() {
    bool result = true;
    for (SparseDeviceMuleBase* host : hosts_) {
        if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
            // The call stands before "&& result" on purpose: the other way round, one failure
            // would short-circuit and leave the remaining devices unsuspended.
            result = device->OnSuspend() && result;
        }
    }
    return result;
}

bool SparseDeviceApplication::OnResume() {
    bool result = true;
    for (SparseDeviceMuleBase* host : hosts_) {
        if (std::shared_ptr<SparseDevice> device = host->GetDevice().lock()) {
            // As in OnSuspend, the device is called first, so that one failure does not keep the
            // others suspended.
            result = device->OnResume() && result;
        }
    }
    return result;
}

void SparseDeviceApplication::HandleSuspend() {
    if (!OnSuspend()) {
        QV_LOG_ERROR("Failed to handle application suspend");
    }
}

void SparseDeviceApplication::HandleResume() {
    if (!OnResume()) {
        QV_LOG_ERROR("Failed to handle application resume");
    }
}

AMessagePipeRequestReply* SparseDeviceApplication::GetServerRequestReply() {
    // Other threads neither read nor write serverClient_ in this method, which is why it needs no
    // lock. On the main thread a client that is closing is replaced by a new one.
    const bool mainThread = std::this_thread::get_id() == mainThread_;
    if (mainThread && serverClient_ != nullptr && !serverClient_->IsClosing()) {
        return serverClient_;
    }
    AMessageManager* manager = GetMessageManager();
    const MessageAddress address = manager->GetServerAddress();
    AMessageContext* context = manager->CreateContext(address);
    AMessagePipeRequestReply* client =
        context != nullptr ? context->GetPipeProvider()->GetRequestReplyClient(address, "") : nullptr;
    if (client == nullptr) {
        QV_LOG_ERROR("Failed to GetRequestReplyClient for DOV connection");
        return nullptr;
    }
    if (mainThread) {
        serverClient_ = client;
    }
    return client;
}

// The server answers with either the reply or the error message. An application id of 0 means "not
// registered", so a reply that carries 0 counts as a failure too.
bool SparseDeviceApplication::RegisterApplication() {
    if (GetServerRequestReply() == nullptr) {
        return GetApplicationId() != 0;
    }
    qv::dov::RegisterDeviceApplication request;
    request.set_name(GetApplicationData().applicationName);
    request.set_label(GetApplicationData().applicationLabel);
    request.set_process_id(static_cast<int64_t>(GetProcessId()));
    qv::dov::RegisterDeviceApplication_Reply reply;
    qv::dov::RegisterDeviceApplication_Error error;
    if (!ServerRequest(request, reply, error, kRegistrationTimeoutMs)) {
        return false;
    }
    if (error.has_message()) {
        QV_LOG_RAW(kLogLevelError, "Failed to register: %s", PeerText(error.message()).c_str());
        return false;
    }
    SetApplicationId(reply.application_id());
    return GetApplicationId() != 0;
}

// Needs the id that RegisterApplication stored, and runs after OnInitialization has succeeded. A
// false result makes RunApplication stop the devices without entering its loop.
bool SparseDeviceApplication::ReportInitialization() {
    if (GetServerRequestReply() == nullptr) {
        return false;
    }
    qv::dov::ReportDeviceApplicationInitialized request;
    request.set_application_id(GetApplicationId());
    qv::dov::ReportDeviceApplicationInitialized_Reply reply;
    qv::dov::ReportDeviceApplicationInitialized_Error error;
    if (!ServerRequest(request, reply, error, kRegistrationTimeoutMs)) {
        return false;
    }
    if (error.has_message()) {
        QV_LOG_RAW(kLogLevelError, "Failed to report initialization: %s", PeerText(error.message()).c_str());
        return false;
    }
    return true;
}

bool SparseDeviceApplication::UnregisterApplication() {
    if (GetApplicationId() == 0) {
        return true;
    }
    // Uses the kept client directly instead of GetServerRequestReply, which would open a new
    // connection during the exit if this one were closing. The exchange is best effort: its result
    // is ignored and the method returns true.
    if (serverClient_ != nullptr && !serverClient_->IsClosing()) {
        qv::dov::UnregisterDeviceApplication request;
        request.set_application_id(GetApplicationId());
        qv::dov::UnregisterDeviceApplication_Reply reply;
        bool timedOut = false;
        // The reply is the only sign that the request left the process, which ends right after: a request still
        // queued in the messaging thread dies with it, and so does one on a socket given up after a short wait.
        // So the full time-out applies also while the server stops (a stopping server answers at once); only the
        // time-out line is left out then, the server being on its way out.
        MessageUtils::SendReceive(serverClient_, request, reply, kUnregistrationTimeoutMs,
                                  serverStopping_.load() ? nullptr : &timedOut);
    }
    // With the id back at 0 a repeated call returns at the top. The client pointer is merely
    // forgotten here, not deleted.
    SetApplicationId(0);
    serverClient_ = nullptr;
    return true;
}

// Writes the address only on success, so the caller's string is untouched after a failure. The
// text is passed on unchecked; GetDeviceRequestReplyPipeFromAddress parses it and refuses one that
// yields no address.
bool SparseDeviceApplication::GetDeviceRequestReplyAddress(const std::string& deviceName, const std::string& clientName,
                                                           std::string& address) {
    QV_LOG_VERBOSE("Attempting to retrieve pipe address for %s", PeerText(deviceName).c_str());
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    request.set_client_identity(clientName);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (!ServerRequest(request, reply, kAddressTimeoutMs)) {
        QV_LOG_ERROR("Failed to get the address of %s from the DOV", PeerText(deviceName).c_str());
        return false;
    }
    address = reply.address();
    return true;
}

// The client name is used twice: the server is told it as the identity of the asker, and the pipe
// is then opened under the same name.
AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                             const std::string& clientName) {
    std::string address;
    if (!GetDeviceRequestReplyAddress(deviceName, clientName, address)) {
        return nullptr;
    }
    return GetDeviceRequestReplyPipeFromAddress(deviceName, address, clientName);
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                                        const std::string& addressText,
                                                                                        const std::string& clientName) {
    const MessageAddress address = MessageAddress::FromString(addressText);
    AMessageManager* manager = GetMessageManager();
    // The context is the one for the server's address, even though the pipe leads to a device; the
    // device's address only selects the client within it.
    AMessageContext* context = manager->CreateContext(manager->GetServerAddress());
    // The kind is tested before the provider is asked, so text that parses to NONE ends in the
    // same error line and null result as a missing context.
    AMessagePipeRequestReply* pipe = context != nullptr && address.kind != MessageAddress::NONE
                                         ? context->GetPipeProvider()->GetRequestReplyClient(address, clientName)
                                         : nullptr;
    if (pipe == nullptr) {
        QV_LOG_ERROR("Failed to create device request reply pipe");
        return nullptr;
    }
    QV_LOG_VERBOSE("Sparse Device Address for %s: %s", PeerText(deviceName).c_str(),
                   PeerText(pipe->GetAddress().ToString()).c_str());
    return pipe;
}
