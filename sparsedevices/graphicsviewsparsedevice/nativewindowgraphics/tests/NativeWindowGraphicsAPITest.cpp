// The device window's graphics API: projections by type, eye poses from the head pose (also turned), viewports, clip
// extents, render targets and the frame handles; what the window's display answers of itself, and how it wakes the
// window's thread for a new frame.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphicsAPI.h"

namespace {

namespace gcp = qv::graphics_contract_provider;

// An absolute bound. The largest values compared with it lie between 2 and 4, where neighbouring
// floats are about 2.4e-7 apart, so it allows some four steps of rounding.
constexpr float kTolerance = 1e-6f;

// The window's display with a head pose of the test's; it records what the API hands it.
class PosedDisplay : public NativeWindowGraphics {
public:
    void GetHeadPose(SdkQuaternionf& rotation, SdkVec3f& position) override {
        rotation = headRotation;
        position = headPosition;
    }
    // Only records the handle and does not call the base class, so the order of publications can
    // be compared afterwards.
    void PublishFrame(uint64_t frameHandle) override { published.push_back(frameHandle); }

    // Components run x, y, z, w, so this is the identity: a head that is not turned.
    SdkQuaternionf headRotation{0.0f, 0.0f, 0.0f, 1.0f};
    SdkVec3f headPosition{0.0f, 0.0f, 0.0f};
    std::vector<uint64_t> published;
};

// The near plane of 0.1 differs from the API's own minimum of 0.3, so a projection built from the
// wrong range would show. Fields not set here stay zero.
gcp::GraphicsFrameParams Params(int32_t projectionType, float surfaceScale = 1.0f) {
    gcp::GraphicsFrameParams params{};
    params.near_clip = 0.1f;
    params.far_clip = 100.0f;
    params.surface_scale = surfaceScale;
    params.projection_type = projectionType;
    return params;
}

// Column-major element [column][row].
float At(const float* matrix, int column, int row) {
    // Element [3][2], the depth offset, is therefore at index 3 * 4 + 2 = 14.
    return matrix[column * 4 + row];
}

class NativeWindowGraphicsAPITest : public ::testing::Test {
protected:
    gcp::GraphicsFrameInfo Begin(const gcp::GraphicsFrameParams& params) {
        gcp::GraphicsFrameInfo frame{};
        // Starts from the value for no frame, so a handle that BeginFrame failed to write would
        // not pass for a counted one.
        frame.frame_handle = gcp::kNoFrameHandle;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // method has to return the frame.
        EXPECT_EQ(api.BeginFrame(&params, &frame), gcp::kResultOk);
        return frame;
    }

    // Declared before the API, which keeps a plain pointer to it: members are built in this order
    // and destroyed in reverse, so the display outlives the API. Each test gets a new pair, and
    // its frame handles start again at 1.
    PosedDisplay display;
    NativeWindowGraphicsAPI api{&display};
};

TEST_F(NativeWindowGraphicsAPITest, ProjectionByType) {
    const float focal = 1.0f / std::tan(0.7853982f / 2.0f);  // 2.4142135
    struct Case {
        int32_t type;
        float k;  // [2][2]
        float j;  // [3][2]
        const char* log;
    } cases[] = {
        {gcp::kProjectionStandard, -1.002002f, -0.2002002f, nullptr},
        {gcp::kProjectionReversedInfinite, 0.0f, 0.1f,
         "Near plane 0.100000, far plane 100.000000, k 0.000000, j 0.100000"},
        {gcp::kProjectionZeroToOne, -1.001001f, -0.1001001f,
         "Near plane 0.100000, far plane 100.000000, k -1.001001, j -0.100100"},
        {7, -1.002002f, -0.2002002f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        qvtest::LogCapture log;
        const gcp::GraphicsFrameInfo frame = Begin(Params(c.type));
        for (uint32_t camera = 0; camera < 2; ++camera) {
            const float* p = frame.virtual_cameras[camera].projection;
            // The x scale is the focal length divided by the aspect ratio: 2.4142135 / (4 / 3) =
            // 1.8106601.
            EXPECT_NEAR(At(p, 0, 0), focal / (1280.0f / 960.0f), kTolerance);
            EXPECT_NEAR(At(p, 1, 1), focal, kTolerance);
            EXPECT_NEAR(At(p, 2, 2), c.k, kTolerance);
            EXPECT_NEAR(At(p, 3, 2), c.j, kTolerance);
            // Puts the negated view-space z into w, so the divide by w gives perspective for a
            // camera looking along -z.
            EXPECT_EQ(At(p, 2, 3), -1.0f);
            EXPECT_EQ(At(p, 3, 3), 0.0f);
            EXPECT_EQ(At(p, 0, 1) + At(p, 1, 0) + At(p, 2, 0) + At(p, 2, 1) + At(p, 3, 0) + At(p, 3, 1), 0.0f);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(kLogLevelVerbose, c.log)) << log.Dump();
        }
        EXPECT_EQ(log.Has(kLogLevelError, "Invalid projection type!"), c.type == 7) << log.Dump();
    }
}

TEST_F(NativeWindowGraphicsAPITest, EyesSitEitherSideOfTheHeadAlongItsXAxis) {
    // Sine and cosine of 45 degrees, half of the 90 degree turns below, as a unit quaternion
    // needs. The turn about y takes the head's +x to -z, so the left eye, at -0.032 on x, lands at
    // z = 2 + 0.032. The roll about z takes +x to +y, so the left eye lands at y = -0.032.
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* name;
        SdkQuaternionf rotation;
        SdkVec3f position;
        SdkVec3f left;
        SdkVec3f right;
    } cases[] = {
        {"at the origin", {0, 0, 0, 1}, {0, 0, 0}, {-0.032f, 0, 0}, {0.032f, 0, 0}},
        {"standing, moved", {0, 0, 0, 1}, {1, 1.6f, 2}, {0.968f, 1.6f, 2}, {1.032f, 1.6f, 2}},
        {"turned 90 degrees about y", {0, s, 0, s}, {1, 1.6f, 2}, {1, 1.6f, 2.032f}, {1, 1.6f, 1.968f}},
        {"rolled 90 degrees about z", {0, 0, s, s}, {0, 0, 0}, {0, -0.032f, 0}, {0, 0.032f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Begin and changed between frames of the same API: each frame must take the
        // pose anew and not keep that of the first one.
        display.headRotation = c.rotation;
        display.headPosition = c.position;
        const gcp::GraphicsFrameInfo frame = Begin(Params(0));
        ASSERT_EQ(frame.virtual_camera_count, 2u);
        const SdkVec3f expected[2] = {c.left, c.right};
        for (uint32_t i = 0; i < 2; ++i) {
            const gcp::GraphicsVirtualCamera& camera = frame.virtual_cameras[i];
            EXPECT_NEAR(camera.position.x, expected[i].x, kTolerance);
            EXPECT_NEAR(camera.position.y, expected[i].y, kTolerance);
            EXPECT_NEAR(camera.position.z, expected[i].z, kTolerance);
            // Compared exactly: both eyes carry the head's rotation unchanged, and only their
            // positions differ.
            EXPECT_EQ(camera.rotation.y, c.rotation.y);
            EXPECT_EQ(camera.rotation.w, c.rotation.w);
            // Here the ids follow the array order, 0 then 1, unlike the clip extents, whose
            // entries carry 1 then 0.
            EXPECT_EQ(camera.virtual_camera_id, i);
            EXPECT_EQ(camera.camera_handle, 0u);
            EXPECT_EQ(
                camera.left_half_angle + camera.right_half_angle + camera.top_half_angle + camera.bottom_half_angle,
                0.0f);
        }
    }
}

// The scales are exact in binary, so the sizes can be compared without a tolerance: 0.75 gives
// 1280 * 0.75 = 960 by 960 * 0.75 = 720.
TEST_F(NativeWindowGraphicsAPITest, ViewportFollowsTheSurfaceScaleAndFramesCountUp) {
    struct Case {
        float scale;
        float width;
        float height;
    } cases[] = {{1.0f, 1280.0f, 960.0f}, {0.5f, 640.0f, 480.0f}, {0.75f, 960.0f, 720.0f}};
    uint64_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const gcp::GraphicsFrameInfo frame = Begin(Params(0, c.scale));
        EXPECT_EQ(frame.version, gcp::kFrameInfoVersion);
        EXPECT_EQ(frame.viewport.x, 0.0f);
        EXPECT_EQ(frame.viewport.y, 0.0f);
        EXPECT_EQ(frame.viewport.w, c.width);
        EXPECT_EQ(frame.viewport.h, c.height);
        // BeginFrame also hands the scale to the display, where BlitLatestFrame reads it to choose
        // the part of the texture shown.
        EXPECT_EQ(display.GetSurfaceScale(), c.scale);
        EXPECT_EQ(frame.frame_handle, ++handle);
    }
    EXPECT_EQ(api.GetFrameCounter(), 3u);
}

TEST_F(NativeWindowGraphicsAPITest, EndFramePublishesTheFrameAndSaysWhenTheHandleIsNotTheLast) {
    qvtest::LogCapture log;
    const uint64_t first = Begin(Params(0)).frame_handle;
    const uint64_t second = Begin(Params(0)).frame_handle;
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // The last frame begun is ended first, which makes the handle 1 that follows a mismatch. Both
    // calls answer ok and both frames are published, in the order of the EndFrame calls.
    EXPECT_EQ(api.EndFrame(second), gcp::kResultOk);
    EXPECT_FALSE(log.Has(kLogLevelError, "The handle is not matched!"));
    EXPECT_EQ(api.EndFrame(first), gcp::kResultOk);
    EXPECT_TRUE(log.Has(kLogLevelError, "The handle is not matched!")) << log.Dump();
    EXPECT_EQ(display.published, (std::vector<uint64_t>{2, 1}));

    NativeWindowGraphicsAPI alone(nullptr);
    EXPECT_EQ(alone.EndFrame(0), gcp::kResultNotCarriedOut);
}

TEST_F(NativeWindowGraphicsAPITest, ClipExtentsOfTheWholeViewAndOfEachCamera) {
    gcp::GraphicsClipExtents extents{};
    ASSERT_EQ(api.GetClipExtents(&extents), gcp::kResultOk);
    ASSERT_EQ(extents.num_virtual_cameras, 2u);
    struct Case {
        const char* name;
        // A reference into the extents filled above, so the table checks the API's answer itself
        // and has to stay within its lifetime.
        const gcp::GraphicsClipExtent& extent;
        uint32_t id;
        float j;
        float z;
    } cases[] = {
        {"whole view", extents.full_extents, 0xFFFFFFFFu, -0.2f, -0.1f},
        {"camera 0", extents.virtual_camera_extents[0], 1, -0.05f, -0.025f},
        {"camera 1", extents.virtual_camera_extents[1], 0, -0.05f, -0.025f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float* p = c.extent.projection;
        EXPECT_EQ(c.extent.virtual_camera_id, c.id);
        // The scales are the cotangents of 50 and 40 degrees, about 0.8391 and 1.1918, which makes
        // a view 100 degrees wide and 80 degrees high.
        EXPECT_NEAR(At(p, 0, 0), 1.0f / std::tan(50.0f * 3.14159265f / 180.0f), kTolerance);
        EXPECT_NEAR(At(p, 1, 1), 1.0f / std::tan(40.0f * 3.14159265f / 180.0f), kTolerance);
        // The limit of the standard k as the far plane goes to infinity. There j is -2n, so -0.2
        // means a near plane at 0.1 and -0.05 one at 0.025; the expected z of each transform is
        // minus that distance.
        EXPECT_EQ(At(p, 2, 2), -1.0f);
        EXPECT_EQ(At(p, 2, 3), -1.0f);
        EXPECT_NEAR(At(p, 3, 2), c.j, kTolerance);
        EXPECT_EQ(At(p, 3, 3), 0.0f);
        EXPECT_EQ(c.extent.transform.rotation.x, 0.0f);
        EXPECT_EQ(c.extent.transform.rotation.w, 1.0f);
        EXPECT_EQ(c.extent.transform.position.x, 0.0f);
        EXPECT_NEAR(c.extent.transform.position.z, c.z, kTolerance);
    }

    // The extended form: the same extents behind the caller's version word.
    gcp::GraphicsClipExtentsEx extended{};
    extended.version = 1;
    const uint32_t version = 1;
    ASSERT_EQ(api.GetClipExtentsEx(&version, &extended), gcp::kResultOk);
    EXPECT_EQ(extended.version, 1u);
    EXPECT_EQ(extended.num_virtual_cameras, 2u);
    EXPECT_EQ(extended.virtual_camera_extents[0].virtual_camera_id, 1u);
    EXPECT_EQ(extended.virtual_camera_extents[1].virtual_camera_id, 0u);
    EXPECT_EQ(extended.full_extents.virtual_camera_id, 0xFFFFFFFFu);

    // Opened after the valid call, so the two errors counted belong to the two null arguments,
    // each of which is refused on its own.
    qvtest::LogCapture log;
    EXPECT_EQ(api.GetClipExtentsEx(nullptr, &extended), gcp::kResultInvalidParameters);
    EXPECT_EQ(api.GetClipExtentsEx(&version, nullptr), gcp::kResultInvalidParameters);
    EXPECT_EQ(log.Count(kLogLevelError, "Invalid parameters"), 2) << log.Dump();
}

TEST_F(NativeWindowGraphicsAPITest, RenderTargetsAreThreeBuffersOfTheEyeSize) {
    gcp::GraphicsRenderTargets targets{};
    ASSERT_EQ(api.GetRenderTargets(&targets), gcp::kResultOk);
    EXPECT_EQ(targets.virtual_camera_count, 2u);
    // The API's fixed clip range, not that of a frame's parameters; no frame has been begun here.
    EXPECT_EQ(targets.min_clip_distance, 0.3f);
    EXPECT_EQ(targets.max_clip_distance, 100.0f);
    for (const gcp::GraphicsRenderBuffer& buffer : targets.buffers) {
        EXPECT_EQ(buffer.color.width, 1280u);
        EXPECT_EQ(buffer.color.height, 960u);
        // Zero, as the API describes size and format only and hands out no texture of its own.
        EXPECT_EQ(buffer.color.handle, 0u);
        EXPECT_EQ(buffer.color.format, SdkSurfaceFormat_Color);
        EXPECT_EQ(buffer.depth.width, 1280u);
        EXPECT_EQ(buffer.depth.height, 960u);
        EXPECT_EQ(buffer.depth.format, SdkSurfaceFormat_Depth);
    }
}

TEST_F(NativeWindowGraphicsAPITest, ClientOptionsAndHintsReachTheDisplay) {
    qvtest::LogCapture log;
    const gcp::GraphicsClientOptions options{2, SdkSurfaceFormat_Color, SdkSurfaceFormat_Depth};
    EXPECT_EQ(api.CreateClient(&options), gcp::kResultOk);
    // The flags go through to the display, where BlitLatestFrame tests them for upright images.
    EXPECT_EQ(display.GetClientFlags(), 2u);
    EXPECT_EQ(api.SetFrameTimingHint(3), gcp::kResultOk);
    EXPECT_TRUE(log.Has(kLogLevelInfo, "Set frame timing hint to 3")) << log.Dump();
    // Answers ok for a handle that was never given out; the cameras of a frame carry handle 0.
    EXPECT_EQ(api.ReleaseCameraHandle(5), gcp::kResultOk);
    EXPECT_EQ(api.DestroyClient(), gcp::kResultOk);
}

TEST(NativeWindowGraphics, DescribesTheWindowDisplay) {
    NativeWindowGraphics graphics;
    EXPECT_EQ(graphics.GetWidth(), 1280u);
    EXPECT_EQ(graphics.GetHeight(), 960u);
    EXPECT_EQ(graphics.GetVirtualCameraCount(), 2u);
    EXPECT_EQ(graphics.GetIntegerParameterA(), 4u);
    EXPECT_EQ(graphics.GetIntegerParameterB(), 8u);
    EXPECT_EQ(graphics.GetIntegerParameterC(), 32u);
    EXPECT_EQ(graphics.GetFloatParameterA(), 80.0f);
    EXPECT_EQ(graphics.GetFloatParameterB(), 80.0f);
    EXPECT_FALSE(graphics.GetDeviceFlag());
    EXPECT_EQ(graphics.GetFrameState(), FrameTripleBuffer::kInitialState);
    EXPECT_EQ(graphics.GetSurfaceScale(), 1.0f);
    EXPECT_EQ(graphics.GetClientFlags(), 0u);
    // Filled beforehand to show that the call replaces the contents: appending would leave the
    // sevens in front of 0 and 2.
    std::vector<int32_t> types = {7, 7, 7};
    graphics.GetSupportedSerializerTypes(types);
    EXPECT_EQ(types, (std::vector<int32_t>{0, 2}));

    SdkQuaternionf rotation{};
    // Starts away from the origin, and the rotation starts with w = 0, so the identity pose
    // checked below must have been written by the call.
    SdkVec3f position{1, 1, 1};
    graphics.GetHeadPose(rotation, position);
    EXPECT_EQ(rotation.w, 1.0f);
    EXPECT_EQ(position.x, 0.0f);

    // Without a graphics view device there is nothing to initialise from or update (said once).
    qvtest::LogCapture log;
    ConfigurationState configuration;
    EXPECT_FALSE(graphics.Init(configuration));
    EXPECT_FALSE(graphics.Update());
    EXPECT_FALSE(graphics.Update());
    // Three failing calls leave two messages: one for Init and one for Update, whose second
    // failure adds nothing.
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to find GraphicsViewSparseDevice"), 2) << log.Dump();
}

// The window's thread waits between its frames: a frame published meanwhile ends the wait, and one not taken yet ends
// it before it begins. The ceiling is far beyond any wake-up: a publication that did not wake the wait shows as a wait
// that ran to its end.
TEST(NativeWindowGraphics, APublishedFrameEndsTheWindowsWait) {
    using Clock = std::chrono::steady_clock;
    NativeWindowGraphics graphics;
    // The deadline is a point in time, not a duration. With no frame the wait runs to it and
    // answers false.
    EXPECT_FALSE(graphics.WaitForNewFrame(Clock::now() + std::chrono::milliseconds(20))) << "nothing was published";

    const auto ceiling = std::chrono::seconds(60);
    const Clock::time_point start = Clock::now();
    std::thread device([&graphics] {
        // Gives the main thread time to enter the wait. Should the publication come first all the
        // same, the waiting frame ends the wait at once and the checks still hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        graphics.PublishFrame(1);
    });
    EXPECT_TRUE(graphics.WaitForNewFrame(start + ceiling));
    // True alone is not enough, since a wait that slept to its deadline could still find the frame
    // then. Ending within 30 of the 60 seconds shows that it was woken.
    EXPECT_LT(Clock::now() - start, ceiling / 2) << "the publication did not wake the wait";
    // The checks before this are EXPECTs, so a failure still reaches the join; returning with the
    // thread joinable would end the whole program.
    device.join();

    // The deadline has already come, yet the answer is true: a waiting frame counts before the
    // time does, and waiting does not take it.
    EXPECT_TRUE(graphics.WaitForNewFrame(Clock::now())) << "the frame is not taken yet";
    NativeWindowGraphics::FrameView views[NativeWindowGraphics::kEyeCount];
    // Taking the frame is what clears the waiting state, so the next wait has to run to its
    // deadline again.
    ASSERT_TRUE(graphics.AcquireLatestFrame(views));
    EXPECT_FALSE(graphics.WaitForNewFrame(Clock::now() + std::chrono::milliseconds(20))) << "the frame was taken";
}

}  // namespace
