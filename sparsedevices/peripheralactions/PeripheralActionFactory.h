// The base of the per-device action factories, the axis-name table, and the rules every CreateAction follows:
// a type of another factory gives an empty result (logged at the verbose level), then the argument count is
// checked, then each argument's form, and only then is the action built. The helpers log under the calling
// factory's function name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "sparsedevices/peripheralactions/PeripheralAction.h"

// "x" (1, 0, 0), "y" (0, 1, 0), "z" (0, 0, 1); any other text (0, 0, 0).
glm::vec3 GetAxisVector(const std::string& name);

class PeripheralActionFactory {
public:
    PeripheralActionFactory() = default;
    virtual ~PeripheralActionFactory() = default;

    // The new action, or empty when the type belongs to another factory or the arguments are wrong.
    virtual std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                           const std::vector<std::string>& arguments) = 0;

protected:
    // How a helper's error record is delivered: kLevelTested only when the logger's level admits errors; kRaw
    // whatever the level, without the decorated prefix and to switched-off handlers too. The head-pose and
    // eye-tracking factories log level-tested errors; the hand-tracking and input-controller factories log their
    // argument-count, axis and touch errors raw.
    enum class ErrorRecord { kLevelTested, kRaw };

    // "PeripheralActionType %d not supported in this factory", verbose, level-tested.
    static void LogUnsupportedType(const char* function, PeripheralActionType type);
    // False after "Invalid number of arguments for action %d" unless there are exactly `expected` arguments.
    static bool HasArgumentCount(const char* function, PeripheralActionType type,
                                 const std::vector<std::string>& arguments, size_t expected,
                                 ErrorRecord form = ErrorRecord::kLevelTested);
    // Exactly "x", "y" or "z"; otherwise false after "Invalid argument %s for action type %d - should be x, y, or z".
    static bool CheckAxisArgument(const char* function, PeripheralActionType type, const std::string& argument,
                                  ErrorRecord form = ErrorRecord::kLevelTested);
    // Exactly "left" (0) or "right" (1) into *side; otherwise false after the level-tested error
    // "Invalid argument %s for <what>, should be left or right" (what: "eye" or "hand").
    static bool ParseSideArgument(const char* function, const char* what, const std::string& argument, int32_t* side);
    // Exactly "0" or "1" into *touch; otherwise false after
    // "Invalid argument %s for action type %d - should be 0 or 1".
    static bool ParseTouchArgument(const char* function, PeripheralActionType type, const std::string& argument,
                                   int32_t* touch, ErrorRecord form = ErrorRecord::kLevelTested);
};
