// The eye-tracking actions: move or reset the eye fixation point through its transform dispatcher, and close an
// eye while a button is held. Without an eye-tracking device in the context, or before the device has its
// fixation dispatcher, an action does nothing.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

#include "sparsedevices/peripheralactions/PeripheralAction.h"

// Moves the fixation point along `direction` by value x scale, in world axes.
struct ActionMoveEyeFixation : PeripheralAxisAction {
    explicit ActionMoveEyeFixation(const glm::vec3& direction_) : direction(direction_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 direction;
};

// Each press moves the fixation point along `direction` by scale x translation.
struct ActionButtonMoveEyeFixation : PeripheralButtonAction {
    explicit ActionButtonMoveEyeFixation(const glm::vec3& direction_) : direction(direction_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 direction;
};

// A press puts the fixation point back at the origin.
struct ActionResetEyeFixation : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};

// The eye (0 left, 1 right) is closed while the button is down.
struct ActionBlinkEye : PeripheralButtonAction {
    explicit ActionBlinkEye(int32_t eye_) : eye(eye_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    int32_t eye;
};
