// The hand-tracking actions: hold a key pose on one hand while a button is down, and move or turn one hand's
// centre. They reach the hand-tracking device through the context, and do nothing without one; an action keeps
// only what it was built with, so it may be applied with any context.
//
// The input records name the step `scale` (see PeripheralAction.h): a move or turn goes by value x step for an
// axis, and by step x step for a button, on press and on release alike.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralAction.h"

// Pressed: the hand shows the key pose; released: "NoHand" (9), whatever it showed before.
struct ActionHandTracking : PeripheralButtonAction {
    ActionHandTracking(int32_t keyPose_, HandTrackingSparseDevice::HandTrackingHandIndex hand_)
        : keyPose(keyPose_), hand(hand_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    int32_t keyPose;
    HandTrackingSparseDevice::HandTrackingHandIndex hand;
};

// Moves the hand centre along the axis, in world axes.
struct ActionMoveHandCenter : PeripheralAxisAction {
    ActionMoveHandCenter(const glm::vec3& axis_, HandTrackingSparseDevice::HandTrackingHandIndex hand_)
        : axis(axis_), hand(hand_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 axis;
    HandTrackingSparseDevice::HandTrackingHandIndex hand;
};

struct ActionButtonMoveHandCenter : PeripheralButtonAction {
    ActionButtonMoveHandCenter(const glm::vec3& axis_, HandTrackingSparseDevice::HandTrackingHandIndex hand_)
        : axis(axis_), hand(hand_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 axis;
    HandTrackingSparseDevice::HandTrackingHandIndex hand;
};

// Turns the hand centre about its own axes: the rotation of the Euler angles (radians) axis x amount multiplies
// the orientation from the right.
struct ActionRotateHandCenter : PeripheralAxisAction {
    ActionRotateHandCenter(const glm::vec3& axis_, HandTrackingSparseDevice::HandTrackingHandIndex hand_)
        : axis(axis_), hand(hand_) {}
    void ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) override;
    glm::vec3 axis;
    HandTrackingSparseDevice::HandTrackingHandIndex hand;
};

struct ActionButtonRotateHandCenter : PeripheralButtonAction {
    ActionButtonRotateHandCenter(const glm::vec3& axis_, HandTrackingSparseDevice::HandTrackingHandIndex hand_)
        : axis(axis_), hand(hand_) {}
    void ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) override;
    glm::vec3 axis;
    HandTrackingSparseDevice::HandTrackingHandIndex hand;
};
