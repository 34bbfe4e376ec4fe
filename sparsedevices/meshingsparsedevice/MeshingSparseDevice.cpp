/*
 * Joins a command handler and a serializer to a SparseDevice and keeps two lists of requests, each
 * under its own mutex. Init finds the two producers named by the configuration properties and
 * gives them to the serializer. The Add and Get functions fill and copy the lists, and OnUpdate
 * runs both through PollRequests, which asks the serializer about each entry.
 */
#include "sparsedevices/meshingsparsedevice/MeshingSparseDevice.h"

#include <algorithm>

#include "logging/Logger.h"
#include "sparsedevices/meshingsparsedevice/MeshingCommandHandler.h"
#include "sparsedevices/meshingsparsedevice/MeshingSerializer.h"

namespace {

// Polls every entry once, in order, and keeps those still pending in their order.
template <class Poll>
void PollRequests(std::mutex& mutex, std::vector<MeshingRequestEntry>& requests, Poll poll) {
    // Held during the polls, so a poll function must not call the Add or Get function of the same
    // list: std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex);
    // Any result but pending ends a request, error codes included. With entries 1 to 4 and only 1
    // and 4 pending, remove_if moves 4 up behind 1 and erase cuts the rest.
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [&](const MeshingRequestEntry& entry) {
                                      return poll(entry.first, entry.second) != MeshingSerializer::kResultPending;
                                  }),
                   requests.end());
}

}  // namespace

MeshingSparseDevice::MeshingSparseDevice(MeshingCommandHandler* handler, MeshingSerializer* serializer)
    : SparseDevice(SparseDeviceType::Meshing), serializer_(serializer) {
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

MeshingSparseDevice::~MeshingSparseDevice() {
    // From here on GetSerializer returns null and OnUpdate has nothing to poll with, so no update
    // may run once destruction has begun.
    serializer_.reset();
    std::scoped_lock lock(meshInfoRequestMutex_, meshRequestMutex_);
    meshInfoRequests_.clear();
    meshRequests_.clear();
}

bool MeshingSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }
    auto* meshInfoChannel = ProducerForProperty<MeshingSerializer::MeshInfoChannel>(kMeshInfoChannelProperty);
    if (meshInfoChannel == nullptr) {
        QV_LOG_ERROR("Failed to find mesh info data channel property %s", kMeshInfoChannelProperty);
        return false;
    }
    auto* meshChannel = ProducerForProperty<MeshingSerializer::MeshChannel>(kMeshChannelProperty);
    // Null stands for a missing property and also for one that names a channel of another type,
    // such as the mesh-info channel.
    if (meshChannel == nullptr) {
        QV_LOG_ERROR("Failed to find mesh data channel property %s", kMeshChannelProperty);
        return false;
    }
    QV_LOG_VERBOSE("Found mesh data channel!");
    return serializer_->Init(meshInfoChannel, meshChannel);
}

bool MeshingSparseDevice::OnUpdate() {
    MeshingSerializer& serializer = *serializer_;
    PollRequests(meshInfoRequestMutex_, meshInfoRequests_,
                 [&](uint64_t first, uint64_t second) { return serializer.PollMeshInfoRequest(first, second); });
    PollRequests(meshRequestMutex_, meshRequests_,
                 [&](uint64_t first, uint64_t second) { return serializer.PollMeshRequest(first, second); });
    return true;
}

void MeshingSparseDevice::OnPeerDeviceUnregistered(const std::string& deviceName) {
    ForwardPerceptionShimUnregistered(deviceName);
}

void MeshingSparseDevice::AddMeshInfoRequest(const MeshingRequestEntry& entry) {
    std::lock_guard<std::mutex> lock(meshInfoRequestMutex_);
    meshInfoRequests_.push_back(entry);
}

void MeshingSparseDevice::AddMeshRequest(const MeshingRequestEntry& entry) {
    std::lock_guard<std::mutex> lock(meshRequestMutex_);
    meshRequests_.push_back(entry);
}

std::vector<MeshingRequestEntry> MeshingSparseDevice::GetMeshInfoRequests() const {
    std::lock_guard<std::mutex> lock(meshInfoRequestMutex_);
    // Copied under the lock, so the caller gets a snapshot that later updates do not change.
    return meshInfoRequests_;
}

std::vector<MeshingRequestEntry> MeshingSparseDevice::GetMeshRequests() const {
    std::lock_guard<std::mutex> lock(meshRequestMutex_);
    return meshRequests_;
}
