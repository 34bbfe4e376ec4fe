/*
 * Checks what the head-pose factory builds or refuses for a type and its arguments, and what each
 * built action does to the head. The action tests share one fixture: a device with a working
 * dispatcher, settings, and a context that points at both. A test feeds an axis or button state to
 * an action together with the context, then reads the result from the dispatcher's pose, the
 * context's velocity or the context's toggle request. Pose and velocity carry over from one step
 * to the next within a test, so a test sets them again wherever a step needs a known start.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/headposesparsedevice/HeadposeActionFactory.h"
#include "sparsedevices/headposesparsedevice/HeadposeActions.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/sparsedevice/testing/ActionFactoryChecks.h"

namespace {

using qvtest::ExpectFactoryCase;
using qvtest::ExpectQuatNear;
using qvtest::ExpectRefusalRecords;
using qvtest::ExpectTypesRefusedQuietly;
using qvtest::ExpectVecNear;
using qvtest::FactoryCaseName;

constexpr const char* kFactoryFunction = "HeadposeActionFactory::CreateAction";

// A head-pose device whose dispatcher exists without a server: no channels, so every change applies at once.
class DispatchedHeadposeDevice : public HeadposeSparseDevice {
public:
    // Stands in for Init, which would need a manifest entry: the protected dispatcher pointer is
    // filled directly, so GetTransformDispatcher returns a usable object as soon as the device is
    // constructed.
    DispatchedHeadposeDevice() {
        auto dispatcher = std::make_shared<TransformDispatcher>();
        dispatcher->Init("TestHead", 7, nullptr, nullptr);
        // The dispatcher is initialized before it is stored, and stored under the mutex that
        // guards this pointer, so no reader can pick up a half-prepared one.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        transformDispatcher_ = dispatcher;
    }
};

// ---- Factory

struct FactoryCase {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    // A typeid result lives until the program ends, so the table can keep its address.
    const std::type_info* built;  // null: refused
    glm::vec3 direction;          // for the actions that keep one
    std::string error;            // the error record of a refusal
};

// Finds the direction by dynamic type. Types without one give the zero vector, which matches the
// `none` in their table rows, so the caller can compare directions without first asking for the
// type.
glm::vec3 DirectionOf(const PeripheralAction& action) {
    if (auto* move = dynamic_cast<const ActionMoveHeadpose*>(&action)) {
        return move->direction;
    }
    if (auto* button = dynamic_cast<const ActionButtonMoveHeadpose*>(&action)) {
        return button->direction;
    }
    return glm::vec3(0.0f);
}

// Type 2 builds the negative direction and type 3 the positive one: "y" gives (0, -1, 0) for type
// 2, "z" gives (0, 0, 1) for type 3. Axis names are case-sensitive, so "X" is refused, and type 6
// accepts any number of arguments.
TEST(HeadposeActionFactory, BuildsEachTypeFromItsArguments) {
    const glm::vec3 none(0.0f);
    const FactoryCase cases[] = {
        {0, {"x"}, &typeid(ActionMoveHeadpose), {1, 0, 0}, ""},
        {0, {"z"}, &typeid(ActionMoveHeadpose), {0, 0, 1}, ""},
        {0, {}, nullptr, none, "Invalid number of arguments for action 0"},
        {0, {"x", "y"}, nullptr, none, "Invalid number of arguments for action 0"},
        {1, {"x"}, &typeid(ActionRotateHeadposeX), none, ""},
        {1, {"y"}, &typeid(ActionRotateHeadposeY), none, ""},
        {1, {"z"}, &typeid(ActionRotateHeadposeZ), none, ""},
        {1, {"w"}, nullptr, none, "Invalid argument w for action type 1 - should be x, y, or z"},
        {2, {"X"}, nullptr, none, "Invalid argument X for action type 2 - should be x, y, or z"},
        {2, {"y"}, &typeid(ActionButtonMoveHeadpose), {0, -1, 0}, ""},
        {2, {"x"}, &typeid(ActionButtonMoveHeadpose), {-1, 0, 0}, ""},
        {3, {"z"}, &typeid(ActionButtonMoveHeadpose), {0, 0, 1}, ""},
        {3, {""}, nullptr, none, "Invalid argument  for action type 3 - should be x, y, or z"},
        {4, {"x"}, &typeid(ActionRotateHeadposeXNeg), none, ""},
        {4, {"y"}, &typeid(ActionRotateHeadposeYNeg), none, ""},
        {4, {"z"}, &typeid(ActionRotateHeadposeZNeg), none, ""},
        {4, {"x", "x"}, nullptr, none, "Invalid number of arguments for action 4"},
        {5, {"x"}, &typeid(ActionRotateHeadposeXPos), none, ""},
        {5, {"y"}, &typeid(ActionRotateHeadposeYPos), none, ""},
        {5, {"z"}, &typeid(ActionRotateHeadposeZPos), none, ""},
        {6, {}, &typeid(ActionToggleAbsoluteHeadposeMovement), none, ""},
        {6, {"anything", "at", "all"}, &typeid(ActionToggleAbsoluteHeadposeMovement), none, ""},
    };
    HeadposeActionFactory factory;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(FactoryCaseName(c.type, c.arguments));
        const std::shared_ptr<PeripheralAction> action =
            ExpectFactoryCase(factory, kFactoryFunction, c.type, c.arguments, c.built, c.error);
        // A refusal has been checked in full by now, and there is no action to look into.
        if (c.built == nullptr) {
            continue;
        }
        ASSERT_NE(action, nullptr);
        // Exact comparison is fine here: the components are 0, 1 or -1, and a -0 left by negating
        // an axis still equals 0.
        EXPECT_EQ(DirectionOf(*action), c.direction);
        // Types 0 and 1 take axis input, the higher ones in the table take button input. The input
        // type tells which of ApplyAxis and ApplyButton has an effect.
        const bool axisInput = c.type <= 1;
        EXPECT_EQ(action->inputType, axisInput ? PeripheralAction::kAxisInput : PeripheralAction::kButtonInput);
    }
}

TEST(HeadposeActionFactory, OtherFactoriesTypesAreRefusedAndLoggedOnlyWhenVerbose) {
    HeadposeActionFactory factory;
    // -1 and 7 lie directly beside the accepted range 0 to 6. "x" is a valid argument for the
    // types that take one, so the refusal can come from the type alone.
    ExpectTypesRefusedQuietly(factory, kFactoryFunction, {-1, 7, 21, 46, 47, 51, 52}, {"x"});
}

// The argument errors are ordinary error records: none while the level leaves errors out.
TEST(HeadposeActionFactory, ArgumentErrorsAreLevelTested) {
    HeadposeActionFactory factory;
    // One case for each kind of argument error: a wrong count and an unknown axis name.
    ExpectRefusalRecords(factory, kFactoryFunction,
                         {
                             {0, {}, "Invalid number of arguments for action 0", false},
                             {5, {"w"}, "Invalid argument w for action type 5 - should be x, y, or z", false},
                         });
}

// ---- Actions

class HeadposeActionTest : public ::testing::Test {
protected:
    HeadposeActionTest() {
        context.headposeDevice = &device;
        context.settings = &settings;
    }

    // The reference outlives the temporary shared_ptr because the device holds its own for as long
    // as the fixture exists. A test that replaced the device's dispatcher would leave earlier
    // references dangling.
    TransformDispatcher& Head() { return *device.GetTransformDispatcher(); }

    // The actions use the product of value and scale: value 2 with scale 0.5 acts like 1 with 1.
    PeripheralAxisState Axis(float value, float scale) {
        PeripheralAxisState state;
        state.value = value;
        state.scale = scale;
        return state;
    }

    PeripheralButtonState Button(bool pressed, float scale = 1.0f, float translation = 0.0f, float rotation = 0.0f) {
        PeripheralButtonState state;
        state.pressed = pressed;
        state.scale = scale;
        state.translation = translation;
        state.rotation = rotation;
        return state;
    }

    DispatchedHeadposeDevice device;
    PeripheralSettings settings;
    // Declared last, so it is destroyed before the device and the settings it points to. It also
    // holds the velocity that button moves build up.
    PeripheralActionContext context;
};

// Value 1 with scale 0.1 turns by -0.1 rad about x but by +0.1 rad about z: the x action inverts
// its input, the z action does not.
TEST_F(HeadposeActionTest, AxisRotationsTurnAboutTheHeadsAxesWithTheirSigns) {
    ActionRotateHeadposeX x;
    x.ApplyAxis(context, Axis(1.0f, 0.1f));
    ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(-0.1f, glm::vec3(1, 0, 0)));

    // Back to identity, or the z turn would be added to the x turn made above.
    Head().SetOrientation(glm::quat(1, 0, 0, 0));
    ActionRotateHeadposeZ z;
    z.ApplyAxis(context, Axis(1.0f, 0.1f));
    ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(0.1f, glm::vec3(0, 0, 1)));

    // The axis is the head's own: after a quarter turn about y, the head's right axis is world -z.
    const glm::quat turned = glm::angleAxis(static_cast<float>(M_PI / 2), glm::vec3(0, 1, 0));
    Head().SetOrientation(turned);
    x.ApplyAxis(context, Axis(0.5f, 1.0f));
    // The turn multiplies from the left, about the world direction that the head's x axis now has.
    ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(-0.5f, glm::vec3(0, 0, -1)) * turned);
}

// The choice depends on the y component of the head's right axis. It is 0 after a pure pitch,
// which selects world up, and sin 30° = 0.5 after the roll by pi/6, which selects the head's own
// up axis.
TEST_F(HeadposeActionTest, YRotationUsesTheWorldUpAxisOnlyWhileTheHeadIsLevel) {
    ActionRotateHeadposeY y;
    // Pitched but not rolled: the right axis stays level, so the turn is about world up.
    const glm::quat pitched = glm::angleAxis(0.7f, glm::vec3(1, 0, 0));
    Head().SetOrientation(pitched);
    y.ApplyAxis(context, Axis(0.3f, 1.0f));
    ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(-0.3f, glm::vec3(0, 1, 0)) * pitched);

    // Rolled so that the right axis has y 0.5: the turn is about the head's own up axis.
    const glm::quat rolled = glm::angleAxis(static_cast<float>(M_PI / 6), glm::vec3(0, 0, 1));
    ASSERT_NEAR((rolled * glm::vec3(1, 0, 0)).y, 0.5f, 1e-6f);
    Head().SetOrientation(rolled);
    y.ApplyAxis(context, Axis(0.3f, 1.0f));
    // About (-0.5, 0.87, 0), far enough from world up that a turn about the wrong axis would fail
    // the comparison.
    const glm::vec3 headUp = rolled * glm::vec3(0, 1, 0);
    ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(-0.3f, headUp) * rolled);
}

TEST_F(HeadposeActionTest, ButtonRotationsTurnOneStepPerPressAndNothingOnRelease) {
    struct Case {
        std::function<std::unique_ptr<PeripheralAction>()> make;
        glm::vec3 axis;
        float sign;  // of scale x rotation in the resulting angle
    };
    // Neg and Pos give opposite signs, but which one is positive depends on the axis: Neg turns
    // positively about x and y, and negatively about z.
    const Case cases[] = {
        {[] { return std::make_unique<ActionRotateHeadposeXNeg>(); }, {1, 0, 0}, +1.0f},
        {[] { return std::make_unique<ActionRotateHeadposeXPos>(); }, {1, 0, 0}, -1.0f},
        {[] { return std::make_unique<ActionRotateHeadposeYNeg>(); }, {0, 1, 0}, +1.0f},
        {[] { return std::make_unique<ActionRotateHeadposeYPos>(); }, {0, 1, 0}, -1.0f},
        {[] { return std::make_unique<ActionRotateHeadposeZNeg>(); }, {0, 0, 1}, -1.0f},
        {[] { return std::make_unique<ActionRotateHeadposeZPos>(); }, {0, 0, 1}, +1.0f},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<PeripheralAction> action = c.make();
        const PeripheralAction& made = *action;  // typeid of a plain reference: clang warns on *action
        SCOPED_TRACE(typeid(made).name());
        // The cases share one head, so each starts again from identity, where the head's own axes
        // coincide with the world axes in the table.
        Head().SetOrientation(glm::quat(1, 0, 0, 0));
        // A release and an axis input come first, both with non-zero amounts, so an action that
        // reacted to either would leave identity.
        action->ApplyButton(context, Button(false, 2.0f, 0.0f, 0.1f));
        action->ApplyAxis(context, Axis(1.0f, 1.0f));
        ExpectQuatNear(Head().GetOrientation(), glm::quat(1, 0, 0, 0));
        action->ApplyButton(context, Button(true, 2.0f, 0.0f, 0.1f));
        ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(c.sign * 0.2f, c.axis));
        // A second pressed state without a release in between turns again: each step is scale 2 x
        // rotation 0.1 = 0.2 rad, giving 0.4 in total.
        action->ApplyButton(context, Button(true, 2.0f, 0.0f, 0.1f));
        ExpectQuatNear(Head().GetOrientation(), glm::angleAxis(c.sign * 0.4f, c.axis));
    }
}

TEST_F(HeadposeActionTest, MoveFollowsTheHeadUnlessMovementIsAbsolute) {
    const glm::quat turned = glm::angleAxis(static_cast<float>(M_PI / 2), glm::vec3(0, 1, 0));
    Head().SetOrientation(turned);
    ActionMoveHeadpose forward(glm::vec3(0, 0, 1));

    settings.absoluteHeadposeMovement = true;
    // Value 2 x scale 0.5 moves one unit. With absolute movement the direction is taken in world
    // axes, so the quarter turn has no influence.
    forward.ApplyAxis(context, Axis(2.0f, 0.5f));
    ExpectVecNear(Head().GetPosition(), glm::vec3(0, 0, 1));

    settings.absoluteHeadposeMovement = false;
    forward.ApplyAxis(context, Axis(2.0f, 0.5f));
    // The quarter turn carries the head's z axis to world x, so this step adds (1, 0, 0) and the
    // head ends at (1, 0, 1).
    ExpectVecNear(Head().GetPosition(), glm::vec3(0, 0, 1) + turned * glm::vec3(0, 0, 1));

    // Without settings the movement follows the head.
    context.settings = nullptr;
    Head().SetPosition(glm::vec3(0));
    forward.ApplyAxis(context, Axis(1.0f, 1.0f));
    ExpectVecNear(Head().GetPosition(), turned * glm::vec3(0, 0, 1));

    // A NaN value is refused by the dispatcher.
    forward.ApplyAxis(context, Axis(std::nanf(""), 1.0f));
    ExpectVecNear(Head().GetPosition(), turned * glm::vec3(0, 0, 1));
}

TEST_F(HeadposeActionTest, ButtonMoveAcceleratesWithinTheLimitAndStopsItsAxisOnRelease) {
    ActionButtonMoveHeadpose right(glm::vec3(1, 0, 0));
    // Each press adds 0.015 to the velocity kept in the context. Six presses reach 0.09; the
    // seventh would give 0.105 and is held at the limit 0.1.
    const float steps[] = {0.015f, 0.03f, 0.045f, 0.06f, 0.075f, 0.09f, 0.1f, 0.1f};
    for (float expected : steps) {
        right.ApplyButton(context, Button(true, 1.0f, 1.0f));
        EXPECT_NEAR(context.GetHeadposeVelocity().x, expected, 1e-6f);
    }
    // The missing setting was created empty by the write access.
    EXPECT_NE(settings.configuration.GetSettings().Find("HeadposeAcceleration"), nullptr);

    // Two components lie beyond the limit on purpose: a release zeroes the action's own axis and
    // leaves the others as they are, without clamping them.
    context.SetHeadposeVelocity(glm::vec3(0.1f, 0.2f, -0.3f));
    right.ApplyButton(context, Button(false, 1.0f, 1.0f));
    ExpectVecNear(context.GetHeadposeVelocity(), glm::vec3(0.0f, 0.2f, -0.3f));
    // The head itself never moves.
    ExpectVecNear(Head().GetPosition(), glm::vec3(0));
}

TEST_F(HeadposeActionTest, ButtonMoveClampsEveryComponent) {
    ActionButtonMoveHeadpose right(glm::vec3(1, 0, 0));
    context.SetHeadposeVelocity(glm::vec3(0.0f, 5.0f, -5.0f));
    right.ApplyButton(context, Button(true, 1.0f, 1.0f));
    // A press limits the whole vector, not just the axis it accelerates: 5 and -5 on the other
    // axes come down to 0.1 and -0.1.
    ExpectVecNear(context.GetHeadposeVelocity(), glm::vec3(0.015f, 0.1f, -0.1f));

    // Negative direction: towards -c.
    ActionButtonMoveHeadpose left(glm::vec3(-1, 0, 0));
    context.SetHeadposeVelocity(glm::vec3(0.0f));
    // Twenty steps of -0.015 would add up to -0.3, so the limit is reached well before the loop
    // ends.
    for (int i = 0; i < 20; ++i) {
        left.ApplyButton(context, Button(true, 1.0f, 1.0f));
    }
    EXPECT_NEAR(context.GetHeadposeVelocity().x, -0.1f, 1e-6f);
}

TEST_F(HeadposeActionTest, ButtonMoveReadsTheAccelerationSetting) {
    struct Case {
        const char* name;
        std::function<void(ConfigurationState&)> set;
        float step;
    };
    const Case cases[] = {
        {"float", [](ConfigurationState& c) { c.SetValue("HeadposeAcceleration", 0.5f); }, 0.05f},
        {"integer", [](ConfigurationState& c) { c.SetValue("HeadposeAcceleration", int32_t{1}); }, 0.1f},
        {"text", [](ConfigurationState& c) { c.SetValue("HeadposeAcceleration", "fast"); }, 0.015f},
    };
    // The step is a tenth of the setting: 0.5 gives 0.05, and the integer 1 is converted and gives
    // 0.1. Text is not a usable number and falls back to the default step of 0.015.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeripheralSettings local;
        c.set(local.configuration);
        // `local` ends with this pass, so the context's pointer must be replaced before another
        // action runs, as the next pass and the line after the loop do.
        context.settings = &local;
        context.SetHeadposeVelocity(glm::vec3(0.0f));
        ActionButtonMoveHeadpose up(glm::vec3(0, 1, 0));
        up.ApplyButton(context, Button(true, 1.0f, 1.0f));
        EXPECT_NEAR(context.GetHeadposeVelocity().y, c.step, 1e-6f);
    }
    // Without settings the default applies.
    context.settings = nullptr;
    context.SetHeadposeVelocity(glm::vec3(0.0f));
    ActionButtonMoveHeadpose up(glm::vec3(0, 1, 0));
    up.ApplyButton(context, Button(true, 1.0f, 1.0f));
    EXPECT_NEAR(context.GetHeadposeVelocity().y, 0.015f, 1e-6f);
}

// A held button counts as one press: three pressed states in a row raise one request, and a
// release is needed before the next. Taking a request also clears it, otherwise the loop would
// count three.
TEST_F(HeadposeActionTest, ToggleRequestsOncePerPress) {
    ActionToggleAbsoluteHeadposeMovement toggle;
    int requests = 0;
    for (int i = 0; i < 3; ++i) {
        toggle.ApplyButton(context, Button(true));
        requests += context.TakeToggleAbsoluteHeadposeMovementRequest() ? 1 : 0;
    }
    toggle.ApplyButton(context, Button(false));
    requests += context.TakeToggleAbsoluteHeadposeMovementRequest() ? 1 : 0;
    EXPECT_EQ(requests, 1);
    toggle.ApplyButton(context, Button(true));
    EXPECT_TRUE(context.TakeToggleAbsoluteHeadposeMovementRequest());
    // It works without any device.
    PeripheralActionContext empty;
    ActionToggleAbsoluteHeadposeMovement other;
    other.ApplyButton(empty, Button(true));
    EXPECT_TRUE(empty.TakeToggleAbsoluteHeadposeMovementRequest());
}

TEST_F(HeadposeActionTest, TheOtherEntryPointChangesNothing) {
    HeadposeActionFactory factory;
    // "x" is accepted by each type from 0 to 6, so one argument list serves the whole loop.
    for (PeripheralActionType type = 0; type <= 6; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, {"x"});
        ASSERT_NE(action, nullptr);
        // A non-zero velocity, so that an action clearing its axis by mistake would be noticed as
        // well as one that accelerates.
        context.SetHeadposeVelocity(glm::vec3(0.01f, 0.02f, 0.03f));
        if (action->inputType == PeripheralAction::kAxisInput) {
            action->ApplyButton(context, Button(true, 1.0f, 1.0f, 1.0f));
        } else {
            action->ApplyAxis(context, Axis(1.0f, 1.0f));
        }
        ExpectVecNear(Head().GetPosition(), glm::vec3(0));
        ExpectQuatNear(Head().GetOrientation(), glm::quat(1, 0, 0, 0));
        ExpectVecNear(context.GetHeadposeVelocity(), glm::vec3(0.01f, 0.02f, 0.03f));
        EXPECT_FALSE(context.TakeToggleAbsoluteHeadposeMovementRequest());
        // Checked besides the pose, to catch a change that leaves the pose as it was. The fixture
        // is new for each test, so nothing earlier has touched the sequence.
        EXPECT_EQ(Head().GetSequence(), 0);
    }
}

TEST_F(HeadposeActionTest, WithoutDeviceOrDispatcherNothingHappens) {
    HeadposeActionFactory factory;
    HeadposeSparseDevice undispatched;  // before Init: no dispatcher
    PeripheralActionContext noDevice;
    PeripheralActionContext noDispatcher;
    noDispatcher.headposeDevice = &undispatched;
    for (PeripheralActionContext* target : {&noDevice, &noDispatcher}) {
        // Type 6 is left out because it needs no device and does raise its request on an empty
        // context.
        for (PeripheralActionType type = 0; type <= 5; ++type) {
            SCOPED_TRACE("type " + std::to_string(type));
            const std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, {"y"});
            action->ApplyAxis(*target, Axis(1.0f, 1.0f));
            action->ApplyButton(*target, Button(true, 1.0f, 1.0f, 1.0f));
        }
    }
    // The actions must neither create a dispatcher for a device that lacks one nor reach the
    // fixture's head, which neither context refers to.
    EXPECT_EQ(undispatched.GetTransformDispatcher(), nullptr);
    EXPECT_EQ(Head().GetSequence(), 0);
}

}  // namespace
