/*
 * Keeps the head tracking state and the transform dispatcher, and publishes state changes from
 * OnUpdate. The setters store a value and raise stateChanged_; the next update pushes the whole
 * state as one message. A reset takes two steps: RequestReset raises a flag that makes an update
 * queue a reset event with the current pose, while OnDeviceEvent applies reset events that come
 * under another device's name. Separate mutexes guard the state, the dispatcher pointer and the
 * callback lists.
 */
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/EventDispatcher.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/StringUtils.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/headposesparsedevice/HeadposeCommandHandler.h"
#include "vdsevents.pb.h"

namespace {

const glm::vec3 kOrigin(0.0f, 0.0f, 0.0f);
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);  // glm takes w first

// Runs a copy, so that a callback may register further callbacks.
void RunCallbacks(std::mutex& mutex, const std::vector<std::function<void()>>& callbacks) {
    std::vector<std::function<void()>> copy;
    {
        // Held for the copy alone. std::mutex is not recursive, so a callback that registers
        // another one would otherwise block on it. A callback added during a run is first called
        // in the next run.
        std::lock_guard<std::mutex> lock(mutex);
        copy = callbacks;
    }
    for (const std::function<void()>& callback : copy) {
        callback();
    }
}

}  // namespace

HeadposeSparseDevice::HeadposeSparseDevice() : SparseDevice(SparseDeviceType::Headpose) {
    auto* handler = new HeadposeCommandHandler();
    // Set before the handler is installed, because its methods use the device without a check.
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

HeadposeSparseDevice::~HeadposeSparseDevice() {
    // The base uninitialises in its destructor; the dispatcher must not outlive the channels it points at in use.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    // Gives up the device's own reference; a caller that still holds the shared pointer keeps the
    // object until it lets go.
    transformDispatcher_.reset();
}

bool HeadposeSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    stateChannel_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        transformDispatcher_.reset();
    }
    // If the base fails, both the state channel and the dispatcher are null, and OnUpdate skips
    // the work that needs them.
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    Channel* state = GetProducerChannelForProperty(kStateChannelProperty);
    if (state == nullptr) {
        QV_LOG_ERROR("Failed to find head tracking state channel");
        return false;
    }
    stateChannel_ = state;

    auto* producer = ProducerForProperty<TransformDispatcher::TransformProducer>(kTransformChannelProperty);
    if (producer == nullptr) {
        QV_LOG_ERROR("Failed to find head transform producer channel");
        return false;
    }
    auto* observer = ObserverForProperty<TransformDispatcher::TransformObserver>(kTransformChannelProperty);
    // The producer is required but the observer is not: Init goes on and hands the null observer
    // to the dispatcher.
    if (observer == nullptr) {
        QV_LOG_VERBOSE(
            "Failed to find head transform observer channel, will not use globally corrected head transform values");
    }

    // Initialised through a local pointer and stored under the lock afterwards, so other threads
    // see either no dispatcher or a finished one.
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->Init(GetDeviceName(), GetDeviceId(), producer, observer);
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        transformDispatcher_ = dispatcher;
    }

    // The lambda captures this, so it must not be called once the device is gone.
    GetEventDispatcher()->AddHandler(qv::dov::DeviceEvent().GetTypeName(),
                                     [this](AMessage* event) { return OnDeviceEvent(event); });
    return true;
}

std::shared_ptr<TransformDispatcher> HeadposeSparseDevice::GetTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return transformDispatcher_;
}

bool HeadposeSparseDevice::SetMode(qv::sd::QVHeadTrackingMode value) {
    // OnUpdate holds the same mutex while it reads the fields and clears stateChanged_, so a
    // change cannot slip in between and lose its flag.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (mode_.load() != static_cast<int32_t>(value)) {
        mode_.store(value);
        stateChanged_.exchange(true);
    }
    return true;
}

bool HeadposeSparseDevice::SetError(qv::sd::QVHeadTrackingError value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (error_.load() != static_cast<int32_t>(value)) {
        error_.store(value);
        stateChanged_.exchange(true);
    }
    return true;
}

bool HeadposeSparseDevice::SetConfidence(float value) {
    // std::max and std::min keep their first argument when the comparison fails, so a NaN passes the clamp.
    const float clamped = std::min(std::max(value, 0.0f), 1.0f);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A NaN makes this comparison false and is therefore not stored. The comparison is with the
    // stored value, not with the last one passed in, so a slow drift still gets through once its
    // sum exceeds the threshold.
    if (std::fabs(confidence_.load() - clamped) > kConfidenceThreshold) {
        confidence_.store(clamped);
        stateChanged_.exchange(true);
    }
    return true;
}

bool HeadposeSparseDevice::SetMapEvents(uint64_t bits) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Bits collect until the next send: 1 followed by 4 gives 5. A bit that is already waiting
    // raises no new change.
    const uint64_t combined = mapEvents_ | bits;
    if (combined != mapEvents_) {
        mapEvents_ = combined;
        stateChanged_.exchange(true);
    }
    return true;
}

void HeadposeSparseDevice::RequestReset() {
    resetRequested_.exchange(true);
}

void HeadposeSparseDevice::RegisterResetAppliedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    resetAppliedCallbacks.push_back(std::move(callback));
}

void HeadposeSparseDevice::RegisterResetRequestedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    resetRequestedCallbacks.push_back(std::move(callback));
}

bool HeadposeSparseDevice::OnUpdate() {
    // The flag is cleared only after a reset event has been queued, which needs a dispatcher.
    // Until there is one, the request stays pending and these callbacks run in each update.
    if (resetRequested_.load()) {
        RunCallbacks(callbackMutex_, resetRequestedCallbacks);
    }

    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher()) {
        // Read before Update(), so that the reset event carries the pose from before this update.
        const glm::vec3 position = dispatcher->GetPosition();
        const glm::quat orientation = dispatcher->GetOrientation();
        dispatcher->Update();
        if (resetRequested_.load()) {
            qv::sd::HeadposeResetEvent event;
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_orientation());
            QueueEvent(event);
            resetRequested_.exchange(false);
        }
    }

    // Without a channel the flag stays raised, so state set before Init goes out in the first
    // update that has one.
    if (stateChannel_ != nullptr && stateChanged_.load()) {
        QV_LOG_VERBOSE("sending head tracking state update");
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto item = std::make_shared<ProtoMessageDataTemplate<qv::ch::HeadTrackingStateDataEvent>>();
        item->event.set_mode(static_cast<qv::sd::QVHeadTrackingMode>(mode_.load()));
        item->event.set_confidence(confidence_.load());
        item->event.set_error(static_cast<qv::sd::QVHeadTrackingError>(error_.load()));
        item->event.set_map_events(mapEvents_);
        // Map events are reported once and then cleared, while mode, confidence and error persist
        // and are repeated in each message.
        mapEvents_ = 0;
        // The cast is unchecked; it relies on Init having taken the channel from
        // GetProducerChannelForProperty.
        static_cast<ChannelProducer*>(stateChannel_)->PushData(item);
        stateChanged_.exchange(false);
    }
    return true;
}

bool HeadposeSparseDevice::OnDeviceEvent(AMessage* event) {
    qv::dov::DeviceEvent deviceEvent;
    if (!DecodeServerEvent(event, deviceEvent)) {
        QV_LOG_ERROR_LIMITED("Can't decode device event message.");
        return false;
    }
    // Events under the device's own name count as handled, so a reset that it announced itself is
    // not applied here.
    if (deviceEvent.device_name() == GetDeviceName()) {
        return true;
    }
    if (deviceEvent.type_name() == qv::sd::HeadposeResetEvent().GetTypeName()) {
        // The fallback pose: a reset whose payload is unusable is still carried out, to the origin
        // without rotation.
        glm::vec3 position = kOrigin;
        glm::quat orientation = kIdentity;
        qv::sd::HeadposeResetEvent reset;
        // Both fields are required: a payload without one of them is unusable.
        if (reset.ParsePartialFromString(deviceEvent.data()) && reset.IsInitialized()) {
            glm::vec3 announcedPosition;
            glm::quat announcedOrientation;
            ProtoUtils::ConvertTo(reset.position(), &announcedPosition);
            ProtoUtils::ConvertTo(reset.orientation(), &announcedOrientation);
            // A NaN would stay in the pose for good (every later change adds to it): treat it as unusable.
            if (TransformDispatcher::HasNaN(announcedPosition) || TransformDispatcher::HasNaN(announcedOrientation)) {
                QV_LOG_WARNING_LIMITED("Head pose reset from %s holds a NaN value; resetting to the origin",
                                       PeerText(deviceEvent.device_name()).c_str());
            } else {
                // Position and orientation are taken together or not at all: a NaN in one discards
                // the other too.
                position = announcedPosition;
                orientation = announcedOrientation;
            }
        }
        OnHeadposeReset(position, orientation);
    }
    return true;
}

void HeadposeSparseDevice::OnHeadposeReset(const glm::vec3& position, const glm::quat& orientation) {
    std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher();
    // Without a dispatcher no pose is reset, so the applied callbacks do not run either.
    if (!dispatcher) {
        return;
    }
    dispatcher->SetInitialTransform(position, orientation);
    dispatcher->ClearLocalTransforms();
    // Comes last so that the callbacks run after the new pose is set. The dispatcher mutex is free
    // by now, so they may call GetTransformDispatcher().
    RunCallbacks(callbackMutex_, resetAppliedCallbacks);
}
