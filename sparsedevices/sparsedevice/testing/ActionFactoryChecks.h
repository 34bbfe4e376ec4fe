// Checks shared by the tests of the device action factories: the outcome of one table case, the quiet refusal of
// the types that belong to other factories, how a refusal's error record reaches the log, and the poses the actions
// leave.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

namespace qvtest {

// "type 2 with 1 argument(s), first 'x'": names a table case in a trace.
inline std::string FactoryCaseName(PeripheralActionType type, const std::vector<std::string>& arguments) {
    return "type " + std::to_string(type) + " with " + std::to_string(arguments.size()) + " argument(s)" +
           (arguments.empty() ? "" : ", first '" + arguments[0] + "'");
}

// Builds the action of one case. A refusal (`built` null) must give no action and exactly the one error record
// `error` of `function`; otherwise an action of the type `built` must come with no record at all. Returns the
// action for the caller's own checks (null when refused or not built).
inline std::shared_ptr<PeripheralAction> ExpectFactoryCase(PeripheralActionFactory& factory, const char* function,
                                                           PeripheralActionType type,
                                                           const std::vector<std::string>& arguments,
                                                           const std::type_info* built, const std::string& error) {
    qvtest::LogCapture log;
    const std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, arguments);
    if (built == nullptr) {
        EXPECT_EQ(action, nullptr);
        EXPECT_TRUE(log.Has(kLogLevelError, function, error)) << log.Dump();
        EXPECT_EQ(log.Records().size(), 1u) << log.Dump();
        return nullptr;
    }
    EXPECT_NE(action, nullptr) << log.Dump();
    if (action != nullptr) {
        const PeripheralAction& made = *action;  // typeid of a plain reference: clang warns on *action
        EXPECT_EQ(typeid(made), *built);
    }
    EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
    return action;
}

// Each type is refused; the refusal is logged only at the verbose level, naming the type.
inline void ExpectTypesRefusedQuietly(PeripheralActionFactory& factory, const char* function,
                                      std::initializer_list<PeripheralActionType> types,
                                      const std::vector<std::string>& arguments) {
    for (PeripheralActionType type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        {
            qvtest::LogCapture log(kLogLevelInfo);
            EXPECT_EQ(factory.CreateAction(type, arguments), nullptr);
            EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
        }
        qvtest::LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(factory.CreateAction(type, arguments), nullptr);
        EXPECT_TRUE(log.Has(kLogLevelVerbose, function,
                            "PeripheralActionType " + std::to_string(type) + " not supported in this factory"))
            << log.Dump();
    }
}

// A refused case and the one error record it gives. A raw record is delivered whatever the logger's level; an
// ordinary one only when the level admits errors.
struct RefusalRecordCase {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    std::string message;
    bool raw;
};

// Each case is refused at logger level 0 (FATAL only) and at level 3. At level 0 a raw case gives its record and an
// ordinary one gives none; at level 3 both give theirs. A record is the only one, an error of `function` with the
// case's text and raw flag.
inline void ExpectRefusalRecords(PeripheralActionFactory& factory, const char* function,
                                 const std::vector<RefusalRecordCase>& cases) {
    for (const RefusalRecordCase& c : cases) {
        for (const int level : {kLogLevelFatal, kLogLevelInfo}) {
            SCOPED_TRACE(FactoryCaseName(c.type, c.arguments) + " at logger level " + std::to_string(level));
            qvtest::LogCapture log(level);
            EXPECT_EQ(factory.CreateAction(c.type, c.arguments), nullptr);
            const std::vector<CapturedRecord> records = log.Records();
            const bool delivered = c.raw || level >= kLogLevelError;
            EXPECT_EQ(records.size(), delivered ? 1u : 0u) << log.Dump();
            if (records.size() != 1u) {
                continue;
            }
            const CapturedRecord& record = records.front();
            EXPECT_EQ(record.level, kLogLevelError);
            EXPECT_TRUE(record.isError);
            EXPECT_EQ(record.raw, c.raw);
            EXPECT_EQ(record.function, function);
            EXPECT_EQ(record.message, c.message);
        }
    }
}

inline void ExpectVecNear(const glm::vec3& actual, const glm::vec3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

// The same rotation: q and -q are one.
inline void ExpectQuatNear(const glm::quat& actual, const glm::quat& expected) {
    const float sign = glm::dot(actual, expected) < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(actual.x, sign * expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, sign * expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, sign * expected.z, 1e-5f);
    EXPECT_NEAR(actual.w, sign * expected.w, 1e-5f);
}

}  // namespace qvtest
