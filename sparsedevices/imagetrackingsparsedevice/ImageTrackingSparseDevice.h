// The image tracker of the headset. The tracker itself is not simulated: its requests are answered as not
// implemented (ImageTrackingCommandHandler). What the device keeps is a registry of image targets, each under a
// 64-bit handle, with its tracking status and a transform dispatcher that holds the target's pose and publishes its
// changes on the indexed transform channel under the target's frame id. Every update lets each dispatcher publish
// what was queued since the last one and publishes one result record for each new target and each target whose
// status changed.
//
// Targets enter the registry only through AddTarget, which code of this process calls; requests read and set the
// pose and status of targets that are there. Every target operation takes the registry mutex for its whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/SdkTypes.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class Channel;
class ImageTrackingCommandHandler;

class ImageTrackingSparseDevice : public SparseDevice {
public:
    static constexpr const char* kFeatureChannelProperty = "ImageTrackingFeatureChannel";
    static constexpr const char* kTransformChannelProperty = "ImageTargetTransformChannel";
    static constexpr const char* kResultChannelProperty = "ImageTargetResultChannel";
    // A new target's status: not tracked yet.
    static constexpr int32_t kNewTargetStatus = 2;
    // The first word of every target's result frame id; the second is the target's handle.
    static constexpr uint64_t kResultFrameKind = 4;

    // Takes the handler, which the device owns from here on.
    explicit ImageTrackingSparseDevice(ImageTrackingCommandHandler* handler);
    ~ImageTrackingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void Uninit() override;
    void OnPeerDeviceUnregistered(const std::string& deviceName) override;

    // Registers a target whose transforms go out under the given frame id; false (the existing one kept) when the
    // handle is taken.
    bool AddTarget(uint64_t handle, const SdkCoordinateFrameUID& transformFrameId);
    // The operations below log "Target handle: [...] invalid!" and return false (an empty pointer) for a handle
    // that is not registered, changing nothing.
    bool RemoveTarget(uint64_t handle);
    bool GetTargetPosition(uint64_t handle, SdkVec3f* position);
    bool GetTargetOrientationQuat(uint64_t handle, SdkQuaternionf* orientation);
    bool GetTargetState(uint64_t handle, int32_t* status);
    std::shared_ptr<TransformDispatcher> GetTargetTransformDispatcher(uint64_t handle);
    bool GetTargetTransformUID(uint64_t handle, SdkCoordinateFrameUID* frameId);
    // True for a known target even when the dispatcher refuses the value (a NaN component): the pose stays.
    bool SetTargetPosition(uint64_t handle, const SdkVec3f& position);
    bool SetTargetOrientationQuat(uint64_t handle, const SdkQuaternionf& orientation);
    // Keeps a copy of the settings' name: the caller's text may go as soon as the call returns.
    bool SetTargetSettings(uint64_t handle, const SdkImageTrackerTargetSettings& settings);
    // The settings last set (all zero before), their name pointing into `name`, which receives a copy.
    bool GetTargetSettings(uint64_t handle, SdkImageTrackerTargetSettings* settings, std::string* name);
    // A status other than the stored one is stored and published at the next update; an equal one changes nothing.
    bool SetTargetState(uint64_t handle, int32_t status);
    // Every registered handle, in the registry's order.
    std::vector<uint64_t> GetTargets();
    bool HasTarget(uint64_t handle);
    // Stores the tracker's handle and forgets every target.
    void SetTrackerHandle(uint64_t handle);

    uint64_t GetTrackerHandle() const { return trackerHandle_.load(); }

private:
    struct Target {
        int32_t status = kNewTargetStatus;
        SdkImageTrackerTargetSettings settings{};  // its name points into `name`, or is null as given
        std::string name;
        SdkCoordinateFrameUID resultFrameId{};
        SdkCoordinateFrameUID transformFrameId{};
        std::shared_ptr<TransformDispatcher> dispatcher;
        bool resultChanged = true;
    };

    // Under the registry mutex: the target, or null after logging the handle as invalid.
    Target* FindTarget(uint64_t handle);
    // Sets the channels under the registry mutex (AddTarget reads them from other threads) and binds every
    // target's dispatcher to them (none after Uninit): targets outlive a re-initialisation, their old channels do
    // not.
    void SetChannels(Channel* feature, ChannelProducer* result,
                     TransformDispatcher::IndexedTransformProducer* transform,
                     TransformDispatcher::IndexedTransformObserver* observer);
    void PublishResult(const Target& target);

    std::atomic<uint64_t> trackerHandle_{~uint64_t{0}};  // all ones: no tracker
    std::mutex registryMutex_;
    std::unordered_map<uint64_t, Target> targets_;
    // Owned by the base's channel maps; null until Init finds them. Written under the registry mutex.
    Channel* featureChannel_ = nullptr;  // only its presence matters
    ChannelProducer* resultChannel_ = nullptr;
    TransformDispatcher::IndexedTransformProducer* transformChannel_ = nullptr;
    TransformDispatcher::IndexedTransformObserver* transformObserver_ = nullptr;  // may stay null
};
