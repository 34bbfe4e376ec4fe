// The input-controller action factory and actions, applied to a device that runs without a server.
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/inputsparsedevice/InputActionFactory.h"
#include "sparsedevices/inputsparsedevice/InputActions.h"
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"
#include "sparsedevices/peripheralactions/ActionMath.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/sparsedevice/testing/ActionFactoryChecks.h"

namespace {

using qvtest::ExpectFactoryCase;
using qvtest::ExpectQuatNear;
using qvtest::ExpectRefusalRecords;
using qvtest::ExpectTypesRefusedQuietly;
using qvtest::ExpectVecNear;
using qvtest::FactoryCaseName;

// The three factory tests below hand this name to the shared checks together with the expected
// messages, so the name of the function they look at is kept in one place.
constexpr const char* kFactoryFunction = "InputActionFactory::CreateAction";

// An input-controller device whose dispatchers exist without a server: no channels, so every change applies at once.
class DispatchedInputDevice : public InputSparseDevice {
public:
    DispatchedInputDevice() : InputSparseDevice(new InputCommandHandler()) {
        // Taken before the first slot is written and held for the whole loop, so the dispatchers
        // are filled in one hold of the mutex.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        for (uint32_t i = 0; i < kControllerCount; ++i) {
            transformDispatchers_[i] = std::make_shared<TransformDispatcher>();
            // The two null pointers stand where channels would go. With them a test can read a
            // pose straight after the action that changed it, without running a pass in between.
            transformDispatchers_[i]->Init("TestInput", 9, nullptr, nullptr);
        }
    }
};

// ---- Factory

struct FactoryCase {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    const std::type_info* built;  // null: refused
    std::string error;            // the error record of a refusal
    // What the built action keeps: its axis, or its button / gesture type / touch component and touch index.
    glm::vec3 axis = glm::vec3(0.0f);
    // -1 means that the action keeps no such value. A touch pressure action, for example, has a
    // touch index but nothing for this field, so its cases write -1 here and the index in the next
    // one.
    int32_t first = -1;
    int32_t second = -1;
};

// The construction values of an action, in the fields of FactoryCase.
void KeptValues(const PeripheralAction& action, glm::vec3& axis, int32_t& first, int32_t& second) {
    // The classes are tried one after another, and a match writes only the values it has, so the
    // caller must preset all three outputs. An action that keeps nothing, such as a trigger
    // action, matches no branch and leaves the presets alone. A new action class with construction
    // values needs a branch here, or its expected values are compared with the presets.
    if (auto* a = dynamic_cast<const ActionMoveInputController*>(&action)) {
        axis = a->axis;
    } else if (auto* b = dynamic_cast<const ActionRotateInputController*>(&action)) {
        axis = b->axis;
    } else if (auto* c = dynamic_cast<const ActionButtonMoveInputController*>(&action)) {
        axis = c->axis;
    } else if (auto* d = dynamic_cast<const ActionButtonRotateInputController*>(&action)) {
        axis = d->axis;
    } else if (auto* e = dynamic_cast<const ActionInputControllerButton*>(&action)) {
        first = e->button;
    } else if (auto* f = dynamic_cast<const ActionInputControllerGesture*>(&action)) {
        first = f->gestureType;
    } else if (auto* g = dynamic_cast<const ActionInputControllerTouch*>(&action)) {
        first = g->component;
        second = g->touchIndex;
    } else if (auto* h = dynamic_cast<const ActionInputControllerTouchPressure*>(&action)) {
        // The first value is left at its preset, as a pressure action is tied to a touch but to no
        // component of it.
        second = h->touchIndex;
    } else if (auto* i = dynamic_cast<const ActionInputControllerTouchPressureToggle*>(&action)) {
        second = i->touchIndex;
    } else if (auto* j = dynamic_cast<const ActionToggleAbsoluteInputControllerMovement*>(&action)) {
        // The flag becomes a number to fit the field. A new toggle is not latched, so its case
        // expects 0, which differs from the -1 of an action without a value.
        first = j->latched ? 1 : 0;
    }
}

// Built and refused cases share one table, and trailing fields are left out where the defaults
// fit. Types 25 and 27 expect the negated axis, 26 and 28 the positive one: 25 with "z" gives (0,
// 0, -1), 28 with "z" gives (0, 0, 1). The gesture rows follow type minus 35: 36 keeps 1, 40 keeps
// 5 and 45 keeps 10.
TEST(InputActionFactory, BuildsEachTypeFromItsArguments) {
    const std::string count = "Invalid number of arguments for action ";
    // Types that need no argument, such as 24, 30, 32 and 40, accept surplus ones, while a type
    // that needs some refuses a wrong count. Arguments are matched as exact text: "X" is refused
    // where "x" is accepted, and "01" where "1" is.
    const FactoryCase cases[] = {
        {22, {"x"}, &typeid(ActionMoveInputController), "", {1, 0, 0}},
        {22, {}, nullptr, count + "22"},
        {22, {"x", "y"}, nullptr, count + "22"},
        {23, {"y"}, &typeid(ActionRotateInputController), "", {0, 1, 0}},
        {23, {"X"}, nullptr, "Invalid argument X for action type 23 - should be x, y, or z"},
        {24, {}, &typeid(ActionResetInputControllerTransform), ""},
        {24, {"any", "thing"}, &typeid(ActionResetInputControllerTransform), ""},
        {25, {"z"}, &typeid(ActionButtonMoveInputController), "", {0, 0, -1}},
        {26, {"x"}, &typeid(ActionButtonMoveInputController), "", {1, 0, 0}},
        {27, {"y"}, &typeid(ActionButtonRotateInputController), "", {0, -1, 0}},
        {28, {"z"}, &typeid(ActionButtonRotateInputController), "", {0, 0, 1}},
        {28, {"x", "y"}, nullptr, count + "28"},
        {29, {}, &typeid(ActionInputControllerButton), "", {}, 3},
        {30, {"ignored"}, &typeid(ActionInputControllerButton), "", {}, 4},
        {31, {}, &typeid(ActionInputControllerTrigger), ""},
        {32, {"a", "b", "c"}, &typeid(ActionInputControllerTriggerDown), ""},
        {33, {"x", "0"}, &typeid(ActionInputControllerTouch), "", {}, 0, 0},
        {33, {"y", "1"}, &typeid(ActionInputControllerTouch), "", {}, 1, 1},
        {33, {"z", "1"}, &typeid(ActionInputControllerTouch), "", {}, 2, 1},
        {33, {"x", "2"}, nullptr, "Invalid argument 2 for action type 33 - should be 0 or 1"},
        {33, {"X", "0"}, nullptr, "Invalid argument X for action type 33 - should be x, y, or z"},
        {33, {"x"}, nullptr, count + "33"},
        {34, {"1"}, &typeid(ActionInputControllerTouchPressure), "", {}, -1, 1},
        {34, {"01"}, nullptr, "Invalid argument 01 for action type 34 - should be 0 or 1"},
        {34, {}, nullptr, count + "34"},
        {35, {"0"}, &typeid(ActionInputControllerTouchPressureToggle), "", {}, -1, 0},
        {35, {"0", "1"}, nullptr, count + "35"},
        {36, {}, &typeid(ActionInputControllerGesture), "", {}, 1},
        {40, {"x"}, &typeid(ActionInputControllerGesture), "", {}, 5},
        {45, {"zz", "yy"}, &typeid(ActionInputControllerGesture), "", {}, 10},
        {46, {}, &typeid(ActionToggleAbsoluteInputControllerMovement), "", {}, 0},
    };
    // One factory serves all rows, so a refusal must leave it able to build the next action.
    InputActionFactory factory;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(FactoryCaseName(c.type, c.arguments));
        const std::shared_ptr<PeripheralAction> action =
            ExpectFactoryCase(factory, kFactoryFunction, c.type, c.arguments, c.built, c.error);
        // A refused row has no values to compare. An action that is null although the row expects
        // one is skipped too, because KeptValues is given the dereferenced pointer.
        if (c.built == nullptr || action == nullptr) {
            continue;
        }
        // Set anew in every round to the defaults of FactoryCase. KeptValues leaves alone what an
        // action does not have, so values from an earlier row would otherwise be compared with
        // this one.
        glm::vec3 axis(0.0f);
        int32_t first = -1;
        int32_t second = -1;
        KeptValues(*action, axis, first, second);
        // An exact comparison is enough, since the axes consist of 0, 1 and -1, and a component of
        // -0 still equals 0.
        EXPECT_EQ(axis, c.axis);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        // Written out apart from the table, so a new axis type has to be added here as well. Types
        // 32 and 35 act on the trigger and on the touch force like 31 and 34, but they are button
        // inputs.
        const bool axisInput = c.type == 22 || c.type == 23 || c.type == 31 || c.type == 33 || c.type == 34;
        EXPECT_EQ(action->inputType, axisInput ? PeripheralAction::kAxisInput : PeripheralAction::kButtonInput);
    }
}

TEST(InputActionFactory, OtherFactoriesTypesAreRefusedAndLoggedOnlyWhenVerbose) {
    InputActionFactory factory;
    // 21 and 47 are the direct neighbours of 22 and 46, the lowest and highest types built above.
    // The argument "x" would suit a move or rotate action, so the refusal is due to the type and
    // not to the argument.
    ExpectTypesRefusedQuietly(factory, kFactoryFunction, {-1, 0, 6, 7, 21, 47, 51, 52}, {"x"});
}

// Every argument error of this factory is raw: logged whatever the level, without the prefix.
TEST(InputActionFactory, ArgumentErrorsAreRawRecords) {
    InputActionFactory factory;
    // The true at the end of a row is the mark of a raw record. The two rows of type 33 with two
    // arguments have one bad argument each, so the message shows which of the two was refused.
    ExpectRefusalRecords(factory, kFactoryFunction,
                         {
                             {22, {}, "Invalid number of arguments for action 22", true},
                             {27, {"x", "y"}, "Invalid number of arguments for action 27", true},
                             {23, {"X"}, "Invalid argument X for action type 23 - should be x, y, or z", true},
                             {33, {"x"}, "Invalid number of arguments for action 33", true},
                             {33, {"X", "0"}, "Invalid argument X for action type 33 - should be x, y, or z", true},
                             {33, {"x", "2"}, "Invalid argument 2 for action type 33 - should be 0 or 1", true},
                             {34, {}, "Invalid number of arguments for action 34", true},
                             {34, {"01"}, "Invalid argument 01 for action type 34 - should be 0 or 1", true},
                             {35, {"0", "1"}, "Invalid number of arguments for action 35", true},
                             {35, {"-1"}, "Invalid argument -1 for action type 35 - should be 0 or 1", true},
                         });
}

// ---- Actions

class InputActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The context gets plain pointers to members of the fixture. A test that wants no device
        // or no settings sets the pointer to null afterwards. gtest builds a new fixture object
        // for each test, so poses, touches and pressure flags start afresh.
        context.inputDevice = &device;
        context.settings = &settings;
    }

    std::shared_ptr<PeripheralAction> Make(PeripheralActionType type, const std::vector<std::string>& arguments) {
        std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, arguments);
        // ASSERT cannot be used in a function that returns a value, so a refusal is reported here
        // and the null is still returned. Callers use the result unchecked and must therefore pass
        // arguments that the factory accepts.
        EXPECT_NE(action, nullptr);
        return action;
    }

    static PeripheralAxisState Axis(float value, int32_t controller = 0, float scale = 1.0f) {
        // The gain keeps its default, and a test that needs another sets it on the result. Note
        // the order of the parameters: Axis(0.5f, 1, 2.0f) is value 0.5 on controller 1 with scale
        // 2.
        PeripheralAxisState state;
        state.value = value;
        state.scale = scale;
        state.index = controller;
        return state;
    }

    static PeripheralButtonState Button(bool pressed, int32_t controller = 0) {
        // Translation, rotation and scale keep their defaults. The move and turn tests fill them
        // in on the returned state.
        PeripheralButtonState state;
        state.pressed = pressed;
        state.index = controller;
        return state;
    }

    // x and y of the result are the place of the touch, z is its force.
    glm::vec3 Touch(uint32_t controller, uint32_t touch) { return device.GetInputControllerTouch(controller, touch); }

    // Declared before the context that points to it. Members are destroyed in reverse order, so
    // the device outlives that pointer.
    DispatchedInputDevice device;
    PeripheralSettings settings;
    PeripheralActionContext context;
    InputActionFactory factory;
};

TEST_F(InputActionTest, MoveIsAlongTheControllersOwnAxesUnlessMovementIsAbsolute) {
    const auto move = Make(22, {"x"});
    const glm::quat quarterAboutY = glm::angleAxis(static_cast<float>(M_PI / 2), glm::vec3(0, 1, 0));
    // A quarter turn about y carries the x axis of the controller to (0, 0, -1), which is why the
    // first move along x shows up in z.
    device.GetTransformDispatcher(1)->SetOrientation(quarterAboutY);

    move->ApplyAxis(context, Axis(1.0f, 1));
    ExpectVecNear(device.GetTransformDispatcher(1)->GetPosition(), glm::vec3(0, 0, -1));
    // The action already exists when the setting changes and still obeys it, so the setting is
    // read when the input is applied and not when the action is built.
    settings.absoluteControllerMovement = true;
    // 0.5 times scale 2 is one unit along the world's x axis, although the controller is still
    // turned: (0, 0, -1) becomes (1, 0, -1).
    move->ApplyAxis(context, Axis(0.5f, 1, 2.0f));
    ExpectVecNear(device.GetTransformDispatcher(1)->GetPosition(), glm::vec3(1, 0, -1));
    // Controller 0 did not move.
    EXPECT_EQ(device.GetTransformDispatcher(0)->GetPosition(), glm::vec3(0, 0, 0));
}

TEST_F(InputActionTest, RotateTurnsByTheNegatedProductBeforeTheCurrentOrientation) {
    const auto rotate = Make(23, {"y"});
    // Value 1 times the default scale 1, negated, is a turn of -1 radian.
    rotate->ApplyAxis(context, Axis(1.0f, 0));
    ExpectQuatNear(device.GetTransformDispatcher(0)->GetOrientation(), glm::angleAxis(-1.0f, glm::vec3(0, 1, 0)));

    // The new rotation goes on the left: turning about x after a turn about y is R(x) * R(y).
    const auto aboutX = Make(23, {"x"});
    // 0.5 times -1 is -0.5, and the negation makes it +0.5 radian. Quaternion products do not
    // commute, so the opposite order would give another orientation and fail the comparison.
    aboutX->ApplyAxis(context, Axis(0.5f, 0, -1.0f));
    ExpectQuatNear(device.GetTransformDispatcher(0)->GetOrientation(),
                   glm::angleAxis(0.5f, glm::vec3(1, 0, 0)) * glm::angleAxis(-1.0f, glm::vec3(0, 1, 0)));
}

TEST_F(InputActionTest, ButtonMovesAndTurnsOnPressOnly) {
    const auto move = Make(26, {"y"});
    PeripheralButtonState press = Button(true, 1);
    // Translation 2 times scale 0.5 moves the controller by one unit.
    press.translation = 2.0f;
    press.scale = 0.5f;
    move->ApplyButton(context, press);
    ExpectVecNear(device.GetTransformDispatcher(1)->GetPosition(), glm::vec3(0, 1, 0));
    // A copy of the press with the same translation and scale, so the cleared flag alone explains
    // why the position stays.
    PeripheralButtonState release = press;
    release.pressed = false;
    move->ApplyButton(context, release);
    ExpectVecNear(device.GetTransformDispatcher(1)->GetPosition(), glm::vec3(0, 1, 0));
    // The negated axis moves the other way.
    Make(25, {"y"})->ApplyButton(context, press);
    ExpectVecNear(device.GetTransformDispatcher(1)->GetPosition(), glm::vec3(0, 0, 0));

    PeripheralButtonState turn = Button(true, 0);
    // 0.25 times scale 2 is 0.5. Type 28 has the positive axis, yet the turn is by -0.5 radian,
    // because button turns negate the product as axis turns do.
    turn.rotation = 0.25f;
    turn.scale = 2.0f;
    const auto rotate = Make(28, {"z"});
    rotate->ApplyButton(context, turn);
    ExpectQuatNear(device.GetTransformDispatcher(0)->GetOrientation(), glm::angleAxis(-0.5f, glm::vec3(0, 0, 1)));
    turn.pressed = false;
    rotate->ApplyButton(context, turn);
    ExpectQuatNear(device.GetTransformDispatcher(0)->GetOrientation(), glm::angleAxis(-0.5f, glm::vec3(0, 0, 1)));
}

TEST_F(InputActionTest, ResetIsRequestedOnPressAndAnnouncedOnceByTheNextPass) {
    const auto reset = Make(24, {});
    // A release comes first, and the pass after it must find nothing to announce.
    reset->ApplyButton(context, Button(false, 1));
    device.OnUpdate();
    EXPECT_TRUE(device.GetPendingEvents().empty());
    // Set before the request, so the event can show that it carries the current pose. The
    // orientation is never touched and stays the identity, with w equal to 1.
    device.GetTransformDispatcher(1)->SetPosition(glm::vec3(1, 2, 3));
    reset->ApplyButton(context, Button(true, 1));
    // The second press falls before the same pass. A request is remembered and not counted, so
    // both give one event.
    reset->ApplyButton(context, Button(true, 1));
    device.OnUpdate();
    const std::vector<SparseDevice::PendingEvent> events = device.GetPendingEvents();
    // Fatal on a mismatch, because the first element is accessed below.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].typeName, "qv.sd.InputControllerResetEvent");
    qv::sd::InputControllerResetEvent event;
    ASSERT_TRUE(event.ParseFromString(events[0].payload));
    EXPECT_EQ(event.controller_id(), 1u);
    EXPECT_EQ(event.position().y(), 2.0f);
    EXPECT_EQ(event.orientation().w(), 1.0f);
}

TEST_F(InputActionTest, ButtonsAndTrigger) {
    const auto bumper = Make(29, {});
    const auto homeTap = Make(30, {});
    // The two buttons go to different controllers, so a mix-up of either the controller or the
    // button would show.
    bumper->ApplyButton(context, Button(true, 1));
    homeTap->ApplyButton(context, Button(true, 0));
    EXPECT_TRUE(device.GetButtonPressed(1, qv::sd::QVInputControllerButton_Bumper));
    EXPECT_FALSE(device.GetButtonPressed(0, qv::sd::QVInputControllerButton_Bumper));
    EXPECT_TRUE(device.GetButtonPressed(0, qv::sd::QVInputControllerButton_HomeTap));
    bumper->ApplyButton(context, Button(false, 1));
    EXPECT_FALSE(device.GetButtonPressed(1, qv::sd::QVInputControllerButton_Bumper));

    const auto trigger = Make(31, {});
    trigger->ApplyAxis(context, Axis(0.4f, 1));
    EXPECT_EQ(device.GetInputControllerTrigger(1), 0.4f);
    // Values up to 1 are stored as they are, and 1.7 is clamped to 1.
    trigger->ApplyAxis(context, Axis(1.7f, 1));
    EXPECT_EQ(device.GetInputControllerTrigger(1), 1.0f);
    const auto down = Make(32, {});
    // Type 32 knows only the two ends of the trigger: a release stores 0 over the 1 left by the
    // axis action, and a press stores 1.
    down->ApplyButton(context, Button(false, 1));
    EXPECT_EQ(device.GetInputControllerTrigger(1), 0.0f);
    down->ApplyButton(context, Button(true, 1));
    EXPECT_EQ(device.GetInputControllerTrigger(1), 1.0f);
}

TEST_F(InputActionTest, TouchTakesOutTheDeadZoneAndScalesByGain) {
    struct Case {
        float value;
        float gain;
        float expected;
    };
    // The expected values fit (|value| - 0.2) / 0.8 with the sign put back, times the gain: 0.6
    // gives 0.4 / 0.8 = 0.5, and gain 0.5 halves that to 0.25. 0.1 lies inside the dead zone and
    // gives 0.
    const Case cases[] = {{0.1f, 1, 0}, {0.6f, 1, 0.5f},   {-1, 1, -1},
                          {1, 1, 1},    {-0.6f, 1, -0.5f}, {0.6f, 0.5f, 0.25f}};
    const auto touchX = Make(33, {"x", "1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " gain " + std::to_string(c.gain));
        PeripheralAxisState state = Axis(c.value, 0);
        state.gain = c.gain;
        touchX->ApplyAxis(context, state);
        // Compared with a tolerance, since the scaling rounds. The y coordinate is compared
        // exactly because an x action must not touch it.
        EXPECT_NEAR(Touch(0, 1).x, c.expected, 1e-6f);
        EXPECT_EQ(Touch(0, 1).y, 0.0f);
        // Away from the centre the touch takes the configured pressure (1 without a setting).
        EXPECT_EQ(Touch(0, 1).z, c.expected == 0.0f ? 0.0f : 1.0f);
    }
    // The other touch stays as it was; an action on the "z" axis drives neither coordinate.
    EXPECT_EQ(Touch(0, 0), glm::vec3(0, 0, 0));
    Make(33, {"z", "1"})->ApplyAxis(context, Axis(0.9f, 0));
    // 0.25 is what the last case of the table left behind.
    EXPECT_NEAR(Touch(0, 1).x, 0.25f, 1e-6f);
    EXPECT_EQ(Touch(0, 1).y, 0.0f);
}

TEST_F(InputActionTest, TouchForceComesFromTheConfiguredPressureOfItsController) {
    const auto touchY = Make(33, {"y", "0"});
    // 0.1 lies in the dead zone, so the touch stays at the centre and gets no force either.
    touchY->ApplyAxis(context, Axis(0.1f, 1));
    EXPECT_EQ(Touch(1, 0), glm::vec3(0, 0, 0));
    touchY->ApplyAxis(context, Axis(1.0f, 1));
    EXPECT_EQ(Touch(1, 0), glm::vec3(0, 1, 1));

    // The key ends in the number of the controller, counted from 0. One setting is stored as a
    // float and the other as an integer, since both kinds are accepted.
    settings.configuration.GetMutableValue("TouchPressure1").set_float_value(0.3f);
    settings.configuration.GetMutableValue("TouchPressure0").set_int_value(0);
    touchY->ApplyAxis(context, Axis(1.0f, 1));
    EXPECT_EQ(Touch(1, 0).z, 0.3f);
    // With a configured force of 0 the touch still moves: y becomes -1 while z stays 0.
    touchY->ApplyAxis(context, Axis(-1.0f, 0));
    EXPECT_EQ(Touch(0, 0), glm::vec3(0, -1, 0));
    // A setting that is not a number gives 1, with the warning.
    settings.configuration.GetMutableValue("TouchPressure1").set_string_value("firm");
    qvtest::LogCapture log;
    touchY->ApplyAxis(context, Axis(1.0f, 1));
    EXPECT_EQ(Touch(1, 0).z, 1.0f);
    EXPECT_TRUE(log.Mentions("Expected float or integer for 'TouchPressure1'")) << log.Dump();
    // Without settings the default applies.
    context.settings = nullptr;
    // The setting that is not a number is still stored, but the context no longer points to it, so
    // the force is 1 again.
    touchY->ApplyAxis(context, Axis(0.8f, 1));
    EXPECT_EQ(Touch(1, 0).z, 1.0f);
}

TEST_F(InputActionTest, PressureHeldByAPressureActionIsKeptByTouchMoves) {
    const auto pressure = Make(34, {"0"});
    const auto touchX = Make(33, {"x", "0"});
    // The axis range from -1 to 1 is mapped to a force from 0 to 1 by (value + 1) / 2: 0.5 gives
    // 0.75, 0 gives 0.5 and -1 gives 0.
    pressure->ApplyAxis(context, Axis(0.5f, 1));
    EXPECT_EQ(Touch(1, 0).z, 0.75f);
    EXPECT_TRUE(context.GetTouchPressureActive(1, 0));
    // Without the flag this move would set the default force 1. While the flag is set, the touch
    // action changes the coordinates and leaves 0.75 in place.
    touchX->ApplyAxis(context, Axis(1.0f, 1));
    EXPECT_EQ(Touch(1, 0), glm::vec3(1, 0, 0.75f));
    // Back to the centre, the held force stays too.
    touchX->ApplyAxis(context, Axis(0.0f, 1));
    EXPECT_EQ(Touch(1, 0), glm::vec3(0, 0, 0.75f));

    // Value -1 gives force 0 and hands the force back to the touch actions.
    pressure->ApplyAxis(context, Axis(-1.0f, 1));
    EXPECT_EQ(Touch(1, 0).z, 0.0f);
    EXPECT_FALSE(context.GetTouchPressureActive(1, 0));
    // The flag is down again, so the touch action supplies its own force, the default 1.
    touchX->ApplyAxis(context, Axis(1.0f, 1));
    EXPECT_EQ(Touch(1, 0).z, 1.0f);

    pressure->ApplyAxis(context, Axis(0.0f, 1));
    EXPECT_EQ(Touch(1, 0).z, 0.5f);
    // A negative scale negates the force: the device stores 0 while the flag stays set.
    pressure->ApplyAxis(context, Axis(0.0f, 1, -1.0f));
    // 0.5 times scale -1 is -0.5, which lies below the range of forces the device keeps.
    EXPECT_EQ(Touch(1, 0).z, 0.0f);
    EXPECT_TRUE(context.GetTouchPressureActive(1, 0));
}

TEST_F(InputActionTest, PressureToggleHoldsFullForceWhilePressed) {
    // A place with two different coordinates and no force, so the comparisons below show that the
    // toggle changes the force alone.
    device.MoveTouch(0, 1, 0.25f, -0.5f, 0.0f);
    const auto toggle = Make(35, {"1"});
    toggle->ApplyButton(context, Button(true, 0));
    EXPECT_EQ(Touch(0, 1), glm::vec3(0.25f, -0.5f, 1.0f));
    EXPECT_TRUE(context.GetTouchPressureActive(0, 1));
    // A second press without a release keeps the force at 1. The action follows the button and
    // does not flip on every press.
    toggle->ApplyButton(context, Button(true, 0));
    EXPECT_EQ(Touch(0, 1).z, 1.0f);
    toggle->ApplyButton(context, Button(false, 0));
    EXPECT_EQ(Touch(0, 1), glm::vec3(0.25f, -0.5f, 0.0f));
    EXPECT_FALSE(context.GetTouchPressureActive(0, 1));
}

TEST_F(InputActionTest, GesturePressStartsOrContinuesAndReleaseEnds) {
    const auto gesture = Make(38, {});  // gesture type 3
    // A gesture of another type is already running, so the first press has to start type 3 instead
    // of continuing what it finds.
    TouchpadGestureData other{};
    other.type = 7;
    device.StartTouchpadGesture(0, other);

    struct Step {
        bool pressed;
        int32_t state;  // the controller's gesture state afterwards
    };
    // A press starts the gesture (2) while the controller holds another type and continues it (1)
    // while it holds type 3. The type outlives the release, so the press in the fourth step gives
    // 1 and not 2.
    const Step steps[] = {{true, 2}, {true, 1}, {false, 0}, {true, 1}, {false, 0}};
    for (const Step& step : steps) {
        gesture->ApplyButton(context, Button(step.pressed, 0));
        EXPECT_EQ(device.GetInputState(0).touchpad_gesture_state, step.state);
        EXPECT_EQ(device.GetInputControllerActiveTouchpadGestureType(0), 3);
        // The type alone does not make a gesture active: after a release it is still 3, but the
        // state is 0.
        EXPECT_EQ(device.GetTouchpadGestureTypeActive(0, 3), step.state != 0);
    }
    EXPECT_EQ(device.GetInputControllerActiveTouchpadGestureType(1), 0);
}

TEST_F(InputActionTest, ToggleFiresOnTheReleaseThatFollowsAPress) {
    // One action serves all steps, because the latch that remembers a press lives in the action
    // object.
    const auto toggle = Make(46, {});
    context.inputDevice = nullptr;  // needs none
    struct Step {
        bool pressed;
        bool raised;
    };
    // The very first release raises as well; a second release without a press does not.
    const Step steps[] = {{false, true}, {false, false}, {true, false}, {true, false}, {false, true}, {false, false}};
    for (const Step& step : steps) {
        toggle->ApplyButton(context, Button(step.pressed));
        // Taking the request also clears it, otherwise the second release would still find the one
        // raised by the first.
        EXPECT_EQ(context.TakeToggleAbsoluteControllerMovementRequest(), step.raised);
    }
}

TEST_F(InputActionTest, WithoutDeviceNothingHappensAndAnInvalidControllerChangesNothing) {
    // Type 46 is left out because it works without a device and would raise its request.
    const std::vector<std::pair<PeripheralActionType, std::vector<std::string>>> all = {
        {22, {"x"}}, {23, {"x"}}, {24, {}}, {25, {"x"}},      {26, {"x"}}, {27, {"x"}}, {28, {"x"}}, {29, {}},
        {30, {}},    {31, {}},    {32, {}}, {33, {"x", "0"}}, {34, {"0"}}, {35, {"0"}}, {36, {}},    {45, {}},
    };
    // 0.9 lies outside the dead zone, and translation and rotation are not 0, so a missing effect
    // cannot come from an input that does nothing.
    PeripheralAxisState axis = Axis(0.9f, 0);
    PeripheralButtonState button = Button(true, 0);
    button.translation = 1.0f;
    button.rotation = 1.0f;
    {
        context.inputDevice = nullptr;
        qvtest::LogCapture log;
        for (const auto& [type, arguments] : all) {
            const auto action = Make(type, arguments);
            action->ApplyAxis(context, axis);
            // Both calls are made on each action whatever its kind of input, so the call of the
            // other kind must be harmless as well.
            action->ApplyButton(context, button);
        }
        EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
        EXPECT_FALSE(context.GetTouchPressureActive(0, 0));
    }

    context.inputDevice = &device;
    // 2 is one past the last controller. -1 must be refused as well, and the message has to show
    // it as -1 and not as a large unsigned number.
    for (int32_t controller : {2, -1}) {
        SCOPED_TRACE("controller " + std::to_string(controller));
        axis.index = controller;
        button.index = controller;
        // A capture for each controller, so a record about controller 2 cannot satisfy the check
        // for -1.
        qvtest::LogCapture log;
        for (const auto& [type, arguments] : all) {
            const auto action = Make(type, arguments);
            action->ApplyAxis(context, axis);
            action->ApplyButton(context, button);
        }
        EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::GetTransformDispatcher",
                            "Invalid controller ID " + std::to_string(controller)))
            << log.Dump();
        EXPECT_TRUE(log.Has(kLogLevelError, "InputSparseDevice::MoveTouch",
                            "Invalid controller ID " + std::to_string(controller)));
    }
    for (uint32_t controller = 0; controller < 2; ++controller) {
        const ControllerInputState state = device.GetInputState(controller);
        EXPECT_EQ(state.trigger_normalized, 0.0f);
        // 3 and 4 are the buttons that types 29 and 30 keep, the only ones the listed actions
        // could have pressed.
        EXPECT_FALSE(state.button_state[3] || state.button_state[4]);
        EXPECT_EQ(Touch(controller, 0), glm::vec3(0, 0, 0));
        EXPECT_EQ(state.touchpad_gesture_state, 0);
        EXPECT_EQ(device.GetTransformDispatcher(controller)->GetPosition(), glm::vec3(0, 0, 0));
    }
    EXPECT_FALSE(context.GetTouchPressureActive(0, 0));
    EXPECT_FALSE(context.GetTouchPressureActive(1, 0));
    // A reset of a controller that does not exist must not be left waiting, so this pass has
    // nothing to announce.
    device.OnUpdate();
    EXPECT_TRUE(device.GetPendingEvents().empty());
}

}  // namespace
