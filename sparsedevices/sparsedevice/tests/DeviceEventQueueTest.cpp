// The device's event queue without a server: what is queued, in which bytes, and what is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

using qvtest::LogCapture;

namespace {

// Keeps a copy of every event handed to the queue: with no server to send to, the queue is emptied at once by the
// operations that send right after queueing.
class QueueRecordingDevice : public SparseDevice {
public:
    QueueRecordingDevice() : SparseDevice(SparseDeviceType::Generic) {}
    void QueueEvent(const google::protobuf::MessageLite& message) override {
        handed.push_back({message.GetTypeName(), message.SerializePartialAsString()});
        SparseDevice::QueueEvent(message);
    }
    struct Handed {
        std::string typeName;
        std::string bytes;
    };
    std::vector<Handed> handed;
};

}  // namespace

// The first number of a user message is its value (field 3), the second its id (field 4).
TEST(DeviceEventQueue, UserMessageAndItsCancellationCarryTheirNumbersInTheirFields) {
    QueueRecordingDevice device;
    LogCapture log(kLogLevelInfo);  // no server: the sends fail, and say so
    device.SendUserMessage(1, "a", 0, 5);
    device.CancelUserMessage(5);
    ASSERT_EQ(device.handed.size(), 2u);
    EXPECT_EQ(device.handed[0].typeName, "qv.sd.UserMessageEvent");
    EXPECT_EQ(device.handed[0].bytes, std::string("\x0A\x01\x61\x10\x01\x18\x00\x20\x05", 9));
    EXPECT_EQ(device.handed[1].typeName, "qv.sd.CancelUserMessageEvent");
    EXPECT_EQ(device.handed[1].bytes, std::string("\x08\x05", 2));
}

// An event that lacks a required field would be refused by every receiver: it is refused here, with a line that
// names it, and the complete events around it are queued in order.
TEST(DeviceEventQueue, AnIncompleteEventIsRefusedAtTheSender) {
    QueueRecordingDevice device;
    LogCapture log(kLogLevelInfo);
    qv::sd::CancelUserMessageEvent before;
    before.set_message_id(1);
    qv::sd::HeadposeResetEvent incomplete;
    incomplete.mutable_position()->set_x(1.0f);  // no orientation, and a position without y and z
    qv::sd::CancelUserMessageEvent after;
    after.set_message_id(2);

    device.QueueEvent(before);
    device.QueueEvent(incomplete);
    device.QueueEvent(after);

    const std::vector<SparseDevice::PendingEvent> queued = device.GetPendingEvents();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].payload, before.SerializeAsString());
    EXPECT_EQ(queued[1].payload, after.SerializeAsString());
    EXPECT_EQ(log.CountMentions("Refusing to queue event qv.sd.HeadposeResetEvent: a required field is missing"), 1);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 1);
}
