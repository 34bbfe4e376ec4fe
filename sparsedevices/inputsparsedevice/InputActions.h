// The input-controller actions: move, rotate and reset a controller, press its buttons, drive its trigger, its
// touchpad touches and touch pressure, start and end touchpad gestures, and request the absolute-movement toggle.
// No action keeps a controller: each addresses the controller named by its input's index. Without an
// input-controller device in the context an action does nothing (the toggle needs none).
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

#include "sparsedevices/peripheralactions/PeripheralAction.h"

// By value x scale along `axis`: in world axes when the context's absolute controller movement is on, otherwise
// along the axis turned by the controller's orientation (its own axes).
struct ActionMoveInputController : PeripheralAxisAction {
    explicit ActionMoveInputController(const glm::vec3& axis_) : axis(axis_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 axis;
};

// Turns by -(value x scale) radians about `axis`, the new rotation before the current orientation.
struct ActionRotateInputController : PeripheralAxisAction {
    explicit ActionRotateInputController(const glm::vec3& axis_) : axis(axis_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 axis;
};

// A press requests a reset of the controller (announced by the device's next pass).
struct ActionResetInputControllerTransform : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};

// A press moves as the axis move does, by translation x scale; a release does nothing.
struct ActionButtonMoveInputController : PeripheralButtonAction {
    explicit ActionButtonMoveInputController(const glm::vec3& axis_) : axis(axis_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 axis;
};

// A press turns as the axis rotation does, by -(rotation x scale) radians; a release does nothing.
struct ActionButtonRotateInputController : PeripheralButtonAction {
    explicit ActionButtonRotateInputController(const glm::vec3& axis_) : axis(axis_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 axis;
};

// Holds the controller button (a QVInputControllerButton value) down while pressed.
struct ActionInputControllerButton : PeripheralButtonAction {
    explicit ActionInputControllerButton(int32_t button_) : button(button_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    int32_t button;
};

// The trigger follows the axis value (the device clamps it to 0..1).
struct ActionInputControllerTrigger : PeripheralAxisAction {
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
};

// The trigger is fully down while pressed and released otherwise.
struct ActionInputControllerTriggerDown : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
};

// Drives one coordinate of a touch by the axis value with its dead zone taken out, times gain. The force stays
// while a pressure action holds the touch; otherwise it is 0 at the pad's centre and the configured touch pressure
// ("TouchPressure" followed by the controller number, default 1) elsewhere.
struct ActionInputControllerTouch : PeripheralAxisAction {
    static constexpr int32_t kComponentX = 0;
    static constexpr int32_t kComponentY = 1;
    static constexpr int32_t kComponentNone = 2;
    static constexpr float kDefaultTouchPressure = 1.0f;
    static constexpr const char* kTouchPressureSetting = "TouchPressure";

    ActionInputControllerTouch(int32_t component_, int32_t touchIndex_)
        : component(component_), touchIndex(touchIndex_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    int32_t component;
    int32_t touchIndex;
};

// The touch's force follows the axis: (value + 1) / 2, negated by a negative scale; while it is not 0 the touch
// actions keep it.
struct ActionInputControllerTouchPressure : PeripheralAxisAction {
    explicit ActionInputControllerTouchPressure(int32_t touchIndex_) : touchIndex(touchIndex_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    int32_t touchIndex;
};

// Full force while pressed, none after the release (it does not toggle); the touch actions keep the force while
// pressed.
struct ActionInputControllerTouchPressureToggle : PeripheralButtonAction {
    explicit ActionInputControllerTouchPressureToggle(int32_t touchIndex_) : touchIndex(touchIndex_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    int32_t touchIndex;
};

// A press starts the touchpad gesture of its type, or continues it when the controller's last gesture has that
// type; a release ends it.
struct ActionInputControllerGesture : PeripheralButtonAction {
    explicit ActionInputControllerGesture(int32_t gestureType_) : gestureType(gestureType_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    int32_t gestureType;
};

// Requests the absolute-movement toggle on the release that follows a press (and on a first release without a
// press), once per press.
struct ActionToggleAbsoluteInputControllerMovement : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    bool latched = false;
};
