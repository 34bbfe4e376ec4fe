/*
 * Exercises the actions that drive the eye-tracking device from peripheral input. The factory
 * tests turn a type number and argument strings into an action, or into a refusal with a logged
 * message, through shared check helpers. The fixture tests apply axis and button states to actions
 * through a context that points at a device, then read the outcome from the fixation dispatcher's
 * position and sequence, the blink getters and the state-changed flag. No server or host thread
 * takes part, because the device under test installs its own fixation dispatcher.
 */
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActionFactory.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingActions.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/sparsedevice/testing/ActionFactoryChecks.h"

namespace {

using qvtest::ExpectFactoryCase;
using qvtest::ExpectRefusalRecords;
using qvtest::ExpectTypesRefusedQuietly;
using qvtest::FactoryCaseName;

constexpr const char* kFactoryFunction = "EyeTrackingActionFactory::CreateAction";

// An eye-tracking device whose fixation dispatcher exists without a server: every change applies at once.
class DispatchedEyeTrackingDevice : public EyeTrackingSparseDevice {
public:
    DispatchedEyeTrackingDevice() {
        auto dispatcher = std::make_shared<TransformDispatcher>();
        dispatcher->Init("TestEyes", 9, nullptr, nullptr);
        // The dispatcher is initialised before it is stored, and stored under the device's own
        // mutex, so code that takes the lock sees either none or a finished one.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        fixationDispatcher_ = dispatcher;
    }
    // Opens the base class's flag to the tests. It only reads, so asking does not clear a pending
    // change.
    bool StateChanged() const { return stateChanged_.load(); }
};

// One table row: the input, then either the class and payload expected or the refusal's message. A
// refused row leaves the direction at zero, and a built one has an empty error. The type_info
// pointer stays valid because typeid objects live as long as the program.
struct FactoryCase {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    const std::type_info* built;  // null: refused
    glm::vec3 direction;          // the direction kept, or the eye number in x for a blink
    std::string error;
};

// Types 48 and 49 build the same class with opposite signs in these rows: y under 48 gives (0, -1,
// 0) and z under 49 gives (0, 0, 1). Arguments are matched exactly, so Z and Right are refused,
// and a surplus argument is refused as well as a missing one.
TEST(EyeTrackingActionFactory, BuildsEachTypeFromItsArguments) {
    const glm::vec3 none(0.0f);
    const FactoryCase cases[] = {
        {47, {"x"}, &typeid(ActionMoveEyeFixation), {1, 0, 0}, ""},
        {47, {"q"}, nullptr, none, "Invalid argument q for action type 47 - should be x, y, or z"},
        {47, {}, nullptr, none, "Invalid number of arguments for action 47"},
        {48, {"y"}, &typeid(ActionButtonMoveEyeFixation), {0, -1, 0}, ""},
        {48, {"y", "z"}, nullptr, none, "Invalid number of arguments for action 48"},
        {49, {"z"}, &typeid(ActionButtonMoveEyeFixation), {0, 0, 1}, ""},
        {49, {"Z"}, nullptr, none, "Invalid argument Z for action type 49 - should be x, y, or z"},
        {50, {}, &typeid(ActionResetEyeFixation), none, ""},
        {50, {"x"}, nullptr, none, "Invalid number of arguments for action 50"},
        {51, {"left"}, &typeid(ActionBlinkEye), {0, 0, 0}, ""},
        {51, {"right"}, &typeid(ActionBlinkEye), {1, 0, 0}, ""},
        {51, {"both"}, nullptr, none, "Invalid argument both for eye, should be left or right"},
        {51, {"Right"}, nullptr, none, "Invalid argument Right for eye, should be left or right"},
        {51, {}, nullptr, none, "Invalid number of arguments for action 51"},
        {51, {"left", "right"}, nullptr, none, "Invalid number of arguments for action 51"},
    };
    EyeTrackingActionFactory factory;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(FactoryCaseName(c.type, c.arguments));
        const std::shared_ptr<PeripheralAction> action =
            ExpectFactoryCase(factory, kFactoryFunction, c.type, c.arguments, c.built, c.error);
        // A refused row has no action to look into; the helper has already compared it with the
        // expected error.
        if (c.built == nullptr) {
            continue;
        }
        // Fatal, because the next lines dereference the action.
        ASSERT_NE(action, nullptr);
        // Type 47 is the one axis-driven action in the table; 48 to 51 answer to buttons.
        EXPECT_EQ(action->inputType, c.type == 47 ? PeripheralAction::kAxisInput : PeripheralAction::kButtonInput);
        // The runtime class decides which payload is compared. ActionResetEyeFixation matches no
        // branch, as it has no direction or eye to check. For a blink the eye number travels in x,
        // so right is {1, 0, 0} and must give eye 1.
        if (auto* move = dynamic_cast<ActionMoveEyeFixation*>(action.get())) {
            EXPECT_EQ(move->direction, c.direction);
        } else if (auto* button = dynamic_cast<ActionButtonMoveEyeFixation*>(action.get())) {
            EXPECT_EQ(button->direction, c.direction);
        } else if (auto* blink = dynamic_cast<ActionBlinkEye*>(action.get())) {
            EXPECT_EQ(blink->eye, static_cast<int32_t>(c.direction.x));
        }
    }
}

TEST(EyeTrackingActionFactory, OtherFactoriesTypesAreRefusedAndLoggedOnlyWhenVerbose) {
    EyeTrackingActionFactory factory;
    // 46 and 52 sit just outside the accepted range of 47 to 51, so an off-by-one at either end
    // shows here; the others cover negative, zero and large numbers.
    ExpectTypesRefusedQuietly(factory, kFactoryFunction, {-5, 0, 6, 7, 46, 52, 1000}, {});
}

// The argument errors are ordinary error records: none while the level leaves errors out.
TEST(EyeTrackingActionFactory, ArgumentErrorsAreLevelTested) {
    EyeTrackingActionFactory factory;
    // One row for each kind of argument error: the count, the axis letter and the eye name.
    ExpectRefusalRecords(factory, kFactoryFunction,
                         {
                             {50, {"x"}, "Invalid number of arguments for action 50", false},
                             {48, {"q"}, "Invalid argument q for action type 48 - should be x, y, or z", false},
                             {51, {"both"}, "Invalid argument both for eye, should be left or right", false},
                         });
}

// GoogleTest builds a new fixture for every test, so each starts with a fresh device whose
// fixation sequence is 0. The context holds a plain pointer to the device, and both live exactly
// as long as the fixture.
class EyeTrackingActionTest : public ::testing::Test {
protected:
    EyeTrackingActionTest() { context.eyeTrackingDevice = &device; }

    // Dereferencing is fine here because the device's constructor has installed the dispatcher and
    // the device keeps it alive.
    TransformDispatcher& Fixation() { return *device.GetFixationTransformDispatcher(); }

    // With the default translation of 0 a button state carries no movement, which is enough for
    // reset and blink; the move tests pass their own scale and translation.
    static PeripheralButtonState Button(bool pressed, float scale = 1.0f, float translation = 0.0f) {
        PeripheralButtonState state;
        state.pressed = pressed;
        state.scale = scale;
        state.translation = translation;
        return state;
    }

    static PeripheralAxisState Axis(float value, float scale) {
        PeripheralAxisState state;
        state.value = value;
        state.scale = scale;
        return state;
    }

    DispatchedEyeTrackingDevice device;
    PeripheralActionContext context;
};

TEST_F(EyeTrackingActionTest, MovesAreInWorldAxes) {
    ActionMoveEyeFixation move(glm::vec3(0, 1, 0));
    // The step is direction times value times scale: (0, 1, 0) * 0.5 * -2 gives (0, -1, 0).
    move.ApplyAxis(context, Axis(0.5f, -2.0f));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(0, -1, 0));

    ActionButtonMoveEyeFixation button(glm::vec3(-1, 0, 0));
    // A released button must not move the fixation, even with a scale and translation set.
    button.ApplyButton(context, Button(false, 3.0f, 0.5f));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(0, -1, 0));
    // Each pressed state adds one step of -1 * 3 * 0.5 = -1.5 in x, so two of them reach -3. The
    // second call shows that a held button goes on moving.
    button.ApplyButton(context, Button(true, 3.0f, 0.5f));
    button.ApplyButton(context, Button(true, 3.0f, 0.5f));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(-3, -1, 0));

    // NaN is refused by the dispatcher.
    move.ApplyAxis(context, Axis(std::nanf(""), 1.0f));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(-3, -1, 0));
    // The sequence counts accepted changes: one axis move and two pressed button moves. The
    // released button and the NaN added nothing.
    EXPECT_EQ(Fixation().GetSequence(), 3);
}

TEST_F(EyeTrackingActionTest, ResetMovesToTheOriginOnPressOnly) {
    // Starts away from the origin, so that both ignoring the release and obeying the press can be
    // seen.
    Fixation().SetPosition(glm::vec3(1, 2, 3));
    ActionResetEyeFixation reset;
    reset.ApplyButton(context, Button(false));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(1, 2, 3));
    reset.ApplyButton(context, Button(true));
    EXPECT_EQ(Fixation().GetPosition(), glm::vec3(0, 0, 0));
}

TEST_F(EyeTrackingActionTest, BlinkClosesOneEyeWhileHeld) {
    ActionBlinkEye right(1);
    right.ApplyButton(context, Button(true));
    EXPECT_TRUE(device.GetRightBlink());
    EXPECT_FALSE(device.GetLeftBlink());
    // Besides the blink itself, the flag must be raised, since it marks the eye state as changed.
    EXPECT_TRUE(device.StateChanged());
    // Release opens the eye again, so the blink lasts as long as the button is held.
    right.ApplyButton(context, Button(false));
    EXPECT_FALSE(device.GetRightBlink());
    EXPECT_FALSE(device.GetLeftBlink());

    ActionBlinkEye left(0);
    left.ApplyButton(context, Button(true));
    EXPECT_TRUE(device.GetLeftBlink());
    EXPECT_FALSE(device.GetRightBlink());
    // Axis input does not reach a button action.
    left.ApplyAxis(context, Axis(0.0f, 1.0f));
    EXPECT_TRUE(device.GetLeftBlink());
}

// Each action must tolerate a context without a device, and one whose device has no dispatchers
// yet. The blink is the exception in the second context, since it has all it needs there.
TEST_F(EyeTrackingActionTest, WithoutDeviceOrDispatcherNothingHappens) {
    EyeTrackingSparseDevice undispatched;  // before Init: no dispatchers
    PeripheralActionContext noDevice;
    PeripheralActionContext noDispatcher;
    noDispatcher.eyeTrackingDevice = &undispatched;
    EyeTrackingActionFactory factory;
    const std::vector<std::pair<PeripheralActionType, std::vector<std::string>>> all = {
        {47, {"x"}}, {48, {"x"}}, {49, {"x"}}, {50, {}}, {51, {"left"}}};
    for (PeripheralActionContext* target : {&noDevice, &noDispatcher}) {
        for (const auto& [type, arguments] : all) {
            SCOPED_TRACE("type " + std::to_string(type));
            const std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, arguments);
            ASSERT_NE(action, nullptr);
            // Both entry points are called on every action, so the one it responds to is covered
            // whichever kind it is.
            action->ApplyAxis(*target, Axis(1.0f, 1.0f));
            action->ApplyButton(*target, Button(true, 1.0f, 1.0f));
        }
    }
    // The blink needs only the device, not a dispatcher.
    EXPECT_TRUE(undispatched.GetLeftBlink());
    // Neither context names the fixture's own device, so its dispatcher must still be untouched.
    EXPECT_EQ(Fixation().GetSequence(), 0);
}

TEST_F(EyeTrackingActionTest, TheOtherEntryPointChangesNothing) {
    EyeTrackingActionFactory factory;
    const std::vector<std::pair<PeripheralActionType, std::vector<std::string>>> all = {
        {47, {"x"}}, {48, {"x"}}, {49, {"x"}}, {50, {}}, {51, {"left"}}};
    for (const auto& [type, arguments] : all) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, arguments);
        // Picks the entry point that does not match the action's input type. The states carry
        // non-zero values and a press, so an action that wrongly listened would move the fixation
        // or close an eye.
        if (action->inputType == PeripheralAction::kAxisInput) {
            action->ApplyButton(context, Button(true, 1.0f, 1.0f));
        } else {
            action->ApplyAxis(context, Axis(1.0f, 1.0f));
        }
    }
    EXPECT_EQ(Fixation().GetSequence(), 0);
    EXPECT_FALSE(device.GetLeftBlink());
    // Checked as well as the blink, because the flag would also reveal a write that left the
    // values as they were.
    EXPECT_FALSE(device.StateChanged());
}

}  // namespace
