// The client stand-in against the stand-in server and a graphics view device of the test's own, which answers the
// graphics requests as the real device does and reads every announced frame back with the package reader: the
// package carries the colour (and depth) entry as the default serializer describes an image, tagged with the
// contract, and its pixels show the contract id in each eye.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tools/clientlite/FrameClient.h"
#include "tools/clientlite/tests/TestGraphicsDevice.h"

namespace clientlite {
namespace {

using FrameClientTest = standin::StandInDeviceTest;
using standin::kWaitMs;
using standin::ReceivedFrame;

TEST_F(FrameClientTest, EachContractGetsOnePackageDescribedAsTheDefaultSerializerDoesAndTaggedWithIt) {
    ClientOptions options;
    options.frames = 3;
    options.rateHz = 100;
    options.depth = true;
    options.quiet = true;
    FrameClient client(options);
    std::vector<uint64_t> announced;
    client.SetFrameHook([&](const FrameClient::FrameTimes& times) { announced.push_back(times.contractId); });
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(client.Run(stop, error)) << error;
    client.Close();
    EXPECT_EQ(announced, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(client.Summary().ToString().substr(0, 39), "frames=3 contracts=1..3 timed_out=0 wai");

    std::vector<ReceivedFrame> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((frames = device->Frames()).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frames.size(), 3u);
    uint64_t colourLow = 0;
    for (size_t index = 0; index < frames.size(); ++index) {
        const ReceivedFrame& frame = frames[index];
        SCOPED_TRACE(index);
        ASSERT_TRUE(frame.read);
        EXPECT_EQ(frame.contractId, index + 1);
        ASSERT_EQ(frame.descriptions.size(), 2u);
        const qv::rss::SharedResource& colour = frame.descriptions[0];
        EXPECT_EQ(colour.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8SRGB);
        EXPECT_EQ(colour.surface_info().width(), 1280);
        EXPECT_EQ(colour.surface_info().height(), 960);
        EXPECT_EQ(colour.surface_info().layers(), 2);
        EXPECT_EQ(colour.serializer().type(), qv::rss::ResourceSerializerType_Default);
        EXPECT_EQ(colour.context().contract_info().contract_id(), index + 1);
        EXPECT_EQ(frame.sizes[0], 1280u * 960u * 4u * 2u);
        const qv::rss::SharedResource& depth = frame.descriptions[1];
        EXPECT_EQ(depth.surface_info().format(), qv::rss::SurfaceResourceFormat_D32Float);
        EXPECT_EQ(depth.context().contract_info().contract_id(), index + 1);
        EXPECT_EQ(frame.sizes[1], 1280u * 960u * 4u * 2u);
        // The surfaces keep their ids from frame to frame.
        if (index == 0)
            colourLow = colour.uuid_low();
        EXPECT_EQ(colour.uuid_low(), colourLow);
        EXPECT_NE(colour.uuid_low(), depth.uuid_low());
        ASSERT_TRUE(frame.left && frame.right);
        EXPECT_EQ(frame.left->eye, 0u);
        EXPECT_EQ(frame.right->eye, 1u);
        EXPECT_EQ(frame.left->id, index + 1);
        EXPECT_EQ(frame.right->id, index + 1);
    }
}

TEST_F(FrameClientTest, ATagOffsetTagsTheFramesWithAnotherId) {
    ClientOptions options;
    options.frames = 1;
    options.tagOffset = 1000;
    options.quiet = true;
    FrameClient client(options);
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(client.Run(stop, error)) << error;
    std::vector<ReceivedFrame> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((frames = device->Frames()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].descriptions.size(), 1u);
    EXPECT_EQ(frames[0].descriptions[0].context().contract_info().contract_id(), 1001u);
    ASSERT_TRUE(frames[0].left);
    EXPECT_EQ(frames[0].left->id, 1001u);
}

TEST_F(FrameClientTest, AnUnknownDeviceNameIsReportedAfterTheWait) {
    ClientOptions options;
    options.device = "NoSuchDevice";
    options.waitMs = 500;
    FrameClient client(options);
    std::string error;
    EXPECT_FALSE(client.Start(error));
    EXPECT_NE(error.find("no graphics view device named 'NoSuchDevice'"), std::string::npos) << error;
}

}  // namespace
}  // namespace clientlite
