// The event queue, the dispatcher and the monitor that drains a listener pipe.
#include <gtest/gtest.h>

#include "dov.pb.h"
#include "messaging/include/EventDispatcher.h"
#include "messaging/include/EventMonitor.h"
#include "messaging/include/EventQueue.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/tests/ChannelTestSupport.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// An event of the type whose channel name tells the events apart.
AMessage* Event(const std::string& type, const std::string& tag) {
    // The caller owns the returned pointer: the dispatcher tests wrap it in a unique_ptr, the
    // queue tests pass it to QueueEvent and get it back in a shared_ptr.
    auto* message = new ZMQChannelMessage();
    message->SetType(type);
    message->SetChannelName(tag);
    return message;
}

// A null message, or one that is no channel message, gives an empty tag, so a failed take shows up
// as a mismatch in the expectation instead of a crash.
std::string TagOf(const std::shared_ptr<AMessage>& message) {
    auto* event = dynamic_cast<AChannelMessage*>(message.get());
    return event != nullptr ? event->GetChannelName() : "";
}

// Keeps the order of the list, so comparing the result checks the order as well as the content.
std::vector<std::string> Tags(const std::list<std::shared_ptr<AMessage>>& messages) {
    std::vector<std::string> tags;
    for (const auto& message : messages) {
        tags.push_back(TagOf(message));
    }
    return tags;
}

}  // namespace

TEST(EventQueueTest, KeepsArrivalOrderPerType) {
    EventQueue queue;
    EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
    EXPECT_TRUE(queue.TakeAllEvents("").empty());

    queue.QueueEvent(Event("A", "a1"));
    queue.QueueEvent(Event("B", "b1"));
    queue.QueueEvent(Event("A", "a2"));
    queue.QueueEvent(Event("B", "b2"));
    queue.QueueEvent(Event("A", "a3"));

    EXPECT_EQ(TagOf(queue.TakeNextEvent("A")), "a1");
    // An empty name takes from one type only, oldest first within it.
    const std::shared_ptr<AMessage> any = queue.TakeNextEvent("");
    ASSERT_NE(any, nullptr);
    const std::string type = any->GetType();
    // With a1 gone the queue holds a2, a3 and b1, b2. Which type an empty name picks is left open,
    // so the oldest event of either type is accepted.
    EXPECT_EQ(TagOf(any), type == "A" ? "a2" : "b1");
    // If a2 was taken above, this yields either a3 alone or b1 and b2 together.
    const auto rest = queue.TakeAllEvents("");
    ASSERT_FALSE(rest.empty());
    for (const auto& message : rest) {
        EXPECT_EQ(message->GetType(), rest.front()->GetType()) << "never several types at once";
    }

    // Drops whatever the takes above left behind. The queue must stay usable afterwards, also for
    // a type it has held before.
    queue.Clear();
    EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
    queue.QueueEvent(Event("A", "a4"));
    EXPECT_EQ(Tags(queue.TakeAllEvents("A")), std::vector<std::string>{"a4"});

    LogCapture log(kLogLevelVerbose);
    EXPECT_TRUE(queue.TakeAllEvents("A").empty());
    EXPECT_EQ(queue.TakeNextEvent("A"), nullptr);
    EXPECT_TRUE(log.Records().empty()) << "taking from a drained type logs nothing:\n" << log.Dump();
}

// The handlers' results are combined with a logical and, but without stopping early: the first
// handler returns false and the second must still run, in the order of registration.
TEST(EventDispatcherTest, EveryHandlerRunsAndAllMustAgree) {
    EventDispatcher dispatcher(nullptr);
    std::vector<std::string> calls;
    dispatcher.AddHandler("A", [&](AMessage*) {
        calls.push_back("first");
        return false;
    });
    const EventHandlerRegistration second = dispatcher.AddHandler("A", [&](AMessage*) {
        calls.push_back("second");
        return true;
    });
    EXPECT_EQ(second.typeName, "A");
    ASSERT_NE(second.handler, nullptr);

    std::unique_ptr<AMessage> message(Event("A", "a"));
    EXPECT_FALSE(dispatcher.Dispatch(message.get()));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    // With no handler there is nobody to disagree, so the result is true.
    std::unique_ptr<AMessage> nobody(Event("Z", "z"));
    EXPECT_TRUE(dispatcher.Dispatch(nobody.get())) << "an event nobody handles is accepted";
}

TEST(EventDispatcherTest, RemovingOneOfTwoRegistrationsLeavesTheOther) {
    EventDispatcher dispatcher(nullptr);
    int runs = 0;
    // One shared handler is registered three times, because RemoveHandler finds a registration by
    // its type name and handler pointer together.
    auto handler = std::make_shared<EventHandler>([&](AMessage*) {
        ++runs;
        return true;
    });
    dispatcher.AddHandler("A", handler);
    dispatcher.AddHandler("A", handler);
    dispatcher.AddHandler("B", handler);
    // Takes away a single registration. Dispatching "A" must then run the handler once: two runs
    // would mean nothing was removed, none that both were.
    dispatcher.RemoveHandler("A", handler);
    dispatcher.RemoveHandler("C", handler);  // no match: nothing happens
    std::unique_ptr<AMessage> a(Event("A", "a"));
    std::unique_ptr<AMessage> b(Event("B", "b"));
    dispatcher.Dispatch(a.get());
    EXPECT_EQ(runs, 1);
    dispatcher.Dispatch(b.get());
    EXPECT_EQ(runs, 2);

    // A handler holding no callable fails loudly, as the standard library does.
    dispatcher.AddHandler("Empty", std::make_shared<EventHandler>());
    std::unique_ptr<AMessage> empty(Event("Empty", "e"));
    // The exception passes through Dispatch to the caller; it is not turned into a false result.
    EXPECT_THROW(dispatcher.Dispatch(empty.get()), std::bad_function_call);
}

TEST(EventDispatcherTest, ProcessEventsGoesTypeByTypeAndLeavesUnknownTypesQueued) {
    EventDispatcher dispatcher(nullptr);
    std::vector<std::string> handled;
    // Returns false for b1 alone. b2 has the same type but another channel name, so it succeeds.
    const auto record = [&](AMessage* message) {
        handled.push_back(dynamic_cast<AChannelMessage*>(message)->GetChannelName());
        return message->GetType() != "B" || dynamic_cast<AChannelMessage*>(message)->GetChannelName() != "b1";
    };
    // "B" is registered before "A" and b1 is also queued before a1, so handling a1 first can come
    // from neither the registration order nor the arrival order.
    dispatcher.AddHandler("B", record);
    dispatcher.AddHandler("A", record);
    // Dispatching a type without handlers leaves an entry behind, whose queued events are then dropped.
    std::unique_ptr<AMessage> probe(Event("Dropped", "d0"));
    EXPECT_TRUE(dispatcher.Dispatch(probe.get()));

    EventQueue queue;
    queue.QueueEvent(Event("B", "b1"));
    queue.QueueEvent(Event("Kept", "k1"));
    queue.QueueEvent(Event("A", "a1"));
    queue.QueueEvent(Event("Dropped", "d1"));
    queue.QueueEvent(Event("B", "b2"));

    LogCapture log(kLogLevelVerbose);
    // The failure of b1 makes the overall result false, yet b2 is still handled after it.
    EXPECT_FALSE(dispatcher.ProcessEvents(queue));
    EXPECT_EQ(handled, (std::vector<std::string>{"a1", "b1", "b2"})) << "name order, not arrival order";
    EXPECT_EQ(log.CountMentions("Failed to process event message B"), 1);
    // "Dropped" got its entry from the probe above, so d1 is taken off the queue though no handler
    // sees it. "Kept" was never registered or dispatched, so k1 stays.
    EXPECT_TRUE(queue.TakeAllEvents("Dropped").empty());
    EXPECT_EQ(Tags(queue.TakeAllEvents("Kept")), std::vector<std::string>{"k1"});
}

// Gives each test a connected listener and sender made in one context. SetUp proves the connection
// with real events and drains them, so that a test sees just what it publishes itself.
class EventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const LoopbackEventPair pair = MakeLoopbackEventPair(context.context.get(), true);
        listener = pair.listener;
        sender = pair.sender;
        ASSERT_NE(listener, nullptr);
        ASSERT_NE(sender, nullptr);
        listener->Subscribe("");
        // Publish until the subscription has reached the sender, then forget what arrived.
        EventMonitor warmUp(listener);
        // A publisher drops events for which it knows no subscription yet, so one publish could be
        // lost. Each round sends another event and waits up to 20 ms, until one arrives or 5 s are
        // over.
        ASSERT_TRUE(WaitFor(
            [&] {
                Publish("warm", 0);
                return warmUp.WaitForEvent("", 20) != nullptr;
            },
            5s));
        // Several warm-up events may still be on their way. ConsumeEvents also returns true on a
        // time-out, so it is the empty queue that normally ends this loop. A leftover would be a
        // heartbeat and could be mistaken for h1 in the test below.
        while (warmUp.ConsumeEvents(50) && warmUp.GetQueue().TakeNextEvent("") != nullptr) {
        }
    }

    // ASSERT_TRUE leaves just this function, which has to return void for that. A failed send
    // therefore marks the test as failed, but the caller goes on.
    void Publish(const std::string& channel, int32_t id) {
        qv::dov::ServerHeartbeat heartbeat;
        heartbeat.set_text(std::to_string(id));
        ASSERT_TRUE(MessageUtils::SendEvent(sender, id, channel, heartbeat, kMessageWaitForeverMs, nullptr));
    }

    // Provides a second event type. The message is a required field of Error, so it has to be
    // filled.
    void PublishError(const std::string& channel) {
        qv::dov::Error error;
        error.set_message(channel);
        ASSERT_TRUE(MessageUtils::SendEvent(sender, 0, channel, error, kMessageWaitForeverMs, nullptr));
    }

    // The pipes below are plain pointers that the fixture never deletes; they were made in this
    // context and are used while it lives.
    TestContext context;
    AMessagePipeEventListener* listener = nullptr;
    AMessagePipeEventSender* sender = nullptr;
};

TEST_F(EventMonitorTest, WaitsForOneTypeAndKeepsTheOthers) {
    EventMonitor monitor(listener);
    EXPECT_TRUE(monitor.ConsumeEvents(20)) << "a plain time-out is no failure";
    EXPECT_EQ(monitor.WaitForEvent("qv.dov.ServerHeartbeat", 0), nullptr);

    PublishError("e1");
    Publish("h1", 1);
    Publish("h2", 2);
    // With time-out 0 the monitor still takes what the pipe already holds (asked again until the events are there).
    const auto takeAtOnce = [&monitor] {
        // Stays null when the 10 s run out, which the callers' checks then report.
        std::shared_ptr<AMessage> taken;
        WaitFor([&] { return (taken = monitor.WaitForEvent("qv.dov.ServerHeartbeat", 0)) != nullptr; }, 10s);
        return taken;
    };
    // e1 was published first. Waiting for a heartbeat must move it into the monitor's queue and go
    // on to h1, not return it or lose it.
    const std::shared_ptr<AMessage> first = takeAtOnce();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TagOf(first), "h1");
    EXPECT_EQ(TagOf(takeAtOnce()), "h2");
    EXPECT_EQ(TagOf(monitor.GetQueue().TakeNextEvent("qv.dov.Error")), "e1") << "other types stay queued";

    Publish("h3", 3);
    // The 10 s are an upper limit for a slow machine; the wait ends as soon as h3 arrives.
    const std::shared_ptr<AMessage> later = monitor.WaitForEvent("qv.dov.ServerHeartbeat", 10000);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(TagOf(later), "h3");
}

TEST_F(EventMonitorTest, ClosingListenerEndsConsuming) {
    EventMonitor monitor(listener);
    listener->MarkClosing();
    LogCapture log(kLogLevelVerbose);
    // False tells a consuming loop to stop, unlike the true of a plain time-out. Closing is a
    // normal end, so nothing may be logged.
    EXPECT_FALSE(monitor.ConsumeEvents(1000));
    EXPECT_EQ(monitor.WaitForEvent("qv.dov.ServerHeartbeat", 1000), nullptr);
    EXPECT_TRUE(log.Records().empty()) << log.Dump();

    // A monitor without a listener answers as one whose listener is closing, so a loop on
    // ConsumeEvents ends in both cases.
    EventMonitor unwired(nullptr);
    EXPECT_FALSE(unwired.ConsumeEvents(0));
}
