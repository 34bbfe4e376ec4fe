/*
 * Carries raycast results from the command handler to a producer channel. AddResult stores each
 * one in a map under its query handle, and OnUpdate publishes what has gathered and empties the
 * map, both under one mutex. Init looks up the channel and has to succeed before results can go
 * out.
 */
#include "sparsedevices/raycastsparsedevice/RaycastSparseDevice.h"

#include <memory>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "sparsedevices/raycastsparsedevice/RaycastCommandHandler.h"

RaycastSparseDevice::RaycastSparseDevice(RaycastCommandHandler* handler) : SparseDevice(SparseDeviceType::Raycast) {
    // The handler is used at once, so it must not be null.
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
    commandHandler_ = handler;
}

RaycastSparseDevice::~RaycastSparseDevice() {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    pendingResults_.clear();
}

bool RaycastSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // Cleared first, so that a failed Init does not leave the channel of an earlier one in place.
    resultsChannel_ = nullptr;
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }
    // Any producer channel will do: the results are published on whatever the setting names.
    resultsChannel_ = GetProducerChannelForProperty(kResultsChannelProperty);
    if (resultsChannel_ == nullptr) {
        QV_LOG_ERROR("Failed to find Raycast Results channel property %s", kResultsChannelProperty);
        return false;
    }
    return true;
}

bool RaycastSparseDevice::AddResult(uint64_t queryHandle, const qv::sd::QVRaycastResult& result) {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    QV_LOG_VERBOSE("Adding result for query handle [ %llu ]", static_cast<unsigned long long>(queryHandle));
    // emplace does not overwrite, so the result that came first stays.
    if (!pendingResults_.emplace(queryHandle, result).second) {
        QV_LOG_ERROR_LIMITED("Raycast Query handle [ %llu ] already exists.",
                             static_cast<unsigned long long>(queryHandle));
        return false;
    }
    return true;
}

bool RaycastSparseDevice::OnUpdate() {
    // Called before the lock is taken: the mutex is not recursive, so a hook that adds a result
    // would otherwise block on it.
    commandHandler_->OnDeviceUpdate();
    std::lock_guard<std::mutex> lock(resultsMutex_);
    auto* producer = dynamic_cast<ChannelProducer*>(resultsChannel_);
    // The map is unordered, so results may go out in another order than their handles.
    for (const auto& [queryHandle, result] : pendingResults_) {
        QV_LOG_VERBOSE("Publishing raycast result for query Id [ %llu ]", static_cast<unsigned long long>(queryHandle));
        // Without a producer the results are still logged, then dropped by the clear below.
        if (producer == nullptr) {
            continue;
        }
        qv::ch::RaycastResultsDataEvent event;
        event.mutable_query_handle()->set_handle(queryHandle);
        *event.mutable_result() = result;
        producer->PushData(std::make_shared<ProtoMessageDataTemplate<qv::ch::RaycastResultsDataEvent>>(event));
    }
    pendingResults_.clear();
    return true;
}

void RaycastSparseDevice::OnPeerDeviceUnregistered(const std::string& deviceName) {
    ForwardPerceptionShimUnregistered(deviceName);
}
