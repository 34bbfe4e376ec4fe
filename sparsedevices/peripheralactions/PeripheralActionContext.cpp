/*
 * Reads and writes the two-by-two touch pressure flags, testing both indices before the array is
 * touched: (1, 1) is the last valid pair, while (2, 0) reads as false and writes nothing.
 */
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"

namespace {

bool IsValidIndex(int32_t value, int32_t count) {
    return value >= 0 && value < count;
}

}  // namespace

bool PeripheralActionContext::GetTouchPressureActive(int32_t controller, int32_t touch) const {
    if (!IsValidIndex(controller, kControllers) || !IsValidIndex(touch, kTouches)) {
        return false;
    }
    return touchPressureActive[controller][touch];
}

void PeripheralActionContext::SetTouchPressureActive(int32_t controller, int32_t touch, bool active) {
    if (!IsValidIndex(controller, kControllers) || !IsValidIndex(touch, kTouches)) {
        return;
    }
    touchPressureActive[controller][touch] = active;
}
