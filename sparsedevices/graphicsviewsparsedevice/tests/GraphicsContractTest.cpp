// The graphics contract's interfaces and records: what a display gets without overriding, the extended clip extents
// read as the plain ones, and the records as the messages that carry them.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsMessages.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/FakeDisplay.h"

namespace {

namespace gcp = qv::graphics_contract_provider;

// A display and an API that override only what has no default.
class BareDisplay : public qvtest::graphicsview::FakeDisplay {
public:
    // The qualified calls bypass FakeDisplay's overrides, which would answer from the test's
    // settings and hide the defaults of the interface.
    bool Init(ConfigurationState& configuration) override { return gcp::GraphicsDevice::Init(configuration); }
    bool Shutdown() override { return gcp::GraphicsDevice::Shutdown(); }
    bool Update() override { return gcp::GraphicsDevice::Update(); }
};

TEST(GraphicsContract, DefaultsOfDisplayAndApi) {
    BareDisplay display;
    ConfigurationState configuration;
    EXPECT_TRUE(display.Init(configuration));
    EXPECT_TRUE(display.Shutdown());
    EXPECT_TRUE(display.Update());
    EXPECT_FALSE(display.GetDeviceFlag());

    qvtest::graphicsview::CallLog log;
    struct BareApi : qvtest::graphicsview::FakeApi {
        using FakeApi::FakeApi;
        // FakeApi returns false as well, so without this override the check below would pass
        // without reaching the interface's own default.
        bool SetResolutionScale(float scale) override { return GraphicsAPIInterface::SetResolutionScale(scale); }
    } api(log);
    EXPECT_FALSE(api.SetResolutionScale(0.5f));
    EXPECT_EQ(api.GetResolutionScale(), 1.0f);
    EXPECT_FALSE(api.IsSuspended());
    api.SetSuspended(true);
    EXPECT_TRUE(api.IsSuspended());
    api.SetSuspended(false);
    EXPECT_FALSE(api.IsSuspended());
}

// Holds the layout rule that the extended record is a 32-bit version word followed by exactly the
// bytes of the plain one. A field added to one of them, or padding after the version, would shift
// what is read here.
TEST(GraphicsContract, ExtendedClipExtentsAfterTheirVersionWordAreThePlainOnes) {
    gcp::GraphicsClipExtentsEx extended{};
    extended.version = gcp::kClipExtentsVersion;
    extended.num_virtual_cameras = 2;
    extended.full_extents.virtual_camera_id = gcp::kWholeViewExtentId;
    // The marked values lie far apart, from the count at the front to the second camera's
    // position, so a shift that starts in the middle of the record shows too.
    extended.full_extents.projection[14] = -0.2f;
    extended.virtual_camera_extents[1].virtual_camera_id = 0;
    extended.virtual_camera_extents[1].transform.position.z = -0.025f;

    gcp::GraphicsClipExtents plain{};
    // Copies bytes instead of casting the pointer, because reading one type through a pointer to
    // another is undefined in C++.
    std::memcpy(&plain, reinterpret_cast<const char*>(&extended) + sizeof(uint32_t), sizeof plain);
    EXPECT_EQ(plain.num_virtual_cameras, 2u);
    EXPECT_EQ(plain.full_extents.virtual_camera_id, gcp::kWholeViewExtentId);
    EXPECT_EQ(plain.full_extents.projection[14], -0.2f);
    EXPECT_EQ(plain.virtual_camera_extents[1].transform.position.z, -0.025f);
}

TEST(GraphicsMessages, CamerasAndExtentsBecomeTheirMessages) {
    gcp::GraphicsFrameInfo frame{};
    frame.virtual_camera_count = 2;
    frame.viewport = {0.0f, 0.0f, 640.0f, 480.0f};
    for (uint32_t i = 0; i < 2; ++i) {
        gcp::GraphicsVirtualCamera& camera = frame.virtual_cameras[i];
        camera.virtual_camera_id = i;
        for (int value = 0; value < 16; ++value) {
            // Numbers the values through both cameras: the first holds 0 to 15, the second 16 to
            // 31. Finding 16 and 31 at the ends of the second matrix proves both the right camera
            // and the right order.
            camera.projection[value] = static_cast<float>(value + 16 * i);
        }
        // A quarter turn about y, since 0.7071068 is the sine and cosine of 45 degrees. The checks
        // below compare exactly, so the values must pass through without arithmetic.
        camera.rotation = {0.0f, 0.7071068f, 0.0f, 0.7071068f};
        camera.position = {i == 0 ? -0.032f : 0.032f, 1.5f, 0.0f};
        // Four different angles, so a mix-up of sides in the message would be seen.
        camera.left_half_angle = 1.0f;
        camera.right_half_angle = 2.0f;
        camera.top_half_angle = 3.0f;
        camera.bottom_half_angle = 4.0f;
    }
    qv::sd::VirtualCameraInfoArray cameras;
    graphics_messages::FillVirtualCameras(frame, &cameras);
    // False while a required field is unset; the error string then names the missing ones. As an
    // ASSERT it ends the test before the fields are read.
    ASSERT_TRUE(cameras.IsInitialized()) << cameras.InitializationErrorString();
    EXPECT_EQ(cameras.num_virtual_cameras(), 2u);
    EXPECT_EQ(cameras.viewport().w(), 640.0f);
    EXPECT_EQ(cameras.viewport().h(), 480.0f);
    // Must hold before the element access below, which needs a valid index.
    ASSERT_EQ(cameras.virtual_cameras_size(), 2);
    const qv::sd::VirtualCameraInfo& right = cameras.virtual_cameras(1);
    EXPECT_EQ(right.virtual_camera_id(), 1u);
    ASSERT_EQ(right.projection().matrix_size(), 16);
    EXPECT_EQ(right.projection().matrix(0), 16.0f);
    EXPECT_EQ(right.projection().matrix(15), 31.0f);
    EXPECT_EQ(right.transform().position().x(), 0.032f);
    EXPECT_EQ(right.transform().rotation().y(), 0.7071068f);
    EXPECT_EQ(right.left_half_angle(), 1.0f);
    EXPECT_EQ(right.bottom_half_angle(), 4.0f);

    // A display that claims more cameras than a frame holds sends the ones it holds.
    frame.virtual_camera_count = 7;
    // A fresh message, so the two cameras filled in above can't add to the size checked here.
    qv::sd::VirtualCameraInfoArray capped;
    graphics_messages::FillVirtualCameras(frame, &capped);
    EXPECT_EQ(capped.virtual_cameras_size(), 2);

    gcp::GraphicsClipExtents extents{};
    extents.num_virtual_cameras = 2;
    extents.full_extents.virtual_camera_id = gcp::kWholeViewExtentId;
    // The ids run against the indexes, 1 at index 0 and 0 at index 1, so a message filled with the
    // loop index instead of the stored id would fail.
    extents.virtual_camera_extents[0].virtual_camera_id = 1;
    extents.virtual_camera_extents[1].virtual_camera_id = 0;
    extents.virtual_camera_extents[1].transform.rotation.w = 1.0f;
    qv::sd::ClipExtentsInfoArray message;
    graphics_messages::FillClipExtents(extents, &message);
    ASSERT_TRUE(message.IsInitialized()) << message.InitializationErrorString();
    EXPECT_EQ(message.num_virtual_cameras(), 2u);
    // Written as a number instead of kWholeViewExtentId, so a change of the constant that alters
    // what receivers get fails here.
    EXPECT_EQ(message.full_extents().virtual_camera_id(), 0xFFFFFFFFu);
    ASSERT_EQ(message.virtual_camera_extents_size(), 2);
    EXPECT_EQ(message.virtual_camera_extents(0).virtual_camera_id(), 1u);
    EXPECT_EQ(message.virtual_camera_extents(1).virtual_camera_id(), 0u);
    EXPECT_EQ(message.virtual_camera_extents(1).transform().rotation().w(), 1.0f);
}

TEST(GraphicsMessages, ResultCodesOutsideTheEnumAreSentAsFour) {
    // Constructed before the conversions so that it catches the error the last of them logs.
    qvtest::LogCapture log;
    EXPECT_EQ(graphics_messages::ToQVResult(0), qv::sd::QVResult_Ok);
    EXPECT_EQ(graphics_messages::ToQVResult(5), qv::sd::QVResult_InvalidParameters);
    // 42 has no counterpart in the message's enum, so it becomes the general failure, and the log
    // keeps the original number. The check below compares the wording too, so both must change
    // together.
    EXPECT_EQ(graphics_messages::ToQVResult(42), qv::sd::QVResult_Failure);
    EXPECT_TRUE(log.Has(kLogLevelError, "Graphics result 42 is not a result code, sending 4")) << log.Dump();
}

}  // namespace
