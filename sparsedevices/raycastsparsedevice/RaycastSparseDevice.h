// The raycast service of the headset: a client sends a ray query, gets a query handle at once, and receives the
// query's result later on the raycast results channel. The device keeps the results its handler adds under their
// query handles and publishes and forgets all of them at the end of every update pass, so a result goes out in the
// pass that handled its request.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "raycast.pb.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class Channel;
class RaycastCommandHandler;

class RaycastSparseDevice : public SparseDevice {
public:
    static constexpr const char* kResultsChannelProperty = "RaycastResultsChannel";

    // Takes the handler, which the device owns from here on.
    explicit RaycastSparseDevice(RaycastCommandHandler* handler);
    ~RaycastSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnPeerDeviceUnregistered(const std::string& deviceName) override;

    // Keeps a copy of the result until the next update publishes it. False (and the earlier result kept) when the
    // handle already has a result waiting. Any thread.
    bool AddResult(uint64_t queryHandle, const qv::sd::QVRaycastResult& result);

private:
    RaycastCommandHandler* commandHandler_ = nullptr;  // owned by the handler map of the base
    Channel* resultsChannel_ = nullptr;                // owned by the base's channel map
    std::mutex resultsMutex_;
    std::unordered_map<uint64_t, qv::sd::QVRaycastResult> pendingResults_;
};
