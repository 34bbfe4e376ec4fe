// The client stand-in against the stand-in server and a graphics view device of the test's own, which answers the
// graphics requests as the real device does and reads every announced frame back with the package reader: the
// package carries the colour (and depth) entry as the default serializer describes an image, tagged with the
// contract, and its pixels show the contract id in each eye.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "graphics.pb.h"
#include "logging/testing/TestEnvironment.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"
#include "tools/clientlite/FrameChannel.h"
#include "tools/clientlite/FrameClient.h"
#include "tools/dovlite/testing/DovliteFixture.h"
#include "vdsrequests.pb.h"

namespace clientlite {
namespace {

namespace rss = qv::graphics::ResourceSharingService;
constexpr int64_t kWaitMs = 20000;

// What the test's device found in one announced package.
struct ReceivedFrame {
    uint64_t contractId = 0;  // of the contract that was active when it came
    std::vector<qv::rss::SharedResource> descriptions;
    std::vector<uint64_t> sizes;
    std::optional<EyeTag> left;
    std::optional<EyeTag> right;
    bool read = false;
};

// A graphics view device on a thread of its own: registered with the server with an observer of "FrameBuffer",
// answering CreateClient, StartNewContract (code 1 while the active contract's frame has not come, else a new one)
// and DestroyClient, and reading each announced package.
class TestGraphicsDevice {
public:
    explicit TestGraphicsDevice(const std::string& serverAddress) : server(MessageAddress::FromString(serverAddress)) {
        thread = std::thread([this] { Serve(); });
    }
    ~TestGraphicsDevice() {
        stop = true;
        thread.join();
    }
    bool WaitReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!ready && !failed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready;
    }
    std::vector<ReceivedFrame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

private:
    void Serve() {
        AMessageContext* context = GetMessageManager()->CreateContext(server);
        AMessagePipeProvider* provider = context->GetPipeProvider();
        AMessagePipeRequestReply* client = provider->GetRequestReplyClient(server, "test-graphics");
        AMessagePipeRequestReply* requests = provider->GetRequestReplyServer(
            MessageAddress(server.GetKind(), server.GetEndpoint(), "sparseDevice.TestGraphics"), "");
        qv::dov::RegisterSparseDevice registration;
        registration.mutable_description()->set_name("GraphicsViewSparseDevice");
        registration.mutable_description()->set_label("Graphics View");
        registration.mutable_description()->set_type("GraphicsView");
        registration.mutable_description()->set_application_id(0);
        registration.mutable_description()->set_shim_application_id(0);
        registration.set_request_reply_address(requests->GetAddress().ToString());
        qv::dov::RegisterSparseDevice_Reply registered;
        qv::dov::RegisterSparseDeviceChannels channels;
        qv::dov::RegisterSparseDeviceChannels_Reply channelIds;
        qv::dov::GetServerDataEventBroadcastAddress_Reply broadcast;
        if (!MessageUtils::SendReceive(client, registration, registered, kWaitMs, nullptr) ||
            !MessageUtils::SendReceive(client, qv::dov::GetServerDataEventBroadcastAddress(), broadcast, kWaitMs,
                                       nullptr)) {
            failed = true;
            return;
        }
        channels.set_device_id(registered.device_id());
        channels.set_automap_producer_channels(true);
        auto* description = channels.add_channels();
        description->set_name("FrameBuffer");
        description->set_type("Shared Buffer Data");
        description->set_default_producer("");
        description->set_resizable(false);
        description->set_user_visible(true);
        description->set_role(qv::ch::ChannelRole_Observer);
        if (!MessageUtils::SendReceive(client, channels, channelIds, kWaitMs, nullptr)) {
            failed = true;
            return;
        }
        AMessagePipeEventListener* listener =
            provider->GetEventListener(MessageAddress::FromString(broadcast.address()), "test-graphics", 1);
        listener->Subscribe(qv::ch::SharedBufferChannelDataUpdatedEvent().GetTypeName());
        SharedMemoryAccessor accessor(client, "FrameBuffer", false);
        ready = true;
        while (!stop) {
            bool timedOut = false;
            std::unique_ptr<AMessage> event(listener->ReceiveNext(5, &timedOut));
            qv::ch::SharedBufferChannelDataUpdatedEvent announcement;
            if (event && context->DecodeMessage(event.get(), announcement))
                Read(accessor, announcement);
            std::unique_ptr<AMessage> request(requests->ReceiveNext(5, &timedOut));
            if (request)
                Answer(context, requests, *request);
        }
    }

    void Read(SharedMemoryAccessor& accessor, const qv::ch::SharedBufferChannelDataUpdatedEvent& announcement) {
        ReceivedFrame frame;
        frame.contractId = contractId;
        if (accessor.Exists() && accessor.GetSize() >= kFrameBufferCapacity) {
            bool timedOut = false;
            const void* block = accessor.Lock(SharedMemory::Read, kWaitMs, &timedOut);
            std::vector<uint8_t> buffer;
            std::vector<rss::PackageEntry> entries;
            rss::PackageReadInfo info;
            if (block != nullptr &&
                rss::ReadPackage(announcement.descriptor(), static_cast<const uint8_t*>(block), accessor.GetSize(),
                                 buffer, entries, info) == rss::PackageStatus::kOk) {
                frame.read = true;
                for (const rss::PackageEntry& entry : entries) {
                    frame.descriptions.push_back(entry.description);
                    frame.sizes.push_back(entry.size);
                }
                if (!entries.empty() && entries[0].size == size_t{kFrameWidth} * kFrameHeight * 4 * 2) {
                    const size_t layerBytes = size_t{kFrameWidth} * kFrameHeight * 4;
                    frame.left = ReadEyeTag(entries[0].data, kFrameWidth, kFrameHeight, kFrameWidth * 4);
                    frame.right = ReadEyeTag(entries[0].data + layerBytes, kFrameWidth, kFrameHeight, kFrameWidth * 4);
                }
            }
            if (block != nullptr)
                accessor.Unlock();
        }
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
        contractActive = false;  // any frame ends the contract: the test looks at the tags itself
    }

    void Answer(AMessageContext* context, AMessagePipeRequestReply* requests, AMessage& request) {
        if (request.GetType() == qv::sd::CreateClient().GetTypeName()) {
            qv::sd::CreateClient_Reply reply;
            reply.set_result(qv::sd::QVResult(0));
            MessageUtils::Send(requests, reply, kWaitMs, nullptr);
        } else if (request.GetType() == qv::sd::StartNewContract().GetTypeName()) {
            qv::sd::StartNewContract_Reply reply;
            reply.set_result(qv::sd::QVResult(0));
            if (contractActive) {
                reply.set_return_code(qv::sd::StartNewContract_ReturnCode_ReturnCode_ContractPending);
            } else {
                contractActive = true;
                ++contractId;
                reply.set_return_code(qv::sd::StartNewContract_ReturnCode_ReturnCode_NewContract);
            }
            reply.set_contract_id(contractId);
            // No cameras, but every required field of the records.
            reply.mutable_virtual_cameras()->set_num_virtual_cameras(0);
            qv::math::QVRectf* viewport = reply.mutable_virtual_cameras()->mutable_viewport();
            viewport->set_x(0);
            viewport->set_y(0);
            viewport->set_w(0);
            viewport->set_h(0);
            qv::sd::ClipExtentsInfo* whole = reply.mutable_clip_extents()->mutable_full_extents();
            whole->set_virtual_camera_id(0);
            whole->mutable_projection();
            qv::math::QVTransform* transform = whole->mutable_transform();
            qv::math::QVQuaternionf* rotation = transform->mutable_rotation();
            rotation->set_x(0);
            rotation->set_y(0);
            rotation->set_z(0);
            rotation->set_w(1);
            transform->mutable_position()->set_x(0);
            transform->mutable_position()->set_y(0);
            transform->mutable_position()->set_z(0);
            reply.mutable_clip_extents()->set_num_virtual_cameras(0);
            MessageUtils::Send(requests, reply, kWaitMs, nullptr);
        } else {
            qv::sd::DestroyClient_Reply reply;
            reply.set_result(qv::sd::QVResult(0));
            MessageUtils::Send(requests, reply, kWaitMs, nullptr);
        }
        (void)context;
    }

    MessageAddress server;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    bool contractActive = false;
    uint64_t contractId = 0;
    std::mutex mutex;
    std::vector<ReceivedFrame> frames;
};

class FrameClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        address = std::make_unique<qvtest::ScopedEnv>("QV_DOV_ADDRESS", server.Addresses().address);
        device = std::make_unique<TestGraphicsDevice>(server.Addresses().address);
        ASSERT_TRUE(device->WaitReady());
    }

    dovlite::testing::DovliteFixture server;
    std::unique_ptr<qvtest::ScopedEnv> address;
    std::unique_ptr<TestGraphicsDevice> device;
};

TEST_F(FrameClientTest, EachContractGetsOnePackageDescribedAsTheDefaultSerializerDoesAndTaggedWithIt) {
    ClientOptions options;
    options.frames = 3;
    options.rateHz = 100;
    options.depth = true;
    options.quiet = true;
    FrameClient client(options);
    std::vector<uint64_t> announced;
    client.SetAnnounceHook([&](uint64_t id, FrameClient::Clock::time_point) { announced.push_back(id); });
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
        EXPECT_EQ(colour.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8);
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
