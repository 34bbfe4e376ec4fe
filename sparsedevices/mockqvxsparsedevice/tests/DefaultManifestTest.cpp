// The program's default manifest: the devices it lists start from it, side by side, as the program starts them.
#include <string>

#include <gtest/gtest.h>

#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

using devicetest::BroadcastEvent;
using devicetest::ServerHarness;
using devicetest::TextField;

// The program's default manifest lists both devices with channels and settings they start with.
TEST(DefaultManifest, HeadPoseAndEyeTrackingStartFromIt) {
    ServerHarness harness;
    std::string error;
    ASSERT_TRUE(harness.Start(&error)) << error;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifest(DEFAULT_MANIFEST_PATH));
    const ManifestProcessor::ManifestData* head = nullptr;
    const ManifestProcessor::ManifestData* eyes = nullptr;
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        if (entry.deviceType == "Headpose") {
            head = &entry;
        } else if (entry.deviceType == "EyeTracking") {
            eyes = &entry;
        }
    }
    ASSERT_NE(head, nullptr);
    ASSERT_NE(eyes, nullptr);
    EXPECT_EQ(head->deviceName, "HeadposeSparseDevice");
    EXPECT_EQ(eyes->deviceName, "EyeTrackingSparseDevice");

    SparseDeviceMule<HeadposeSparseDevice> headHost;
    SparseDeviceMule<EyeTrackingSparseDevice> eyeHost;
    ASSERT_TRUE(headHost.StartDevice(*head, nullptr));
    ASSERT_TRUE(eyeHost.StartDevice(*eyes, nullptr));
    ASSERT_TRUE(harness.Listen());
    for (const char* channel :
         {"HeadTrackingState", "HeadTransform", "EyeFixation", "EyeLeftCenter", "EyeRightCenter", "EyeTrackingState"}) {
        EXPECT_TRUE(harness.WaitForChannel(channel)) << channel;
    }
    EXPECT_EQ(TextField(harness.Sdctl({"head", "set-pos", "0", "1.5", "0"}).out, "success"), "true");
    EXPECT_EQ(TextField(harness.Sdctl({"eye", "set-blink", "right", "1"}).out, "success"), "true");
    BroadcastEvent event;
    EXPECT_TRUE(harness.WaitForEvent("HeadTransform", &event));
    EXPECT_TRUE(harness.WaitForEvent("EyeTrackingState", &event));
    eyeHost.StopDevice();
    headHost.StopDevice();
}

}  // namespace
