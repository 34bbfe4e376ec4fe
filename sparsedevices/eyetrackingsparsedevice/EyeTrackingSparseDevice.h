// The eye tracker of the headset: three transforms (the fixation point and the centres of the left and right
// eyes), each kept by a transform dispatcher and published on its transform channel, and the eye state (three
// confidences, two blink flags, the error and the calibration status), published as one record on the eye
// tracking state channel in the pass after any change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActionFactory.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class Channel;
class TransformDispatcher;

class EyeTrackingSparseDevice : public SparseDevice {
public:
    static constexpr const char* kFixationChannelProperty = "EyeFixationTransformChannel";
    static constexpr const char* kLeftCenterChannelProperty = "EyeLeftCenterTransformChannel";
    static constexpr const char* kRightCenterChannelProperty = "EyeRightCenterTransformChannel";
    static constexpr const char* kStateChannelProperty = "EyeTrackingStateChannel";

    EyeTrackingSparseDevice();
    ~EyeTrackingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;

    // The eye state, from any thread.
    float GetFixationConfidence() const;
    float GetLeftCenterConfidence() const;
    float GetRightCenterConfidence() const;
    bool GetLeftBlink() const;
    bool GetRightBlink() const;
    int32_t GetError() const;
    int32_t GetCalibrationStatus() const;
    // A confidence equal to the stored one changes nothing; any other is clamped to 0..1 and stored (a NaN is
    // stored as NaN). Always true.
    bool SetFixationConfidence(float value);
    bool SetLeftCenterConfidence(float value);
    bool SetRightCenterConfidence(float value);
    // A flag equal to the stored one changes nothing. Always true.
    bool SetLeftBlink(bool value);
    bool SetRightBlink(bool value);
    // Always stored and published again, even when unchanged. Always true.
    bool SetError(int32_t value);
    bool SetCalibrationStatus(int32_t value);

    // Any thread; null before Init has made them.
    std::shared_ptr<TransformDispatcher> GetFixationTransformDispatcher() const;
    std::shared_ptr<TransformDispatcher> GetLeftCenterTransformDispatcher() const;
    std::shared_ptr<TransformDispatcher> GetRightCenterTransformDispatcher() const;

    EyeTrackingActionFactory& GetActionFactory() { return actionFactory_; }

protected:
    bool SetConfidence(float& stored, float value);
    bool SetBlink(bool& stored, bool value);

    // Replaced by each Init on the device thread while other threads copy them: guarded by dispatcherMutex_.
    std::shared_ptr<TransformDispatcher> fixationDispatcher_;
    std::shared_ptr<TransformDispatcher> leftCenterDispatcher_;
    std::shared_ptr<TransformDispatcher> rightCenterDispatcher_;
    Channel* stateChannel_ = nullptr;  // owned by the device base
    std::atomic<bool> stateChanged_{false};
    float fixationConfidence_ = 1.0f;
    float leftCenterConfidence_ = 1.0f;
    float rightCenterConfidence_ = 1.0f;
    bool leftBlink_ = false;
    bool rightBlink_ = false;
    int32_t error_ = 0;
    int32_t calibrationStatus_ = 0;
    mutable std::mutex stateMutex_;
    EyeTrackingActionFactory actionFactory_;

    mutable std::mutex dispatcherMutex_;
};
