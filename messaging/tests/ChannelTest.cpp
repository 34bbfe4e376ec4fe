// Producers and observers: what a producer puts on the wire (checked byte for byte by a raw subscriber over TCP
// loopback), which messages an observer takes, and the round trip from producer to observer through real pipes.
#include <gtest/gtest.h>

#include "channels.pb.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/protobuf/HelloTexts.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

using TransformData = ProtoMessageDataTemplate<qv::ch::TransformChannelDataEvent>;
using TransformProducer = ChannelProducerTemplate<qv::ch::TransformChannelDataEvent, TransformData>;
using TransformObserver = ChannelObserverTemplate<qv::ch::TransformChannelDataEvent, TransformData>;
// Pairs an event type with the generic item that wraps it, so a test only has to name the event.
template <class T>
using Producer = ChannelProducerTemplate<T, ProtoMessageDataTemplate<T>>;

// Rebuilds the first frame independently of the producer code: type, zero byte, channel name, zero
// byte, then the id in four bytes, lowest first. Id 7 ends in 07 00 00 00.
std::string Header(const std::string& type, const std::string& channel, int32_t id) {
    // The zero bytes are made as one-character strings because appending the literal "\0" would
    // add nothing: it is read as an empty C string.
    std::string header = type + std::string(1, '\0') + channel + std::string(1, '\0');
    // Shifting the unsigned value keeps negative ids well defined. An id of -1 becomes four FF
    // bytes.
    const uint32_t bits = static_cast<uint32_t>(id);
    for (int shift = 0; shift < 32; shift += 8) {
        header.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return header;
}

// Only x varies, so a test can tell from x alone which event arrived. The position and the
// rotation are filled in completely, while other fields of the event stay unset.
qv::ch::TransformChannelDataEvent TransformEvent(float x) {
    qv::ch::TransformChannelDataEvent event;
    auto* transform = event.mutable_transform();
    transform->mutable_position()->set_x(x);
    transform->mutable_position()->set_y(2);
    transform->mutable_position()->set_z(3);
    transform->mutable_rotation()->set_x(0);
    transform->mutable_rotation()->set_y(0);
    transform->mutable_rotation()->set_z(0);
    transform->mutable_rotation()->set_w(1);
    return event;
}

// Builds a message as an observer would receive it, without any socket. The payload is copied, so
// temporaries may be passed.
std::unique_ptr<ZMQChannelMessage> Wire(const std::string& type, const std::string& payload,
                                        const std::string& channel = "Pose") {
    auto message = std::make_unique<ZMQChannelMessage>();
    message->SetType(type);
    message->SetChannelName(channel);
    message->payload = zmq::message_t(payload.data(), payload.size());
    return message;
}

// A producer's event sender connected to a raw subscriber, synchronised so that nothing published is lost.
class PublishingTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender = context.context->GetPipeProvider()->GetEventSender(subscriber.Address(), "", 1);
        ASSERT_NE(sender, nullptr);
        // A temporary producer that serves only to send hellos. The sender it uses stays in the
        // fixture for the producers of the tests.
        TransformProducer probe(context.context.get(), &descriptor);
        probe.SetEventSender(sender);
        Frames frames;
        // A publisher drops what it sends before a subscription has reached it. The hello is
        // therefore repeated until one comes through, which proves that the connection works; a
        // single send could be lost.
        ASSERT_TRUE(WaitFor([&] { return probe.SendHello() && subscriber.Receive(frames, 20ms); }, 5s));
        // Several hellos may still be under way. Reading until 50 ms pass in silence ensures that
        // the first message a test sees is its own.
        while (subscriber.Receive(frames, 50ms)) {
        }
    }

    // The next published message, or nothing within the time.
    std::optional<Frames> Next(std::chrono::milliseconds timeout = 2s) {
        // An empty result means silence within the time, which the tests also use to show that
        // nothing was published.
        Frames frames;
        if (!subscriber.Receive(frames, timeout)) {
            return std::nullopt;
        }
        return frames;
    }

    TestContext context;
    RawSubscriber subscriber;
    AMessagePipeEventSender* sender = nullptr;
    // Producers keep a pointer to it, so it lives in the fixture, which outlasts the local
    // producers of a test.
    ChannelDescriptor descriptor{"Pose", "Pose", "Transform", "", false, true};
};

}  // namespace

TEST_F(PublishingTest, PushPublishesTheEventUnderItsTypeChannelAndId) {
    TransformProducer producer(context.context.get(), &descriptor);
    producer.SetEventSender(sender);
    EXPECT_EQ(producer.role, 0);

    // Before registration the id is 0.
    producer.PushData(std::make_shared<TransformData>(TransformEvent(1)));
    auto first = Next();
    ASSERT_TRUE(first);
    // One message has two frames: the header and the serialised event.
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0], Header("qv.ch.TransformChannelDataEvent", "Pose", 0));

    // The id is read anew when publishing, so assigning it after construction changes the header
    // of the next push.
    producer.channelId = 7;
    auto item = std::make_shared<TransformData>(TransformEvent(4));
    producer.PushData(item);
    producer.PushData(item);
    for (int copy = 0; copy < 2; ++copy) {
        auto published = Next();
        ASSERT_TRUE(published) << "the same item pushed twice is published twice";
        EXPECT_EQ((*published)[0], Header("qv.ch.TransformChannelDataEvent", "Pose", 7));
        // Type name 31, zero byte 1, "Pose" 4, zero byte 1 and id 4, together 41 bytes.
        EXPECT_EQ((*published)[0].size(), 31u + 1 + 4 + 1 + 4);
        EXPECT_EQ((*published)[1], TransformEvent(4).SerializeAsString());
    }
    // The producer keeps the very item that was pushed last, not a copy.
    EXPECT_EQ(producer.data, item);
}

TEST_F(PublishingTest, HelloCarriesTheFixedPhraseAndNoValue) {
    TransformProducer producer(context.context.get(), &descriptor);
    producer.SetEventSender(sender);
    // A negative id must go through the header unchanged, as four FF bytes.
    producer.channelId = -1;
    ASSERT_TRUE(producer.SendHello());
    auto hello = Next();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)[0], Header("qv.ch.HelloDataEvent", "Pose", -1));
    qv::ch::HelloDataEvent event;
    ASSERT_TRUE(event.ParseFromString((*hello)[1]));
    // The literal length pins the phrase itself. Comparing with the constant alone would still
    // pass if the constant were altered.
    EXPECT_EQ(event.text().size(), 74u);
    EXPECT_EQ(event.text(), qv::ch::kProducerChannelHelloText);
    EXPECT_FALSE(event.has_value());

    LogCapture log(kLogLevelVerbose);
    // This producer never gets an event sender. The hello then reports false and logs the reason.
    TransformProducer unwired(context.context.get(), &descriptor);
    EXPECT_FALSE(unwired.SendHello());
    EXPECT_EQ(log.CountMentions("Message sender for send is nullptr"), 1);
}

TEST_F(PublishingTest, MessageOfAnotherTypeIsRefusedAndNothingIsPublished) {
    // The descriptor says Transform, but the producer is built for Vec3 events. The refusal below
    // compares the message with the producer's event type and does not consult the descriptor.
    Producer<qv::ch::Vec3ChannelDataEvent> producer(context.context.get(), &descriptor);
    producer.SetEventSender(sender);
    qv::ch::QuatChannelDataEvent quat;
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    quat.set_w(1);
    LogCapture log(kLogLevelVerbose);
    EXPECT_FALSE(producer.SetDataFromMessage(quat));
    EXPECT_EQ(log.CountMentions("Unexpected data type: qv.ch.QuatChannelDataEvent != qv.ch.Vec3ChannelDataEvent"), 1);
    // The refused message must not replace the stored item either, so nothing is held after the
    // first attempt.
    EXPECT_EQ(producer.data, nullptr);
    EXPECT_FALSE(Next(200ms));

    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(1);
    vec.set_y(2);
    vec.set_z(3);
    EXPECT_TRUE(producer.SetDataFromMessage(vec));
    auto published = Next();
    ASSERT_TRUE(published);
    EXPECT_EQ((*published)[1], vec.SerializeAsString());
}

// Bytes that are not a complete event are refused: no publish, false (an empty T is never sent as if valid).
TEST_F(PublishingTest, SetDataFromBytesPublishesOnlyCompleteEvents) {
    qv::ch::IntegerChannelDataEvent integer;
    integer.set_value(42);
    const std::string valid = integer.SerializeAsString();
    // In protobuf's variable-length numbers, a set top bit announces another byte. Here every byte
    // has it set, so not even the first field key can be read to its end.
    const std::string garbage = "\xff\xff\xff\xff";
    const std::string truncated = valid.substr(0, 1);

    struct Case {
        const char* what;
        // The base class pointer lets producers of different event types share one table.
        ChannelProducer* producer;
        const std::string* bytes;
        // Signed, so that a negative count can be passed. That case uses valid bytes, which leaves
        // the count as the only reason to refuse.
        int32_t count;
        bool accepted;
    };
    Producer<qv::ch::IntegerChannelDataEvent> integers(context.context.get(), &descriptor);
    // This event has no required field, so zero bytes are a complete event and are published with
    // an empty payload. The integer event refuses the same input because its value is missing.
    Producer<qv::ch::FeatureChannelDataEvent> features(context.context.get(), &descriptor);
    integers.SetEventSender(sender);
    features.SetEventSender(sender);
    const std::string empty;
    const Case cases[] = {
        {"complete integer", &integers, &valid, static_cast<int32_t>(valid.size()), true},
        {"no bytes for a type without required fields", &features, &empty, 0, true},
        {"no bytes for a type with a required field", &integers, &empty, 0, false},
        {"bytes that do not parse", &integers, &garbage, static_cast<int32_t>(garbage.size()), false},
        {"cut in the middle of a field", &integers, &truncated, static_cast<int32_t>(truncated.size()), false},
        {"negative count", &integers, &valid, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(c.producer->SetDataFromBytes(c.bytes->data(), c.count), c.accepted);
        // An expected message gets two seconds so that a slow machine does not fail the test.
        // Expected silence costs only 200 ms per case.
        auto published = Next(c.accepted ? 2000ms : 200ms);
        EXPECT_EQ(published.has_value(), c.accepted);
        if (published) {
            EXPECT_EQ((*published)[1], c.bytes->substr(0, static_cast<size_t>(c.count)));
        } else {
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 1) << log.Dump();
        }
    }
}

TEST_F(PublishingTest, FailedPublishIsLoggedAndTheItemKept) {
    Producer<qv::ch::IntegerChannelDataEvent> producer(context.context.get(), &descriptor);
    producer.SetEventSender(sender);
    // The item is created without a value, so its event lacks a required field and cannot be sent.
    auto incomplete = std::make_shared<ProtoMessageDataTemplate<qv::ch::IntegerChannelDataEvent>>();
    LogCapture log(kLogLevelVerbose);
    producer.PushData(incomplete);
    EXPECT_EQ(
        log.CountMentions("FAILED to send event qv.ch.IntegerChannelDataEvent to " + subscriber.Address().ToString()),
        1)
        << log.Dump();
    // PushData stores the item even though sending it failed, so a failed publish shows in the log
    // and not in the stored data.
    EXPECT_EQ(producer.data, incomplete);
    EXPECT_FALSE(Next(200ms));
}

TEST(ObserverTest, AcceptsItsOwnTypeAndTheHelloOnly) {
    TestContext context;
    ChannelDescriptor descriptor("Pose", "Pose", "Transform", "", false, true);
    ChannelObserver base(context.context.get(), nullptr);
    TransformObserver typed(context.context.get(), nullptr, &descriptor);
    struct Case {
        const char* type;
        bool base;
        bool typed;
    };
    // The names that are one letter longer, cut short or merely similar show that the type is
    // compared as a whole, not by prefix or substring. The plain observer takes the hello alone,
    // while the typed one adds its own event.
    for (const Case& c : {Case{"qv.ch.HelloDataEvent", true, true}, Case{"qv.ch.HelloDataEventX", false, false},
                          Case{"qv.ch.HelloData", false, false}, Case{"qv.ch.TransformChannelDataEvent", false, true},
                          Case{"qv.ch.IndexedTransformChannelDataEvent", false, false}, Case{"", false, false}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(base.AcceptsMessageType(c.type), c.base);
        EXPECT_EQ(typed.AcceptsMessageType(c.type), c.typed);
    }
    EXPECT_EQ(base.role, 1);
    EXPECT_EQ(typed.descriptor, &descriptor);
}

TEST(ObserverTest, QueuesDecodedEventsAndNotesHellos) {
    TestContext context;
    ChannelDescriptor descriptor("Pose", "Pose", "Transform", "", false, true);
    TransformObserver observer(context.context.get(), nullptr, &descriptor);

    // An empty payload is enough for a hello: its arrival sets the flag.
    auto hello = Wire("qv.ch.HelloDataEvent", "");
    EXPECT_TRUE(observer.ProcessMessage(hello.get()));
    EXPECT_TRUE(observer.helloReceived);
    EXPECT_EQ(observer.PopOldestData(), nullptr) << "a hello queues nothing";

    const std::string payload = TransformEvent(1).SerializeAsString();
    // Three bytes short, the nested record ends before the length written in front of it, so
    // decoding fails.
    auto truncated = Wire("qv.ch.TransformChannelDataEvent", payload.substr(0, payload.size() - 3));
    // The payload is a valid Transform event, so only the type name can cause the refusal.
    auto unrelated = Wire("qv.ch.Vec3ChannelDataEvent", payload);
    EXPECT_FALSE(observer.ProcessMessage(truncated.get()));
    EXPECT_FALSE(observer.ProcessMessage(unrelated.get()));
    EXPECT_FALSE(observer.ProcessMessage(nullptr));
    EXPECT_EQ(observer.PopOldestData(), nullptr);
    EXPECT_TRUE(observer.ProcessMessages({}));

    // Keeps the messages alive while the observer works on the raw pointers, since ProcessMessages
    // does not take them over.
    std::vector<std::unique_ptr<ZMQChannelMessage>> owned;
    std::vector<AChannelMessage*> messages;
    for (int i = 1; i <= 25; ++i) {
        owned.push_back(
            Wire("qv.ch.TransformChannelDataEvent", TransformEvent(static_cast<float>(i)).SerializeAsString()));
        messages.push_back(owned.back().get());
    }
    // Still true although the queue overflows. It holds 20 items, so of the 25 events the five
    // oldest are dropped and x runs from 6 at the front to 25 at the back.
    EXPECT_TRUE(observer.ProcessMessages(messages));
    std::list<std::shared_ptr<IData>> items;
    ASSERT_TRUE(observer.PopAllData(items));
    ASSERT_EQ(items.size(), 20u);
    EXPECT_EQ(dynamic_cast<TransformData*>(items.front().get())->event.transform().position().x(), 6.0f);
    EXPECT_EQ(dynamic_cast<TransformData*>(items.back().get())->event.transform().position().x(), 25.0f);
    EXPECT_EQ(items.front()->GetDataTypeName(), "Transform");

    LogCapture log(kLogLevelVerbose);
    observer.RequestInitialDataState();
    EXPECT_EQ(log.CountMentions("ChannelObserver::RequestInitialDataState() Not Implemented"), 1);
}

// Producer to observer through a real publish/subscribe pair, the observer's subscriptions doing the filtering.
TEST(ObserverTest, ReceivesWhatAProducerPublishes) {
    TestContext context;
    const LoopbackEventPair pair = MakeLoopbackEventPair(context.context.get(), true);
    AMessagePipeEventListener* listener = pair.listener;
    AMessagePipeEventSender* sender = pair.sender;
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(sender, nullptr);

    ChannelDescriptor descriptor("Pose", "Pose", "Transform", "", false, true);
    // Constructing the observer with a listener is what subscribes to its types; the test makes no
    // subscribe call of its own.
    TransformObserver observer(context.context.get(), listener, &descriptor);
    TransformProducer producer(context.context.get(), &descriptor);
    producer.SetEventSender(sender);
    // Uses the same channel and the same sender as the other producer, so its events differ only
    // in their type.
    Producer<qv::ch::IntegerChannelDataEvent> unsubscribed(context.context.get(), &descriptor);
    unsubscribed.SetEventSender(sender);

    // Takes one message from the listener and hands it to the observer if channel and type fit.
    // The result is the message's type, or an empty string if nothing came in time, which the
    // loops below use to detect silence.
    const auto deliver = [&](std::chrono::milliseconds timeout) {
        bool timedOut = false;
        std::unique_ptr<AMessage> message(listener->ReceiveNext(timeout.count(), &timedOut));
        auto* event = dynamic_cast<AChannelMessage*>(message.get());
        if (event == nullptr) {
            return std::string();
        }
        if (event->GetChannelName() == descriptor.name && observer.AcceptsMessageType(event->GetType())) {
            observer.ProcessMessages({event});
        }
        return event->GetType();
    };
    // Repeats the hello until one arrives, as the subscription may not have reached the publisher
    // yet. The loop after it reads away the surplus hellos.
    ASSERT_TRUE(WaitFor([&] { return producer.SendHello() && !deliver(20ms).empty(); }, 5s));
    EXPECT_TRUE(observer.helloReceived);
    while (!deliver(50ms).empty()) {
    }

    qv::ch::IntegerChannelDataEvent integer;
    integer.set_value(1);
    // Sent before the transform on purpose. If the subscriptions let it through, it would be
    // delivered first and the type check below would fail.
    ASSERT_TRUE(unsubscribed.SetDataFromMessage(integer));
    ASSERT_TRUE(producer.SetDataFromMessage(TransformEvent(8)));
    EXPECT_EQ(deliver(2s), "qv.ch.TransformChannelDataEvent") << "the integer event was never subscribed";
    auto item = observer.PopNewestData();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(dynamic_cast<TransformData*>(item.get())->event.transform().position().x(), 8.0f);
}
