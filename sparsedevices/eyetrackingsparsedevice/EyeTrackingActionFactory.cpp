/*
 * Turns an eye-tracking action type and its string arguments into an action object. The type's
 * range is checked first, then the argument count, then the argument itself, and an object is made
 * only after all of them pass; a refusal returns null. Reset and blink are built directly, while
 * the types that take an axis go through a table of creators.
 */
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActionFactory.h"

#include <functional>
#include <map>

#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActions.h"

namespace {

constexpr const char* kFunction = "EyeTrackingActionFactory::CreateAction";

using Creator = std::function<PeripheralAction*(const std::string& axis)>;

// The actions that keep an axis direction.
const std::map<PeripheralActionType, Creator>& Creators() {
    // Built on the first call and then shared. The Neg and Pos buttons use the same class and
    // differ only in the sign of the axis vector.
    static const std::map<PeripheralActionType, Creator> creators = {
        {PeripheralActionTypes::kMoveEyeFixation,
         [](const std::string& axis) { return new ActionMoveEyeFixation(GetAxisVector(axis)); }},
        {PeripheralActionTypes::kButtonMoveEyeFixationNeg,
         [](const std::string& axis) { return new ActionButtonMoveEyeFixation(-GetAxisVector(axis)); }},
        {PeripheralActionTypes::kButtonMoveEyeFixationPos,
         [](const std::string& axis) { return new ActionButtonMoveEyeFixation(GetAxisVector(axis)); }},
    };
    return creators;
}

}  // namespace

std::shared_ptr<PeripheralAction> EyeTrackingActionFactory::CreateAction(const PeripheralActionType& type,
                                                                         const std::vector<std::string>& arguments) {
    namespace T = PeripheralActionTypes;
    if (type < T::kFirstEyeTracking || type > T::kLastEyeTracking) {
        LogUnsupportedType(kFunction, type);
        return nullptr;
    }
    if (type == T::kResetEyeFixation) {
        if (!HasArgumentCount(kFunction, type, arguments, 0)) {
            return nullptr;
        }
        return std::make_shared<ActionResetEyeFixation>();
    }
    // Every type left takes exactly one argument, which is what makes reading arguments[0] below
    // valid.
    if (!HasArgumentCount(kFunction, type, arguments, 1)) {
        return nullptr;
    }
    if (type == T::kBlinkEye) {
        int32_t eye = 0;
        if (!ParseSideArgument(kFunction, "eye", arguments[0], &eye)) {
            return nullptr;
        }
        return std::make_shared<ActionBlinkEye>(eye);
    }
    // The creators pass the axis on unchecked, so it has to be checked before them.
    if (!CheckAxisArgument(kFunction, type, arguments[0])) {
        return nullptr;
    }
    // The shared pointer takes over the creator's raw pointer. A further axis type needs its entry
    // in the table, as at() throws std::out_of_range for a missing key.
    return std::shared_ptr<PeripheralAction>(Creators().at(type)(arguments[0]));
}
