/*
 * Converts button records to axis records, so a press can feed code that takes axis input, and
 * gives actions empty handlers for input they do not serve.
 */
#include "sparsedevices/peripheralactions/PeripheralAction.h"

PeripheralAxisState PeripheralAxisState::FromButtonRotation(const PeripheralButtonState& button, float sign) {
    // gain and deadZone keep their defaults, so dead-zone code would read a rotation of 0.1 as 0.
    PeripheralAxisState axis;
    axis.value = button.rotation;
    axis.scale = sign * button.scale;
    axis.index = button.index;
    return axis;
}

PeripheralAxisState PeripheralAxisState::FromButtonMove(const PeripheralButtonState& button) {
    PeripheralAxisState axis;
    axis.value = button.translation;
    axis.scale = button.scale;
    axis.index = button.index;
    return axis;
}

void PeripheralAction::ApplyButton(PeripheralActionContext&, const PeripheralButtonState&) {}

void PeripheralAction::ApplyAxis(PeripheralActionContext&, const PeripheralAxisState&) {}

void PeripheralButtonAction::ApplyAxis(PeripheralActionContext&, const PeripheralAxisState&) {}

void PeripheralAxisAction::ApplyButton(PeripheralActionContext&, const PeripheralButtonState&) {}
