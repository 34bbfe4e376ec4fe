// The process that hosts sparse devices: its manifest (application name, label and the no-auto-mapping flag),
// its registration with the server, the application loop on the main thread while every device runs on its
// own host thread, the server heartbeat watchdog, signals, the console input thread and the shutdown watchdog.
// Devices talk to it only through the exit and update flags, the application id and the manifest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/include/MessageUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplicationParams.h"

class AMessagePipeEventListener;
class AMessagePipeRequestReply;
class SparseDevice;
class SparseDeviceMuleBase;

class SparseDeviceApplication {
public:
    static constexpr int64_t kRegistryTimeoutMs = 5000;
    static constexpr int64_t kRegistrationTimeoutMs = 5000;
    static constexpr int64_t kAddressTimeoutMs = 15000;
    static constexpr int64_t kUnregistrationTimeoutMs = 1000;
    static constexpr int64_t kHeartbeatTimeoutNs = 10'000'000'000;
    static constexpr float kUnpacedUpdateHertz = 1001.0f;

    SparseDeviceApplication();
    virtual ~SparseDeviceApplication();
    SparseDeviceApplication(const SparseDeviceApplication&) = delete;
    SparseDeviceApplication& operator=(const SparseDeviceApplication&) = delete;

    // ---- Flags that devices and other threads raise (any thread)
    // Sets exit requested and update requested; returns the previous exit-requested value.
    bool RequestExit();
    bool IsExitRequested() const { return exitRequested_.load(); }
    // Asks the application loop for a pass soon.
    void TriggerUpdate() { updateRequested_.exchange(true); }
    // Returns and clears the update request.
    bool ConsumeUpdateRequest() { return updateRequested_.exchange(false); }
    bool IsActive() const { return active_.load(); }
    bool IsStopped() const { return stopped_.load(); }
    // Requests the exit of every application of the process (signals, the console).
    static void RequestAllExit();

    // 0 while not registered with the server.
    uint32_t GetApplicationId() const { return applicationId_.load(); }
    void SetApplicationId(uint32_t id) { applicationId_.store(id); }

    ManifestProcessor& GetManifest() { return manifest_; }
    const ManifestProcessor::ApplicationData& GetApplicationData() const { return manifest_.GetApplicationData(); }
    // The first device entry (made when there is none).
    const ManifestProcessor::ManifestData& GetFirstDeviceData() { return manifest_.GetData(); }
    // Resets the manifest and reads the file.
    bool LoadManifest(const std::string& path);

    // ---- Life cycle (main thread)
    virtual std::string GetVersion() { return "unavailable"; }
    virtual bool Initialize(int argc, char** argv);
    // Help ends the process with exit code 0; then the manifest is loaded and the overrides applied.
    bool HandleParams(SparseDeviceApplicationParams params, const std::string& defaultManifestPath);
    // Registry check, registration, RunDevices, the application loop, unregistration. The result is the
    // process's exit code.
    bool Run();
    bool RunApplication();
    // Stops every running host once; the exit is requested when it was not yet.
    void StopAll();
    void HandleSuspend();
    void HandleResume();

    // ---- Server exchanges
    // The request/reply client to the server for the calling thread (the main thread keeps one; other threads get
    // their own from the pipe provider, since a client belongs to the thread that made it).
    AMessagePipeRequestReply* GetServerRequestReply();
    AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& clientName);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                   const std::string& addressText,
                                                                   const std::string& clientName);
    // The request half of GetDeviceRequestReplyPipe: the device's request address from the server.
    bool GetDeviceRequestReplyAddress(const std::string& deviceName, const std::string& clientName,
                                      std::string& address);

    template <class Request, class Reply>
    bool ServerRequest(const Request& request, Reply& reply, int64_t timeoutMs, bool* timedOut = nullptr);
    template <class Request, class Reply, class Third>
    bool ServerRequest(const Request& request, Reply& reply, Third& third, int64_t timeoutMs, bool* timedOut = nullptr);

    // Starts one device on its host (blocking until it is initialised) and lists the host.
    template <class Host, class... Args>
    bool StartSparseDevice(Host& host, const ManifestProcessor::ManifestData& entry, Args&... args);

    const std::vector<SparseDeviceMuleBase*>& GetHosts() const { return hosts_; }
    bool IsHeartbeatWatchdogEnabled() const { return heartbeatWatchdogEnabled_; }

protected:
    // ---- Overridable steps
    virtual bool RunDevices() { return true; }
    virtual bool CheckDevices();
    virtual bool HandleInputCommand(const std::string& line);
    virtual void PrintHelp();
    virtual bool RegisterApplication();
    virtual bool ReportInitialization();
    virtual bool UnregisterApplication();
    virtual void StartInputThread();
    virtual bool OnInputThreadStart() { return true; }
    virtual bool OnDeviceStarted(std::shared_ptr<SparseDevice> /*device*/) { return true; }
    virtual bool OnInitialization();
    virtual bool OnShutdown();
    virtual bool OnSuspend();
    virtual bool OnResume();
    virtual float GetUpdateHertz();
    virtual bool OnUpdate();
    virtual void OnServerHeartbeat();

    // Installs the exit signals and starts the terminator.
    void HookSignals();
    void ProcessInputThread();
    void Terminator();
    // StopAll, then waits for the console and terminator threads, so that neither outlives the object nor calls
    // into a derived part that is being destroyed. A concrete application calls it first in its destructor.
    void ShutdownThreads();

    std::vector<SparseDeviceMuleBase*> hosts_;
    std::atomic<bool> exitRequested_{false};
    std::atomic<bool> updateRequested_{true};
    AMessagePipeRequestReply* serverClient_ = nullptr;
    std::atomic<bool> active_{true};
    std::atomic<bool> stopped_{false};
    std::thread inputThread_;
    ManifestProcessor manifest_;
    std::atomic<uint32_t> applicationId_{0};
    bool terminatorEnabled_ = true;
    std::thread terminatorThread_;
    AMessagePipeEventListener* heartbeatListener_ = nullptr;
    int64_t lastUpdateTimeNs_ = 0;
    int64_t lastHeartbeatTimeNs_ = 0;
    bool heartbeatWatchdogEnabled_ = false;

    // The main loop's wait for its next pass: sleeps until the steady-clock time, waking early when the exit is
    // requested. An application with more to do between two device passes (a window to draw) may end it earlier.
    virtual void SleepUntil(int64_t deadlineNs);

private:
    static int64_t NowNs();
    // Tells every device that the server stops when one of them learned it, so that none waits for an
    // unregistration reply from a server that is gone.
    void ShareServerStopping();
    std::thread::id mainThread_;
    std::atomic<bool> serverStopping_{false};
    // Wakes the terminator when the application has stopped.
    std::mutex terminatorMutex_;
    std::condition_variable terminatorWake_;
};

template <class Request, class Reply>
bool SparseDeviceApplication::ServerRequest(const Request& request, Reply& reply, int64_t timeoutMs, bool* timedOut) {
    bool ranOut = false;
    AMessagePipeRequestReply* client = GetServerRequestReply();
    const bool result = client != nullptr && MessageUtils::SendReceive(client, request, reply, timeoutMs, &ranOut);
    if (timedOut != nullptr) {
        *timedOut = ranOut;
    }
    return result;
}

template <class Request, class Reply, class Third>
bool SparseDeviceApplication::ServerRequest(const Request& request, Reply& reply, Third& third, int64_t timeoutMs,
                                            bool* timedOut) {
    bool ranOut = false;
    AMessagePipeRequestReply* client = GetServerRequestReply();
    const bool result =
        client != nullptr && MessageUtils::SendReceive(client, request, reply, third, timeoutMs, &ranOut);
    if (timedOut != nullptr) {
        *timedOut = ranOut;
    }
    return result;
}

template <class Host, class... Args>
bool SparseDeviceApplication::StartSparseDevice(Host& host, const ManifestProcessor::ManifestData& entry,
                                                Args&... args) {
    if (!host.StartDevice(entry, this, args...)) {
        return false;
    }
    std::shared_ptr<SparseDevice> device = host.GetTypedDevice().lock();
    OnDeviceStarted(device);
    hosts_.push_back(&host);
    return true;
}
