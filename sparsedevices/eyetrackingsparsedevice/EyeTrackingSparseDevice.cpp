#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"

#include <algorithm>

#include "channels.pb.h"
#include "eyetracking.pb.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingCommandHandler.h"

EyeTrackingSparseDevice::EyeTrackingSparseDevice() : SparseDevice(SparseDeviceType::EyeTracking) {
    auto* handler = new EyeTrackingCommandHandler();
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

EyeTrackingSparseDevice::~EyeTrackingSparseDevice() {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    fixationDispatcher.reset();
    leftCenterDispatcher.reset();
    rightCenterDispatcher.reset();
}

bool EyeTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    stateChannel = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        fixationDispatcher.reset();
        leftCenterDispatcher.reset();
        rightCenterDispatcher.reset();
    }
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    auto* fixationProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kFixationChannelProperty);
    if (fixationProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Fixation Transform channel property %s", kFixationChannelProperty);
        return false;
    }
    auto* fixationObserver = ObserverForProperty<TransformDispatcher::TransformObserver>(kFixationChannelProperty);
    if (fixationObserver == nullptr) {
        QV_LOG_VERBOSE("Did not find an observer channel for the Eye Fixation Transform");
    }
    auto fixation = std::make_shared<TransformDispatcher>();
    fixation->Init(GetDeviceName(), GetDeviceId(), fixationProducer, fixationObserver);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        fixationDispatcher = fixation;
    }

    auto* leftProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kLeftCenterChannelProperty);
    if (leftProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Left Center Transform channel property %s", kLeftCenterChannelProperty);
        return false;
    }
    auto left = std::make_shared<TransformDispatcher>();
    left->Init(GetDeviceName(), GetDeviceId(), leftProducer, nullptr);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        leftCenterDispatcher = left;
    }

    auto* rightProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kRightCenterChannelProperty);
    if (rightProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Right Center Transform channel property %s", kRightCenterChannelProperty);
        return false;
    }
    auto right = std::make_shared<TransformDispatcher>();
    right->Init(GetDeviceName(), GetDeviceId(), rightProducer, nullptr);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex);
        rightCenterDispatcher = right;
    }

    Channel* state = GetProducerChannelForProperty(kStateChannelProperty);
    if (state == nullptr) {
        QV_LOG_ERROR("Failed to find eye tracking state channel property %s", kStateChannelProperty);
        return false;
    }
    stateChannel = state;
    return true;
}

bool EyeTrackingSparseDevice::OnUpdate() {
    if (stateChannel != nullptr && stateChanged.load()) {
        QV_LOG_VERBOSE("sending eye tracking state update");
        std::lock_guard<std::mutex> lock(stateMutex);
        auto item = std::make_shared<ProtoMessageDataTemplate<qv::ch::EyeTrackingStateDataEvent>>();
        qv::sd::QVEyeTrackingState* state = item->event.mutable_state();
        state->set_fixation_confidence(fixationConfidence);
        state->set_left_center_confidence(leftCenterConfidence);
        state->set_right_center_confidence(rightCenterConfidence);
        state->set_left_blink(leftBlink);
        state->set_right_blink(rightBlink);
        // The setters take any number; the message takes only defined values.
        if (qv::sd::QVEyeTrackingError_IsValid(error)) {
            state->set_error(static_cast<qv::sd::QVEyeTrackingError>(error));
        } else {
            QV_LOG_WARNING("Eye tracking error %d is not defined; publishing 0", error);
            state->set_error(qv::sd::QVEyeTrackingError_None);
        }
        if (qv::sd::QVEyeTrackingCalibrationStatus_IsValid(calibrationStatus)) {
            state->set_calibration_status(static_cast<qv::sd::QVEyeTrackingCalibrationStatus>(calibrationStatus));
        } else {
            QV_LOG_WARNING("Eye tracking calibration status %d is not defined; publishing 0", calibrationStatus);
            state->set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_None);
        }
        static_cast<ChannelProducer*>(stateChannel)->PushData(item);
        stateChanged.exchange(false);
    }

    for (const std::shared_ptr<TransformDispatcher>& dispatcher :
         {GetFixationTransformDispatcher(), GetLeftCenterTransformDispatcher(), GetRightCenterTransformDispatcher()}) {
        if (dispatcher) {
            dispatcher->Update();
        }
    }
    return true;
}

float EyeTrackingSparseDevice::GetFixationConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return fixationConfidence;
}

float EyeTrackingSparseDevice::GetLeftCenterConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return leftCenterConfidence;
}

float EyeTrackingSparseDevice::GetRightCenterConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return rightCenterConfidence;
}

bool EyeTrackingSparseDevice::GetLeftBlink() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return leftBlink;
}

bool EyeTrackingSparseDevice::GetRightBlink() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return rightBlink;
}

int32_t EyeTrackingSparseDevice::GetError() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return error;
}

int32_t EyeTrackingSparseDevice::GetCalibrationStatus() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return calibrationStatus;
}

bool EyeTrackingSparseDevice::SetConfidence(float& stored, float value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // The test uses the value before clamping: 1.7 against a stored 1.0 stores 1.0 again and still publishes.
    if (stored == value) {
        return true;
    }
    // std::max and std::min keep their first argument when the comparison fails, so a NaN is stored as NaN.
    stored = std::min(std::max(value, 0.0f), 1.0f);
    stateChanged.exchange(true);
    return true;
}

bool EyeTrackingSparseDevice::SetBlink(bool& stored, bool value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stored != value) {
        stored = value;
        stateChanged.exchange(true);
    }
    return true;
}

bool EyeTrackingSparseDevice::SetFixationConfidence(float value) {
    return SetConfidence(fixationConfidence, value);
}

bool EyeTrackingSparseDevice::SetLeftCenterConfidence(float value) {
    return SetConfidence(leftCenterConfidence, value);
}

bool EyeTrackingSparseDevice::SetRightCenterConfidence(float value) {
    return SetConfidence(rightCenterConfidence, value);
}

bool EyeTrackingSparseDevice::SetLeftBlink(bool value) {
    return SetBlink(leftBlink, value);
}

bool EyeTrackingSparseDevice::SetRightBlink(bool value) {
    return SetBlink(rightBlink, value);
}

bool EyeTrackingSparseDevice::SetError(int32_t value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    error = value;
    stateChanged.exchange(true);
    return true;
}

bool EyeTrackingSparseDevice::SetCalibrationStatus(int32_t value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    calibrationStatus = value;
    stateChanged.exchange(true);
    return true;
}

std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetFixationTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    return fixationDispatcher;
}

std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    return leftCenterDispatcher;
}

std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetRightCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    return rightCenterDispatcher;
}
