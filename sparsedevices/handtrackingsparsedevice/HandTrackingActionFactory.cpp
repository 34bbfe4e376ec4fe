/*
 * Turns a hand-tracking action type and its text arguments into an action object, or returns null
 * if the type or an argument is refused. Key-pose types take one argument, the hand; the others
 * take an axis and a hand and are built through a table of creators. All arguments are checked
 * first, so a creator gets only an accepted axis name.
 */
#include "sparsedevices/handtrackingsparsedevice/HandTrackingActionFactory.h"

#include <functional>
#include <map>

#include "sparsedevices/handtrackingsparsedevice/HandTrackingActions.h"

namespace {

namespace T = PeripheralActionTypes;
using Hand = HandTrackingSparseDevice::HandTrackingHandIndex;

constexpr const char* kFunction = "HandTrackingActionFactory::CreateAction";

// The key pose each key-pose type holds while pressed ("NoPose", 8, has no type).
const std::map<PeripheralActionType, int32_t>& KeyPoses() {
    // Built on first use and constant afterwards. Finding a type here is also what marks it as a
    // key-pose type.
    static const std::map<PeripheralActionType, int32_t> keyPoses = {
        {T::kHandTrackingFinger, 0}, {T::kHandTrackingFist, 1}, {T::kHandTrackingPinch, 2},
        {T::kHandTrackingThumb, 3},  {T::kHandTrackingL, 4},    {T::kHandTrackingOpenHand, 5},
        {T::kHandTrackingOk, 6},     {T::kHandTrackingC, 7},    {T::kHandTrackingNoHand, 9},
    };
    return keyPoses;
}

using Creator = std::function<PeripheralAction*(const std::string& axis, Hand hand)>;

// The sign is fixed at compile time: with -1 the axis vector is negated. The caller owns the
// returned object.
template <class Action, int Sign>
PeripheralAction* Make(const std::string& axis, Hand hand) {
    return new Action(static_cast<float>(Sign) * GetAxisVector(axis), hand);
}

// The hand-centre actions, each with the sign of its axis.
const std::map<PeripheralActionType, Creator>& Creators() {
    static const std::map<PeripheralActionType, Creator> creators = {
        {T::kMoveHandCenter, Make<ActionMoveHandCenter, 1>},
        {T::kButtonMoveHandCenterNeg, Make<ActionButtonMoveHandCenter, -1>},
        {T::kButtonMoveHandCenterPos, Make<ActionButtonMoveHandCenter, 1>},
        {T::kRotateHandCenter, Make<ActionRotateHandCenter, 1>},
        {T::kButtonRotateHandCenterNeg, Make<ActionButtonRotateHandCenter, -1>},
        {T::kButtonRotateHandCenterPos, Make<ActionButtonRotateHandCenter, 1>},
    };
    return creators;
}

}  // namespace

std::shared_ptr<PeripheralAction> HandTrackingActionFactory::CreateAction(const PeripheralActionType& type,
                                                                          const std::vector<std::string>& arguments) {
    if (type < T::kFirstHandTracking || type > T::kLastHandTracking) {
        LogUnsupportedType(kFunction, type);
        return nullptr;
    }
    // A wrong argument count or axis name is a raw error record; a wrong hand name an ordinary, level-tested one.
    int32_t side = 0;
    const auto keyPose = KeyPoses().find(type);
    if (keyPose != KeyPoses().end()) {
        // The count comes first, as arguments[0] is read only if it is right.
        if (!HasArgumentCount(kFunction, type, arguments, 1, ErrorRecord::kRaw) ||
            !ParseSideArgument(kFunction, "hand", arguments[0], &side)) {
            return nullptr;
        }
        return std::make_shared<ActionHandTracking>(keyPose->second, static_cast<Hand>(side));
    }
    if (!HasArgumentCount(kFunction, type, arguments, 2, ErrorRecord::kRaw) ||
        !CheckAxisArgument(kFunction, type, arguments[0], ErrorRecord::kRaw) ||
        !ParseSideArgument(kFunction, "hand", arguments[1], &side)) {
        return nullptr;
    }
    // at() throws for a type found in neither table, so a type added to the accepted range needs
    // an entry in one of them.
    return std::shared_ptr<PeripheralAction>(Creators().at(type)(arguments[0], static_cast<Hand>(side)));
}
