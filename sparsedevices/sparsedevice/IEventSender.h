// How objects other than the device itself hand sparse-device events to a device: the event is queued on the
// device and sent to the server by its next update pass.
#pragma once

#include <memory>

namespace google::protobuf {
class MessageLite;
}

class SparseDevice;

class IEventSender {
public:
    virtual ~IEventSender() = default;
    virtual void Send(const google::protobuf::MessageLite& message) = 0;
};

// Queues on the device while it still exists; does nothing once it is gone.
class SparseDeviceEventSender : public IEventSender {
public:
    explicit SparseDeviceEventSender(std::weak_ptr<SparseDevice> device) : device_(std::move(device)) {}
    void Send(const google::protobuf::MessageLite& message) override;

private:
    std::weak_ptr<SparseDevice> device_;
};

// Queues on the device it was made with (null allowed: then nothing happens). The device owns one on itself.
class RawSparseDeviceEventSender : public IEventSender {
public:
    explicit RawSparseDeviceEventSender(SparseDevice* device) : device_(device) {}
    void Send(const google::protobuf::MessageLite& message) override;

private:
    SparseDevice* device_;
};
