/*
 * Tests the parts that concrete actions build on: axis names, input records, entry points, the
 * shared context, the factory argument rules and the rotation and dead-zone arithmetic. Small
 * counting actions show which entry point was reached, and a derived factory opens the protected
 * helpers so that they can be called directly. The logging tests compare level, function name and
 * complete message text, so a reworded message fails here. Each test makes its own context or log
 * capture, so no test depends on another's state.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/peripheralactions/ActionMath.h"
#include "sparsedevices/peripheralactions/PeripheralAction.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/peripheralactions/PeripheralActionFactory.h"

namespace {

// A name must match in full: a capital, a trailing space, an extra letter and an empty text each
// give the zero vector, not the nearest axis.
TEST(GetAxisVector, NamesAreExactAndCaseSensitive) {
    struct Case {
        std::string name;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {"x", {1, 0, 0}}, {"y", {0, 1, 0}}, {"z", {0, 0, 1}},  {"X", {0, 0, 0}},
        {"w", {0, 0, 0}}, {"", {0, 0, 0}},  {"xy", {0, 0, 0}}, {"x ", {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Puts the name into any failure message; the quotes make the trailing space of "x "
        // visible.
        SCOPED_TRACE("name '" + c.name + "'");
        EXPECT_EQ(GetAxisVector(c.name), c.expected);
    }
}

// Both conversions carry the button's scale and index over and leave gain and dead zone at the
// axis defaults. They differ in which button field becomes the value.
TEST(PeripheralInputRecords, DefaultsAndButtonConversions) {
    const PeripheralAxisState axis;
    EXPECT_EQ(axis.value, 0.0f);
    EXPECT_EQ(axis.gain, 1.0f);
    EXPECT_EQ(axis.scale, 1.0f);
    EXPECT_EQ(axis.deadZone, 0.2f);
    EXPECT_EQ(axis.index, 0);

    PeripheralButtonState button;
    button.pressed = true;
    button.scale = 2.0f;
    button.translation = 0.5f;
    button.rotation = 0.25f;
    button.index = 1;

    // The second argument multiplies the scale: 2 * -1 = -2. The value keeps its own sign, 0.25,
    // so the direction of the turn lies in the scale alone.
    const PeripheralAxisState rotation = PeripheralAxisState::FromButtonRotation(button, -1.0f);
    EXPECT_EQ(rotation.value, 0.25f);
    EXPECT_EQ(rotation.scale, -2.0f);
    EXPECT_EQ(rotation.gain, 1.0f);
    EXPECT_EQ(rotation.deadZone, 0.2f);
    EXPECT_EQ(rotation.index, 1);

    // A move takes its value from translation, 0.5, and leaves the scale at 2. The distinct field
    // values above make a mix-up of translation and rotation show.
    const PeripheralAxisState move = PeripheralAxisState::FromButtonMove(button);
    EXPECT_EQ(move.value, 0.5f);
    EXPECT_EQ(move.scale, 2.0f);
    EXPECT_EQ(move.gain, 1.0f);
    EXPECT_EQ(move.deadZone, 0.2f);
    EXPECT_EQ(move.index, 1);
}

// Counts the calls that reach the overridden entry point.
struct CountingButtonAction : PeripheralButtonAction {
    void ApplyButton(PeripheralActionContext&, const PeripheralButtonState&) override { ++calls; }
    int calls = 0;
};

struct CountingAxisAction : PeripheralAxisAction {
    void ApplyAxis(PeripheralActionContext&, const PeripheralAxisState&) override { ++calls; }
    int calls = 0;
};

// The input type is 2 for the plain base, 0 for a button action and 1 for an axis action. Calling
// the entry point that does not fit must be harmless, so a caller need not test the type first.
TEST(PeripheralAction, InputTypeSelectsTheEntryPointAndTheOtherDoesNothing) {
    PeripheralActionContext context;
    PeripheralButtonState press;
    press.pressed = true;
    PeripheralAxisState axis;
    axis.value = 1.0f;

    PeripheralAction plain;
    EXPECT_EQ(plain.inputType, 2);
    plain.ApplyButton(context, press);
    plain.ApplyAxis(context, axis);

    CountingButtonAction button;
    EXPECT_EQ(button.inputType, 0);
    // Calls go through a base reference, as they do for a caller that holds only a
    // PeripheralAction, so virtual dispatch is tested too.
    PeripheralAction& buttonBase = button;
    buttonBase.ApplyAxis(context, axis);
    EXPECT_EQ(button.calls, 0);
    buttonBase.ApplyButton(context, press);
    EXPECT_EQ(button.calls, 1);

    CountingAxisAction axisAction;
    EXPECT_EQ(axisAction.inputType, 1);
    PeripheralAction& axisBase = axisAction;
    axisBase.ApplyButton(context, press);
    EXPECT_EQ(axisAction.calls, 0);
    axisBase.ApplyAxis(context, axis);
    EXPECT_EQ(axisAction.calls, 1);
}

// One valid write and two invalid ones, then a read of all sixteen pairs from -1 to 2: only 1/0
// may be true. This shows both that bad writes change no valid flag and that bad reads give false.
TEST(PeripheralActionContext, TouchPressureIgnoresIndicesOutsideTwoByTwo) {
    PeripheralActionContext context;
    context.SetTouchPressureActive(1, 0, true);
    // Each of these two writes has just one bad index, so the controller check and the touch check
    // are each needed to stop one.
    context.SetTouchPressureActive(2, 0, true);
    context.SetTouchPressureActive(0, -1, true);
    const int indices[] = {-1, 0, 1, 2};
    for (int controller : indices) {
        for (int touch : indices) {
            SCOPED_TRACE(std::to_string(controller) + "/" + std::to_string(touch));
            EXPECT_EQ(context.GetTouchPressureActive(controller, touch), controller == 1 && touch == 0);
        }
    }
}

// A request is a flag and not a count: two requests before a take yield a single true, and the
// next take gives false.
TEST(PeripheralActionContext, ToggleRequestsAreTakenOncePerRequest) {
    PeripheralActionContext context;
    EXPECT_FALSE(context.TakeToggleAbsoluteHeadposeMovementRequest());
    context.RequestToggleAbsoluteHeadposeMovement();
    context.RequestToggleAbsoluteHeadposeMovement();
    // The two toggles are separate, so taking one must neither see nor clear the other's request.
    EXPECT_FALSE(context.TakeToggleAbsoluteControllerMovementRequest());
    EXPECT_TRUE(context.TakeToggleAbsoluteHeadposeMovementRequest());
    EXPECT_FALSE(context.TakeToggleAbsoluteHeadposeMovementRequest());
    context.RequestToggleAbsoluteControllerMovement();
    EXPECT_TRUE(context.TakeToggleAbsoluteControllerMovementRequest());
}

// Without settings both flags read false. With settings, only the one that was set reads true,
// which would expose a getter that reads the wrong field.
TEST(PeripheralActionContext, AbsoluteFlagsComeFromTheSettingsWhenThereAreAny) {
    PeripheralActionContext context;
    EXPECT_FALSE(context.IsAbsoluteHeadposeMovement());
    PeripheralSettings settings;
    settings.absoluteHeadposeMovement = true;
    // The context keeps just the pointer, so the settings object has to stay alive while the flags
    // are queried.
    context.settings = &settings;
    EXPECT_TRUE(context.IsAbsoluteHeadposeMovement());
    EXPECT_FALSE(context.IsAbsoluteControllerMovement());
}

// Exposes the argument rules, logging as a factory would.
class RuleFactory : public PeripheralActionFactory {
public:
    // Present only because the base method is pure virtual; the tests call the static helpers
    // instead.
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType&,
                                                   const std::vector<std::string>&) override {
        return nullptr;
    }
    using PeripheralActionFactory::CheckAxisArgument;
    using PeripheralActionFactory::HasArgumentCount;
    using PeripheralActionFactory::LogUnsupportedType;
    using PeripheralActionFactory::ParseSideArgument;
    using PeripheralActionFactory::ParseTouchArgument;
};

// Passed to each helper as the caller's name; the log checks expect it unchanged as the record's
// function.
constexpr const char* kFunction = "TestActionFactory::CreateAction";

// Success must log nothing, which is why the record count is checked before the failing calls.
TEST(PeripheralActionFactoryRules, ArgumentCountIsExact) {
    qvtest::LogCapture log;
    EXPECT_TRUE(RuleFactory::HasArgumentCount(kFunction, 3, {"x"}, 1));
    EXPECT_TRUE(RuleFactory::HasArgumentCount(kFunction, 50, {}, 0));
    EXPECT_EQ(log.Records().size(), 0u);
    EXPECT_FALSE(RuleFactory::HasArgumentCount(kFunction, 3, {"x", "y"}, 1));
    // One empty string is still one argument, so it fails where none is expected.
    EXPECT_FALSE(RuleFactory::HasArgumentCount(kFunction, 50, {""}, 0));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid number of arguments for action 3"));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid number of arguments for action 50"));
}

TEST(PeripheralActionFactoryRules, ArgumentForms) {
    qvtest::LogCapture log;
    // Starts outside the valid results 0 and 1, so a parser that returned true without writing
    // would be noticed.
    int32_t value = -1;
    EXPECT_TRUE(RuleFactory::CheckAxisArgument(kFunction, 0, "z"));
    EXPECT_FALSE(RuleFactory::CheckAxisArgument(kFunction, 2, "X"));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid argument X for action type 2 - should be x, y, or z"));

    EXPECT_TRUE(RuleFactory::ParseSideArgument(kFunction, "eye", "right", &value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(RuleFactory::ParseSideArgument(kFunction, "hand", "left", &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(RuleFactory::ParseSideArgument(kFunction, "eye", "both", &value));
    EXPECT_FALSE(RuleFactory::ParseSideArgument(kFunction, "hand", "Left", &value));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid argument both for eye, should be left or right"));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid argument Left for hand, should be left or right"));

    EXPECT_TRUE(RuleFactory::ParseTouchArgument(kFunction, 34, "1", &value));
    EXPECT_EQ(value, 1);
    // "01" would equal 1 as a number, but the rule compares text.
    EXPECT_FALSE(RuleFactory::ParseTouchArgument(kFunction, 34, "01", &value));
    EXPECT_TRUE(log.Has(kLogLevelError, kFunction, "Invalid argument 01 for action type 34 - should be 0 or 1"));
}

// At the info level nothing is recorded; at the verbose level the same call is. The inner block
// ends the first capture before the second one starts.
TEST(PeripheralActionFactoryRules, UnsupportedTypeIsLoggedOnlyFromVerboseOn) {
    {
        qvtest::LogCapture log(kLogLevelInfo);
        RuleFactory::LogUnsupportedType(kFunction, 7);
        EXPECT_EQ(log.Records().size(), 0u);
    }
    qvtest::LogCapture log(kLogLevelVerbose);
    RuleFactory::LogUnsupportedType(kFunction, -1);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kFunction, "PeripheralActionType -1 not supported in this factory"));
}

TEST(ActionMath, RotationFromAxisAngle) {
    // The quaternion holds half the angle: for a quarter turn both sin(pi/4) and cos(pi/4) are
    // 0.7071, in z and w.
    const glm::quat quarter = ActionMath::RotationFromAxisAngle(glm::vec3(0, 0, 1), static_cast<float>(M_PI / 2));
    EXPECT_NEAR(quarter.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(quarter.w, std::sqrt(0.5f), 1e-6f);
    // A positive angle about z carries x onto y, which fixes the sense of rotation.
    const glm::vec3 turned = quarter * glm::vec3(1, 0, 0);
    EXPECT_NEAR(turned.y, 1.0f, 1e-6f);

    // A zero axis has no direction: the result is then just the cosine part, normalised.
    const glm::quat none = ActionMath::RotationFromAxisAngle(glm::vec3(0, 0, 0), 1.0f);
    // The glm::quat constructor takes w first, so this is the identity.
    EXPECT_EQ(none, glm::quat(1, 0, 0, 0));
    // Not greater than zero: a NaN angle gives the identity.
    const glm::quat nan = ActionMath::RotationFromAxisAngle(glm::vec3(1, 0, 0), std::nanf(""));
    EXPECT_EQ(nan, glm::quat(1, 0, 0, 0));
}

TEST(ActionMath, RotationFromEulerAnglesFollowsTheHalfAngleFormula) {
    // Three different angles of mixed sign, so that swapped axes or a wrong sign in any term
    // change the result.
    const glm::vec3 angles(0.3f, -1.1f, 2.0f);
    const glm::quat q = ActionMath::RotationFromEulerAngles(angles);
    const float cx = std::cos(angles.x / 2), cy = std::cos(angles.y / 2), cz = std::cos(angles.z / 2);
    const float sx = std::sin(angles.x / 2), sy = std::sin(angles.y / 2), sz = std::sin(angles.z / 2);
    EXPECT_NEAR(q.w, cx * cy * cz + sx * sy * sz, 1e-6f);
    EXPECT_NEAR(q.x, sx * cy * cz - cx * sy * sz, 1e-6f);
    EXPECT_NEAR(q.y, cx * sy * cz + sx * cy * sz, 1e-6f);
    EXPECT_NEAR(q.z, cx * cy * sz - sx * sy * cz, 1e-6f);

    // A quarter turn about z turns an identity into (0, 0, 0.7071, 0.7071).
    const glm::quat quarter = ActionMath::RotationFromEulerAngles(glm::vec3(0, 0, static_cast<float>(M_PI / 2)));
    EXPECT_NEAR(quarter.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(quarter.w, std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(ActionMath::RotationFromEulerAngles(glm::vec3(0, 0, 0)), glm::quat(1, 0, 0, 0));
}

// Values up to and including the dead zone give 0, and the rest is stretched to fill the range
// again: 0.6 with zone 0.2 gives (0.6 - 0.2) / (1 - 0.2) = 0.5. Full deflection stays 1, the sign
// is kept, and a zone of 0 changes nothing.
TEST(ActionMath, RemoveDeadZone) {
    struct Case {
        float value;
        float deadZone;
        float expected;
    };
    const Case cases[] = {
        {0.1f, 0.2f, 0.0f}, {0.2f, 0.2f, 0.0f},   {-0.2f, 0.2f, 0.0f}, {0.6f, 0.2f, 0.5f},     {-0.6f, 0.2f, -0.5f},
        {1.0f, 0.2f, 1.0f}, {-1.0f, 0.2f, -1.0f}, {0.5f, 0.0f, 0.5f},  {-0.25f, 0.0f, -0.25f}, {0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in dead zone " + std::to_string(c.deadZone));
        EXPECT_NEAR(ActionMath::RemoveDeadZone(c.value, c.deadZone), c.expected, 1e-6f);
    }
}

}  // namespace
