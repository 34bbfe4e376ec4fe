/*
 * Turns axis names into unit vectors and gives the action factories their shared argument checks.
 * A check returns true without logging, or logs one error under the caller's function name and
 * returns false, so a CreateAction can stop at the first failure. The logging macro tests the
 * level before it formats anything, except for raw records, which go out at any level.
 */
#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

#include <map>

#include "logging/Logger.h"

// The helpers log on behalf of the factory whose CreateAction called them. A raw record skips the level test.
#define QV_FACTORY_LOG(form, level, function, fmt, ...)                                                   \
    do {                                                                                                  \
        const bool qvRaw = (form) == ErrorRecord::kRaw;                                                   \
        if (qvRaw || ::Logger::Instance().IsLevelEnabled(level)) {                                        \
            ::LogMessage(qvRaw, "", __FILE__, __LINE__, function, level, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                 \
    } while (0)

glm::vec3 GetAxisVector(const std::string& name) {
    // Built once, on the first call, and only read afterwards. The lookup uses find because the
    // map is const, and an unknown name must not add an entry.
    static const std::map<std::string, glm::vec3> axes = {
        {"x", glm::vec3(1.0f, 0.0f, 0.0f)},
        {"y", glm::vec3(0.0f, 1.0f, 0.0f)},
        {"z", glm::vec3(0.0f, 0.0f, 1.0f)},
    };
    const auto found = axes.find(name);
    return found != axes.end() ? found->second : glm::vec3(0.0f, 0.0f, 0.0f);
}

void PeripheralActionFactory::LogUnsupportedType(const char* function, PeripheralActionType type) {
    QV_FACTORY_LOG(ErrorRecord::kLevelTested, kLogLevelVerbose, function,
                   "PeripheralActionType %d not supported in this factory", type);
}

// The comparison is exact, so too many arguments fail just as too few do. Only after a true result
// may a caller index arguments up to expected - 1.
bool PeripheralActionFactory::HasArgumentCount(const char* function, PeripheralActionType type,
                                               const std::vector<std::string>& arguments, size_t expected,
                                               ErrorRecord form) {
    if (arguments.size() == expected) {
        return true;
    }
    QV_FACTORY_LOG(form, kLogLevelError, function, "Invalid number of arguments for action %d", type);
    return false;
}

bool PeripheralActionFactory::CheckAxisArgument(const char* function, PeripheralActionType type,
                                                const std::string& argument, ErrorRecord form) {
    if (argument == "x" || argument == "y" || argument == "z") {
        return true;
    }
    QV_FACTORY_LOG(form, kLogLevelError, function, "Invalid argument %s for action type %d - should be x, y, or z",
                   argument.c_str(), type);
    return false;
}

// Writes *side only on success; after a false result it still holds the caller's old value. The
// match is case-sensitive, so "Left" is refused.
bool PeripheralActionFactory::ParseSideArgument(const char* function, const char* what, const std::string& argument,
                                                int32_t* side) {
    if (argument == "left") {
        *side = 0;
        return true;
    }
    if (argument == "right") {
        *side = 1;
        return true;
    }
    QV_FACTORY_LOG(ErrorRecord::kLevelTested, kLogLevelError, function,
                   "Invalid argument %s for %s, should be left or right", argument.c_str(), what);
    return false;
}

bool PeripheralActionFactory::ParseTouchArgument(const char* function, PeripheralActionType type,
                                                 const std::string& argument, int32_t* touch, ErrorRecord form) {
    // Whole strings are compared rather than parsed as numbers, so "01" or " 1" fails and *touch
    // stays unwritten.
    if (argument == "0" || argument == "1") {
        *touch = argument == "0" ? 0 : 1;
        return true;
    }
    QV_FACTORY_LOG(form, kLogLevelError, function, "Invalid argument %s for action type %d - should be 0 or 1",
                   argument.c_str(), type);
    return false;
}
