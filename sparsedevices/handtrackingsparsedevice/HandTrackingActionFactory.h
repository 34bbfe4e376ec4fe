// Builds the hand-tracking actions (types 7 to 21) from a type number and text arguments: a key pose takes the
// hand ("left" or "right"); a hand-centre move or turn takes the axis ("x", "y" or "z") and then the hand.
#pragma once

#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

class HandTrackingActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};
