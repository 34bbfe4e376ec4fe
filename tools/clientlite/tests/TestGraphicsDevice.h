// A graphics view device of the test's own for the client stand-in's tests, on a thread of its own against the
// stand-in server: it answers the graphics requests as the real device does and reads every announced frame back with
// the package reader.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
#include "tools/clientlite/FramePattern.h"
#include "tools/dovlite/testing/DovliteFixture.h"
#include "vdsrequests.pb.h"

namespace clientlite::standin {

namespace rss = qv::graphics::ResourceSharingService;
// Milliseconds. The same ceiling serves the polling loops, the messaging calls and the block lock,
// so one slow step can use up a whole test wait.
constexpr int64_t kWaitMs = 20000;

// What the test's device found in one announced package.
struct ReceivedFrame {
    uint64_t contractId = 0;  // of the contract that was active when it came
    // Entry i of descriptions and entry i of sizes belong to the same package entry; in these
    // tests colour comes first and depth, if sent, second.
    std::vector<qv::rss::SharedResource> descriptions;
    std::vector<uint64_t> sizes;
    // Both tags stay empty when the first entry is not a two-layer image with all its pixels, or
    // when no strip is found in it.
    std::optional<EyeTag> left;
    std::optional<EyeTag> right;
    // Stays false if the block is absent, too small or not lockable, or if the package does not
    // parse. The frame is recorded all the same, so tests check this before the other fields.
    bool read = false;
};

// A graphics view device on a thread of its own: registered with the server with an observer of "FrameBuffer",
// answering CreateClient, StartNewContract (code 1 while the active contract's frame has not come, else a new one)
// and DestroyClient, and reading each announced package. A test can stop it answering (its requests wait unread)
// or taking frames (announcements are dropped, so the contract stays active).
class TestGraphicsDevice {
public:
    // The thread starts in the body, not in the initializer list: the flags and the mutex are
    // declared after it, and Serve must not run before they are initialized.
    explicit TestGraphicsDevice(const std::string& serverAddress) : server(MessageAddress::FromString(serverAddress)) {
        thread = std::thread([this] { Serve(); });
    }
    // The stop flag is looked at once per pass of the serving loop, so the join can wait for a
    // registration call or a block lock in progress.
    ~TestGraphicsDevice() {
        stop = true;
        thread.join();
    }
    // Returns early with false when registration fails, so that a broken setup does not cost the
    // whole wait.
    bool WaitReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!ready && !failed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready;
    }
    // Hands out a copy made under the lock, so a test can walk through it while the device thread
    // appends more frames.
    std::vector<ReceivedFrame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    // While false, announcements are still read; only requests are left in their pipe.
    std::atomic<bool> answering{true};
    // While false, the contract is never ended, so each later StartNewContract is answered as
    // pending with the same id.
    std::atomic<bool> takingFrames{true};

private:
    // Registers the device, then its channel, then subscribes to the announcements, and only then
    // reports ready and serves. Everything after the constructor happens on this one thread, which
    // is why the contract state needs no lock.
    void Serve() {
        AMessageContext* context = GetMessageManager()->CreateContext(server);
        AMessagePipeProvider* provider = context->GetPipeProvider();
        AMessagePipeRequestReply* client = provider->GetRequestReplyClient(server, "test-graphics");
        // The request pipe is opened before registering because its address is part of the
        // registration.
        AMessagePipeRequestReply* requests = provider->GetRequestReplyServer(
            MessageAddress(server.GetKind(), server.GetEndpoint(), "sparseDevice.TestGraphics"), "");
        qv::dov::RegisterSparseDevice registration;
        // Clients look the device up by this name, and the test that removes it from the server
        // uses it too.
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
        // The order matters: the channel registration below needs the device id from the first
        // reply, and the listener needs the broadcast address from the second.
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
        // Subscribing precedes the ready flag, so a client started after WaitReady cannot announce
        // a frame before the device has asked for announcements.
        listener->Subscribe(qv::ch::SharedBufferChannelDataUpdatedEvent().GetTypeName());
        SharedMemoryAccessor accessor(client, "FrameBuffer", false);
        ready = true;
        while (!stop) {
            bool timedOut = false;
            // Both receives wait only briefly, so one pass serves both pipes and soon comes back
            // to the stop flag.
            std::unique_ptr<AMessage> event(listener->ReceiveNext(5, &timedOut));
            qv::ch::SharedBufferChannelDataUpdatedEvent announcement;
            // The event has already been taken off the listener when takingFrames is tested, so a
            // refused announcement is lost and is not read later when the flag is set again.
            if (event && takingFrames && context->DecodeMessage(event.get(), announcement))
                Read(accessor, announcement);
            if (!answering) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Announcements are handled before requests in each pass, so a frame already received
            // ends its contract before the next request is answered. If the request overtakes its
            // frame, the client just gets a pending answer and has to ask again.
            std::unique_ptr<AMessage> request(requests->ReceiveNext(5, &timedOut));
            if (request)
                Answer(context, requests, *request);
        }
    }

    void Read(SharedMemoryAccessor& accessor, const qv::ch::SharedBufferChannelDataUpdatedEvent& announcement) {
        ReceivedFrame frame;
        frame.contractId = contractId;
        // A block below the full capacity is not locked at all; the frame is then recorded as
        // unread.
        if (accessor.Exists() && accessor.GetSize() >= kFrameBufferCapacity) {
            bool timedOut = false;
            const void* block = accessor.Lock(SharedMemory::Read, kWaitMs, &timedOut);
            std::vector<uint8_t> buffer;
            std::vector<rss::PackageEntry> entries;
            rss::PackageReadInfo info;
            // The null test must come first, as a failed or timed-out lock leaves no memory to
            // parse.
            if (block != nullptr &&
                rss::ReadPackage(announcement.descriptor(), static_cast<const uint8_t*>(block), accessor.GetSize(),
                                 buffer, entries, info) == rss::PackageStatus::kOk) {
                frame.read = true;
                for (const rss::PackageEntry& entry : entries) {
                    frame.descriptions.push_back(entry.description);
                    frame.sizes.push_back(entry.size);
                }
                // The pixels of a colour entry that carries them (the default serializer's).
                if (!entries.empty()) {
                    const auto& shape = entries[0].description.surface_info();
                    const uint32_t width = shape.width();
                    const uint32_t height = shape.height();
                    const size_t layerBytes = size_t{width} * height * 4;
                    // For 1280 x 960 one layer is 4915200 bytes, so the entry must hold exactly
                    // 9830400. An entry of another size is not taken for pixels, which keeps the
                    // second read inside the data.
                    if (shape.layers() == 2 && entries[0].size == layerBytes * 2) {
                        frame.left = ReadEyeTag(entries[0].data, width, height, size_t{width} * 4);
                        frame.right = ReadEyeTag(entries[0].data + layerBytes, width, height, size_t{width} * 4);
                    }
                }
            }
            // Released only after the tags are read, so a writer cannot replace the package in the
            // meantime, and only if the lock was obtained.
            if (block != nullptr)
                accessor.Unlock();
        }
        // The mutex covers the list that the test thread copies; the contract flag set under it is
        // used by the device thread alone.
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
        contractActive = false;  // any frame ends the contract: the test looks at the tags itself
    }

    // Chooses the reply by the type name of the request; whatever is neither CreateClient nor
    // StartNewContract gets the DestroyClient reply.
    void Answer(AMessageContext* context, AMessagePipeRequestReply* requests, AMessage& request) {
        // The contract state is left alone here: a second client in the same test continues the
        // count, and finds a contract pending if its predecessor left one without a frame.
        if (request.GetType() == qv::sd::CreateClient().GetTypeName()) {
            qv::sd::CreateClient_Reply reply;
            reply.set_result(qv::sd::QVResult(0));
            MessageUtils::Send(requests, reply, kWaitMs, nullptr);
        } else if (request.GetType() == qv::sd::StartNewContract().GetTypeName()) {
            qv::sd::StartNewContract_Reply reply;
            reply.set_result(qv::sd::QVResult(0));
            // The first request gets contract 1 as new; a repeat before the frame gets 1 as
            // pending; after the frame the next gets 2 as new.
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
            // Calling the mutable accessor is enough to mark the projection as present in the
            // message, with its fields left unset.
            whole->mutable_projection();
            qv::math::QVTransform* transform = whole->mutable_transform();
            qv::math::QVQuaternionf* rotation = transform->mutable_rotation();
            rotation->set_x(0);
            rotation->set_y(0);
            rotation->set_z(0);
            // With x, y and z at 0 this makes the identity rotation; all zeros would not be a
            // rotation.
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
    // Serve sets either this or failed, never both, and neither is reset.
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    // This and contractId are touched only by the device thread, so they are plain fields.
    bool contractActive = false;
    uint64_t contractId = 0;
    std::mutex mutex;
    std::vector<ReceivedFrame> frames;
};

class StandInDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes the test framework skip the test body, so tests can rely
        // on a running server and a ready device.
        ASSERT_TRUE(server.Start(&error)) << error;
        address = std::make_unique<qvtest::ScopedEnv>("QV_DOV_ADDRESS", server.Addresses().address);
        device = std::make_unique<TestGraphicsDevice>(server.Addresses().address);
        ASSERT_TRUE(device->WaitReady());
    }

    // The frames the device has read, once there are `count` of them or the wait is over.
    std::vector<ReceivedFrame> WaitForFrames(size_t count) {
        // The result can hold more than count frames, or fewer after a time-out, so callers check
        // the size themselves.
        std::vector<ReceivedFrame> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((frames = device->Frames()).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return frames;
    }

    // Members are destroyed in reverse order: the device thread is joined first, then the
    // environment variable is restored, and the server goes last. Moving device above server would
    // leave its thread talking to a server already torn down.
    qvtest::DovliteFixture server;
    std::unique_ptr<qvtest::ScopedEnv> address;
    std::unique_ptr<TestGraphicsDevice> device;
};

}  // namespace clientlite::standin
