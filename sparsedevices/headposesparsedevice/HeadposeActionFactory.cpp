/*
 * Turns an action type number and its text arguments into a shared head-pose action, or into null
 * when the type or an argument fails its check. The order is the range check, the toggle, the
 * argument checks and last the choice of class. Moves come from a table of creators because they
 * store a direction vector; rotations come from a template because each axis has its own class.
 */
#include "sparsedevices/headposesparsedevice/HeadposeActionFactory.h"

#include <functional>
#include <map>

#include "sparsedevices/headposesparsedevice/HeadposeActions.h"

namespace {

constexpr const char* kFunction = "HeadposeActionFactory::CreateAction";

using Creator = std::function<PeripheralAction*(const std::string& axis)>;

// The actions that keep an axis direction.
const std::map<PeripheralActionType, Creator>& Creators() {
    // Built once, on the first call. The Neg entry negates the vector here, so one button class
    // serves both directions.
    static const std::map<PeripheralActionType, Creator> creators = {
        {PeripheralActionTypes::kMoveHeadpose,
         [](const std::string& axis) { return new ActionMoveHeadpose(GetAxisVector(axis)); }},
        {PeripheralActionTypes::kButtonMoveHeadposeNeg,
         [](const std::string& axis) { return new ActionButtonMoveHeadpose(-GetAxisVector(axis)); }},
        {PeripheralActionTypes::kButtonMoveHeadposePos,
         [](const std::string& axis) { return new ActionButtonMoveHeadpose(GetAxisVector(axis)); }},
    };
    return creators;
}

template <class X, class Y, class Z>
PeripheralAction* ByAxis(const std::string& axis) {
    if (axis == "x") {
        return new X();
    }
    if (axis == "y") {
        return new Y();
    }
    // Any text but "x" and "y" ends here, so the axis must be checked before the call.
    return new Z();
}

}  // namespace

std::shared_ptr<PeripheralAction> HeadposeActionFactory::CreateAction(const PeripheralActionType& type,
                                                                      const std::vector<std::string>& arguments) {
    namespace T = PeripheralActionTypes;
    if (type < T::kFirstHeadpose || type > T::kLastHeadpose) {
        LogUnsupportedType(kFunction, type);
        return nullptr;
    }
    // Handled before the argument checks, as it needs no axis.
    if (type == T::kToggleAbsoluteHeadposeMovement) {
        return std::make_shared<ActionToggleAbsoluteHeadposeMovement>();
    }
    // The count is tested first, so arguments[0] is not read from an empty list.
    if (!HasArgumentCount(kFunction, type, arguments, 1) || !CheckAxisArgument(kFunction, type, arguments[0])) {
        return nullptr;
    }
    const std::string& axis = arguments[0];
    PeripheralAction* action = nullptr;
    const auto creator = Creators().find(type);
    if (creator != Creators().end()) {
        action = creator->second(axis);
    } else if (type == T::kRotateHeadpose) {
        action = ByAxis<ActionRotateHeadposeX, ActionRotateHeadposeY, ActionRotateHeadposeZ>(axis);
    } else if (type == T::kButtonRotateHeadposeNeg) {
        action = ByAxis<ActionRotateHeadposeXNeg, ActionRotateHeadposeYNeg, ActionRotateHeadposeZNeg>(axis);
    } else {
        // Takes whatever type in the range has no branch above, so a newly added type needs its
        // own.
        action = ByAxis<ActionRotateHeadposeXPos, ActionRotateHeadposeYPos, ActionRotateHeadposeZPos>(axis);
    }
    return std::shared_ptr<PeripheralAction>(action);
}
