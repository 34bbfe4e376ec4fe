/*
 * Checks which action the factory builds from a type number and its string arguments, which
 * arguments it refuses and with what error, and what the built actions do to a device. The factory
 * tests are tables and look at the fields of the action; the action tests send button or axis
 * input through a context that points at a device, then read the key pose or hand centre back.
 * Moves and turns add to the pose left by the steps before them, so the order of steps inside a
 * test matters.
 */
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/TransformDispatcher.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingActionFactory.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingActions.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"
#include "sparsedevices/peripheralactions/PeripheralActionContext.h"
#include "sparsedevices/sparsedevice/testing/ActionFactoryChecks.h"

namespace {

using qvtest::ExpectFactoryCase;
using qvtest::ExpectRefusalRecords;
using qvtest::ExpectTypesRefusedQuietly;
using qvtest::FactoryCaseName;
using Hand = HandTrackingSparseDevice::HandTrackingHandIndex;

constexpr const char* kFactoryFunction = "HandTrackingActionFactory::CreateAction";
constexpr Hand kLeft = HandTrackingSparseDevice::Left;
constexpr Hand kRight = HandTrackingSparseDevice::Right;

// A hand-tracking device whose hand centres exist without a server: no channels, so every change applies at once.
class CenteredHandDevice : public HandTrackingSparseDevice {
public:
    // The hand records are protected in the base class, hence the subclass. The lock follows the
    // base's rule that handCenter is replaced under dispatcherMutex_.
    CenteredHandDevice() {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        for (HandRecord& record : hands_) {
            record.handCenter = std::make_shared<TransformDispatcher>();
            record.handCenter->Init("TestHands", 7, nullptr, nullptr);
        }
    }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// read the test goes on.
int32_t KeyPose(HandTrackingSparseDevice& device, Hand hand) {
    HandTrackingState state{};
    EXPECT_TRUE(device.GetHandTrackingState(hand, &state));
    return state.keypose;
}

// Reads the whole state and writes it back with one field changed, so confidences and keypoint
// mask survive. A failed ASSERT leaves only this helper, not the calling test.
void SetKeyPose(HandTrackingSparseDevice& device, Hand hand, int32_t keyPose) {
    HandTrackingState state{};
    ASSERT_TRUE(device.GetHandTrackingState(hand, &state));
    state.keypose = keyPose;
    ASSERT_TRUE(device.SetHandTrackingState(hand, state));
}

void ExpectPosition(const TransformData& transform, float x, float y, float z) {
    EXPECT_FLOAT_EQ(transform.position.x, x);
    EXPECT_FLOAT_EQ(transform.position.y, y);
    EXPECT_FLOAT_EQ(transform.position.z, z);
}

// Compares component by component. A quaternion and its negative describe the same rotation but
// fail here, so the expected value needs the same sign as the result.
void ExpectRotation(const TransformData& transform, const glm::quat& expected) {
    EXPECT_NEAR(transform.rotation.x, expected.x, 1e-5f);
    EXPECT_NEAR(transform.rotation.y, expected.y, 1e-5f);
    EXPECT_NEAR(transform.rotation.z, expected.z, 1e-5f);
    EXPECT_NEAR(transform.rotation.w, expected.w, 1e-5f);
}

// The step travels in scale. The two rates are deliberately neither 0 nor 1, so an action that did
// use one would give a visibly different result.
PeripheralButtonState Button(bool pressed, float step) {
    PeripheralButtonState button;
    button.pressed = pressed;
    button.scale = step;
    button.translation = 7.0f;  // the move rate: no hand action reads it
    button.rotation = 9.0f;     // the turn rate: likewise
    return button;
}

// The gain of 5 works the same way: a move that multiplied by it would land five times too far.
PeripheralAxisState Axis(float value, float step) {
    PeripheralAxisState axis;
    axis.value = value;
    axis.scale = step;
    axis.gain = 5.0f;  // no hand action reads it
    return axis;
}

// ---- Factory

struct FactoryCase {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    const std::type_info* built;  // null: refused
    int32_t keyPose;              // for the key-pose actions
    glm::vec3 axis;               // for the hand-centre actions
    Hand hand;
    std::string error;  // the error record of a refusal
};

TEST(HandTrackingActionFactory, BuildsEachTypeFromItsArguments) {
    const glm::vec3 none(0.0f);
    // For types 7 to 14 the key pose is the type minus 7, so 12 gives 5; type 15 breaks the
    // pattern and gives 9, the no-hand pose. Types 17 and 20 negate the unit axis, 18 and 21 keep
    // it. Names are case-sensitive, so "Left" and "X" are refused. The axis comes before the hand:
    // {"left", "x"} for type 18 is reported as a bad axis named left.
    const FactoryCase cases[] = {
        {7, {"left"}, &typeid(ActionHandTracking), 0, none, kLeft, ""},
        {8, {"right"}, &typeid(ActionHandTracking), 1, none, kRight, ""},
        {9, {"left"}, &typeid(ActionHandTracking), 2, none, kLeft, ""},
        {10, {"left"}, &typeid(ActionHandTracking), 3, none, kLeft, ""},
        {11, {"left"}, &typeid(ActionHandTracking), 4, none, kLeft, ""},
        {12, {"left"}, &typeid(ActionHandTracking), 5, none, kLeft, ""},
        {13, {"left"}, &typeid(ActionHandTracking), 6, none, kLeft, ""},
        {14, {"right"}, &typeid(ActionHandTracking), 7, none, kRight, ""},
        {15, {"left"}, &typeid(ActionHandTracking), 9, none, kLeft, ""},
        {7, {"Left"}, nullptr, 0, none, kLeft, "Invalid argument Left for hand, should be left or right"},
        {7, {"left", "x"}, nullptr, 0, none, kLeft, "Invalid number of arguments for action 7"},
        {15, {}, nullptr, 0, none, kLeft, "Invalid number of arguments for action 15"},
        {16, {"x", "left"}, &typeid(ActionMoveHandCenter), 0, {1, 0, 0}, kLeft, ""},
        {17, {"y", "right"}, &typeid(ActionButtonMoveHandCenter), 0, {0, -1, 0}, kRight, ""},
        {18, {"z", "left"}, &typeid(ActionButtonMoveHandCenter), 0, {0, 0, 1}, kLeft, ""},
        {19, {"x", "right"}, &typeid(ActionRotateHandCenter), 0, {1, 0, 0}, kRight, ""},
        {20, {"z", "left"}, &typeid(ActionButtonRotateHandCenter), 0, {0, 0, -1}, kLeft, ""},
        {21, {"y", "left"}, &typeid(ActionButtonRotateHandCenter), 0, {0, 1, 0}, kLeft, ""},
        {16, {"w", "left"}, nullptr, 0, none, kLeft, "Invalid argument w for action type 16 - should be x, y, or z"},
        {21, {"X", "left"}, nullptr, 0, none, kLeft, "Invalid argument X for action type 21 - should be x, y, or z"},
        {16, {"x", "up"}, nullptr, 0, none, kLeft, "Invalid argument up for hand, should be left or right"},
        {18, {"left", "x"}, nullptr, 0, none, kLeft, "Invalid argument left for action type 18 - should be x, y, or z"},
        {16, {"x"}, nullptr, 0, none, kLeft, "Invalid number of arguments for action 16"},
        {20, {"x", "left", "now"}, nullptr, 0, none, kLeft, "Invalid number of arguments for action 20"},
    };
    HandTrackingActionFactory factory;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(FactoryCaseName(c.type, c.arguments));
        const std::shared_ptr<PeripheralAction> action =
            ExpectFactoryCase(factory, kFactoryFunction, c.type, c.arguments, c.built, c.error);
        // A refused case has no action whose fields could be checked.
        if (c.built == nullptr) {
            continue;
        }
        // Stops the test here, since the next lines dereference the action.
        ASSERT_NE(action, nullptr);
        // Only 16 and 19 take axis input; the other types built in this table are driven by
        // buttons.
        const bool axisInput = c.type == 16 || c.type == 19;
        EXPECT_EQ(action->inputType, axisInput ? PeripheralAction::kAxisInput : PeripheralAction::kButtonInput);
        // The class decides which fields to compare. An action of some other class would fall
        // through with nothing compared, so a new action class needs its own branch.
        if (auto* keyPose = dynamic_cast<ActionHandTracking*>(action.get())) {
            EXPECT_EQ(keyPose->keyPose, c.keyPose);
            EXPECT_EQ(keyPose->hand, c.hand);
        } else if (auto* move = dynamic_cast<ActionMoveHandCenter*>(action.get())) {
            // Exact comparison works because the components are 0, 1 or -1, and a -0 left by
            // negating an axis still equals 0.
            EXPECT_EQ(move->axis, c.axis);
            EXPECT_EQ(move->hand, c.hand);
        } else if (auto* buttonMove = dynamic_cast<ActionButtonMoveHandCenter*>(action.get())) {
            EXPECT_EQ(buttonMove->axis, c.axis);
            EXPECT_EQ(buttonMove->hand, c.hand);
        } else if (auto* rotate = dynamic_cast<ActionRotateHandCenter*>(action.get())) {
            EXPECT_EQ(rotate->axis, c.axis);
            EXPECT_EQ(rotate->hand, c.hand);
        } else if (auto* buttonRotate = dynamic_cast<ActionButtonRotateHandCenter*>(action.get())) {
            EXPECT_EQ(buttonRotate->axis, c.axis);
            EXPECT_EQ(buttonRotate->hand, c.hand);
        }
    }
}

TEST(HandTrackingActionFactory, OtherFactoriesTypesAreRefusedAndLoggedOnlyWhenVerbose) {
    HandTrackingActionFactory factory;
    // 6 and 22 lie just outside the accepted range of 7 to 21. The arguments are well formed for a
    // hand-centre action, so the type alone is the reason for the refusal.
    ExpectTypesRefusedQuietly(factory, kFactoryFunction, {-1, 0, 6, 22, 46, 47, 51, 52}, {"x", "left"});
}

// A wrong argument count or axis name is a raw error, logged whatever the level; a wrong hand name an ordinary one.
TEST(HandTrackingActionFactory, CountAndAxisErrorsAreRawHandErrorsAreLevelTested) {
    HandTrackingActionFactory factory;
    // The last value of a row says whether the record is raw. In the row {"X", "up"} both names
    // are wrong and the axis error is the one expected, so the axis check has to come before the
    // hand check.
    ExpectRefusalRecords(factory, kFactoryFunction,
                         {
                             {7, {}, "Invalid number of arguments for action 7", true},
                             {15, {"left", "x"}, "Invalid number of arguments for action 15", true},
                             {16, {"x"}, "Invalid number of arguments for action 16", true},
                             {21, {"x", "left", "now"}, "Invalid number of arguments for action 21", true},
                             {16, {"w", "left"}, "Invalid argument w for action type 16 - should be x, y, or z", true},
                             {20, {"X", "up"}, "Invalid argument X for action type 20 - should be x, y, or z", true},
                             {7, {"Left"}, "Invalid argument Left for hand, should be left or right", false},
                             {18, {"y", "up"}, "Invalid argument up for hand, should be left or right", false},
                         });
}

// ---- Actions

class HandTrackingActionTest : public testing::Test {
protected:
    // The context holds a plain pointer to the fixture's device, which therefore has to outlive
    // its use. Each test gets a new fixture and so an untouched device.
    HandTrackingActionTest() { context.handTrackingDevice = &device; }

    // A null action is recorded as a failure but still returned, so a caller that dereferences it
    // would crash after the message.
    std::shared_ptr<PeripheralAction> Make(PeripheralActionType type, const std::vector<std::string>& arguments) {
        std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, arguments);
        EXPECT_NE(action, nullptr);
        return action;
    }

    // The tests count on the starting values of a new device: key pose 9 and a hand centre at the
    // origin for both hands.
    CenteredHandDevice device;
    PeripheralActionContext context;
    HandTrackingActionFactory factory;
};

TEST_F(HandTrackingActionTest, KeyPoseHeldWhilePressedAndNoHandOnRelease) {
    const std::shared_ptr<PeripheralAction> fist = Make(PeripheralActionTypes::kHandTrackingFist, {"right"});
    // Starts from 5 so that the release can tell two behaviours apart: it must give 9, not bring
    // back the pose held before the press.
    SetKeyPose(device, kRight, 5);
    fist->ApplyButton(context, Button(true, 1.0f));
    EXPECT_EQ(KeyPose(device, kRight), 1);
    EXPECT_EQ(KeyPose(device, kLeft), 9);
    fist->ApplyButton(context, Button(false, 1.0f));
    EXPECT_EQ(KeyPose(device, kRight), 9);

    // The "NoHand" action sets 9 either way; the rest of the state is written back as it was.
    HandTrackingState state{};
    ASSERT_TRUE(device.GetHandTrackingState(kLeft, &state));
    state.keypose = 3;
    // 0.25 has an exact float value, so the plain equality below holds if the field is written
    // back untouched.
    state.hand_confidence = 0.25f;
    state.keypoints_mask[4] = true;
    ASSERT_TRUE(device.SetHandTrackingState(kLeft, state));
    const std::shared_ptr<PeripheralAction> noHand = Make(PeripheralActionTypes::kHandTrackingNoHand, {"left"});
    noHand->ApplyButton(context, Button(true, 1.0f));
    ASSERT_TRUE(device.GetHandTrackingState(kLeft, &state));
    EXPECT_EQ(state.keypose, 9);
    EXPECT_EQ(state.hand_confidence, 0.25f);
    EXPECT_TRUE(state.keypoints_mask[4]);
    noHand->ApplyButton(context, Button(false, 1.0f));
    EXPECT_EQ(KeyPose(device, kLeft), 9);
    // A button action ignores axis input.
    fist->ApplyAxis(context, Axis(1.0f, 1.0f));
    EXPECT_EQ(KeyPose(device, kRight), 9);
}

TEST_F(HandTrackingActionTest, MovesGoByValueTimesStepOrByTheSquareOfTheButtonStep) {
    // Value times step: -2 x 0.1 = -0.2 along x.
    Make(PeripheralActionTypes::kMoveHandCenter, {"x", "left"})->ApplyAxis(context, Axis(-2.0f, 0.1f));
    ExpectPosition(device.GetHandCenter(kLeft), -0.2f, 0.0f, 0.0f);

    // Button moves go by step x step, on release as on press; the move rate has no part.
    const std::shared_ptr<PeripheralAction> up = Make(PeripheralActionTypes::kButtonMoveHandCenterPos, {"y", "left"});
    // The step is squared: 0.5 x 0.5 = 0.25. The press below adds another 0.25 to the same centre,
    // which gives 0.5.
    up->ApplyButton(context, Button(false, 0.5f));
    ExpectPosition(device.GetHandCenter(kLeft), -0.2f, 0.25f, 0.0f);
    up->ApplyButton(context, Button(true, 0.5f));
    ExpectPosition(device.GetHandCenter(kLeft), -0.2f, 0.5f, 0.0f);
    // Squaring drops the sign of the step: -2 x -2 = 4, and the negated z axis turns that into -4.
    // A negative step therefore does not reverse a button move.
    Make(PeripheralActionTypes::kButtonMoveHandCenterNeg, {"z", "left"})->ApplyButton(context, Button(true, -2.0f));
    ExpectPosition(device.GetHandCenter(kLeft), -0.2f, 0.5f, -4.0f);
    // Axis input does not reach a button action, nor button input an axis action.
    up->ApplyAxis(context, Axis(1.0f, 1.0f));
    Make(PeripheralActionTypes::kMoveHandCenter, {"x", "left"})->ApplyButton(context, Button(true, 1.0f));
    ExpectPosition(device.GetHandCenter(kLeft), -0.2f, 0.5f, -4.0f);

    // The orientation is written back unchanged, and the other hand is not touched.
    ExpectRotation(device.GetHandCenter(kLeft), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    ExpectPosition(device.GetHandCenter(kRight), 0.0f, 0.0f, 0.0f);
}

TEST_F(HandTrackingActionTest, RotationsTurnAboutTheHandsOwnAxes) {
    const float halfPi = 1.57079637f;
    // The angle is 1 x pi/2. A quaternion holds the half angle, so w = cos(pi/4) and z =
    // sin(pi/4), both the square root of 0.5. The glm constructor takes w first.
    Make(PeripheralActionTypes::kRotateHandCenter, {"z", "right"})->ApplyAxis(context, Axis(1.0f, halfPi));
    const float s = std::sqrt(0.5f);
    ExpectRotation(device.GetHandCenter(kRight), glm::quat(s, 0.0f, 0.0f, s));

    // A turn about x after the turn about z: the new rotation multiplies from the right.
    const glm::quat aboutZ = glm::quat(glm::vec3(0.0f, 0.0f, halfPi));
    const glm::quat aboutX = glm::quat(glm::vec3(halfPi, 0.0f, 0.0f));
    // step x step = pi / 2
    Make(PeripheralActionTypes::kButtonRotateHandCenterPos, {"x", "right"})
        ->ApplyButton(context, Button(false, std::sqrt(halfPi)));
    // The components show the order of multiplication: aboutZ * aboutX has y = +0.5, while aboutX
    // * aboutZ would have y = -0.5, with w, x and z at 0.5 in both.
    ExpectRotation(device.GetHandCenter(kRight), aboutZ * aboutX);
    // The opposite turn by the same angle cancels the last factor and leaves aboutZ. This also
    // works only when multiplying from the right.
    Make(PeripheralActionTypes::kButtonRotateHandCenterNeg, {"x", "right"})
        ->ApplyButton(context, Button(true, std::sqrt(halfPi)));
    ExpectRotation(device.GetHandCenter(kRight), aboutZ);
    ExpectPosition(device.GetHandCenter(kRight), 0.0f, 0.0f, 0.0f);
}

TEST_F(HandTrackingActionTest, WithoutADeviceOrWithAHandThatDoesNotExistNothingHappens) {
    PeripheralActionContext empty;
    // One action of each of the five classes, so the check for an absent device is exercised in
    // all of them.
    const std::vector<std::shared_ptr<PeripheralAction>> actions = {
        Make(PeripheralActionTypes::kHandTrackingFinger, {"left"}),
        Make(PeripheralActionTypes::kMoveHandCenter, {"x", "left"}),
        Make(PeripheralActionTypes::kButtonMoveHandCenterPos, {"x", "left"}),
        Make(PeripheralActionTypes::kRotateHandCenter, {"x", "left"}),
        Make(PeripheralActionTypes::kButtonRotateHandCenterPos, {"x", "left"}),
    };
    {
        // The block ends this capture before the second one further down begins.
        qvtest::LogCapture log;
        for (const std::shared_ptr<PeripheralAction>& action : actions) {
            // Both kinds of input are sent, so each action receives the kind it reacts to as well
            // as the one it ignores.
            action->ApplyButton(empty, Button(true, 1.0f));
            action->ApplyAxis(empty, Axis(1.0f, 1.0f));
        }
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }
    ExpectPosition(device.GetHandCenter(kLeft), 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(KeyPose(device, kLeft), 9);

    // A key-pose action of a hand the device refuses changes nothing.
    qvtest::LogCapture log;
    // Built directly because the factory accepts only the names left and right. Index 2 is the
    // first one past the two hands, and the cast is well defined because the enum has uint8_t as
    // its underlying type.
    ActionHandTracking(1, static_cast<Hand>(2)).ApplyButton(context, Button(true, 1.0f));
    EXPECT_TRUE(log.Has(kLogLevelError, "Invalid hand index 2")) << log.Dump();
    EXPECT_EQ(KeyPose(device, kLeft), 9);
    EXPECT_EQ(KeyPose(device, kRight), 9);

    // The same action serves any context: it keeps no device.
    CenteredHandDevice other;
    PeripheralActionContext otherContext;
    otherContext.handTrackingDevice = &other;
    // This is the x move, already applied above with the empty context. Here it moves the other
    // device by 3 x 1 = 3 and leaves the fixture's device at the origin.
    actions[1]->ApplyAxis(otherContext, Axis(3.0f, 1.0f));
    ExpectPosition(other.GetHandCenter(kLeft), 3.0f, 0.0f, 0.0f);
    ExpectPosition(device.GetHandCenter(kLeft), 0.0f, 0.0f, 0.0f);
}

}  // namespace
