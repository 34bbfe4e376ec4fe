// Data items and the observer queue: the ring's overwrite, pop and resize rules, and the announcement item.
#include <list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/CircularBuffer.h"
#include "messaging/include/CircularBufferDataQueue.h"
#include "messaging/tests/MessagingTestSupport.h"

using namespace messagingtest;

namespace {

using IntegerData = ProtoMessageDataTemplate<qv::ch::IntegerChannelDataEvent>;

std::shared_ptr<IData> Item(int value) {
    auto item = std::make_shared<IntegerData>();
    item->event.set_value(value);
    return item;
}

// A null item or one of another type gives -1, because dynamic_cast returns null for both.
int ValueOf(const std::shared_ptr<IData>& item) {
    auto* data = dynamic_cast<IntegerData*>(item.get());
    return data != nullptr ? data->event.value() : -1;
}

std::vector<int> Values(const std::list<std::shared_ptr<IData>>& items) {
    std::vector<int> values;
    for (const auto& item : items) {
        values.push_back(ValueOf(item));
    }
    return values;
}

// Pops from the front until the buffer reports empty, so the result is oldest first and the buffer
// is used up afterwards.
std::vector<int> Drain(CircularBuffer<std::shared_ptr<IData>>& buffer) {
    std::vector<int> values;
    std::shared_ptr<IData> item;
    while (buffer.PopFront(item)) {
        values.push_back(ValueOf(item));
    }
    return values;
}

}  // namespace

TEST(ObserverQueueTest, FullQueueDropsTheOldestAndSaysSoOnce) {
    LogCapture log(kLogLevelVerbose);
    CircularBufferDataQueue queue;
    // The queue holds 20 items, so the 21st push overwrites value 1 and leaves 2 to 21. That
    // single overwrite accounts for the one log line.
    for (int value = 1; value <= 21; ++value) {
        queue.PushNewData(Item(value));
    }
    EXPECT_EQ(log.CountMentions("Observer buffer full - older data will be discarded."), 1);

    std::list<std::shared_ptr<IData>> items{Item(100)};
    ASSERT_TRUE(queue.PopAllData(items));
    std::vector<int> expected{100};
    for (int value = 2; value <= 21; ++value) {
        expected.push_back(value);
    }
    EXPECT_EQ(Values(items), expected) << "items already in the list stay in front";

    std::list<std::shared_ptr<IData>> none;
    // The first call emptied the queue; popping again returns false and adds nothing to the list.
    EXPECT_FALSE(queue.PopAllData(none));
    EXPECT_TRUE(none.empty());
}

TEST(ObserverQueueTest, NewestAndOldestComeFromTheRightEnds) {
    CircularBufferDataQueue queue;
    EXPECT_EQ(queue.PopNewestData(), nullptr);
    EXPECT_EQ(queue.PopOldestData(), nullptr);
    for (int value = 1; value <= 3; ++value) {
        queue.PushNewData(Item(value));
    }
    EXPECT_EQ(ValueOf(queue.PopNewestData()), 3);
    EXPECT_EQ(ValueOf(queue.PopOldestData()), 1);
    EXPECT_EQ(ValueOf(queue.PopOldestData()), 2);
    EXPECT_EQ(queue.PopOldestData(), nullptr);

    // Pop from the back of a full, wrapped ring, then keep pushing: order stays intact.
    for (int value = 1; value <= 25; ++value) {
        queue.PushNewData(Item(value));
    }
    // After 25 pushes the ring holds 6 to 25. Taking 25 off the back frees one slot, so 26 goes in
    // behind 24 without pushing out 6.
    EXPECT_EQ(ValueOf(queue.PopNewestData()), 25);
    queue.PushNewData(Item(26));
    std::list<std::shared_ptr<IData>> items;
    queue.PopAllData(items);
    std::vector<int> expected;
    for (int value = 6; value <= 24; ++value) {
        expected.push_back(value);
    }
    expected.push_back(26);
    EXPECT_EQ(Values(items), expected);
}

TEST(ObserverQueueTest, ClearReleasesTheItems) {
    CircularBufferDataQueue queue;
    std::weak_ptr<IData> watched;
    {
        auto item = Item(1);
        watched = item;
        queue.PushNewData(item);
    }
    EXPECT_FALSE(watched.expired());
    queue.ClearData();
    // Clearing has to reset the stored pointers, not just the positions; otherwise the slot would
    // hold the item until it was overwritten.
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(queue.PopOldestData(), nullptr);
}

TEST(CircularBufferTest, ZeroCapacityBecomesTwenty) {
    LogCapture log(kLogLevelVerbose);
    CircularBuffer<std::shared_ptr<IData>> buffer(0);
    EXPECT_EQ(buffer.Capacity(), 20u);
    EXPECT_EQ(log.CountMentions("Zero capacity passed to circular buffer. Using the default of 20 instead."), 1);
}

TEST(CircularBufferTest, RefusedResizesChangeNothing) {
    struct Case {
        uint64_t capacity;
        const char* reason;
    };
    // The buffer below has capacity 4, so 4 is the identical case. Either refusal must leave both
    // the capacity and the stored item as they were.
    for (const Case& c : {Case{0, "capacity is zero"}, Case{4, "new capacity is identical to current"}}) {
        SCOPED_TRACE(c.reason);
        LogCapture log(kLogLevelVerbose);
        CircularBuffer<std::shared_ptr<IData>> buffer(4);
        buffer.PushBack(Item(1));
        buffer.Resize(c.capacity);
        EXPECT_EQ(log.CountMentions(std::string("Resize ignored. Reason: ") + c.reason), 1);
        EXPECT_EQ(buffer.Capacity(), 4u);
        EXPECT_EQ(Drain(buffer), std::vector<int>{1});
    }
}

TEST(CircularBufferTest, ShrinkKeepsTheNewestAndReleasesTheRest) {
    CircularBuffer<std::shared_ptr<IData>> buffer(7);
    std::vector<std::weak_ptr<IData>> watched;
    // Wrap the ring first so that the kept range crosses the end of the array.
    for (int value = -3; value <= 5; ++value) {
        auto item = Item(value);
        watched.push_back(item);
        buffer.PushBack(item);
    }
    std::shared_ptr<IData> out;
    buffer.PopFront(out);  // -1 (-3 and -2 were overwritten)
    buffer.PopFront(out);  // 0
    // Lets go of value 0, the last one popped. The ring now holds 1 to 5, and nothing else owns
    // them.
    out.reset();
    ASSERT_EQ(buffer.Count(), 5u);

    buffer.Resize(3);
    // Values start at -3, so watched[i] follows value i - 3: index 4 is value 1 and index 5 is
    // value 2.
    EXPECT_TRUE(watched[4].expired()) << "value 1 was dropped";
    EXPECT_TRUE(watched[5].expired()) << "value 2 was dropped";
    EXPECT_EQ(buffer.Capacity(), 3u);
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_EQ(Drain(buffer), (std::vector<int>{3, 4, 5}));
}

TEST(CircularBufferTest, GrowKeepsEverythingAndTheNextPushFollowsTheNewest) {
    CircularBuffer<std::shared_ptr<IData>> buffer(3);
    for (int value = 1; value <= 4; ++value) {
        buffer.PushBack(Item(value));  // full and wrapped: 2, 3, 4
    }
    // The wrapped ring has 4 in the slot that 1 used, so the items must be taken over in age
    // order, not array order. A plain array copy would give 4, 2, 3.
    buffer.Resize(10);
    EXPECT_EQ(buffer.Count(), 3u);
    buffer.PushBack(Item(5));
    std::shared_ptr<IData> newest;
    ASSERT_TRUE(buffer.PopBack(newest));
    EXPECT_EQ(ValueOf(newest), 5);
    // 5 was popped from the back, so 6 must take its place directly behind 4.
    buffer.PushBack(Item(6));
    EXPECT_EQ(Drain(buffer), (std::vector<int>{2, 3, 4, 6}));
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(ChannelDataTest, ProtoItemNamesItsChannelTypeAndCopiesItsEvent) {
    ProtoMessageDataTemplate<qv::ch::RaycastResultsDataEvent> raycast;
    EXPECT_EQ(raycast.GetDataTypeName(), "Raycast Results");
    EXPECT_EQ(raycast.ToString(), "Raycast Results");

    qv::ch::Vec3ChannelDataEvent event;
    event.set_x(1);
    event.set_y(2);
    event.set_z(3);
    ProtoMessageDataTemplate<qv::ch::Vec3ChannelDataEvent> item(event);
    // ToMessage hands over a raw pointer that the caller must delete, hence the unique_ptr.
    std::unique_ptr<google::protobuf::MessageLite> copy(item.ToMessage());
    // Changing the item after the copy was made must not reach the copy, which still has to match
    // the source event with x = 1.
    item.event.set_x(9);
    EXPECT_EQ(copy->GetTypeName(), "qv.ch.Vec3ChannelDataEvent");
    EXPECT_EQ(copy->SerializeAsString(), event.SerializeAsString()) << "an independent copy";
}

TEST(ChannelDataTest, AnnouncementAlwaysCarriesAllFiveFields) {
    SharedBufferDataChannelData empty;
    EXPECT_EQ(empty.GetDataTypeName(), "Shared Buffer Data");
    std::unique_ptr<google::protobuf::MessageLite> message(empty.ToMessage());
    // The cast only borrows the pointer; message stays the owner. The assertion after it stops the
    // test before a null event could be used.
    auto* event = dynamic_cast<qv::ch::SharedBufferChannelDataUpdatedEvent*>(message.get());
    ASSERT_NE(event, nullptr);
    // Presence is checked apart from value: a default item still sets each field explicitly, even
    // where the value is just "" or 0, so a reader can tell a set field from a missing one.
    EXPECT_TRUE(event->has_server_memory_id());
    EXPECT_TRUE(event->has_descriptor());
    EXPECT_TRUE(event->has_generation());
    EXPECT_TRUE(event->has_updated_offset());
    EXPECT_TRUE(event->has_updated_size());
    EXPECT_EQ(event->server_memory_id(), "");
    EXPECT_EQ(event->generation(), 0u);

    qv::ch::SharedBufferChannelDataUpdatedEvent source;
    source.set_server_memory_id("Frames");
    source.mutable_descriptor()->set_buffersize(4096);
    source.set_generation(5);
    // Offset 16 plus size 4080 ends exactly at the buffer size of 4096.
    source.set_updated_offset(16);
    source.set_updated_size(4080);
    SharedBufferDataChannelData item(source);
    EXPECT_EQ(item.serverMemoryId, "Frames");
    EXPECT_EQ(item.descriptor.buffersize(), 4096u);
    EXPECT_EQ(item.generation, 5u);
    EXPECT_EQ(item.updatedOffset, 16u);
    EXPECT_EQ(item.updatedSize, 4080u);
    std::unique_ptr<google::protobuf::MessageLite> back(item.ToMessage());
    // Event to item and back must lose nothing, so the serialized bytes of both messages are
    // compared.
    EXPECT_EQ(back->SerializeAsString(), source.SerializeAsString());
}
