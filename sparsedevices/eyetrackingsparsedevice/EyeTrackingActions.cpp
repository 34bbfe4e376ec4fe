/*
 * Turns axis and button input into changes on the eye-tracking device of the action context. The
 * three fixation actions reach the transform dispatcher through one helper, while the blink action
 * writes the device's blink flags directly. Nothing is remembered here between calls.
 */
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActions.h"

#include <memory>

#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"

namespace {

// The returned shared pointer keeps the dispatcher alive for the caller even if a later Init
// replaces it in the device.
std::shared_ptr<TransformDispatcher> FixationDispatcher(PeripheralActionContext& context) {
    EyeTrackingSparseDevice* device = context.GetEyeTrackingDevice();
    return device != nullptr ? device->GetFixationTransformDispatcher() : nullptr;
}

}  // namespace

void ActionMoveEyeFixation::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    if (std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(context)) {
        // With direction (1, 0, 0), value 0.5 and scale 0.2 the point moves by (0.1, 0, 0).
        dispatcher->MovePosition(direction * (state.value * state.scale));
    }
}

void ActionButtonMoveEyeFixation::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    if (!state.pressed) {
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(context)) {
        dispatcher->MovePosition(direction * (state.scale * state.translation));
    }
}

void ActionResetEyeFixation::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    if (!state.pressed) {
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(context)) {
        dispatcher->SetPosition(glm::vec3(0.0f, 0.0f, 0.0f));
    }
}

// Releases matter here, unlike in the other button actions: the release clears the flag that the
// press set.
void ActionBlinkEye::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    EyeTrackingSparseDevice* device = context.GetEyeTrackingDevice();
    if (device == nullptr) {
        return;
    }
    // Any value other than 0 selects the right eye.
    if (eye == 0) {
        device->SetLeftBlink(state.pressed);
    } else {
        device->SetRightBlink(state.pressed);
    }
}
