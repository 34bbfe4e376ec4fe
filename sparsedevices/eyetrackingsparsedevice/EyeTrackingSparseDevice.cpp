/*
 * Holds the eye state and the three transform dispatchers, and publishes both from the update
 * pass. Init finds the channels and builds the dispatchers; setters then store values from any
 * thread and raise a flag, and OnUpdate turns the flag into one state record before it updates the
 * dispatchers. Two mutexes split the shared data: stateMutex_ covers the values, dispatcherMutex_
 * the dispatcher pointers. Getters return copies, so callers never hold either lock.
 */
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"

#include <algorithm>

#include "channels.pb.h"
#include "eyetracking.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingCommandHandler.h"

// The handler is given its device before it is installed, so it can't be reached without one.
EyeTrackingSparseDevice::EyeTrackingSparseDevice() : SparseDevice(SparseDeviceType::EyeTracking) {
    auto* handler = new EyeTrackingCommandHandler();
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

// The lock keeps the resets from colliding with a getter that is copying a pointer. A dispatcher
// that someone else still holds outlives the device's own reference.
EyeTrackingSparseDevice::~EyeTrackingSparseDevice() {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    fixationDispatcher_.reset();
    leftCenterDispatcher_.reset();
    rightCenterDispatcher_.reset();
}

// Builds things in a fixed order: fixation, left eye, right eye, state channel. A failure returns
// false but leaves what was already built in place. If the right eye's property is missing, for
// example, the first two dispatchers exist and OnUpdate still updates them, while no state is
// published.
bool EyeTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    stateChannel_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        fixationDispatcher_.reset();
        leftCenterDispatcher_.reset();
        rightCenterDispatcher_.reset();
    }
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    auto* fixationProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kFixationChannelProperty);
    if (fixationProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Fixation Transform channel property %s", kFixationChannelProperty);
        return false;
    }
    // The observer is optional, unlike the producer: without one the dispatcher is simply given
    // null.
    auto* fixationObserver = ObserverForProperty<TransformDispatcher::TransformObserver>(kFixationChannelProperty);
    if (fixationObserver == nullptr) {
        QV_LOG_VERBOSE("Did not find an observer channel for the Eye Fixation Transform");
    }
    auto fixation = std::make_shared<TransformDispatcher>();
    // Initialised before it is stored in the member, so another thread never gets a half-prepared
    // dispatcher from the getter.
    fixation->Init(GetDeviceName(), GetDeviceId(), fixationProducer, fixationObserver);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        fixationDispatcher_ = fixation;
    }

    auto* leftProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kLeftCenterChannelProperty);
    if (leftProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Left Center Transform channel property %s", kLeftCenterChannelProperty);
        return false;
    }
    auto left = std::make_shared<TransformDispatcher>();
    // The eye centres take no observer at all; only the fixation point looks for one.
    left->Init(GetDeviceName(), GetDeviceId(), leftProducer, nullptr);
    {
        // The lock covers just the pointer assignment, so the getters on other threads wait only
        // briefly.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        leftCenterDispatcher_ = left;
    }

    auto* rightProducer = ProducerForProperty<TransformDispatcher::TransformProducer>(kRightCenterChannelProperty);
    if (rightProducer == nullptr) {
        QV_LOG_ERROR("Failed to find Eye Right Center Transform channel property %s", kRightCenterChannelProperty);
        return false;
    }
    auto right = std::make_shared<TransformDispatcher>();
    right->Init(GetDeviceName(), GetDeviceId(), rightProducer, nullptr);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        rightCenterDispatcher_ = right;
    }

    Channel* state = GetProducerChannelForProperty(kStateChannelProperty);
    if (state == nullptr) {
        QV_LOG_ERROR("Failed to find eye tracking state channel property %s", kStateChannelProperty);
        return false;
    }
    // Assigned last, so a non-null state channel means that all three dispatchers were made in
    // this Init.
    stateChannel_ = state;
    return true;
}

bool EyeTrackingSparseDevice::OnUpdate() {
    // The flag starts as false, so the default state isn't sent until a setter changes something.
    // Changes made while there is no channel stay pending and go out in the first pass after a
    // successful Init.
    if (stateChannel_ != nullptr && stateChanged_.load()) {
        QV_LOG_VERBOSE("sending eye tracking state update");
        // Held until the flag is cleared. The setters raise the flag under the same mutex, so a
        // change can't slip in between copying the values and clearing the flag and then be lost.
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Each push gets a new item with the complete state, not only the changed fields. Several
        // changes between two passes are merged into one record with the latest values.
        auto item = std::make_shared<ProtoMessageDataTemplate<qv::ch::EyeTrackingStateDataEvent>>();
        qv::sd::QVEyeTrackingState* state = item->event.mutable_state();
        state->set_fixation_confidence(fixationConfidence_);
        state->set_left_center_confidence(leftCenterConfidence_);
        state->set_right_center_confidence(rightCenterConfidence_);
        state->set_left_blink(leftBlink_);
        state->set_right_blink(rightBlink_);
        // The setters take any number; the message takes only defined values.
        if (qv::sd::QVEyeTrackingError_IsValid(error_)) {
            state->set_error(static_cast<qv::sd::QVEyeTrackingError>(error_));
        } else {
            QV_LOG_WARNING_LIMITED("Eye tracking error %d is not defined; publishing 0", error_);
            state->set_error(qv::sd::QVEyeTrackingError_None);
        }
        if (qv::sd::QVEyeTrackingCalibrationStatus_IsValid(calibrationStatus_)) {
            state->set_calibration_status(static_cast<qv::sd::QVEyeTrackingCalibrationStatus>(calibrationStatus_));
        } else {
            QV_LOG_WARNING_LIMITED("Eye tracking calibration status %d is not defined; publishing 0",
                                   calibrationStatus_);
            state->set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_None);
        }
        // The unchecked cast rests on Init having taken this pointer from
        // GetProducerChannelForProperty.
        static_cast<ChannelProducer*>(stateChannel_)->PushData(item);
        stateChanged_.exchange(false);
    }

    // The getters hand out copies, so Update runs without dispatcherMutex_ held. The dispatchers
    // are updated in each pass, whether or not a state record was sent, and those not yet made are
    // skipped.
    for (const std::shared_ptr<TransformDispatcher>& dispatcher :
         {GetFixationTransformDispatcher(), GetLeftCenterTransformDispatcher(), GetRightCenterTransformDispatcher()}) {
        if (dispatcher) {
            dispatcher->Update();
        }
    }
    return true;
}

float EyeTrackingSparseDevice::GetFixationConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return fixationConfidence_;
}

float EyeTrackingSparseDevice::GetLeftCenterConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return leftCenterConfidence_;
}

float EyeTrackingSparseDevice::GetRightCenterConfidence() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return rightCenterConfidence_;
}

bool EyeTrackingSparseDevice::GetLeftBlink() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return leftBlink_;
}

bool EyeTrackingSparseDevice::GetRightBlink() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return rightBlink_;
}

// Returns the raw number, which may be one the enum doesn't define; the command handler and
// OnUpdate each replace such a number before it reaches a message.
int32_t EyeTrackingSparseDevice::GetError() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return error_;
}

int32_t EyeTrackingSparseDevice::GetCalibrationStatus() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return calibrationStatus_;
}

// Takes the lock itself, so callers must not hold stateMutex_, which can't be locked twice by one
// thread. The member is passed by reference and read only once the lock is held. For -0.3, max
// gives 0.0 and min keeps it, so 0.0 is stored.
bool EyeTrackingSparseDevice::SetConfidence(float& stored, float value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The test uses the value before clamping: 1.7 against a stored 1.0 stores 1.0 again and still publishes.
    if (stored == value) {
        return true;
    }
    // std::max and std::min keep their first argument when the comparison fails, so a NaN is stored as NaN.
    stored = std::min(std::max(value, 0.0f), 1.0f);
    stateChanged_.exchange(true);
    return true;
}

// Comparing first means that repeated writes of the same flag, such as a press reported twice, add
// no state records.
bool EyeTrackingSparseDevice::SetBlink(bool& stored, bool value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stored != value) {
        stored = value;
        stateChanged_.exchange(true);
    }
    return true;
}

bool EyeTrackingSparseDevice::SetFixationConfidence(float value) {
    return SetConfidence(fixationConfidence_, value);
}

bool EyeTrackingSparseDevice::SetLeftCenterConfidence(float value) {
    return SetConfidence(leftCenterConfidence_, value);
}

bool EyeTrackingSparseDevice::SetRightCenterConfidence(float value) {
    return SetConfidence(rightCenterConfidence_, value);
}

bool EyeTrackingSparseDevice::SetLeftBlink(bool value) {
    return SetBlink(leftBlink_, value);
}

bool EyeTrackingSparseDevice::SetRightBlink(bool value) {
    return SetBlink(rightBlink_, value);
}

// There is no comparison with the old value, so reporting the same error again is still published.
// Two calls before one pass give one record, with the second value.
bool EyeTrackingSparseDevice::SetError(int32_t value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    error_ = value;
    stateChanged_.exchange(true);
    return true;
}

// Accepts any number, defined or not; the check against the enum is left to the places that build
// messages.
bool EyeTrackingSparseDevice::SetCalibrationStatus(int32_t value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    calibrationStatus_ = value;
    stateChanged_.exchange(true);
    return true;
}

// Copying under the lock gives the caller its own reference, which stays valid after Init or the
// destructor resets the member. The result should be fetched anew for each use, since a kept copy
// may belong to an earlier Init.
std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetFixationTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return fixationDispatcher_;
}

std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return leftCenterDispatcher_;
}

std::shared_ptr<TransformDispatcher> EyeTrackingSparseDevice::GetRightCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return rightCenterDispatcher_;
}
