// The program's default manifest: the devices it lists start from it, side by side, as the program starts them.
#include <string>

#include <gtest/gtest.h>

#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::ServerHarness;
using qvtest::TextField;

// The program's default manifest lists its devices with channels and settings they start with.
TEST(DefaultManifest, HeadPoseEyeTrackingHandTrackingAndInputStartFromIt) {
    ServerHarness harness;
    std::string error;
    ASSERT_TRUE(harness.Start(&error)) << error;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifest(DEFAULT_MANIFEST_PATH));
    // Each stays null unless the manifest has an entry of its type; should a type occur twice, the
    // later entry wins.
    const ManifestProcessor::ManifestData* head = nullptr;
    const ManifestProcessor::ManifestData* eyes = nullptr;
    const ManifestProcessor::ManifestData* hands = nullptr;
    const ManifestProcessor::ManifestData* input = nullptr;
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        if (entry.deviceType == "Headpose") {
            head = &entry;
        } else if (entry.deviceType == "EyeTracking") {
            eyes = &entry;
        } else if (entry.deviceType == "HandTracking") {
            hands = &entry;
        } else if (entry.deviceType == "Input") {
            input = &entry;
        }
    }
    // Fatal checks, because the pointers are dereferenced from here on.
    ASSERT_NE(head, nullptr);
    ASSERT_NE(eyes, nullptr);
    ASSERT_NE(hands, nullptr);
    ASSERT_NE(input, nullptr);
    // The entries were picked by type, so the names are a check of their own: a renamed device in
    // the manifest fails here and not in a later wait.
    EXPECT_EQ(head->deviceName, "HeadposeSparseDevice");
    EXPECT_EQ(eyes->deviceName, "EyeTrackingSparseDevice");
    EXPECT_EQ(hands->deviceName, "HandTrackingSparseDevice");
    EXPECT_EQ(input->deviceName, "InputSparseDevice");

    // Declared after the harness, so the hosts are destroyed before it, even when a failed ASSERT
    // leaves the test early and the StopDevice calls at the end are not reached.
    SparseDeviceMule<HeadposeSparseDevice> headHost;
    SparseDeviceMule<EyeTrackingSparseDevice> eyeHost;
    SparseDeviceMule<HandTrackingSparseDevice> handHost;
    ASSERT_TRUE(headHost.StartDevice(*head, nullptr));
    ASSERT_TRUE(eyeHost.StartDevice(*eyes, nullptr));
    ASSERT_TRUE(handHost.StartDevice(*hands, nullptr));
    ASSERT_TRUE(harness.Listen());
    // The input device runs at its own rate: the manifest names none.
    SparseDeviceMule<InputSparseDevice> inputHost;
    ASSERT_TRUE(inputHost.StartDevice(*input, nullptr, new InputCommandHandler()));
    // lock() yields a temporary that lasts for this statement only, so the test holds no reference
    // to the device when it stops it. 120 is exact in a float, which makes plain equality enough.
    EXPECT_EQ(inputHost.GetTypedDevice().lock()->GetUpdateHertz(), 120.0f);
    // The channels of all four devices are awaited in one list. EXPECT keeps the loop going after
    // a miss, so one run names every channel that did not appear.
    for (const char* channel :
         {"HeadTrackingState", "HeadTransform", "EyeFixation", "EyeLeftCenter", "EyeRightCenter", "EyeTrackingState",
          "HandTrackingData", "LeftHandCenter", "RightHandCenter", "LeftHandKeypoints", "RightHandKeypoints",
          "InputController1State", "InputController2State", "InputController1Transform", "InputController2Transform",
          "InputControllerSystemState", "InputKeyboardData"}) {
        EXPECT_TRUE(harness.WaitForChannel(channel)) << channel;
    }
    // The default key-pose file beside the manifest defines every named key pose.
    EXPECT_EQ(handHost.GetTypedDevice().lock()->GetKeyPoses().size(), 10u);
    // The commands go through the control client, whose printed reply is compared as text: success
    // has to read "true".
    EXPECT_EQ(TextField(harness.Sdctl({"head", "set-pos", "0", "1.5", "0"}).out, "success"), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"eye", "set-blink", "right", "1"}).out, "success"), "true");
    // One event object serves all the waits below. Only the arrival on the named channel is
    // tested; what the event holds is not looked at.
    BroadcastEvent event;
    EXPECT_TRUE(harness.WaitForEvent("HeadTransform", &event));
    EXPECT_TRUE(harness.WaitForEvent("EyeTrackingState", &event));
    EXPECT_EQ(TextField(harness.Sdctl({"hand", "set-state", "left", "QVHandTrackingKeyPose_Pinch"}).out, "success"),
              "true");
    // The one pose command for the left hand is followed by waits on two channels, the hand's
    // general data and its keypoints.
    EXPECT_TRUE(harness.WaitForEvent("HandTrackingData", &event));
    EXPECT_TRUE(harness.WaitForEvent("LeftHandKeypoints", &event));
    // No command is sent to the input device in this test, so its event has to come from the
    // device's own updates.
    EXPECT_TRUE(harness.WaitForEvent("InputControllerSystemState", &event));
    // Stopped in the reverse order of their start, while the harness still exists.
    inputHost.StopDevice();
    handHost.StopDevice();
    eyeHost.StopDevice();
    headHost.StopDevice();
}

}  // namespace
