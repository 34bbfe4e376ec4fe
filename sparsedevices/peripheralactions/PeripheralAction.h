// Peripheral actions turn one piece of host input (a key, a mouse button, a mouse or controller axis) into a change
// of a simulated device. The owner of the input builds actions through the devices' action factories and applies
// them, passing itself as the context through which the actions reach the devices.
#pragma once

#include <cstdint>

class PeripheralActionContext;

// The numbering of action kinds shared by every device's factory. Each factory builds only its own range.
using PeripheralActionType = int32_t;

namespace PeripheralActionTypes {
// Head pose.
constexpr PeripheralActionType kMoveHeadpose = 0;
constexpr PeripheralActionType kRotateHeadpose = 1;
constexpr PeripheralActionType kButtonMoveHeadposeNeg = 2;
constexpr PeripheralActionType kButtonMoveHeadposePos = 3;
constexpr PeripheralActionType kButtonRotateHeadposeNeg = 4;
constexpr PeripheralActionType kButtonRotateHeadposePos = 5;
constexpr PeripheralActionType kToggleAbsoluteHeadposeMovement = 6;
constexpr PeripheralActionType kFirstHeadpose = 0;
constexpr PeripheralActionType kLastHeadpose = 6;
// Hand tracking: a key pose while the button is held (7-15), then the hand-centre moves and turns.
constexpr PeripheralActionType kHandTrackingFinger = 7;
constexpr PeripheralActionType kHandTrackingFist = 8;
constexpr PeripheralActionType kHandTrackingPinch = 9;
constexpr PeripheralActionType kHandTrackingThumb = 10;
constexpr PeripheralActionType kHandTrackingL = 11;
constexpr PeripheralActionType kHandTrackingOpenHand = 12;
constexpr PeripheralActionType kHandTrackingOk = 13;
constexpr PeripheralActionType kHandTrackingC = 14;
constexpr PeripheralActionType kHandTrackingNoHand = 15;
constexpr PeripheralActionType kMoveHandCenter = 16;
constexpr PeripheralActionType kButtonMoveHandCenterNeg = 17;
constexpr PeripheralActionType kButtonMoveHandCenterPos = 18;
constexpr PeripheralActionType kRotateHandCenter = 19;
constexpr PeripheralActionType kButtonRotateHandCenterNeg = 20;
constexpr PeripheralActionType kButtonRotateHandCenterPos = 21;
constexpr PeripheralActionType kFirstHandTracking = 7;
constexpr PeripheralActionType kLastHandTracking = 21;
// Input controller.
constexpr PeripheralActionType kMoveInputController = 22;
constexpr PeripheralActionType kRotateInputController = 23;
constexpr PeripheralActionType kResetInputControllerTransform = 24;
constexpr PeripheralActionType kButtonMoveInputControllerNeg = 25;
constexpr PeripheralActionType kButtonMoveInputControllerPos = 26;
constexpr PeripheralActionType kButtonRotateInputControllerNeg = 27;
constexpr PeripheralActionType kButtonRotateInputControllerPos = 28;
constexpr PeripheralActionType kInputControllerBumper = 29;
constexpr PeripheralActionType kInputControllerHomeTap = 30;
constexpr PeripheralActionType kInputControllerTrigger = 31;
constexpr PeripheralActionType kInputControllerTriggerDown = 32;
constexpr PeripheralActionType kInputControllerTouch = 33;
constexpr PeripheralActionType kInputControllerTouchPressure = 34;
constexpr PeripheralActionType kInputControllerTouchPressureToggle = 35;
constexpr PeripheralActionType kFirstInputControllerGesture = 36;  // touchpad gesture type 1
constexpr PeripheralActionType kLastInputControllerGesture = 45;   // touchpad gesture type 10
constexpr PeripheralActionType kToggleAbsoluteInputControllerMovement = 46;
constexpr PeripheralActionType kFirstInputController = 22;
constexpr PeripheralActionType kLastInputController = 46;
// Eye tracking.
constexpr PeripheralActionType kMoveEyeFixation = 47;
constexpr PeripheralActionType kButtonMoveEyeFixationNeg = 48;
constexpr PeripheralActionType kButtonMoveEyeFixationPos = 49;
constexpr PeripheralActionType kResetEyeFixation = 50;
constexpr PeripheralActionType kBlinkEye = 51;
constexpr PeripheralActionType kFirstEyeTracking = 47;
constexpr PeripheralActionType kLastEyeTracking = 51;
}  // namespace PeripheralActionTypes

// The input record of a button action.
struct PeripheralButtonState {
    bool pressed = false;      // down; false on release
    float scale = 1.0f;        // multiplier of the effect; its sign reverses the direction
    float translation = 0.0f;  // size of a button-driven move
    float rotation = 0.0f;     // radians a rotate action turns in one application
    int32_t index = 0;         // which hand or controller (0 or 1)
};

// The input record of an axis action.
struct PeripheralAxisState {
    float value = 0.0f;     // axis position; -1..1 is the full range of the dead-zone actions
    float gain = 1.0f;      // applied after the dead zone
    float scale = 1.0f;     // multiplier of the effect; its sign reverses the direction
    float deadZone = 0.2f;  // half-width of the band around 0 that dead-zone actions read as 0
    int32_t index = 0;      // which hand or controller (0 or 1)

    // A button press seen as an axis: a rotation turning with the sign, or a move.
    static PeripheralAxisState FromButtonRotation(const PeripheralButtonState& button, float sign);
    static PeripheralAxisState FromButtonMove(const PeripheralButtonState& button);
};

// The hand-tracking and input-controller actions know these records by other names; the fields match by position.
// Button input: step is scale, moveRate is translation, turnRate is rotation, controller is index. Axis input: its
// scale (the factor after the dead zone) is gain, its step is scale, controller is index.
using PeripheralButtonInput = PeripheralButtonState;
using PeripheralAxisInput = PeripheralAxisState;

struct PeripheralAction {
    static constexpr int32_t kButtonInput = 0;
    static constexpr int32_t kAxisInput = 1;
    static constexpr int32_t kNoInput = 2;

    PeripheralAction() = default;
    virtual ~PeripheralAction() = default;
    PeripheralAction(const PeripheralAction&) = delete;
    PeripheralAction& operator=(const PeripheralAction&) = delete;

    virtual void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state);
    virtual void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state);

    // Which entry point the action serves.
    int32_t inputType = kNoInput;
};

struct PeripheralButtonAction : PeripheralAction {
    PeripheralButtonAction() { inputType = kButtonInput; }
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
};

struct PeripheralAxisAction : PeripheralAction {
    PeripheralAxisAction() { inputType = kAxisInput; }
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
