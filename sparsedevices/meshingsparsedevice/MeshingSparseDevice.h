// The world-meshing service of the headset. Mesh-information and mesh requests in progress wait in two lists; every
// update polls each entry once through the serializer and keeps only those still pending. Nothing in this system
// queues a request (the handler answers at once), so the lists are filled only by code in the same process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sparsedevices/sparsedevice/SparseDevice.h"

class MeshingCommandHandler;
class MeshingSerializer;

// The two handles of a request, handed to the serializer's poll in this order.
struct MeshingRequestEntry {
    uint64_t first;
    uint64_t second;

    bool operator==(const MeshingRequestEntry& other) const { return first == other.first && second == other.second; }
};

class MeshingSparseDevice : public SparseDevice {
public:
    static constexpr const char* kMeshInfoChannelProperty = "MeshInfoDataChannel";
    static constexpr const char* kMeshChannelProperty = "MeshDataChannel";

    // Takes the handler and the serializer, which the device owns from here on.
    MeshingSparseDevice(MeshingCommandHandler* handler, MeshingSerializer* serializer);
    ~MeshingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnPeerDeviceUnregistered(const std::string& deviceName) override;

    // The request lists, from any thread.
    void AddMeshInfoRequest(const MeshingRequestEntry& entry);
    void AddMeshRequest(const MeshingRequestEntry& entry);
    std::vector<MeshingRequestEntry> GetMeshInfoRequests() const;
    std::vector<MeshingRequestEntry> GetMeshRequests() const;

    MeshingSerializer* GetSerializer() const { return serializer_.get(); }

private:
    mutable std::mutex meshInfoRequestMutex_;
    std::vector<MeshingRequestEntry> meshInfoRequests_;
    mutable std::mutex meshRequestMutex_;
    std::vector<MeshingRequestEntry> meshRequests_;
    std::unique_ptr<MeshingSerializer> serializer_;
};
