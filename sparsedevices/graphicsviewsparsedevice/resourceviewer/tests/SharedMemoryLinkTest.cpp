// The shared-memory link over the graphics view device hosted beside the stand-in server. The test plays the client
// application: it writes frame-buffer packages into the frame-buffer channel's shared memory and announces them on
// the channel, as a client does; the link runs on the device's thread as the resource viewer runs it, or posts its
// work there.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/Channel.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "messaging/protobuf/HelloTexts.h"
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/SharedMemoryLink.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/FakeDisplay.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/GraphicsViewTestSupport.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qvtest::BroadcastEvent;
using qvtest::graphicsview::FakeDisplay;
using qvtest::graphicsview::GraphicsViewManifest;
using Link = rss::SharedMemoryLink<GraphicsViewSparseDevice>;

constexpr uint64_t kCapacity = 64 * 1024;
constexpr const char* kFrameBuffer = "FrameBuffer";
constexpr const char* kFrameOut = "FrameOut";

std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

rss::SerializedResource Entry(uint64_t idLow, uint64_t contractId, const std::vector<uint8_t>& bytes) {
    rss::SerializedResource entry;
    entry.description.set_uuid_low(idLow);
    entry.description.set_uuid_high(idLow * 1000);
    entry.description.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
    entry.description.mutable_context()->mutable_contract_info()->set_contract_id(contractId);
    entry.data = bytes.data();
    entry.size = bytes.size();
    return entry;
}

// The device's manifest with a shared-buffer producer channel besides its own, for the link to send into.
std::string ManifestWithFrameOut() {
    std::string manifest = GraphicsViewManifest();
    const std::string producers = R"("ProducerChannels": ["GraphicsContract"])";
    manifest.replace(manifest.find(producers), producers.size(),
                     R"("ProducerChannels": ["FrameOut", "GraphicsContract"])");
    const std::string custom = R"("CustomChannels": [)";
    manifest.replace(manifest.find(custom), custom.size(),
                     custom + R"({"ChannelName": "FrameOut", "ChannelType": "Shared Buffer Data"},)");
    return manifest;
}

// The client application's side of a channel's shared memory.
class ClientBlock {
public:
    explicit ClientBlock(const std::string& channel)
        : accessor_(CreateSharedBufferServerPipe("LinkTestClient" + channel), channel, false) {}

    bool Create(uint64_t size) { return accessor_.Create(size, nullptr); }
    bool Open() { return accessor_.Exists(); }

    // Writes the package as a client does, raising the block's generation; the descriptor and the generation are what
    // the client then announces.
    bool Write(uint64_t packageId, const std::vector<rss::SerializedResource>& entries,
               qv::bd::BufferDescriptor& descriptor, uint64_t* generation = nullptr) {
        void* memory = accessor_.Lock(SharedMemory::ReadWrite, 5000, nullptr);
        if (memory == nullptr) {
            return false;
        }
        const bool written = rss::WritePackage(packageId, entries, kCapacity, static_cast<uint8_t*>(memory),
                                               accessor_.GetSize(), descriptor);
        if (generation != nullptr) {
            *generation = accessor_.NextGeneration();
        }
        accessor_.Unlock(nullptr, descriptor, 0, written ? descriptor.frame_buffer().byte_size() : 0);
        return written;
    }

    // Takes the channel's mutex and keeps it, as a peer that stalls readers does, until LetGo.
    bool Hold() { return accessor_.Lock(SharedMemory::ReadWrite, 5000, nullptr) != nullptr; }
    void LetGo() { accessor_.Unlock(); }

    // Reads the package the descriptor announces, as a receiver does.
    rss::PackageStatus Read(const qv::bd::BufferDescriptor& descriptor, std::vector<uint8_t>& buffer,
                            std::vector<rss::SerializedResource>& entries) {
        void* memory = accessor_.Lock(SharedMemory::Read, 5000, nullptr);
        if (memory == nullptr) {
            return rss::PackageStatus::kBadBlockSize;
        }
        rss::PackageReadInfo info;
        const rss::PackageStatus status = rss::ReadPackage(descriptor, static_cast<const uint8_t*>(memory),
                                                           accessor_.GetSize(), buffer, entries, info);
        accessor_.Unlock();
        return status;
    }

private:
    SharedMemoryAccessor accessor_;
};

qv::ch::SharedBufferChannelDataUpdatedEvent Announcement(const qv::bd::BufferDescriptor& descriptor,
                                                         uint64_t generation = 0) {
    qv::ch::SharedBufferChannelDataUpdatedEvent event;
    event.set_server_memory_id(kFrameBuffer);
    *event.mutable_descriptor() = descriptor;
    event.set_generation(generation);
    event.set_updated_offset(0);
    event.set_updated_size(descriptor.has_frame_buffer() ? descriptor.frame_buffer().byte_size() : 0);
    return event;
}

class SharedMemoryLinkTest : public qvtest::graphicsview::HostedGraphicsViewTest {
protected:
    void Start(const std::string& manifest = GraphicsViewManifest()) {
        ASSERT_TRUE(StartDevice(manifest, &display, nullptr, nullptr));
        ASSERT_TRUE(harness.OpenPublisher());
    }

    // Receive on the device's thread, as the resource viewer calls it in the program.
    bool ReceiveOnDevice(Link& link, std::vector<rss::SerializedResource>& entries) {
        return host
            .Async([&] {
                entries.clear();
                return link.Receive(kFrameBuffer, &entries);
            })
            .get();
    }

    // Publishes hellos on the frame-buffer channel until the device's observer of it has heard one. The observer
    // subscribed to the hellos and to the announcements together, on one socket, when the device started: once a
    // hello gets through, so does an announcement, and each is announced once (a repeat still on its way would be
    // read as a package of its own).
    bool DeviceHearsTheFrameBufferChannel() {
        qv::ch::HelloDataEvent hello;
        hello.set_text(std::string(qv::ch::kProducerChannelHelloText));
        return qvtest::WaitFor([&] {
            harness.Publish(kFrameBuffer, hello);
            return host
                .Async([this] {
                    std::shared_ptr<GraphicsViewSparseDevice> device = host.GetTypedDevice().lock();
                    auto* observer =
                        device ? dynamic_cast<ChannelObserver*>(device->FindObserverChannel(kFrameBuffer)) : nullptr;
                    return observer != nullptr && observer->helloReceived;
                })
                .get();
        });
    }

    // Announces the package once (with the block's generation after its write, 0: not known) and waits until the
    // link's receive of it says `done`.
    bool AnnounceAndWait(Link& link, const qv::bd::BufferDescriptor& descriptor,
                         std::vector<rss::SerializedResource>& entries, const std::function<bool(bool)>& done,
                         uint64_t generation = 0) {
        if (!harness.Publish(kFrameBuffer, Announcement(descriptor, generation))) {
            return false;
        }
        return qvtest::WaitFor([&] { return done(ReceiveOnDevice(link, entries)); });
    }

    bool SendOnDevice(Link& link, const std::string& target, std::vector<rss::SerializedResource>& entries) {
        return host.Async([&] { return link.Send(target, &entries); }).get();
    }

    // The next package announced on the producer channel.
    bool NextAnnounced(const std::string& channel, qv::bd::BufferDescriptor& descriptor) {
        BroadcastEvent event;
        if (!harness.WaitForEvent(channel, &event)) {
            return false;
        }
        qv::ch::SharedBufferChannelDataUpdatedEvent update;
        if (!event.Decode(update)) {
            return false;
        }
        descriptor = update.descriptor();
        return true;
    }

    FakeDisplay display;
};

TEST_F(SharedMemoryLinkTest, ReceivesTheAnnouncedPackageAndRefusesStaleOrMalformedOnes) {
    Start();
    ClientBlock client(kFrameBuffer);
    ASSERT_TRUE(client.Create(kCapacity));
    Link link(&host, Link::kCallingThread, kCapacity);
    ASSERT_TRUE(link.Init());
    EXPECT_EQ(link.GetName(), "dov");

    std::vector<rss::SerializedResource> received;
    EXPECT_FALSE(ReceiveOnDevice(link, received)) << "nothing announced yet";
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(DeviceHearsTheFrameBufferChannel());

    // Two entries of 100 and 50 bytes, read back from the link's own copy of the block.
    const std::vector<uint8_t> colour = Bytes(100, 1);
    const std::vector<uint8_t> depth = Bytes(50, 150);
    qv::bd::BufferDescriptor first;
    ASSERT_TRUE(client.Write(1, {Entry(11, 7, colour), Entry(12, 7, depth)}, first));
    ASSERT_TRUE(AnnounceAndWait(link, first, received, [](bool ok) { return ok; }));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].size, 100u);
    EXPECT_EQ(received[1].size, 50u);
    EXPECT_EQ(0, std::memcmp(received[0].data, colour.data(), 100));
    EXPECT_EQ(0, std::memcmp(received[1].data, depth.data(), 50));
    EXPECT_EQ(received[1].data, received[0].data + 100);
    EXPECT_EQ(received[1].description.uuid_high(), 12000u);
    EXPECT_EQ(received[1].description.context().contract_info().contract_id(), 7u);
    // The announcement was taken: nothing new to read.
    EXPECT_FALSE(ReceiveOnDevice(link, received));

    // Each announced with the generation of the second package's write, unless the case says otherwise.
    struct Refused {
        const char* what;
        std::function<void(qv::bd::BufferDescriptor&)> spoil;
        int level;
        std::string log;
        bool generationBefore = false;  // announced with the generation before that write: written again since
    } refused[] = {
        {"the block was written again since",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->mutable_resource_package()->set_link_id(3); },
         kLogLevelVerbose, "[FrameBuffer]: Expected link id (3), received (2).", true},
        {"a block size past the package, the block not written since",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(kCapacity); }, kLogLevelError,
         "[FrameBuffer]: Frame buffer size 65536 does not end with link id (2), received (0)."},
        {"a block size beyond the shared memory",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(kCapacity + 1); }, kLogLevelError,
         "[FrameBuffer]: Frame buffer size 65537 does not fit the shared memory of 65536 bytes."},
        {"a block size below the package id",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(7); }, kLogLevelError,
         "[FrameBuffer]: Frame buffer size 7 does not fit the shared memory of 65536 bytes."},
        {"an entry past the block",
         [](qv::bd::BufferDescriptor& d) {
             d.mutable_frame_buffer()
                 ->mutable_resource_package()
                 ->mutable_resources(1)
                 ->mutable_serializer()
                 ->mutable_memory_info()
                 ->set_size(51);
         },
         kLogLevelError, "[FrameBuffer]: Resource package entries run past the frame buffer of 158 bytes."},
        {"no frame buffer", [](qv::bd::BufferDescriptor& d) { d.mutable_raw_buffer(); }, kLogLevelError,
         "[FrameBuffer]: BufferDescriptor doesn't contain framebuffer descriptor."},
    };
    qv::bd::BufferDescriptor second;
    uint64_t generation = 0;
    ASSERT_TRUE(client.Write(2, {Entry(11, 8, colour), Entry(12, 8, depth)}, second, &generation));
    ASSERT_GT(generation, 1u);
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        qvtest::LogCapture log(kLogLevelVerbose);
        qv::bd::BufferDescriptor spoilt = second;
        r.spoil(spoilt);
        EXPECT_TRUE(AnnounceAndWait(
            link, spoilt, received, [&](bool ok) { return ok || log.Has(r.level, r.log); },
            r.generationBefore ? generation - 1 : generation))
            << log.Dump();
        EXPECT_TRUE(log.Has(r.level, r.log)) << log.Dump();
        EXPECT_TRUE(received.empty());
    }

    // The next good package is read as usual.
    ASSERT_TRUE(AnnounceAndWait(link, second, received, [](bool ok) { return ok; }));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].description.context().contract_info().contract_id(), 8u);
}

TEST_F(SharedMemoryLinkTest, SendsNumberedPackagesIntoTheProducerChannel) {
    Start(ManifestWithFrameOut());
    ASSERT_TRUE(harness.WaitForChannel(kFrameOut));
    Link link(&host, Link::kCallingThread, kCapacity);
    ASSERT_TRUE(link.Init());
    const std::vector<uint8_t> colour = Bytes(100, 1);
    const std::vector<uint8_t> depth = Bytes(50, 150);
    std::vector<rss::SerializedResource> entries = {Entry(11, 7, colour), Entry(12, 7, depth)};

    ClientBlock reader(kFrameOut);
    for (uint64_t expectedId : {1u, 2u}) {
        SCOPED_TRACE(expectedId);
        ASSERT_TRUE(SendOnDevice(link, kFrameOut, entries));
        qv::bd::BufferDescriptor announced;
        ASSERT_TRUE(NextAnnounced(kFrameOut, announced));
        EXPECT_EQ(announced.buffersize(), kCapacity);
        EXPECT_EQ(announced.frame_buffer().byte_size(), 158u);
        EXPECT_EQ(announced.frame_buffer().resource_package().link_id(), expectedId);
        ASSERT_TRUE(reader.Open());
        std::vector<uint8_t> buffer;
        std::vector<rss::SerializedResource> read;
        ASSERT_EQ(reader.Read(announced, buffer, read), rss::PackageStatus::kOk);
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(0, std::memcmp(read[1].data, depth.data(), 50));
    }
    // Every producer channel in name order: FrameOut gets the package (numbered from 1 again after Init), then the
    // contract channel, which carries no packages, ends the send.
    ASSERT_TRUE(link.Init());
    qvtest::LogCapture log;
    EXPECT_FALSE(SendOnDevice(link, "", entries));
    EXPECT_TRUE(log.Has(kLogLevelError, "[GraphicsContract]: Unable to create producer channel")) << log.Dump();
    qv::bd::BufferDescriptor announced;
    ASSERT_TRUE(NextAnnounced(kFrameOut, announced));
    EXPECT_EQ(announced.frame_buffer().resource_package().link_id(), 1u);

    // More than the capacity leaves room for.
    const std::vector<uint8_t> tooLarge(kCapacity - 7);
    std::vector<rss::SerializedResource> large = {Entry(13, 7, tooLarge)};
    EXPECT_FALSE(SendOnDevice(link, kFrameOut, large));
    EXPECT_TRUE(log.Has(kLogLevelError, "[FrameOut]: Unable to resize shared memory")) << log.Dump();
}

TEST_F(SharedMemoryLinkTest, OtherModesPostTheWorkToTheDeviceThread) {
    Start(ManifestWithFrameOut());
    ASSERT_TRUE(harness.WaitForChannel(kFrameOut));
    ClientBlock client(kFrameBuffer);
    ASSERT_TRUE(client.Create(kCapacity));
    const std::vector<uint8_t> colour = Bytes(64, 3);

    // Mode 1: called from this thread, run on the device's.
    Link waiting(&host, Link::kDeviceThread, kCapacity);
    ASSERT_TRUE(waiting.Init());
    qv::bd::BufferDescriptor descriptor;
    ASSERT_TRUE(client.Write(1, {Entry(21, 1, colour)}, descriptor));
    std::vector<rss::SerializedResource> received;
    ASSERT_TRUE(DeviceHearsTheFrameBufferChannel());
    ASSERT_TRUE(harness.Publish(kFrameBuffer, Announcement(descriptor)));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        received.clear();
        return waiting.Receive(kFrameBuffer, &received);
    }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(0, std::memcmp(received[0].data, colour.data(), colour.size()));

    // Mode 2: the send returns at once with its own copy of the bytes; Shutdown waits for it.
    Link deferred(&host, Link::kDeviceThreadDeferred, kCapacity);
    ASSERT_TRUE(deferred.Init());
    {
        std::vector<uint8_t> transient = colour;
        std::vector<rss::SerializedResource> entries = {Entry(22, 1, transient)};
        ASSERT_TRUE(deferred.Send(kFrameOut, &entries));
        std::fill(transient.begin(), transient.end(), 0);
    }
    EXPECT_TRUE(deferred.Shutdown());
    qv::bd::BufferDescriptor announced;
    ASSERT_TRUE(NextAnnounced(kFrameOut, announced));
    ClientBlock reader(kFrameOut);
    ASSERT_TRUE(reader.Open());
    std::vector<uint8_t> buffer;
    std::vector<rss::SerializedResource> read;
    ASSERT_EQ(reader.Read(announced, buffer, read), rss::PackageStatus::kOk);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(0, std::memcmp(read[0].data, colour.data(), colour.size()));

    // An unknown mode does nothing.
    Link unknown(&host, 3, kCapacity);
    std::vector<rss::SerializedResource> none;
    EXPECT_FALSE(unknown.Receive(kFrameBuffer, &none));
    EXPECT_FALSE(unknown.Send(kFrameOut, &none));
}

TEST_F(SharedMemoryLinkTest, ABlockSmallerThanTheCapacityIsNotRead) {
    Start();
    ClientBlock client(kFrameBuffer);
    ASSERT_TRUE(client.Create(kCapacity / 2));
    Link link(&host, Link::kCallingThread, kCapacity);
    ASSERT_TRUE(link.Init());
    const std::vector<uint8_t> colour = Bytes(64, 3);
    qv::bd::BufferDescriptor descriptor;
    ASSERT_TRUE(client.Write(1, {Entry(21, 1, colour)}, descriptor));
    qvtest::LogCapture log;
    const std::string refused = "[FrameBuffer]: Failed to retrieve accessor for frame buffer observer";
    std::vector<rss::SerializedResource> received;
    ASSERT_TRUE(DeviceHearsTheFrameBufferChannel());
    EXPECT_TRUE(
        AnnounceAndWait(link, descriptor, received, [&](bool ok) { return ok || log.Has(kLogLevelError, refused); }));
    EXPECT_TRUE(log.Has(kLogLevelError, refused)) << log.Dump();
    EXPECT_TRUE(received.empty());
}

TEST_F(SharedMemoryLinkTest, APeerHoldingTheChannelsMutexMakesTheReadSkipThePackageUntilItLetsGo) {
    Start();
    ClientBlock client(kFrameBuffer);
    ASSERT_TRUE(client.Create(kCapacity));
    Link link(&host, Link::kCallingThread, kCapacity);
    ASSERT_TRUE(link.Init());
    const std::vector<uint8_t> colour = Bytes(64, 5);
    qv::bd::BufferDescriptor descriptor;
    ASSERT_TRUE(client.Write(1, {Entry(31, 4, colour)}, descriptor));
    ASSERT_TRUE(DeviceHearsTheFrameBufferChannel());

    qvtest::LogCapture log;
    const std::string skipped =
        "[FrameBuffer]: Frame buffer not locked within 800 ms; package left for the next update";
    ASSERT_TRUE(client.Hold());
    ASSERT_TRUE(harness.Publish(kFrameBuffer, Announcement(descriptor)));
    std::vector<rss::SerializedResource> received;
    // Each read runs on the device's thread; one still waiting long after the frame's time-out is a stalled device,
    // which the ceiling ends by letting go.
    bool stalled = false;
    const auto readOnce = [&] {
        std::future<bool> read = host.Async([&] {
            received.clear();
            return link.Receive(kFrameBuffer, &received);
        });
        if (read.wait_for(qvtest::ScaledWait(std::chrono::seconds(10))) != std::future_status::ready) {
            stalled = true;
            client.LetGo();
        }
        return read.get();
    };
    EXPECT_TRUE(qvtest::WaitFor([&] { return readOnce() || stalled || log.Has(kLogLevelWarning, skipped); }));
    ASSERT_FALSE(stalled) << "the read waited for the mutex without limit";
    EXPECT_TRUE(received.empty());
    // Tried again while the peer still holds on: skipped again, without another line.
    EXPECT_FALSE(readOnce());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(log.Count(kLogLevelWarning, skipped), 1) << log.Dump();

    // Once the peer lets go, the package announced before is read without a new announcement.
    client.LetGo();
    EXPECT_TRUE(readOnce());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(0, std::memcmp(received[0].data, colour.data(), colour.size()));
    EXPECT_FALSE(readOnce()) << "read once only";
}

TEST_F(SharedMemoryLinkTest, WithoutItsDeviceTheLinkFails) {
    Link link(&host, Link::kCallingThread, kCapacity);
    ASSERT_TRUE(link.Init());
    qvtest::LogCapture log;
    std::vector<rss::SerializedResource> entries;
    EXPECT_FALSE(link.Receive(kFrameBuffer, &entries));
    EXPECT_TRUE(log.Has(kLogLevelError, "Device is nullptr"));
    EXPECT_FALSE(link.Send(kFrameOut, &entries));
}

}  // namespace
