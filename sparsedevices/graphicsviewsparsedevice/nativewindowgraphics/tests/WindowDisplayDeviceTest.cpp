// The graphics view device with the window's display, end to end: hosted on its own thread with a render context
// that shares the (headless) window context's objects, registered with the stand-in server and asked by sdctl what a
// client application asks. The answers carry the window display's numbers; a contract without its frame times out,
// which publishes the back slot to the window, and the next contract reports the interruption.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/tests/HeadlessWindow.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/GraphicsViewTestSupport.h"

namespace {

using qvtest::SdctlResult;
using qvtest::TextField;
using qvtest::graphicsview::TextValues;

// A frame source that never receives anything: every contract times out.
class NoFrames : public ContractFrameSource {
public:
    void SetReceiveSources(const std::vector<std::string>& /*addresses*/) override {}
    void Sync() override {}
    std::vector<ReadySurface> GetReadySurfaces() override { return {}; }
    void Shutdown() override {}
};

class WindowDisplayDeviceTest : public qvtest::graphicsview::HostedGraphicsViewTest {
protected:
    void SetUp() override {
        HostedGraphicsViewTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(headless_.Open());
        graphics_.InitFrameTextures();
        // Contracts wait 300 ms for their frames.
        ASSERT_TRUE(StartDevice(qvtest::graphicsview::GraphicsViewManifest(qvtest::graphicsview::kChannelProperties,
                                                                           R"("ContractFrameTimeoutMs": 300)"),
                                &graphics_, headless_.deviceContext, std::make_shared<NoFrames>()));
        graphics_.SetGraphicsViewDevice(host.GetTypedDevice().lock());
        ASSERT_TRUE(harness.WaitForChannel("GraphicsContract"));
    }

    void TearDown() override {
        HostedGraphicsViewTest::TearDown();
        if (headless_.window) {
            headless_.window->MakeCurrent();
            for (uint32_t slot = 0; slot < FrameTripleBuffer::kSlotCount; ++slot) {
                for (uint32_t eye = 0; eye < NativeWindowGraphics::kEyeCount; ++eye) {
                    const GLuint texture = graphics_.GetSlotTexture(slot, eye);
                    glDeleteTextures(1, &texture);
                }
            }
            (void)headless_.windowContext->Release();
            headless_.window->ReleaseCurrent();
        }
    }

    windowtest::HeadlessWindow headless_;
    NativeWindowGraphics graphics_;
};

TEST_F(WindowDisplayDeviceTest, ClientSeesTheWindowDisplayAndItsContracts) {
    qvtest::LogCapture log(kLogLevelInfo);
    SdctlResult created = Gfx({"create", "2"});
    EXPECT_EQ(TextField(created.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextField(created.out, "serializer_types"),
              "[ResourceSerializerType_Default, ResourceSerializerType_GPU]");
    EXPECT_EQ(TextField(created.out, "device_flag"), "false");
    EXPECT_EQ(graphics_.GetClientFlags(), 2u);
    EXPECT_FALSE(log.Mentions("Failed to find head transform channel")) << log.Dump();

    SdctlResult targets = Gfx({"targets"});
    EXPECT_EQ(TextField(targets.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextValues(targets.out, "width"), std::vector<std::string>(6, "1280"));
    EXPECT_EQ(TextValues(targets.out, "height"), std::vector<std::string>(6, "960"));
    EXPECT_EQ(TextValues(targets.out, "format"),
              (std::vector<std::string>{"SurfaceFormat_Color", "SurfaceFormat_Depth", "SurfaceFormat_Color",
                                        "SurfaceFormat_Depth", "SurfaceFormat_Color", "SurfaceFormat_Depth"}));
    EXPECT_EQ(TextField(targets.out, "num_virtual_cameras"), "2");
    EXPECT_EQ(TextField(targets.out, "near_clip_limit"), "0.3");
    EXPECT_EQ(TextField(targets.out, "far_clip_limit"), "100");

    SdctlResult clip = Gfx({"clip"});
    EXPECT_EQ(TextField(clip.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextValues(clip.out, "virtual_camera_id"), (std::vector<std::string>{"4294967295", "1", "0"}));
    EXPECT_EQ(TextField(clip.out, "num_virtual_cameras"), "2");

    SdctlResult hint = Gfx({"hint", "4"});
    EXPECT_EQ(TextField(hint.out, "result"), "QVResult_Ok");
    EXPECT_TRUE(log.Has(kLogLevelInfo, "Set frame timing hint to 4")) << log.Dump();

    // Half the surface: the viewport and the window's texture-coordinate scale follow.
    SdctlResult first = Gfx({"contract", "0", "0", "0.5"});
    EXPECT_EQ(TextField(first.out, "return_code"), "ReturnCode_NewContract");
    EXPECT_EQ(TextField(first.out, "contract_id"), "1");
    EXPECT_EQ(TextField(first.out, "w"), "640");
    EXPECT_EQ(TextField(first.out, "h"), "480");
    EXPECT_EQ(TextValues(first.out, "virtual_camera_id").size(), 5u) << "two cameras and three clip extents";
    // The eyes either side of the head, which has not moved.
    const std::vector<std::string> xs = TextValues(first.out, "x");
    EXPECT_EQ(std::count(xs.begin(), xs.end(), "-0.032"), 1) << first.out;
    EXPECT_EQ(std::count(xs.begin(), xs.end(), "0.032"), 1) << first.out;
    EXPECT_EQ(graphics_.GetSurfaceScale(), 0.5f);

    // No frame comes: the device ends the frame, which publishes the back slot to the window.
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Has(kLogLevelWarning, "Frame timeout 1"); })) << log.Dump();
    NativeWindowGraphics::FrameView views[2];
    ASSERT_TRUE(qvtest::WaitFor([&] { return graphics_.AcquireLatestFrame(views); }));
    SdctlResult next = Gfx({"contract"});
    EXPECT_EQ(TextField(next.out, "return_code"), "ReturnCode_NewContractAfterInterruption");
    EXPECT_EQ(TextField(next.out, "contract_id"), "2");

    SdctlResult destroyed = Gfx({"destroy"});
    EXPECT_EQ(TextField(destroyed.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextField(Gfx({"destroy"}).out, "result"), "QVResult_Failure");
}

}  // namespace
