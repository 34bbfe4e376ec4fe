/*
 * Turns axis and button input into calls on the input-controller device that the action context
 * supplies. Moves and rotations go through the helpers below to the controller's
 * TransformDispatcher; buttons, trigger, touches and gestures call the device directly. The touch
 * and pressure actions share a flag in the context: a pressure action writes the force and then
 * sets the flag, and the touch action reads it to decide whether the stored force must stay. The
 * absolute-movement toggle keeps a latch of its own between calls.
 */
#include "sparsedevices/inputsparsedevice/InputActions.h"

#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "messaging/include/TransformDispatcher.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"
#include "sparsedevices/peripheralactions/ActionMath.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"

namespace {

// Negative indices reach the device as large ones, which it refuses with its log line.
uint32_t Controller(int32_t index) {
    return static_cast<uint32_t>(index);
}

// Folds a missing device and a controller without a dispatcher into one null result, so Move and
// Rotate need a single check.
std::shared_ptr<TransformDispatcher> Dispatcher(PeripheralActionContext& context, int32_t index) {
    InputSparseDevice* device = context.GetInputDevice();
    return device != nullptr ? device->GetTransformDispatcher(Controller(index)) : nullptr;
}

void Move(PeripheralActionContext& context, const glm::vec3& axis, const PeripheralAxisState& state) {
    std::shared_ptr<TransformDispatcher> dispatcher = Dispatcher(context, state.index);
    if (!dispatcher) {
        return;
    }
    // With value 0.5, scale 2 and axis (0, 0, 1) the step is (0, 0, 1).
    const glm::vec3 motion = (state.value * state.scale) * axis;
    if (context.IsAbsoluteControllerMovement()) {
        dispatcher->MovePosition(motion);
    } else {
        // Turning the step by the orientation makes it follow the controller: after a quarter turn
        // about +Y, a step of (0, 0, 1) becomes (1, 0, 0).
        dispatcher->MovePosition(dispatcher->GetOrientation() * motion);
    }
}

void Rotate(PeripheralActionContext& context, const glm::vec3& axis, const PeripheralAxisState& state) {
    std::shared_ptr<TransformDispatcher> dispatcher = Dispatcher(context, state.index);
    if (!dispatcher) {
        return;
    }
    // The sign is flipped, so positive input turns the negative way: value 0.5 and scale 0.2 give
    // -0.1, and axis (0, 1, 0) then yields the Euler angles (0, -0.1, 0).
    const float angle = -(state.value * state.scale);
    dispatcher->RotateOrientation(ActionMath::RotationFromEulerAngles(angle * axis));
}

// The configured pressure of a touch that moves without a pressure action holding it.
float TouchPressure(PeripheralActionContext& context, int32_t controller) {
    PeripheralSettings* settings = context.GetSettings();
    if (settings == nullptr) {
        return ActionInputControllerTouch::kDefaultTouchPressure;
    }
    // Each controller has its own setting: index 1 reads "TouchPressure1".
    const std::string name = ActionInputControllerTouch::kTouchPressureSetting + std::to_string(controller);
    return GetVariantFloat(name, settings->configuration.GetMutableValue(name),
                           ActionInputControllerTouch::kDefaultTouchPressure);
}

// Keeps the touch where it is and gives it the force.
void PressTouch(InputSparseDevice& device, int32_t controller, int32_t touchIndex, float force) {
    // MoveTouch takes position and force together, so the position is read back first. A touch
    // stored as (0.3, -0.2, 0) and pressed with force 1 is sent as (0.3, -0.2, 1).
    const glm::vec3 touch = device.GetInputControllerTouch(Controller(controller), Controller(touchIndex));
    device.MoveTouch(Controller(controller), Controller(touchIndex), touch.x, touch.y, force);
}

}  // namespace

void ActionMoveInputController::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    Move(context, axis, state);
}

void ActionRotateInputController::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    Rotate(context, axis, state);
}

void ActionResetInputControllerTransform::ApplyButton(PeripheralActionContext& context,
                                                      const PeripheralButtonState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device != nullptr && state.pressed) {
        device->ResetInputController(Controller(state.index));
    }
}

void ActionButtonMoveInputController::ApplyButton(PeripheralActionContext& context,
                                                  const PeripheralButtonState& state) {
    if (state.pressed) {
        // Recasting the button as an axis state sends it down the same path as an axis move, so
        // the absolute-movement setting applies here too.
        Move(context, axis, PeripheralAxisState::FromButtonMove(state));
    }
}

void ActionButtonRotateInputController::ApplyButton(PeripheralActionContext& context,
                                                    const PeripheralButtonState& state) {
    if (state.pressed) {
        Rotate(context, axis, PeripheralAxisState::FromButtonRotation(state, 1.0f));
    }
}

void ActionInputControllerButton::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    if (state.pressed) {
        device->PressButton(Controller(state.index), button);
    } else {
        device->ReleaseButton(Controller(state.index), button);
    }
}

void ActionInputControllerTrigger::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    if (InputSparseDevice* device = context.GetInputDevice()) {
        // Passes the raw value: the scale, gain and dead zone of the state play no part for the
        // trigger.
        device->SetInputControllerTrigger(Controller(state.index), state.value);
    }
}

void ActionInputControllerTriggerDown::ApplyButton(PeripheralActionContext& context,
                                                   const PeripheralButtonState& state) {
    if (InputSparseDevice* device = context.GetInputDevice()) {
        // Both edges write the trigger, so a release sets it to 0 even if an axis action has moved
        // it in the meantime.
        device->SetInputControllerTrigger(Controller(state.index), state.pressed ? 1.0f : 0.0f);
    }
}

void ActionInputControllerTouch::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const int32_t controller = state.index;
    // The stored touch supplies the coordinate this action does not drive, which lets one action
    // for x and another for y build up a single position.
    const glm::vec3 touch = device->GetInputControllerTouch(Controller(controller), Controller(touchIndex));
    float x = touch.x;
    float y = touch.y;
    float force = touch.z;
    // The dead zone comes off before the gain: a remainder of 0.4 with gain 2 gives 0.8.
    const float t = ActionMath::RemoveDeadZone(state.value, state.deadZone) * state.gain;
    // Any other component, such as kComponentNone, leaves the position alone, and only the force
    // is worked out again.
    if (component == kComponentX) {
        x = t;
    } else if (component == kComponentY) {
        y = t;
    }
    // A pressure action holding the touch keeps its force; the flags exist for controllers and touches 0 and 1.
    if (!context.GetTouchPressureActive(controller, touchIndex)) {
        // Both coordinates must be exactly 0 to drop the force. At x = 0 and y = 0.3 the touch
        // keeps its pressure, so centring one axis does not lift it while the other is still
        // deflected.
        force = x == 0.0f && y == 0.0f ? 0.0f : TouchPressure(context, controller);
    }
    device->MoveTouch(Controller(controller), Controller(touchIndex), x, y, force);
}

void ActionInputControllerTouchPressure::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const float sign = state.scale < 0.0f ? -1.0f : 1.0f;
    // Maps -1, 0 and 1 to 0, 0.5 and 1, or to 0, -0.5 and -1 under a negative scale. Only the sign
    // of the scale counts, not its size.
    const float force = (state.value + 1.0f) * 0.5f * sign;
    PressTouch(*device, state.index, touchIndex, force);
    // Judged on the force before the device clamps it.
    context.SetTouchPressureActive(state.index, touchIndex, force != 0.0f);
}

void ActionInputControllerTouchPressureToggle::ApplyButton(PeripheralActionContext& context,
                                                           const PeripheralButtonState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    PressTouch(*device, state.index, touchIndex, state.pressed ? 1.0f : 0.0f);
    // Clearing the flag on release hands the force back to the touch action, which computes it
    // afresh on its next update.
    context.SetTouchPressureActive(state.index, touchIndex, state.pressed);
}

void ActionInputControllerGesture::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const uint32_t controller = Controller(state.index);
    TouchpadGestureData gesture{};
    gesture.type = gestureType;
    // Release is tested first, so it ends the gesture whichever type the device reports. Among
    // presses, the reported type separates a repeat, which continues, from a new gesture, which
    // starts.
    if (!state.pressed) {
        device->EndTouchpadGesture(controller, gesture);
    } else if (device->GetInputControllerActiveTouchpadGestureType(controller) == gestureType) {
        device->ContinueTouchpadGesture(controller, gesture);
    } else {
        device->StartTouchpadGesture(controller, gesture);
    }
}

void ActionToggleAbsoluteInputControllerMovement::ApplyButton(PeripheralActionContext& context,
                                                              const PeripheralButtonState& state) {
    // A press only re-arms the latch; the request waits for the release. Press, release, release
    // therefore makes one request, because the first release sets the latch.
    if (state.pressed) {
        latched = false;
        return;
    }
    if (!latched) {
        latched = true;
        context.RequestToggleAbsoluteControllerMovement();
    }
}
