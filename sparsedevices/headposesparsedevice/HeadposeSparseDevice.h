// The head tracking of the headset: the head's tracking state (mode, error, confidence, map events), published
// on the head tracking state channel after each change, and the head's pose, kept by a transform dispatcher
// whose changes are published on the head transform channel. A head-pose reset is announced to the server as a
// sparse-device event; resets announced by other devices replace the head's pose without publishing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "headtracking.pb.h"
#include "sparsedevices/headposesparsedevice/HeadposeActionFactory.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class AMessage;
class Channel;
class TransformDispatcher;

class HeadposeSparseDevice : public SparseDevice {
public:
    static constexpr const char* kStateChannelProperty = "HeadTrackingStateChannel";
    static constexpr const char* kTransformChannelProperty = "HeadTransformChannel";
    // Confidence changes at or below this are not changes.
    static constexpr float kConfidenceThreshold = 0.0001f;

    HeadposeSparseDevice();
    ~HeadposeSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    bool OnDeviceEvent(AMessage* event);

    // Any thread; null before Init.
    std::shared_ptr<TransformDispatcher> GetTransformDispatcher() const;

    int32_t GetMode() const { return mode_.load(); }
    int32_t GetError() const { return error_.load(); }
    float GetConfidence() const { return confidence_.load(); }
    // Each marks the state changed only when the stored value really changes; always true.
    bool SetMode(qv::sd::QVHeadTrackingMode value);
    bool SetError(qv::sd::QVHeadTrackingError value);
    // Clamped to 0..1; a change of 0.0001 or less, or a NaN, is ignored.
    bool SetConfidence(float value);
    // Adds bits to the map events of the next state event.
    bool SetMapEvents(uint64_t bits);

    // Announces the head's current pose in the next pass; the pose itself is not changed.
    void RequestReset();
    // Applies a reset pose: nothing is published and local changes not yet published or confirmed are dropped.
    void OnHeadposeReset(const glm::vec3& position, const glm::quat& orientation);
    void RegisterResetAppliedCallback(std::function<void()> callback);
    void RegisterResetRequestedCallback(std::function<void()> callback);

    HeadposeActionFactory& GetActionFactory() { return actionFactory_; }

protected:
    std::vector<std::function<void()>> resetAppliedCallbacks;
    std::vector<std::function<void()>> resetRequestedCallbacks;
    // Replaced by each Init on the device thread while other threads copy it: guarded by dispatcherMutex_.
    std::shared_ptr<TransformDispatcher> transformDispatcher_;
    Channel* stateChannel_ = nullptr;  // owned by the device base
    std::atomic<bool> resetRequested_{false};
    std::atomic<bool> stateChanged_{false};
    // Written under stateMutex_; atomic so that the getters may read them without it.
    std::atomic<int32_t> mode_{qv::sd::QVHeadTrackingMode_6DOF};
    std::atomic<int32_t> error_{qv::sd::QVHeadTrackingError_None};
    std::atomic<float> confidence_{1.0f};
    uint64_t mapEvents_ = 0;
    std::mutex stateMutex_;
    HeadposeActionFactory actionFactory_;

    mutable std::mutex dispatcherMutex_;
    // Guards the callback lists, which any thread may extend.
    mutable std::mutex callbackMutex_;
};
