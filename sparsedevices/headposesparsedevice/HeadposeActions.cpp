/*
 * Applies axis values and button states to the head. Moves and rotations go to the device's
 * transform dispatcher, which is fetched from the context for each action and not kept. Axis and
 * button rotations share the three RotateAbout helpers, a button press first being converted to a
 * signed axis state. The button move and the toggle do not touch the dispatcher: one updates the
 * velocity held by the context, the other leaves a request there.
 */
#include "sparsedevices/headposesparsedevice/HeadposeActions.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "messaging/include/TransformDispatcher.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/peripheralactions/ActionMath.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"

namespace {

// Folds two cases into one null result: no device in the context, and a device without a
// dispatcher. The returned shared pointer keeps the dispatcher alive for the whole action, even if
// the device drops its own reference meanwhile.
std::shared_ptr<TransformDispatcher> HeadDispatcher(PeripheralActionContext& context) {
    HeadposeSparseDevice* device = context.GetHeadposeDevice();
    return device != nullptr ? device->GetTransformDispatcher() : nullptr;
}

// The unit vector v turned by the head's current orientation.
glm::vec3 HeadAxis(TransformDispatcher& dispatcher, const glm::vec3& v) {
    return ActionMath::Normalize(dispatcher.GetOrientation() * v);
}

void Rotate(TransformDispatcher& dispatcher, const glm::vec3& axis, float angle) {
    dispatcher.RotateOrientation(ActionMath::RotationFromAxisAngle(axis, angle));
}

void RotateAboutX(PeripheralActionContext& context, const PeripheralAxisState& state) {
    if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(context)) {
        // X and Y negate the product and Z does not: scale 0.5 and value 0.2 turn by -0.1 here,
        // but by +0.1 in RotateAboutZ.
        Rotate(*dispatcher, HeadAxis(*dispatcher, glm::vec3(1.0f, 0.0f, 0.0f)), -(state.scale * state.value));
    }
}

void RotateAboutY(PeripheralActionContext& context, const PeripheralAxisState& state) {
    if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(context)) {
        // For a unit vector, y is the sine of its angle to the horizontal, so the 0.01 bounds
        // allow about 0.57 degrees of tilt. A head rolled by 10 degrees gives about 0.17 and turns
        // about its own up axis.
        const glm::vec3 right = HeadAxis(*dispatcher, glm::vec3(1.0f, 0.0f, 0.0f));
        // While the head's right axis is level, turning about the world up axis keeps the horizon level.
        const glm::vec3 axis = right.y > -0.01f && right.y < 0.01f ? glm::vec3(0.0f, 1.0f, 0.0f)
                                                                   : HeadAxis(*dispatcher, glm::vec3(0.0f, 1.0f, 0.0f));
        Rotate(*dispatcher, axis, -(state.scale * state.value));
    }
}

void RotateAboutZ(PeripheralActionContext& context, const PeripheralAxisState& state) {
    if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(context)) {
        Rotate(*dispatcher, HeadAxis(*dispatcher, glm::vec3(0.0f, 0.0f, 1.0f)), state.scale * state.value);
    }
}

void ButtonRotate(PeripheralActionContext& context, const PeripheralButtonState& state, float sign,
                  void (*rotate)(PeripheralActionContext&, const PeripheralAxisState&)) {
    // A release turns nothing. No latch is kept, so applying a pressed state again turns the head
    // by another step.
    if (!state.pressed) {
        return;
    }
    rotate(context, PeripheralAxisState::FromButtonRotation(state, sign));
}

}  // namespace

void ActionMoveHeadpose::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(context);
    if (!dispatcher) {
        return;
    }
    const float distance = state.value * state.scale;
    // Both branches cover the same length, for example 0.1 for value 0.5 and scale 0.2; they
    // differ just in whether the direction is first turned by the head.
    if (context.IsAbsoluteHeadposeMovement()) {
        dispatcher->MovePosition(distance * direction);
    } else {
        dispatcher->MovePosition(HeadAxis(*dispatcher, direction) * state.value * state.scale);
    }
}

void ActionRotateHeadposeX::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    RotateAboutX(context, state);
}

void ActionRotateHeadposeY::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    RotateAboutY(context, state);
}

void ActionRotateHeadposeZ::ApplyAxis(PeripheralActionContext& context, const PeripheralAxisState& state) {
    RotateAboutZ(context, state);
}

void ActionButtonMoveHeadpose::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    // Starts from the velocity already in the context, so buttons for different axes add up to one
    // motion.
    glm::vec3 velocity = context.GetHeadposeVelocity();
    if (state.pressed) {
        // With translation 1 and scale 1 the limit is 0.1, and the default acceleration adds 0.015
        // per application. The seventh would reach 0.105 and is cut to 0.1.
        const float limit = state.translation * state.scale * 0.1f;
        float acceleration = kDefaultAcceleration;
        // Looked up on each application, so a changed setting counts from the next one.
        if (PeripheralSettings* settings = context.GetSettings()) {
            acceleration =
                GetVariantFloat(kAccelerationSetting, settings->configuration.GetMutableValue(kAccelerationSetting),
                                kDefaultAcceleration);
        }
        velocity += (acceleration * limit) * direction;
        // Each component is clamped by itself, so a diagonal velocity can be longer than the
        // limit. Components of other axes are clamped too: a button with a smaller limit also
        // slows motion begun by another.
        for (int i = 0; i < 3; ++i) {
            velocity[i] = std::min(limit, std::max(-limit, velocity[i]));
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            // A component of 1 or -1 gives the factor 0 and a component of 0 gives 1, so the other
            // axes keep their speed. The sign is lost, so releasing either button of an opposite
            // pair stops the axis.
            velocity[i] *= 1.0f - std::fabs(direction[i]);
        }
    }
    context.SetHeadposeVelocity(velocity);
}

void ActionRotateHeadposeXNeg::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, -1.0f, RotateAboutX);
}

void ActionRotateHeadposeXPos::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, 1.0f, RotateAboutX);
}

void ActionRotateHeadposeYNeg::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, -1.0f, RotateAboutY);
}

void ActionRotateHeadposeYPos::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, 1.0f, RotateAboutY);
}

void ActionRotateHeadposeZNeg::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, -1.0f, RotateAboutZ);
}

void ActionRotateHeadposeZPos::ApplyButton(PeripheralActionContext& context, const PeripheralButtonState& state) {
    ButtonRotate(context, state, 1.0f, RotateAboutZ);
}

void ActionToggleAbsoluteHeadposeMovement::ApplyButton(PeripheralActionContext& context,
                                                       const PeripheralButtonState& state) {
    // The release re-arms the latch. As the latch lives in this object, the same object must
    // receive both the press and the release.
    if (!state.pressed) {
        latched = false;
        return;
    }
    if (!latched) {
        latched = true;
        context.RequestToggleAbsoluteHeadposeMovement();
    }
}
