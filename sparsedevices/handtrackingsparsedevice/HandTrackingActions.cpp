/*
 * Turns button and axis input into changes on the hand-tracking device. The Apply methods work out
 * an amount from the input and hand it to one of two helpers, which read the hand centre from the
 * device, change it and write it back; the key-pose action does the same with the hand's state
 * record. Nothing is published here: the device sends the result in a later update pass.
 */
#include "sparsedevices/handtrackingsparsedevice/HandTrackingActions.h"

#include <glm/gtc/quaternion.hpp>

#include "sparsedevices/peripheralactions/ActionMath.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"

namespace {

using Hand = HandTrackingSparseDevice::HandTrackingHandIndex;

// position += amount x axis.
void MoveHandCenter(PeripheralActionContext& context, Hand hand, const glm::vec3& axis, float amount) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    if (device == nullptr) {
        return;
    }
    TransformData transform = device->GetHandCenter(hand);
    // The axis is not rotated by the hand's orientation, so the move follows world axes. With axis
    // (0, 1, 0) and amount 0.02, y grows by 0.02 while x and z stay.
    transform.position.x += amount * axis.x;
    transform.position.y += amount * axis.y;
    transform.position.z += amount * axis.z;
    device->SetHandCenter(hand, transform);
}

// orientation := orientation x R(amount x axis), R the rotation of those Euler angles (x pitch, y yaw, z roll).
void TurnHandCenter(PeripheralActionContext& context, Hand hand, const glm::vec3& axis, float amount) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    if (device == nullptr) {
        return;
    }
    TransformData transform = device->GetHandCenter(hand);
    const SdkQuaternionf& r = transform.rotation;
    // The order of the factors matters: with the new rotation on the right, the hand turns about
    // its own axes; on the left, it would turn about the world axes.
    const glm::quat turned =
        glm::quat(r.w, r.x, r.y, r.z) * ActionMath::RotationFromEulerAngles(amount * axis);  // glm takes w first
    transform.rotation = SdkQuaternionf{turned.x, turned.y, turned.z, turned.w};
    device->SetHandCenter(hand, transform);
}

}  // namespace

void ActionHandTracking::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    if (device == nullptr) {
        return;
    }
    HandTrackingState handState;
    // The whole state is read first, so that writing it back changes the key pose and leaves the
    // hand's other values as they were.
    if (!device->GetHandTrackingState(hand, &handState)) {
        return;
    }
    handState.keypose = state.pressed ? keyPose : HandTrackingSparseDevice::kNoHandKeyPose;
    device->SetHandTrackingState(hand, handState);
}

void ActionMoveHandCenter::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    // With value 0.5 and scale 0.02 the hand centre moves 0.01 along the axis.
    MoveHandCenter(context, hand, axis, state.value * state.scale);
}

void ActionButtonMoveHandCenter::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    MoveHandCenter(context, hand, axis, state.scale * state.scale);
}

void ActionRotateHandCenter::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    TurnHandCenter(context, hand, axis, state.value * state.scale);
}

void ActionButtonRotateHandCenter::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    TurnHandCenter(context, hand, axis, state.scale * state.scale);
}
