// The head-pose actions: move and rotate the head through its transform dispatcher, change the head velocity
// that the context owner turns into motion, and request the absolute-movement toggle. Without a head-pose device
// in the context, or before the device has a dispatcher, an action does nothing.
#pragma once

#include <glm/vec3.hpp>

#include "sparsedevices/peripheralactions/PeripheralAction.h"

// Along `direction` by value x scale: in world axes when the context's absolute head-pose movement is on,
// otherwise along the direction turned by the head.
struct ActionMoveHeadpose : PeripheralAxisAction {
    explicit ActionMoveHeadpose(const glm::vec3& direction_) : direction(direction_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 direction;
};

// Turns about the head's right axis by -(scale x value).
struct ActionRotateHeadposeX : PeripheralAxisAction {
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
};

// Turns by -(scale x value) about the world up axis while the head's right axis is level, else about the head's
// own up axis.
struct ActionRotateHeadposeY : PeripheralAxisAction {
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
};

// Turns about the head's forward axis by +(scale x value).
struct ActionRotateHeadposeZ : PeripheralAxisAction {
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
};

// Changes only the context's head velocity: a press accelerates along `direction` (the setting
// "HeadposeAcceleration", default 0.15) within the limit translation x scale x 0.1; a release stops the motion
// along the direction's axis.
struct ActionButtonMoveHeadpose : PeripheralButtonAction {
    static constexpr float kDefaultAcceleration = 0.15f;
    static constexpr const char* kAccelerationSetting = "HeadposeAcceleration";

    explicit ActionButtonMoveHeadpose(const glm::vec3& direction_) : direction(direction_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 direction;
};

// Each press turns the head one step of `rotation` radians, as the axis rotations do with the button's scale
// (negated for the Neg classes).
struct ActionRotateHeadposeXNeg : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
struct ActionRotateHeadposeXPos : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
struct ActionRotateHeadposeYNeg : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
struct ActionRotateHeadposeYPos : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
struct ActionRotateHeadposeZNeg : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};
struct ActionRotateHeadposeZPos : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};

// One request to toggle absolute head-pose movement per press, however often the press is applied.
struct ActionToggleAbsoluteHeadposeMovement : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    bool latched = false;
};
