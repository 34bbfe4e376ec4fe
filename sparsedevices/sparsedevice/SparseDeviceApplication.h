// The process that hosts sparse devices, as far as its devices talk to it: its manifest (application name,
// label and the no-auto-mapping flag), its server id, and the exit and update flags that devices raise from
// their own threads. The run loop, the registration with the server and the heartbeat build on this class.
#pragma once

#include <atomic>
#include <cstdint>

#include "sparsedevices/sparsedevice/ManifestProcessor.h"

class SparseDeviceApplication {
public:
    SparseDeviceApplication() = default;
    virtual ~SparseDeviceApplication() = default;
    SparseDeviceApplication(const SparseDeviceApplication&) = delete;
    SparseDeviceApplication& operator=(const SparseDeviceApplication&) = delete;

    // Sets exit requested and update requested; returns the previous exit-requested value. Any thread.
    bool RequestExit();
    bool IsExitRequested() const { return exitRequested_.load(); }
    // Asks the application loop for a pass soon. Any thread.
    void TriggerUpdate() { updateRequested_.exchange(true); }
    // Returns and clears the update request.
    bool ConsumeUpdateRequest() { return updateRequested_.exchange(false); }

    // 0 while not registered with the server.
    uint32_t GetApplicationId() const { return applicationId_.load(); }
    void SetApplicationId(uint32_t id) { applicationId_.store(id); }

    ManifestProcessor& GetManifest() { return manifest_; }
    const ManifestProcessor::ApplicationData& GetApplicationData() const { return manifest_.GetApplicationData(); }

protected:
    std::atomic<bool> exitRequested_{false};
    std::atomic<bool> updateRequested_{true};
    std::atomic<uint32_t> applicationId_{0};
    ManifestProcessor manifest_;
};
