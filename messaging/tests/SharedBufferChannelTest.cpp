// Shared-buffer channels in one process: the producer's and the observer's size bands, the announcement of a
// write, the scoped write lock and the two sides' server pipes.
#include <cstring>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// mutable_raw_buffer() is called for its side effect alone: it marks the raw buffer as present,
// which has_raw_buffer() later reports, although nothing inside it is set.
qv::bd::BufferDescriptor RawBuffer(uint64_t size) {
    qv::bd::BufferDescriptor descriptor;
    descriptor.mutable_raw_buffer();
    descriptor.set_buffersize(size);
    return descriptor;
}

// The responder plays the server that creates and resizes the blocks. Producers and observers are
// locals of the tests, so they are gone before the descriptors they point to.
class SharedBufferTest : public ::testing::Test {
protected:
    AMessageContext* Context() { return GetMessageManager()->CreateContext(responder.Address()); }

    // The raw pointer stays valid while the vector grows, because only the unique_ptr moves and
    // not the descriptor it owns.
    ChannelDescriptor* Descriptor(const std::string& name, bool resizable) {
        descriptors.push_back(
            std::make_unique<ChannelDescriptor>(name, name, "Shared Buffer Data", "", resizable, true));
        return descriptors.back().get();
    }

    SharedMemoryResponder responder;
    // This must be declared after the responder, whose address it reads while being constructed.
    ScopedEnvironment serverAddress{"QV_DOV_ADDRESS", responder.AddressText()};
    std::vector<std::unique_ptr<ChannelDescriptor>> descriptors;
};

}  // namespace

// With a block of 1000 bytes, the rows sit on both sides of each edge of the band: 1000 and 500
// keep the block, while one byte more (1001) or one byte less than half (499) triggers a resize.
TEST_F(SharedBufferTest, ResizableProducerBlockFollowsTheWantedSizeOutsideItsBand) {
    struct Case {
        uint64_t wanted;
        bool resized;
    };
    for (const Case& c : {Case{1000, false}, Case{500, false}, Case{1001, true}, Case{499, true}}) {
        SCOPED_TRACE(c.wanted);
        // Each row uses its own channel name, so it starts without a block and the first call has
        // to create one.
        const std::string name = "Band" + std::to_string(c.wanted);
        SharedBufferChannelProducerTemplate producer(Context(), Descriptor(name, true));
        LogCapture log(kLogLevelVerbose);
        // The first call creates the block and sets the cached size of 1000 against which the
        // second call is judged.
        ASSERT_NE(producer.GetAccessorWithSizeCheck(1000), nullptr);
        EXPECT_EQ(log.CountMentions("Shared Memory didn't exist for channel " + name + ", attempting to create it"), 1);
        SharedMemoryAccessor* accessor = producer.GetAccessorWithSizeCheck(c.wanted);
        ASSERT_EQ(accessor, &producer.accessor);
        EXPECT_EQ(
            log.CountMentions("Shared Memory requested size for producer channel " + name + " (" +
                              std::to_string(c.wanted) + ") is different than cached size (1000), requesting resize"),
            c.resized ? 1u : 0u);
        // A resized block gets exactly the wanted size, also when shrinking to 499. A kept one
        // stays at 1000 even if only 500 was wanted.
        EXPECT_EQ(accessor->GetSize(), c.resized ? c.wanted : 1000u);
    }
}

TEST_F(SharedBufferTest, FixedProducerBlockRefusesLargerSizes) {
    SharedBufferChannelProducerTemplate producer(Context(), Descriptor("Fixed", false));
    ASSERT_NE(producer.GetAccessorWithSizeCheck(1000), nullptr);
    // A smaller size is no reason to refuse: the fixed block of 1000 bytes still has room for 900.
    EXPECT_NE(producer.GetAccessorWithSizeCheck(900), nullptr);
    LogCapture log(kLogLevelVerbose);
    EXPECT_EQ(producer.GetAccessorWithSizeCheck(1001), nullptr);
    EXPECT_EQ(
        log.CountMentions("Shared Memory requested size for producer channel Fixed is greater than its actual size and "
                          "shared memory cannot be resized"),
        1u);

    const qv::bd::BufferDescriptor tooLarge = RawBuffer(2000);
    // The scoped lock takes its wanted size from the descriptor, here 2000 against a fixed 1000.
    // The constructor cannot return a failure, so a null `memory` is the sign that nothing was
    // locked, and users have to check it before writing.
    MonitoredSharedMemoryLock lock(&producer, &tooLarge, 1000, nullptr);
    EXPECT_EQ(lock.memory, nullptr);
    EXPECT_EQ(log.CountMentions("Did not lock memory for Fixed"), 1);
}

TEST_F(SharedBufferTest, ObserverOpensTheBlockOnceItExistsAndReopensItAfterAResize) {
    SharedBufferChannelObserverTemplate observer(Context(), nullptr, Descriptor("Frames", true));
    {
        LogCapture log(kLogLevelVerbose);
        // An observer does not create a block. Until a producer has done so it gets null, and it
        // may simply ask again later, as it does below.
        EXPECT_EQ(observer.GetAccessorWithSizeCheck(1000), nullptr);
        EXPECT_EQ(log.CountMentions("SharedBufferChannel Frames does not yet exist"), 1);
    }
    SharedBufferChannelProducerTemplate producer(Context(), Descriptor("Frames", true));
    ASSERT_NE(producer.GetAccessorWithSizeCheck(1000), nullptr);
    ASSERT_EQ(observer.GetAccessorWithSizeCheck(1000), &observer.accessor);
    // The name is copied because the reset further down replaces the one held in the accessor.
    const std::string firstMemory = observer.accessor.GetMemoryName();

    // 2000 lies above the cached 1000, so the producer resizes. The observer knows nothing of this
    // until it asks for 2000 itself and finds its own cached size different.
    ASSERT_NE(producer.GetAccessorWithSizeCheck(2000), nullptr);
    LogCapture log(kLogLevelVerbose);
    ASSERT_EQ(observer.GetAccessorWithSizeCheck(2000), &observer.accessor);
    EXPECT_EQ(
        log.CountMentions("Shared Memory requested size for observer channel Frames is different than cached size, "
                          "requesting reset"),
        1u);
    EXPECT_EQ(observer.accessor.GetSize(), 2000u);
    // A resize gives the block a new memory name, so the observer has to open it again by that
    // name; its previous mapping belongs to the old memory.
    EXPECT_NE(observer.accessor.GetMemoryName(), firstMemory);

    SharedBufferChannelProducerTemplate fixedProducer(Context(), Descriptor("Still", false));
    SharedBufferChannelObserverTemplate fixedObserver(Context(), nullptr, Descriptor("Still", false));
    ASSERT_NE(fixedProducer.GetAccessorWithSizeCheck(100), nullptr);
    // 101 is one byte more than the fixed block holds, which no reset could cure, so the observer
    // gets null.
    EXPECT_EQ(fixedObserver.GetAccessorWithSizeCheck(101), nullptr);
    EXPECT_EQ(
        log.CountMentions("Shared Memory requested size for observer channel Still is greater than its actual size"),
        1);
}

// The two sides of one channel made on one thread still get separate request sockets.
TEST_F(SharedBufferTest, ProducerAndObserverNeverShareAServerPipe) {
    SharedBufferChannelProducerTemplate producer(Context(), Descriptor("Frames", true));
    SharedBufferChannelObserverTemplate observer(Context(), nullptr, Descriptor("Frames", true));
    // A request socket must strictly alternate between sending and receiving, so two owners of one
    // socket could break each other's exchange. Distinct pointers show that each side has its own.
    AMessagePipeRequestReply* producerPipe = producer.accessor.GetRequestReplyPipe();
    AMessagePipeRequestReply* observerPipe = observer.accessor.GetRequestReplyPipe();
    ASSERT_NE(producerPipe, nullptr);
    ASSERT_NE(observerPipe, nullptr);
    EXPECT_NE(producerPipe, observerPipe);
    EXPECT_EQ(producerPipe->localIdentity, "Frames0");
    EXPECT_EQ(producerPipe->GetAddress(), responder.Address());
    EXPECT_TRUE(producerPipe->senderIdentity.empty()) << "the identity never reaches the wire";
}

TEST_F(SharedBufferTest, WriteIsAnnouncedAfterTheMutexIsFree) {
    RawSubscriber subscriber;
    // The sender publishes to the subscriber's address, and the producer gets it before its first
    // hello, since announcements leave through this sender.
    AMessagePipeEventSender* sender = Context()->GetPipeProvider()->GetEventSender(subscriber.Address(), "", 1);
    SharedBufferChannelProducerTemplate producer(Context(), Descriptor("Frames", true));
    producer.SetEventSender(sender);
    producer.channelId = 3;
    Frames frames;
    // Events published before the subscription has reached the sender are lost, so the hello is
    // repeated until one arrives.
    ASSERT_TRUE(WaitFor([&] { return producer.SendHello() && subscriber.Receive(frames, 20ms); }, 5s));
    // Several hellos may have been sent by then. They are drained until 50 ms pass in silence, so
    // that the next event received belongs to the write.
    while (subscriber.Receive(frames, 50ms)) {
    }

    const qv::bd::BufferDescriptor descriptor = RawBuffer(4096);
    // The block is created first and its counter then preset to 4, which makes the expected
    // generation after one write 5 instead of a value that a fresh block might also show.
    ASSERT_NE(producer.GetAccessorWithSizeCheck(4096), nullptr);
    ASSERT_TRUE(responder.SetGeneration("Frames", 4));
    {
        MonitoredSharedMemoryLock lock(&producer, &descriptor, 1000, nullptr);
        ASSERT_NE(lock.memory, nullptr);
        // Before the caller states a range, the size holds the largest value, so 4096 below is
        // visibly the caller's own.
        EXPECT_EQ(lock.size, UINT64_MAX);
        std::memset(lock.memory, 0x5A, 4096);
        // The lock cannot see what was written, so the caller declares the range and sets
        // `modified`. The destructor at the end of this scope acts on these three fields, raising
        // the generation and announcing the write.
        lock.offset = 0;
        lock.size = 4096;
        lock.modified = true;
    }
    EXPECT_EQ(responder.GetGeneration("Frames"), 5u);
    ASSERT_TRUE(subscriber.Receive(frames, 2s));
    // The first frame holds more than the type name, so it is cut at its first zero byte before
    // comparing.
    EXPECT_EQ(frames[0].substr(0, frames[0].find('\0')), "qv.ch.SharedBufferChannelDataUpdatedEvent");
    qv::ch::SharedBufferChannelDataUpdatedEvent event;
    ASSERT_TRUE(event.ParseFromString(frames[1]));
    EXPECT_EQ(event.server_memory_id(), "Frames");
    EXPECT_EQ(event.generation(), 5u);
    EXPECT_EQ(event.updated_offset(), 0u);
    EXPECT_EQ(event.updated_size(), 4096u);
    EXPECT_EQ(event.descriptor().buffersize(), 4096u);
    EXPECT_TRUE(event.descriptor().has_raw_buffer());
    // The payload is kept because the next Receive() may reuse `frames`, and the observer needs
    // these bytes further down.
    const std::string payload = frames[1];

    // A lock that changed nothing is released without a new generation or an announcement.
    {
        // `modified` is left unset here, and that alone separates this lock from the one above.
        MonitoredSharedMemoryLock lock(&producer, &descriptor, 1000, nullptr);
        ASSERT_NE(lock.memory, nullptr);
    }
    EXPECT_EQ(responder.GetGeneration("Frames"), 5u);
    EXPECT_FALSE(subscriber.Receive(frames, 200ms));

    // The same announcement handed to an observer leads a reader to the written bytes.
    SharedBufferChannelObserverTemplate observer(Context(), nullptr, Descriptor("Frames", true));
    // The message is put together by hand from the type, channel name and payload of the real
    // announcement, so the observer can be tested without a subscription of its own.
    ZMQChannelMessage wire;
    wire.SetType(event.GetTypeName());
    wire.SetChannelName("Frames");
    wire.payload = zmq::message_t(payload.data(), payload.size());
    ASSERT_TRUE(observer.ProcessMessage(&wire));
    // The cast yields null if the observer queued another kind of data, which the check below
    // catches.
    auto announced = std::dynamic_pointer_cast<SharedBufferDataChannelData>(observer.PopNewestData());
    ASSERT_NE(announced, nullptr);
    // The announced size can serve as the wanted block size only because the write began at offset
    // 0 and covered the whole block.
    SharedMemoryAccessor* reader = observer.GetAccessorWithSizeCheck(announced->updatedSize);
    ASSERT_NE(reader, nullptr);
    auto* bytes =
        static_cast<const uint8_t*>(reader->Lock(SharedMemory::Read, announced->generation, nullptr, 1000, nullptr));
    ASSERT_NE(bytes, nullptr);
    // Bytes 0 and 4095 are the first and last of the 4096 written, so a mapping that was shifted
    // or too short would show here.
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[4095], 0x5A);
    EXPECT_FALSE(reader->Unlock());
}
