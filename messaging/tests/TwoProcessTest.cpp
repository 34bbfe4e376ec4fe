// Shared-buffer channels across two real processes: the helper program on one side, this test on the other, the
// stand-in responder playing the server.
#include <sstream>

#include <gtest/gtest.h>

#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "shared/utils/SocketUtils.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// How long the helper may take to answer or to end: a ceiling for a machine saturated by other work (the sanitizer
// builds run it several times slower), never a measure of speed.
constexpr auto kHelperDeadline = 60s;

// Parsing stops at the first token that is not an unsigned number, so "1 5 8192" gives {1, 5,
// 8192} while text that starts with a word gives an empty vector. Callers therefore cut the
// leading word off first and check the size or use at().
std::vector<uint64_t> Numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<uint64_t> numbers;
    uint64_t number = 0;
    while (in >> number) {
        numbers.push_back(number);
    }
    return numbers;
}

class TwoProcessTest : public ::testing::Test {
protected:
    // The helper writes the channel `name` and publishes its announcements to this process's listener.
    void Start(const std::string& name, bool resizable) {
        // The order in Start matters: the context needs the responder's address, the observer
        // needs the listener and the descriptor, and the helper comes last because it is told the
        // port on which this process already listens.
        context = GetMessageManager()->CreateContext(responder.Address());
        unsigned port = 0;
        ASSERT_TRUE(GetEphemeralPort(port));
        listener = context->GetPipeProvider()->GetEventListener(
            MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(port)), "", 0);
        ASSERT_NE(listener, nullptr);
        descriptor = std::make_unique<ChannelDescriptor>(name, name, "Shared Buffer Data", "", resizable, true);
        // The observer gets a plain pointer to the descriptor, which the fixture keeps owning.
        observer = std::make_unique<SharedBufferChannelObserverTemplate>(context, listener, descriptor.get());
        helper = std::make_unique<ChildProcess>(
            std::vector<std::string>{ChannelsHelperPath(), name, resizable ? "1" : "0", std::to_string(port), "0"});
        ASSERT_TRUE(helper->Started());
        ASSERT_TRUE(helper->ReadLine("QVH ready", kHelperDeadline));
    }

    // Sends hellos from the helper until one arrives here, so that no announcement is lost afterwards.
    void Connect() {
        // The chain runs left to right: one hello is sent and answered, then one event is taken,
        // and only then is the flag read. An attempt in which no event arrives within 20 ms just
        // leads to another hello.
        ASSERT_TRUE(WaitFor([&] { return Ask("hello").has_value() && Deliver(20ms) && observer->helloReceived; },
                            kHelperDeadline));
        // Several hellos may have been sent before the first arrived. The rest are drained here
        // until 50 ms pass without an event, so they do not sit in front of the announcements a
        // test waits for.
        while (Deliver(50ms)) {
        }
    }

    // Returns the helper's reply without its "QVH " prefix, or nullopt if the command could not be
    // written or no reply came in time. Each command has one reply, so a caller that uses
    // WriteLine directly must read that reply itself to stay in step.
    std::optional<std::string> Ask(const std::string& command, std::chrono::milliseconds timeout = kHelperDeadline) {
        if (!helper->WriteLine(command)) {
            return std::nullopt;
        }
        return helper->ReadLine("QVH ", timeout);
    }

    // Hands one received event of this channel to the observer, as the device framework does.
    bool Deliver(std::chrono::milliseconds timeout) {
        bool timedOut = false;
        std::unique_ptr<AMessage> message(listener->ReceiveNext(timeout.count(), &timedOut));
        auto* event = dynamic_cast<AChannelMessage*>(message.get());
        // A null message also ends here, because dynamic_cast of a null pointer gives null.
        if (event == nullptr) {
            return false;
        }
        if (event->GetChannelName() == descriptor->name && observer->AcceptsMessageType(event->GetType())) {
            observer->ProcessMessages({event});
        }
        // True means that an event was taken off the listener, even if it was not for this channel
        // and the observer never saw it. Connect relies on this to drain the queue.
        return true;
    }

    std::shared_ptr<SharedBufferDataChannelData> NextAnnouncement() {
        std::shared_ptr<IData> item;
        WaitFor(
            [&] {
                // The result is ignored on purpose: whether the observer has data to pop decides
                // when the wait ends. If the deadline passes first, item stays null and so does
                // the returned pointer.
                Deliver(20ms);
                item = observer->PopNewestData();
                return item != nullptr;
            },
            kHelperDeadline);
        return std::dynamic_pointer_cast<SharedBufferDataChannelData>(item);
    }

    // Reads the announced range at the announced generation; every byte must be `expected`.
    void ExpectRange(const SharedBufferDataChannelData& announced, uint8_t expected) {
        SharedMemoryAccessor* accessor =
            observer->GetAccessorWithSizeCheck(announced.updatedOffset + announced.updatedSize);
        ASSERT_NE(accessor, nullptr);
        uint64_t counter = 0;
        auto* bytes = static_cast<const uint8_t*>(
            accessor->Lock(SharedMemory::Read, announced.generation, &counter, 2000, nullptr));
        ASSERT_NE(bytes, nullptr);
        // Checked before the loop, which indexes the mapped bytes directly and would otherwise run
        // past the block on a wrong announcement.
        ASSERT_TRUE(IsRangeInside(announced.updatedOffset, announced.updatedSize, accessor->GetSize()));
        size_t wrong = 0;
        for (uint64_t i = 0; i < announced.updatedSize; ++i) {
            // Mismatches are summed so that a wrong block gives one failure with a count instead
            // of one per byte.
            wrong += bytes[announced.updatedOffset + i] != expected ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        // Read while the lock is still held, so it shows that the bytes just checked belong to the
        // announced write and not to a later one.
        EXPECT_EQ(accessor->Generation(), announced.generation);
        // False is the normal result here, not an error; the last test expects it even from the
        // unlock that publishes a write.
        EXPECT_FALSE(accessor->Unlock());
    }

    // Declaration order carries meaning. The responder comes first because the environment
    // variable takes its address, and destruction runs backwards: the helper goes first, then the
    // observer, then the descriptor it points to, and the responder last.
    SharedMemoryResponder responder;
    ScopedEnvironment serverAddress{"QV_DOV_ADDRESS", responder.AddressText()};
    AMessageContext* context = nullptr;
    AMessagePipeEventListener* listener = nullptr;
    std::unique_ptr<ChannelDescriptor> descriptor;
    std::unique_ptr<SharedBufferChannelObserverTemplate> observer;
    std::unique_ptr<ChildProcess> helper;
};

}  // namespace

TEST_F(TwoProcessTest, ReaderSeesTheAnnouncedRangeAtTheAnnouncedGeneration) {
    Start("Frames", false);
    Connect();

    // The arguments are block size, offset, length and fill byte. The reply holds three numbers
    // after "written ": a success flag, the generation and the block size.
    auto written = Ask("write 8192 100 1000 7");
    ASSERT_TRUE(written);
    const std::vector<uint64_t> first = Numbers(written->substr(std::string("written ").size()));
    ASSERT_EQ(first.size(), 3u) << *written;
    EXPECT_EQ(first[0], 1u);
    EXPECT_EQ(first[2], 8192u);

    auto announced = NextAnnouncement();
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(announced->serverMemoryId, "Frames");
    EXPECT_EQ(announced->generation, first[1]);
    EXPECT_EQ(announced->updatedOffset, 100u);
    EXPECT_EQ(announced->updatedSize, 1000u);
    EXPECT_EQ(announced->descriptor.buffersize(), 8192u);
    ExpectRange(*announced, 7);

    // Bytes around the range were not written.
    SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(8192);
    ASSERT_NE(accessor, nullptr);
    auto* bytes = static_cast<const uint8_t*>(accessor->Lock(SharedMemory::Read, 1000, nullptr));
    ASSERT_NE(bytes, nullptr);
    // The range covers bytes 100 to 1099, so 99 and 1100 are its direct neighbours and would show
    // a write that is off by one at either end.
    EXPECT_EQ(bytes[99], 0);
    EXPECT_EQ(bytes[1100], 0);
    accessor->Unlock();

    auto again = Ask("write 8192 0 50 9");
    ASSERT_TRUE(again);
    announced = NextAnnouncement();
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(announced->generation, first[1] + 1) << "one write, one generation";
    ExpectRange(*announced, 9);
    EXPECT_EQ(helper->Finish(kHelperDeadline), 0);
}

TEST_F(TwoProcessTest, ObserverReopensTheBlockAfterTheWriterResizedIt) {
    Start("Growing", true);
    Connect();
    ASSERT_TRUE(Ask("write 4096 0 4096 1"));
    auto small = NextAnnouncement();
    ASSERT_NE(small, nullptr);
    ExpectRange(*small, 1);
    // Copied now, because the accessor is reopened under another name after the resize.
    const std::string firstMemory = observer->accessor.GetMemoryName();

    auto written = Ask("write 20000 0 20000 3");
    ASSERT_TRUE(written);
    EXPECT_EQ(Numbers(written->substr(std::string("written ").size())).at(2), 20000u);
    auto large = NextAnnouncement();
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->updatedSize, 20000u);
    // Capturing starts only now, so the single reset counted below comes from ExpectRange finding
    // the 4096-byte block too small for 20000 bytes.
    LogCapture log(kLogLevelVerbose);
    ExpectRange(*large, 3);
    EXPECT_EQ(log.CountMentions("requesting reset"), 1);
    EXPECT_NE(observer->accessor.GetMemoryName(), firstMemory);
    EXPECT_EQ(observer->accessor.GetSize(), 20000u);
}

TEST_F(TwoProcessTest, WriterKilledWhileHoldingTheMutexFailsOneLockOnly) {
    Start("Abandoned", false);
    // No Connect is needed: this test uses the helper's replies and the shared block, never the
    // announcements.
    ASSERT_TRUE(Ask("write 4096 0 16 1"));
    // Opened while the writer is alive, so the same accessor meets the mutex held, then abandoned,
    // then usable again.
    SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(4096);
    ASSERT_NE(accessor, nullptr);

    auto holding = Ask("hold 4096");
    ASSERT_TRUE(holding);
    EXPECT_EQ(*holding, "holding 1");
    bool timedOut = false;
    EXPECT_EQ(accessor->Lock(SharedMemory::Read, 0, &timedOut), nullptr);
    EXPECT_TRUE(timedOut) << "the writer holds the mutex";

    helper->Kill();
    LogCapture log(kLogLevelVerbose);
    // Preset to true so that the false below proves that Lock cleared it: an abandoned mutex fails
    // the call without counting as a time-out.
    timedOut = true;
    EXPECT_EQ(accessor->Lock(SharedMemory::Read, 2000, &timedOut), nullptr) << "the abandoned lock is reported";
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(log.CountMentions("Failed to acquire mutex Abandoned.mutex"), 1) << log.Dump();
    EXPECT_FALSE(accessor->IsLocked());

    auto* bytes = static_cast<const uint8_t*>(accessor->Lock(SharedMemory::Read, 2000, &timedOut));
    ASSERT_NE(bytes, nullptr) << "and then it works";
    // The byte from the first write is still there, so the writer's death cost one lock attempt
    // but not the contents.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_FALSE(accessor->Unlock());
}

TEST_F(TwoProcessTest, ReaderWaitingForAGenerationTimesOutWithTheMutexFree) {
    Start("Portable", false);
    // This process writes; the helper reads at a generation.
    SharedMemoryAccessor writer(context->GetPipeProvider()->GetRequestReplyClient(responder.Address(), "writer"),
                                "Portable", false);
    ASSERT_TRUE(writer.Create(4096, nullptr));
    responder.MakePortable("Portable");
    ASSERT_TRUE(responder.SetGeneration("Portable", 10));

    const auto start = std::chrono::steady_clock::now();
    // Asks for generation 11 while the block stands at 10, with a wait of 300 ms, so the helper
    // can only time out.
    auto read = Ask("readgen 4096 11 300");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "read 0 1 10 0") << "not read, timed out, counter 10, not locked";
    EXPECT_GE(waited, 290ms);
    bool timedOut = true;
    // A zero time-out succeeds only if nobody holds the mutex, which shows that the helper
    // released it when it gave up.
    ASSERT_NE(writer.Lock(SharedMemory::ReadWrite, 0, &timedOut), nullptr) << "the mutex is free at once";
    EXPECT_FALSE(writer.Unlock());

    // A write during the wait ends it with the new generation.
    ASSERT_TRUE(helper->WriteLine("readgen 4096 11 5000"));
    std::this_thread::sleep_for(200ms);
    ASSERT_NE(writer.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
    // Unlocking with a descriptor and a range counts as a write and moves the generation from 10
    // to 11. The plain Unlock above left it at 10.
    EXPECT_FALSE(writer.Unlock(nullptr, qv::bd::BufferDescriptor(), 0, 8));
    auto done = helper->ReadLine("QVH ", kHelperDeadline);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, "read 1 0 11 1");
    EXPECT_EQ(helper->Finish(kHelperDeadline), 0);
}
