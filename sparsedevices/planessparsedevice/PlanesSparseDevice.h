// The plane-finding service of the headset. Queries in progress wait in a table under their handles; every update
// polls each of them once through the serializer and drops those that finished or failed. Without a tracker the
// table is emptied unpolled. Nothing in this system sets a tracker or adds a query (the handler answers every
// request as not implemented), so both are operations for code in the same process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/utils/protoutils/SdkTypes.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class PlanesCommandHandler;
class PlanesSerializer;

class PlanesSparseDevice : public SparseDevice {
public:
    static constexpr const char* kPlanesDataChannelProperty = "PlanesDataChannel";
    static constexpr uint64_t kNoHandle = 0xFFFFFFFFFFFFFFFFull;

    // Takes the handler and the serializer, which the device owns from here on.
    PlanesSparseDevice(PlanesCommandHandler* handler, PlanesSerializer* serializer);
    ~PlanesSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnPeerDeviceUnregistered(const std::string& deviceName) override;

    // The query table and the tracker handle, from any thread. A handle already in the table keeps its query.
    void AddActiveQuery(uint64_t queryHandle, const PlanesQueryRecord& query);
    void RemoveActiveQuery(uint64_t queryHandle);
    void ClearActiveQueries();
    std::vector<uint64_t> GetActiveQueryHandles() const;
    uint64_t GetTrackerHandle() const;
    bool SetTrackerHandle(uint64_t handle);

    // The verbose log line of a finished query: "Plane result QVResult_Ok (2) from query with parameters [...]".
    void DebugLogQueryAndResult(const PlanesQueryRecord& query, int32_t result, uint32_t planeCount) const;
    static std::string QueryAndResultText(const PlanesQueryRecord& query, int32_t result, uint32_t planeCount);

private:
    static uint64_t NowNs();

    uint64_t trackerHandle_ = kNoHandle;
    mutable std::mutex trackerMutex_;
    std::map<uint64_t, PlanesQueryRecord> activeQueries_;  // ascending by handle: the polling order
    mutable std::mutex activeQueryMutex_;
    std::unique_ptr<PlanesSerializer> serializer_;
    uint64_t lastCompletionTimeNs_ = 0;
};
