// The headset's two hand-held input controllers, numbered 0 and 1. For each controller the device keeps its
// buttons, trigger, two touchpad touches, touchpad gesture, connection, type and degrees of freedom, and a transform
// dispatcher that carries its pose. Each pass publishes the pose on the controller's transform channel, both
// controller states after any change, the controllers' system state when it changed and at most one queued keyboard
// event. A controller reset is announced to the server as a sparse-device event; resets announced by other devices
// replace the controller's pose.
//
// Threads: the device thread runs Init, OnUpdate, the requests and the server events; the device window's overlay
// (main thread) and peripheral actions call the per-controller operations. The device mutex guards the controller
// records, the triggers and the listener lists; the change mark and the reset requests are atomic flags; the
// keyboard queue has a mutex of its own and the dispatcher pointers another (the two are never held together with
// the device mutex).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "input.pb.h"
#include "shared/utils/protoutils/SdkTypes.h"
#include "sparsedevices/inputsparsedevice/InputActionFactory.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class AMessage;
class ChannelObserver;
class ChannelProducer;
class InputCommandHandler;
class TransformDispatcher;

class InputSparseDevice : public SparseDevice {
public:
    static constexpr uint32_t kControllerCount = 2;
    static constexpr uint32_t kTouchCount = 2;
    static constexpr uint32_t kButtonCount = 5;
    static constexpr float kDefaultUpdateHertz = 120.0f;
    // The accuracy the device reports for every controller and overall.
    static constexpr int32_t kCalibAccuracy = 3;
    // Init waits this long after registering before it looks up its channels.
    static constexpr int64_t kInitSettleMs = 500;

    static constexpr const char* kStateChannelProperties[kControllerCount] = {"InputController1StateChannel",
                                                                              "InputController2StateChannel"};
    static constexpr const char* kTransformChannelProperties[kControllerCount] = {"InputController1TransformChannel",
                                                                                  "InputController2TransformChannel"};
    static constexpr const char* kSystemStateChannelProperty = "InputControllerSystemStateChannel";
    static constexpr const char* kKeyboardChannelProperty = "InputKeyboardDataChannel";

    using ResetListener = std::function<void(uint32_t controller)>;

    // The device takes the handler over and hands itself to it.
    explicit InputSparseDevice(InputCommandHandler* handler);
    ~InputSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    bool OnDeviceEvent(AMessage* event);
    // Applies a reset announced by another device: the pose becomes the dispatcher's base, unpublished local
    // changes are dropped, and the reset listeners run. Nothing is published and the state is not marked.
    void OnInputControllerReset(uint32_t controller, const glm::vec3& position, const glm::quat& orientation);

    // ---- Per-controller operations. A controller other than 0 or 1 is logged ("Invalid controller ID %d") and
    // answered with the failure value; so are a button other than 0..4 and a touch other than 0 or 1. Setters mark
    // the state for publication only when they change it, except the touch and gesture setters, which always do.
    bool PressButton(uint32_t controller, int32_t button);
    bool ReleaseButton(uint32_t controller, int32_t button);
    bool GetButtonPressed(uint32_t controller, int32_t button);
    bool SetInputControllerConnected(uint32_t controller, bool connected);
    bool GetInputControllerConnected(uint32_t controller);
    // Clamped to [0, 1] (an infinity too); a NaN is refused.
    bool SetInputControllerTrigger(uint32_t controller, float value);
    float GetInputControllerTrigger(uint32_t controller);
    // x and y clamped to [-1, 1], the force to [0, 1] (infinities too); a NaN is refused.
    bool MoveTouch(uint32_t controller, uint32_t touch, float x, float y, float force);
    bool BeginTouch(uint32_t controller, uint32_t touch, float x, float y, float force);
    bool EndTouch(uint32_t controller, uint32_t touch);
    // (x, y, force); (0, 0, 0) on failure.
    glm::vec3 GetInputControllerTouch(uint32_t controller, uint32_t touch);
    glm::vec3 GetTouchPositionAndForce(uint32_t controller, uint32_t touch);
    bool GetInputControllerTouchActive(uint32_t controller, uint32_t touch);
    // Gesture state 2 (started), 1 (continuing), 0 (ended). A gesture whose type or direction is outside its
    // enumeration is refused.
    bool StartTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
    bool ContinueTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
    bool EndTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
    TouchpadGestureData GetTouchpadGesture(uint32_t controller);
    // The type of the gesture stored last, whatever its state.
    int32_t GetInputControllerActiveTouchpadGestureType(uint32_t controller);
    bool GetTouchpadGestureTypeActive(uint32_t controller, int32_t gestureType);
    // Values outside their enumerations are refused.
    bool SetType(uint32_t controller, int32_t type);
    int32_t GetType(uint32_t controller);
    bool SetDof(uint32_t controller, int32_t dof);
    int32_t GetDof(uint32_t controller);
    // Replaces the whole record and marks; the trigger last set through SetInputControllerTrigger stays.
    void SetInputState(const ControllerInputState& state, uint32_t controller);
    void SetInputState(const ControllerInputState& first, const ControllerInputState& second);
    ControllerInputState GetInputState(uint32_t controller);
    // The next pass runs the reset-request listeners and announces the controller's pose once, however often this
    // was called before it.
    void ResetInputController(uint32_t controller);
    // Empty before Init and for an invalid controller.
    std::shared_ptr<TransformDispatcher> GetTransformDispatcher(uint32_t controller);

    // The listeners run on the device thread, in order, outside the device mutex. False for an invalid controller.
    bool AddResetListener(uint32_t controller, ResetListener listener);
    bool AddResetRequestListener(uint32_t controller, ResetListener listener);

    // Queued; each pass publishes the oldest one.
    void PushKeyboardEvent(const KeyboardEventData& event);

    // "Input Controller 2" gives 1: the number after the 17-character prefix, minus one; 0 for a number 0, for no
    // number and for a label too short to hold one.
    static int32_t ControllerIndexFromLabel(const std::string& label);

    InputActionFactory& GetActionFactory() { return actionFactory_; }

protected:
    // Replaced by each Init on the device thread while other threads copy them: guarded by dispatcherMutex_.
    std::array<std::shared_ptr<TransformDispatcher>, kControllerCount> transformDispatchers_;
    std::mutex dispatcherMutex_;

private:
    enum class TouchChange { Move, End };
    enum class GestureState : int32_t { Ended = 0, Continuing = 1, Started = 2 };

    // False after the log line for an invalid controller.
    static bool CheckController(uint32_t controller, const char* function);
    bool SetGesture(uint32_t controller, const TouchpadGestureData& gesture, GestureState state, const char* function);
    bool ChangeButton(uint32_t controller, int32_t button, bool pressed, const char* function);
    bool StoreTouch(uint32_t controller, uint32_t touch, float x, float y, float force, const char* function);
    void RunListeners(const std::vector<ResetListener>& listeners, uint32_t controller);
    void PublishControllerStates();
    void PublishSystemState();
    void PublishKeyboardEvent();
    void Mark() { stateChanged_.store(true); }

    std::array<std::vector<ResetListener>, kControllerCount> resetEventListeners_;
    std::array<std::vector<ResetListener>, kControllerCount> resetRequestListeners_;
    std::array<ControllerInputState, kControllerCount> controllers_{};
    std::mutex keyboardMutex_;
    std::deque<KeyboardEventData> keyboardEvents_;
    ControllerSystemStateInfo lastSystemState_{};
    std::array<float, kControllerCount> triggers_{};
    // Channels belong to the device base; set by Init, used on the device thread only.
    std::array<ChannelProducer*, kControllerCount> stateProducers_{};
    std::array<ChannelObserver*, kControllerCount> stateObservers_{};
    ChannelProducer* systemStateProducer_ = nullptr;
    ChannelProducer* keyboardProducer_ = nullptr;
    std::atomic<bool> stateChanged_{false};
    std::array<std::atomic<bool>, kControllerCount> resetRequested_{};
    std::mutex mutex_;
    InputActionFactory actionFactory_;
};
