// The client stand-in with --serializer gpu, against the stand-in server and the test's graphics view device: its
// frames are uploaded into surfaces of its own OpenGL context (llvmpipe, headless) and sent through the
// resource-sharing transport with the serializer their configuration names. Where GPU sharing is switched off
// (QV_REMOTE_DISABLE_GPU_SHARING=1) the frames fall back to the default serializer with one warning, and the package
// then carries the pixels, read back from the GPU, tagged with the contract.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "tools/clientlite/FrameClient.h"
#include "tools/clientlite/tests/TestGraphicsDevice.h"

namespace clientlite {
namespace {

using standin::ReceivedFrame;
using GpuFrameClientTest = standin::StandInDeviceTest;

constexpr const char* kFallbackWarning = "Unable to initialize GPU serializer, fallback to Default serializer";

ClientOptions GpuOptions(uint64_t frames) {
    ClientOptions options;
    options.frames = frames;
    options.rateHz = 100;
    options.quiet = true;
    options.serializer = FrameSerializer::GPU;
    return options;
}

// Runs the client to its end on this thread (its OpenGL context lives here).
void RunClient(FrameClient& client) {
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(client.Run(stop, error)) << error;
    client.Close();
}

TEST_F(GpuFrameClientTest, WithSharingSwitchedOffTheFramesFallBackToTheDefaultSerializerWithOneWarning) {
    qvtest::ScopedEnv off("QV_REMOTE_DISABLE_GPU_SHARING", "1");
    qvtest::LogCapture log(kLogLevelInfo);
    ClientOptions options = GpuOptions(4);
    options.depth = true;
    options.resizeEvery = 2;
    FrameClient client(options);
    RunClient(client);
    // One warning for each of the two surfaces, whose configuration then names the default serializer: not one
    // for every frame.
    EXPECT_EQ(log.Count(kLogLevelWarning, kFallbackWarning), 2) << log.Dump();
    EXPECT_EQ(client.Summary().serializer, "default");

    const std::vector<ReceivedFrame> frames = WaitForFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    const int sizes[4][2] = {{1280, 960}, {1280, 960}, {1120, 840}, {1120, 840}};
    for (size_t index = 0; index < frames.size(); ++index) {
        const ReceivedFrame& frame = frames[index];
        SCOPED_TRACE(index);
        ASSERT_TRUE(frame.read);
        ASSERT_EQ(frame.descriptions.size(), 2u);
        const qv::rss::SharedResource& colour = frame.descriptions[0];
        EXPECT_EQ(colour.serializer().type(), qv::rss::ResourceSerializerType_Default);
        EXPECT_EQ(colour.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8SRGB);
        EXPECT_EQ(colour.surface_info().width(), sizes[index][0]);
        EXPECT_EQ(colour.surface_info().height(), sizes[index][1]);
        EXPECT_EQ(colour.context().contract_info().contract_id(), index + 1);
        const qv::rss::SharedResource& depth = frame.descriptions[1];
        EXPECT_EQ(depth.serializer().type(), qv::rss::ResourceSerializerType_Default);
        EXPECT_EQ(depth.surface_info().format(), qv::rss::SurfaceResourceFormat_D32Float);
        EXPECT_EQ(depth.surface_info().width(), sizes[index][0]);
        EXPECT_EQ(depth.context().contract_info().contract_id(), index + 1);
        // The pixels came back from the GPU: each eye shows its marker and the contract id.
        ASSERT_TRUE(frame.left && frame.right);
        EXPECT_EQ(frame.left->eye, 0u);
        EXPECT_EQ(frame.right->eye, 1u);
        EXPECT_EQ(frame.left->id, index + 1);
        EXPECT_EQ(frame.right->id, index + 1);
    }
}

}  // namespace
}  // namespace clientlite
