/*
 * Keeps one record per input controller, which other threads change through small setters, and
 * turns those changes into channel messages on the device thread. A setter writes under mutex_ and
 * sets the change mark; OnUpdate clears the mark, converts the records into state messages, then
 * publishes the system state and one keyboard event. Resets run in two directions:
 * ResetInputController leaves a flag that OnUpdate answers with a queued event, while
 * OnDeviceEvent passes a decoded reset to OnInputControllerReset, which replaces the dispatcher's
 * pose. Init has to come first, since it looks up the channels and creates the dispatchers.
 */
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/EventDispatcher.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"
#include "vdsevents.pb.h"

// The checks of every per-controller operation, logged under the operation's own name.
#define QV_INPUT_CHECK_CONTROLLER(controller, failure)                                  \
    if ((controller) >= kControllerCount) {                                             \
        QV_LOG_ERROR_LIMITED("Invalid controller ID %d", static_cast<int>(controller)); \
        return failure;                                                                 \
    }
// Like the other check macros, this returns from the function that expands it, so it belongs
// before the lock and before the first use of the index. The index is unsigned, so one comparison
// covers the range: a caller's -1 arrives as 4294967295 and is refused.
#define QV_INPUT_CHECK_TOUCH(touch, failure)                                          \
    if ((touch) >= kTouchCount) {                                                     \
        QV_LOG_ERROR_LIMITED("Invalid touch index %u", static_cast<unsigned>(touch)); \
        return failure;                                                               \
    }
// Buttons are signed, so negative numbers are tested before the cast to unsigned. With five
// buttons, 4 passes, 5 fails the second test and -1 the first.
#define QV_INPUT_CHECK_BUTTON(button, failure)                               \
    if ((button) < 0 || static_cast<uint32_t>(button) >= kButtonCount) {     \
        QV_LOG_ERROR_LIMITED("Invalid button %d", static_cast<int>(button)); \
        return failure;                                                      \
    }

namespace {

using StateData = ProtoMessageDataTemplate<qv::ch::InputControllerDataEvent>;
using StateObserver = ChannelObserverTemplate<qv::ch::InputControllerDataEvent, StateData>;
using SystemStateData = ProtoMessageDataTemplate<qv::ch::ControllerSystemStateDataEvent>;
using KeyboardData = ProtoMessageDataTemplate<qv::ch::KeyboardDataEvent>;
// The producers are taken only with the type of record they publish: a setting naming a channel of another type
// counts as missing.
using StateProducer = ChannelProducerTemplate<qv::ch::InputControllerDataEvent, StateData>;
using SystemStateProducer = ChannelProducerTemplate<qv::ch::ControllerSystemStateDataEvent, SystemStateData>;
using KeyboardProducer = ChannelProducerTemplate<qv::ch::KeyboardDataEvent, KeyboardData>;

const glm::vec3 kOrigin(0.0f, 0.0f, 0.0f);
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);  // glm takes w first
// The failure answer of the touch getters. Its force of 0 reads as a touch that is not active.
const glm::vec3 kNoTouch(0.0f, 0.0f, 0.0f);

// The order of the operands lets a NaN through: both comparisons with it are false, so max and
// then min return it unchanged. Callers must therefore refuse a NaN before they clamp. Infinities
// end at the nearer bound.
float Clamp(float value, float low, float high) {
    return std::min(std::max(value, low), high);
}

// Type and direction arrive as plain integers; the generated IsValid functions accept just the
// numbers that the protobuf enumerations define. Both have to pass before a gesture may be stored.
bool IsValidGesture(const TouchpadGestureData& gesture) {
    return qv::sd::QVInputControllerTouchpadGestureType_IsValid(gesture.type) &&
           qv::sd::QVInputControllerTouchpadGestureDirection_IsValid(gesture.direction);
}

// The initial record of controller `index`: the enumerated fields take the defaults of the controller message.
ControllerInputState InitialRecord(uint32_t index) {
    const auto& defaults = qv::sd::QVInputControllerState_Controller::default_instance();
    ControllerInputState record{};
    // The braces above leave the quaternion at zero, which is no rotation at all; w = 1 makes it
    // the identity.
    record.orientation.w = 1.0f;
    record.touchpad_gesture_state = defaults.touchpad_gesture_state();
    record.type = defaults.type();
    record.dof = defaults.dof();
    record.hardware_index = static_cast<uint8_t>(index);
    return record;
}

}  // namespace

InputSparseDevice::InputSparseDevice(InputCommandHandler* handler) : SparseDevice(SparseDeviceType::Input) {
    // A null handler is accepted: the device then registers none here, and the per-controller
    // operations work without one.
    if (handler != nullptr) {
        handler->SetDevice(this);
        SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
    }
    for (uint32_t i = 0; i < kControllerCount; ++i) {
        controllers_[i] = InitialRecord(i);
    }
    // Clears the padding too, because PublishSystemState compares whole records with memcmp. A
    // fresh record carries accuracy 3 and so differs from this zeroed one, which makes the first
    // pass that has a producer publish.
    std::memset(&lastSystemState_, 0, sizeof lastSystemState_);
    SetUpdateHertz(kDefaultUpdateHertz);
}

InputSparseDevice::~InputSparseDevice() {
    // The base uninitialises in its destructor; the dispatchers must not outlive the channels they point at in use.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    for (std::shared_ptr<TransformDispatcher>& dispatcher : transformDispatchers_) {
        dispatcher.reset();
    }
}

bool InputSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    stateProducers_.fill(nullptr);
    stateObservers_.fill(nullptr);
    systemStateProducer_ = nullptr;
    keyboardProducer_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        for (std::shared_ptr<TransformDispatcher>& dispatcher : transformDispatchers_) {
            dispatcher.reset();
        }
    }
    // The channel pointers and dispatchers are cleared before this call, so if the base fails,
    // OnUpdate finds null pointers and publishes nothing on the channels of an earlier run.
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }
    // Blocks the device thread between the base's Init and the first channel lookup; the lookups
    // below are tried once and not repeated.
    std::this_thread::sleep_for(std::chrono::milliseconds(kInitSettleMs));

    for (uint32_t i = 0; i < kControllerCount; ++i) {
        const char* stateProperty = kStateChannelProperties[i];
        const char* transformProperty = kTransformChannelProperties[i];
        auto* state = ProducerForProperty<StateProducer>(stateProperty);
        if (state == nullptr) {
            QV_LOG_ERROR("Failed to find input controller %u state channel %s", i,
                         ConfigurationText(stateProperty).c_str());
            return false;
        }
        stateProducers_[i] = state;
        auto* producer = ProducerForProperty<TransformDispatcher::TransformProducer>(transformProperty);
        // The state and transform producers are required for both controllers. A failure here
        // returns at once and keeps what was already stored for this or the previous controller;
        // the next Init clears it.
        if (producer == nullptr) {
            QV_LOG_ERROR("Failed to find input controller %u transform producer channel %s", i,
                         ConfigurationText(transformProperty).c_str());
            return false;
        }
        auto* observer = ObserverForProperty<TransformDispatcher::TransformObserver>(transformProperty);
        if (observer == nullptr) {
            QV_LOG_VERBOSE(
                "Failed to find input controller %u transform observer channel %s, will not use globally corrected "
                "input controller transform values",
                i, ConfigurationText(transformProperty).c_str());
        }
        // The dispatcher is initialised completely before it is stored under the lock, so a thread
        // calling GetTransformDispatcher gets either an empty pointer or one that is ready for
        // use. The observer passed to it may be null.
        auto dispatcher = std::make_shared<TransformDispatcher>();
        dispatcher->Init(GetDeviceName(), GetDeviceId(), producer, observer);
        {
            std::lock_guard<std::mutex> lock(dispatcherMutex_);
            transformDispatchers_[i] = dispatcher;
        }
        // Takes mutex_, so it has to stay outside the dispatcher lock's block above. If the record
        // was not connected yet, this also sets the change mark, and the next pass publishes both
        // controller states.
        SetInputControllerConnected(i, true);
        // Optional, unlike the producer on the same channel: without it PublishSystemState relies
        // on the connection flag set locally.
        stateObservers_[i] = ObserverForProperty<StateObserver>(stateProperty);
        if (stateObservers_[i] == nullptr) {
            QV_LOG_VERBOSE("Failed to find input controller %u state observer", i);
        }
    }

    // The two channels shared by both controllers are as mandatory as the producers above; a
    // missing one fails Init even though the controllers are already set up.
    systemStateProducer_ = ProducerForProperty<SystemStateProducer>(kSystemStateChannelProperty);
    if (systemStateProducer_ == nullptr) {
        QV_LOG_ERROR("Failed to find controller system state producer channel %s",
                     ConfigurationText(kSystemStateChannelProperty).c_str());
        return false;
    }
    keyboardProducer_ = ProducerForProperty<KeyboardProducer>(kKeyboardChannelProperty);
    if (keyboardProducer_ == nullptr) {
        QV_LOG_ERROR("Failed to find keyboard data producer channel %s",
                     ConfigurationText(kKeyboardChannelProperty).c_str());
        return false;
    }

    // Reached only after each required channel was found. The lambda captures this, so the device
    // has to exist for as long as the dispatcher may call the handler.
    GetEventDispatcher()->AddHandler(qv::dov::DeviceEvent().GetTypeName(),
                                     [this](AMessage* event) { return OnDeviceEvent(event); });
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Update pass

bool InputSparseDevice::OnUpdate() {
    // A change another thread makes while this pass runs marks again and is published by the next pass.
    const bool changed = stateChanged_.exchange(false);
    for (uint32_t i = 0; i < kControllerCount; ++i) {
        // The local copy keeps the dispatcher alive for this iteration without holding
        // dispatcherMutex_ while its methods run.
        std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher(i);
        // Taken now, so that a request arriving during the pass is served by the next one.
        const bool resetRequest = resetRequested_[i].exchange(false);
        if (resetRequest) {
            // The list is copied under the lock and run after it is released. A listener may thus
            // add another one; the addition is first called at the next request.
            std::vector<ResetListener> listeners;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                listeners = resetRequestListeners_[i];
            }
            RunListeners(listeners, i);
        }
        // Used when there is no dispatcher: a reset request is then still answered, with the
        // origin and no rotation.
        glm::vec3 position = kOrigin;
        glm::quat orientation = kIdentity;
        if (dispatcher) {
            // Read after the request listeners have run and before Update. The same values go into
            // the reset event below, so the announced pose is the one held at this moment and not
            // one read later in the pass.
            position = dispatcher->GetPosition();
            orientation = dispatcher->GetOrientation();
            dispatcher->Update();
        }
        // One mark serves both controllers: pressing a button on controller 0 publishes the state
        // of controller 1 as well.
        if (changed && stateProducers_[i] != nullptr) {
            auto item = std::make_shared<StateData>();
            // The conversion fills a state and a pose together. The pose is dropped here because
            // the dispatcher handles the transform channel.
            qv::ch::TransformChannelDataEvent unusedPose;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ProtoUtils::ConvertTo(controllers_[i], &item->event, &unusedPose, i);
            }
            stateProducers_[i]->PushData(item);
        }
        // Queued after the state was pushed, and once per request flag: three calls of
        // ResetInputController before this pass give a single event.
        if (resetRequest) {
            qv::sd::InputControllerResetEvent event;
            event.set_controller_id(i);
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_orientation());
            QueueEvent(event);
        }
    }
    PublishSystemState();
    PublishKeyboardEvent();
    return true;
}

void InputSparseDevice::PublishSystemState() {
    ControllerSystemStateInfo record;
    // Compared byte by byte with the last one published: the padding must be zero as well.
    std::memset(&record, 0, sizeof record);
    // Set even when no controller has a channel, so a record built here never equals the zeroed
    // one from the constructor.
    record.accuracy = kCalibAccuracy;
    for (uint32_t j = 0; j < kControllerCount; ++j) {
        // A controller without a state channel keeps an all-zero entry. Its controller_id of 0
        // tells it apart from the entries filled below, which are numbered from 1.
        if (stateProducers_[j] == nullptr) {
            continue;
        }
        std::shared_ptr<IData> observed;
        if (stateObservers_[j] != nullptr) {
            // Just the newest report counts; ClearData then drops what is left in the observer, so
            // older reports are not applied in later passes.
            observed = stateObservers_[j]->PopNewestData();
            stateObservers_[j]->ClearData();
        }
        bool connected = false;
        {
            // With no observer or no new data the pointer is null, the cast below gives null as
            // well, and the connection flag stays as it was. Otherwise the reported value
            // overwrites the record, even one just set by SetInputControllerConnected.
            std::lock_guard<std::mutex> lock(mutex_);
            // What the server reports of the controller's connection wins, without a new publication of the state.
            if (auto* item = dynamic_cast<StateData*>(observed.get())) {
                controllers_[j].is_connected = item->event.state().controller().is_connected();
            }
            connected = controllers_[j].is_connected;
        }
        SdkControllerState& entry = record.controller_state[j];
        // Indices 0 and 1 become the numbers 1 and 2 in the system state.
        entry.controller_id = static_cast<uint8_t>(j + 1);
        for (uint32_t k = 0; k < kSdkControllerStreamCount; ++k) {
            // Each stream gets the same flag, since the record holds one connection per controller
            // and none per stream; the stream's own index serves as its mode.
            entry.stream[k].is_active = connected;
            entry.stream[k].mode = static_cast<int32_t>(k);
        }
        entry.accuracy = kCalibAccuracy;
    }
    // Without a producer the method returns before lastSystemState_ is updated, so that record
    // holds only what was really pushed.
    if (systemStateProducer_ == nullptr || std::memcmp(&record, &lastSystemState_, sizeof record) == 0) {
        return;
    }
    auto item = std::make_shared<SystemStateData>();
    ProtoUtils::ConvertTo(record, item->event.mutable_state());
    systemStateProducer_->PushData(item);
    // Copied as raw bytes, so that the padding matches as well when the next pass compares.
    std::memcpy(&lastSystemState_, &record, sizeof record);
}

void InputSparseDevice::PublishKeyboardEvent() {
    if (keyboardProducer_ == nullptr) {
        return;
    }
    // Declared outside the block so that the event is converted and removed under keyboardMutex_
    // while the push happens after its release. Threads calling PushKeyboardEvent do not wait for
    // the channel.
    std::shared_ptr<KeyboardData> item;
    {
        std::lock_guard<std::mutex> lock(keyboardMutex_);
        if (keyboardEvents_.empty()) {
            return;
        }
        item = std::make_shared<KeyboardData>();
        ProtoUtils::ConvertTo(keyboardEvents_.front(), &item->event);
        // One event leaves the queue per pass, in the order of arrival. Three events queued
        // together need three passes, about 25 ms at the default 120 Hz.
        keyboardEvents_.pop_front();
    }
    keyboardProducer_->PushData(item);
}

void InputSparseDevice::PushKeyboardEvent(const KeyboardEventData& event) {
    std::lock_guard<std::mutex> lock(keyboardMutex_);
    keyboardEvents_.push_back(event);
}

// ---------------------------------------------------------------------------------------------------------------
// Resets

bool InputSparseDevice::OnDeviceEvent(AMessage* event) {
    qv::dov::DeviceEvent deviceEvent;
    AMessagePipeEventListener* listener = GetServerEventListener();
    // The server listener's context is preferred; the device's own message context is used when
    // there is no listener.
    AMessageContext* context = listener != nullptr ? listener->GetContext() : GetMessageContext();
    // The order matters: event and context are tested for null before DecodeMessage uses them.
    if (event == nullptr || context == nullptr || !context->DecodeMessage(event, deviceEvent)) {
        QV_LOG_ERROR_LIMITED("Can't decode device event message.");
        return false;
    }
    // The device's own announcements are skipped, because applying one would set the pose back to
    // the value it had when it was announced. These and events of other types are ignored and not
    // treated as errors, hence true.
    if (deviceEvent.device_name() == GetDeviceName() ||
        deviceEvent.type_name() != qv::sd::InputControllerResetEvent().GetTypeName()) {
        return true;
    }
    uint32_t controller = 0;
    glm::vec3 position = kOrigin;
    glm::quat orientation = kIdentity;
    qv::sd::InputControllerResetEvent reset;
    // Every field is required: a payload without one of them resets controller 0 to the origin.
    if (reset.ParsePartialFromString(deviceEvent.data()) && reset.IsInitialized()) {
        glm::vec3 announcedPosition;
        glm::quat announcedOrientation;
        ProtoUtils::ConvertTo(reset.position(), &announcedPosition);
        ProtoUtils::ConvertTo(reset.orientation(), &announcedOrientation);
        // Taken before the NaN test, so a reset with an unusable pose still reaches the controller
        // it names: id 1 with a NaN in its position moves controller 1, not controller 0, to the
        // origin.
        controller = reset.controller_id();
        // A NaN would stay in the pose for good (every later change adds to it): treat it as unusable.
        if (TransformDispatcher::HasNaN(announcedPosition) || TransformDispatcher::HasNaN(announcedOrientation)) {
            QV_LOG_WARNING_LIMITED("Input controller reset from %s holds a NaN value; resetting to the origin",
                                   deviceEvent.device_name().c_str());
        } else {
            position = announcedPosition;
            orientation = announcedOrientation;
        }
    }
    // The id comes from the message unchecked; the range check at the start of the called method
    // refuses 2 and above.
    OnInputControllerReset(controller, position, orientation);
    return true;
}

void InputSparseDevice::OnInputControllerReset(uint32_t controller, const glm::vec3& position,
                                               const glm::quat& orientation) {
    QV_INPUT_CHECK_CONTROLLER(controller, );
    // Before Init there is no dispatcher and the pose is dropped, but the listeners below still
    // run. When there is one, it has the new base before the first listener is called.
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher(controller)) {
        dispatcher->SetInitialTransform(position, orientation);
        dispatcher->ClearLocalTransforms();
    }
    std::vector<ResetListener> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners = resetEventListeners_[controller];
    }
    RunListeners(listeners, controller);
}

void InputSparseDevice::ResetInputController(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, );
    // Just a flag, so the call returns at once and any thread may make it; listeners and event are
    // left to OnUpdate on the device thread.
    resetRequested_[controller].store(true);
}

// Outside the device mutex, so that a listener may call the device.
void InputSparseDevice::RunListeners(const std::vector<ResetListener>& listeners, uint32_t controller) {
    // Works on the caller's copy of the list. Listeners run one after the other on the device
    // thread, so a slow one delays the rest of the pass or of the event.
    for (const ResetListener& listener : listeners) {
        listener(controller);
    }
}

bool InputSparseDevice::AddResetListener(uint32_t controller, ResetListener listener) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Called for resets that arrive through OnInputControllerReset. Requests made with
    // ResetInputController go to the other list.
    resetEventListeners_[controller].push_back(std::move(listener));
    return true;
}

bool InputSparseDevice::AddResetRequestListener(uint32_t controller, ResetListener listener) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Called from OnUpdate before the pose is read for the announcement, unlike the reset
    // listeners, which run after a pose was replaced. Listeners are appended and never removed, so
    // what they capture has to live as long as the device.
    resetRequestListeners_[controller].push_back(std::move(listener));
    return true;
}

std::shared_ptr<TransformDispatcher> InputSparseDevice::GetTransformDispatcher(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, nullptr);
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    // Returns a shared copy: a caller's dispatcher stays alive if Init replaces it meanwhile, but
    // the caller must ask again to get the new one.
    return transformDispatchers_[controller];
}

// ---------------------------------------------------------------------------------------------------------------
// Buttons, connection, trigger

bool InputSparseDevice::ChangeButton(uint32_t controller, int32_t button, bool pressed, const char* /*function*/) {
    // Expects a controller and button that the caller has already checked; the array is indexed
    // directly.
    std::lock_guard<std::mutex> lock(mutex_);
    bool& flag = controllers_[controller].button_state[button];
    // Pressing a held button changes nothing and publishes nothing. The mark is set after the
    // write and under the lock, so a pass that sees the mark also reads the new value once it gets
    // the mutex.
    if (flag != pressed) {
        flag = pressed;
        Mark();
    }
    return true;
}

bool InputSparseDevice::PressButton(uint32_t controller, int32_t button) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_BUTTON(button, false);
    return ChangeButton(controller, button, true, nullptr);
}

bool InputSparseDevice::ReleaseButton(uint32_t controller, int32_t button) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_BUTTON(button, false);
    return ChangeButton(controller, button, false, nullptr);
}

bool InputSparseDevice::GetButtonPressed(uint32_t controller, int32_t button) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_BUTTON(button, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // A released button and an invalid controller or button all give false; only the log tells
    // them apart.
    return controllers_[controller].button_state[button];
}

bool InputSparseDevice::SetInputControllerConnected(uint32_t controller, bool connected) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllers_[controller].is_connected != connected) {
        controllers_[controller].is_connected = connected;
        Mark();
    }
    return true;
}

bool InputSparseDevice::GetInputControllerConnected(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_[controller].is_connected;
}

bool InputSparseDevice::SetInputControllerTrigger(uint32_t controller, float value) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    // An infinity is clamped like any other value; a NaN has no place in [0, 1].
    if (std::isnan(value)) {
        QV_LOG_WARNING_LIMITED("Invalid trigger value %f for controller %d", static_cast<double>(value),
                               static_cast<int>(controller));
        return false;
    }
    const float clamped = Clamp(value, 0.0f, 1.0f);
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared after clamping: 1.7 is stored as 1.0 and marks, and a following 2.5 also becomes
    // 1.0 and does not mark again. The value is written both to triggers_, which the getter reads,
    // and to the record that is published.
    if (clamped != triggers_[controller]) {
        triggers_[controller] = clamped;
        controllers_[controller].trigger_normalized = clamped;
        Mark();
    }
    return true;
}

float InputSparseDevice::GetInputControllerTrigger(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, 0.0f);
    std::lock_guard<std::mutex> lock(mutex_);
    return triggers_[controller];
}

// ---------------------------------------------------------------------------------------------------------------
// Touches

bool InputSparseDevice::StoreTouch(uint32_t controller, uint32_t touch, float x, float y, float force,
                                   const char* /*function*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The touch is stored as a three-component vector with the force in z. A call with (1.5, -0.2,
    // 3) leaves (1, -0.2, 1).
    SdkVec3f& stored = controllers_[controller].touch_pos_and_force[touch];
    stored.x = Clamp(x, -1.0f, 1.0f);
    stored.y = Clamp(y, -1.0f, 1.0f);
    stored.z = Clamp(force, 0.0f, 1.0f);
    Mark();
    return true;
}

bool InputSparseDevice::MoveTouch(uint32_t controller, uint32_t touch, float x, float y, float force) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_TOUCH(touch, false);
    if (std::isnan(x) || std::isnan(y) || std::isnan(force)) {  // infinities are clamped
        QV_LOG_WARNING_LIMITED("Invalid touch %u of controller %d: (%f, %f, %f)", static_cast<unsigned>(touch),
                               static_cast<int>(controller), static_cast<double>(x), static_cast<double>(y),
                               static_cast<double>(force));
        return false;
    }
    return StoreTouch(controller, touch, x, y, force, nullptr);
}

bool InputSparseDevice::BeginTouch(uint32_t controller, uint32_t touch, float x, float y, float force) {
    // Starting a touch is the same write as moving one. No separate begun state is kept, so a move
    // without a begin is accepted too.
    return MoveTouch(controller, touch, x, y, force);
}

bool InputSparseDevice::EndTouch(uint32_t controller, uint32_t touch) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_TOUCH(touch, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the force is cleared. The last position stays in the record, so the touch getters still
    // return where the finger was, now with force 0.
    controllers_[controller].touch_pos_and_force[touch].z = 0.0f;
    Mark();
    return true;
}

glm::vec3 InputSparseDevice::GetInputControllerTouch(uint32_t controller, uint32_t touch) {
    QV_INPUT_CHECK_CONTROLLER(controller, kNoTouch);
    QV_INPUT_CHECK_TOUCH(touch, kNoTouch);
    std::lock_guard<std::mutex> lock(mutex_);
    const SdkVec3f& stored = controllers_[controller].touch_pos_and_force[touch];
    return glm::vec3(stored.x, stored.y, stored.z);
}

glm::vec3 InputSparseDevice::GetTouchPositionAndForce(uint32_t controller, uint32_t touch) {
    return GetInputControllerTouch(controller, touch);
}

bool InputSparseDevice::GetInputControllerTouchActive(uint32_t controller, uint32_t touch) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_TOUCH(touch, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Force alone decides: a MoveTouch with force 0, or with a negative one that is clamped to 0,
    // makes the touch inactive just as EndTouch does.
    return controllers_[controller].touch_pos_and_force[touch].z != 0.0f;
}

// ---------------------------------------------------------------------------------------------------------------
// Gestures, type and degrees of freedom

bool InputSparseDevice::SetGesture(uint32_t controller, const TouchpadGestureData& gesture, GestureState state,
                                   const char* /*function*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gesture and state are replaced together under one lock, so a reader never sees a new gesture
    // with the state of the previous one.
    controllers_[controller].touchpad_gesture = gesture;
    controllers_[controller].touchpad_gesture_state = static_cast<int32_t>(state);
    Mark();
    return true;
}

// Used only in functions returning bool, since it returns false itself. It runs before the lock,
// and a refused gesture leaves the stored one untouched.
#define QV_INPUT_CHECK_GESTURE(gesture)                                                                            \
    if (!IsValidGesture(gesture)) {                                                                                \
        QV_LOG_ERROR_LIMITED("Invalid touchpad gesture type %d or direction %d", static_cast<int>((gesture).type), \
                             static_cast<int>((gesture).direction));                                               \
        return false;                                                                                              \
    }

bool InputSparseDevice::StartTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_GESTURE(gesture);
    return SetGesture(controller, gesture, GestureState::Started, nullptr);
}

// The order of start, continue and end is not enforced: a gesture may be continued without having
// been started, and its type may differ from the one stored before.
bool InputSparseDevice::ContinueTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_GESTURE(gesture);
    return SetGesture(controller, gesture, GestureState::Continuing, nullptr);
}

// Stores the gesture passed in, not the one that was running. It remains readable afterwards, and
// only its state says that it is over.
bool InputSparseDevice::EndTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    QV_INPUT_CHECK_GESTURE(gesture);
    return SetGesture(controller, gesture, GestureState::Ended, nullptr);
}

TouchpadGestureData InputSparseDevice::GetTouchpadGesture(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, TouchpadGestureData{});
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_[controller].touchpad_gesture;
}

int32_t InputSparseDevice::GetInputControllerActiveTouchpadGestureType(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_[controller].touchpad_gesture.type;
}

bool InputSparseDevice::GetTouchpadGestureTypeActive(uint32_t controller, int32_t gestureType) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    std::lock_guard<std::mutex> lock(mutex_);
    const ControllerInputState& record = controllers_[controller];
    // Started and continuing both count as active. After a gesture of type t has ended, this gives
    // false for t while GetInputControllerActiveTouchpadGestureType still returns t.
    return record.touchpad_gesture.type == gestureType &&
           record.touchpad_gesture_state != static_cast<int32_t>(GestureState::Ended);
}

bool InputSparseDevice::SetType(uint32_t controller, int32_t type) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    // Refused before the lock is taken, so an unknown number neither changes the record nor causes
    // a publication.
    if (!qv::sd::QVInputControllerType_IsValid(type)) {
        QV_LOG_ERROR_LIMITED("Invalid controller type %d", static_cast<int>(type));
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllers_[controller].type != type) {
        controllers_[controller].type = type;
        Mark();
    }
    return true;
}

int32_t InputSparseDevice::GetType(uint32_t controller) {
    // The failure value is a plain 0, so a caller that has to tell it from a stored type must
    // check the controller number itself.
    QV_INPUT_CHECK_CONTROLLER(controller, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_[controller].type;
}

bool InputSparseDevice::SetDof(uint32_t controller, int32_t dof) {
    QV_INPUT_CHECK_CONTROLLER(controller, false);
    if (!qv::sd::QVInputControllerDof_IsValid(dof)) {
        QV_LOG_ERROR_LIMITED("Invalid controller dof %d", static_cast<int>(dof));
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllers_[controller].dof != dof) {
        controllers_[controller].dof = dof;
        Mark();
    }
    return true;
}

int32_t InputSparseDevice::GetDof(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_[controller].dof;
}

// ---------------------------------------------------------------------------------------------------------------
// Whole records

void InputSparseDevice::SetInputState(const ControllerInputState& state, uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, );
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is stored as given: the clamping and enumeration checks of the single setters do
    // not run here, so the caller is responsible for the ranges. It marks even if the new record
    // equals the old one.
    controllers_[controller] = state;
    Mark();
}

void InputSparseDevice::SetInputState(const ControllerInputState& first, const ControllerInputState& second) {
    // Both records change under one lock, so no getter call can fall between the two writes, and a
    // single mark publishes both.
    std::lock_guard<std::mutex> lock(mutex_);
    controllers_[0] = first;
    controllers_[1] = second;
    Mark();
}

ControllerInputState InputSparseDevice::GetInputState(uint32_t controller) {
    QV_INPUT_CHECK_CONTROLLER(controller, ControllerInputState{});
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy; changing it has no effect on the device until it is handed back through
    // SetInputState.
    return controllers_[controller];
}

int32_t InputSparseDevice::ControllerIndexFromLabel(const std::string& label) {
    static constexpr size_t kPrefixLength = 17;  // "Input Controller "
    // Ensures there is at least one character after the prefix before the pointer is moved there.
    // The prefix itself is not compared: any 17 characters followed by 2 give 1.
    if (label.size() <= kPrefixLength) {
        return 0;
    }
    // strtoll saturates instead of overflowing; the index is kept within 32 bits the same way.
    const long long number = std::strtoll(label.c_str() + kPrefixLength, nullptr, 10);
    // strtoll gives 0 both for a written 0 and for text without a number. Without this test either
    // would become -1 instead of the first controller's index.
    if (number == 0) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp<long long>(number - 1, INT32_MIN, INT32_MAX));
}
