/*
 * Turns a type number and its text arguments into an input-controller action. A type outside the
 * range is refused first; then a table of axis actions is tried, then a table of gestures, and a
 * switch takes what is left. Arguments are checked before they are used, and a failed check
 * returns null. Both tables are built on first use and only read afterwards.
 */
#include "sparsedevices/inputsparsedevice/InputActionFactory.h"

#include <functional>
#include <map>

#include "input.pb.h"
#include "sparsedevices/inputsparsedevice/InputActions.h"

namespace {

constexpr const char* kFunction = "InputActionFactory::CreateAction";

using Creator = std::function<PeripheralAction*(const std::string& axis)>;

// The actions that keep an axis vector, negated for the types that move or turn the other way.
const std::map<PeripheralActionType, Creator>& AxisCreators() {
    namespace T = PeripheralActionTypes;
    // The creators do not check the axis text, so it must pass CheckAxisArgument first. Each
    // returns a raw new object that the caller has to take over.
    static const std::map<PeripheralActionType, Creator> creators = {
        {T::kMoveInputController, [](const std::string& a) { return new ActionMoveInputController(GetAxisVector(a)); }},
        {T::kRotateInputController,
         [](const std::string& a) { return new ActionRotateInputController(GetAxisVector(a)); }},
        {T::kButtonMoveInputControllerNeg,
         [](const std::string& a) { return new ActionButtonMoveInputController(-GetAxisVector(a)); }},
        {T::kButtonMoveInputControllerPos,
         [](const std::string& a) { return new ActionButtonMoveInputController(GetAxisVector(a)); }},
        {T::kButtonRotateInputControllerNeg,
         [](const std::string& a) { return new ActionButtonRotateInputController(-GetAxisVector(a)); }},
        {T::kButtonRotateInputControllerPos,
         [](const std::string& a) { return new ActionButtonRotateInputController(GetAxisVector(a)); }},
    };
    return creators;
}

// Types 36 to 45 are the touchpad gesture types 1 to 10.
const std::map<PeripheralActionType, int32_t>& GestureTypes() {
    // The lambda runs once, when the static is initialised. The loop follows the first and last
    // constants, so the gesture types must stay consecutive.
    static const std::map<PeripheralActionType, int32_t> gestures = [] {
        std::map<PeripheralActionType, int32_t> table;
        for (PeripheralActionType type = PeripheralActionTypes::kFirstInputControllerGesture;
             type <= PeripheralActionTypes::kLastInputControllerGesture; ++type) {
            table[type] = type - PeripheralActionTypes::kFirstInputControllerGesture + 1;
        }
        return table;
    }();
    return gestures;
}

// Only the exact lower-case texts x and y select a component; anything else gives kComponentNone
// rather than an error.
int32_t TouchComponent(const std::string& axis) {
    if (axis == "x") {
        return ActionInputControllerTouch::kComponentX;
    }
    return axis == "y" ? ActionInputControllerTouch::kComponentY : ActionInputControllerTouch::kComponentNone;
}

}  // namespace

std::shared_ptr<PeripheralAction> InputActionFactory::CreateAction(const PeripheralActionType& type,
                                                                   const std::vector<std::string>& arguments) {
    namespace T = PeripheralActionTypes;
    // Every argument error of this factory is a raw error record.
    constexpr ErrorRecord kRaw = ErrorRecord::kRaw;
    // Must come first: the default case at the end builds an action for whatever type reaches it.
    if (type < T::kFirstInputController || type > T::kLastInputController) {
        LogUnsupportedType(kFunction, type);
        return nullptr;
    }
    if (const auto creator = AxisCreators().find(type); creator != AxisCreators().end()) {
        // The count is tested before the axis, and || stops at the first failure, so arguments[0]
        // is not read from an empty list.
        if (!HasArgumentCount(kFunction, type, arguments, 1, kRaw) ||
            !CheckAxisArgument(kFunction, type, arguments[0], kRaw)) {
            return nullptr;
        }
        // The shared pointer takes ownership of the raw object here.
        return std::shared_ptr<PeripheralAction>(creator->second(arguments[0]));
    }
    // Gestures take no arguments, and any that are given are ignored without an error.
    if (const auto gesture = GestureTypes().find(type); gesture != GestureTypes().end()) {
        return std::make_shared<ActionInputControllerGesture>(gesture->second);
    }
    int32_t touch = 0;
    switch (type) {
        case T::kResetInputControllerTransform:
            return std::make_shared<ActionResetInputControllerTransform>();
        case T::kInputControllerBumper:
            return std::make_shared<ActionInputControllerButton>(qv::sd::QVInputControllerButton_Bumper);
        case T::kInputControllerHomeTap:
            return std::make_shared<ActionInputControllerButton>(qv::sd::QVInputControllerButton_HomeTap);
        case T::kInputControllerTrigger:
            return std::make_shared<ActionInputControllerTrigger>();
        case T::kInputControllerTriggerDown:
            return std::make_shared<ActionInputControllerTriggerDown>();
        case T::kInputControllerTouch:
            // Here the axis comes first and the touch second, so the count of 2 guards both reads.
            // ParseTouchArgument fills touch.
            if (!HasArgumentCount(kFunction, type, arguments, 2, kRaw) ||
                !CheckAxisArgument(kFunction, type, arguments[0], kRaw) ||
                !ParseTouchArgument(kFunction, type, arguments[1], &touch, kRaw)) {
                return nullptr;
            }
            return std::make_shared<ActionInputControllerTouch>(TouchComponent(arguments[0]), touch);
        // Both types take a single touch argument, so they share the checks and part only at
        // construction.
        case T::kInputControllerTouchPressure:
        case T::kInputControllerTouchPressureToggle:
            if (!HasArgumentCount(kFunction, type, arguments, 1, kRaw) ||
                !ParseTouchArgument(kFunction, type, arguments[0], &touch, kRaw)) {
                return nullptr;
            }
            if (type == T::kInputControllerTouchPressure) {
                return std::make_shared<ActionInputControllerTouchPressure>(touch);
            }
            return std::make_shared<ActionInputControllerTouchPressureToggle>(touch);
        default:
            // Of the 25 types from 22 to 46, the axis table takes 6, the gestures 10 and the cases
            // above 8, which leaves one for this line. A type added to the range without a branch
            // of its own would also end up here.
            return std::make_shared<ActionToggleAbsoluteInputControllerMovement>();
    }
}
