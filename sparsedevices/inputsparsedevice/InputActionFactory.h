// Builds the input-controller actions (types 22 to 46) from a type number and text arguments.
#pragma once

#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

class InputActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};
