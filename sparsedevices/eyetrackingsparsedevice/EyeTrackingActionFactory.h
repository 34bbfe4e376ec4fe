// Builds the eye-tracking actions (types 47 to 51) from a type number and text arguments.
#pragma once

#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

class EyeTrackingActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};
