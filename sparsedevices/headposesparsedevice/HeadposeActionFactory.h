// Builds the head-pose actions (types 0 to 6) from a type number and text arguments.
#pragma once

#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

class HeadposeActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};
