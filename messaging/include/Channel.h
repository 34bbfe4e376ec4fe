// Channels: named, typed streams of data items. A producer publishes each item its device pushes as one channel
// event on the device's event-sender pipe; an observer turns the channel events handed to it into items and queues
// them until the device takes them. Typed forms: ChannelProducerTemplate.h, ChannelObserverTemplate.h.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "messaging/include/AMessage.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/CircularBufferDataQueue.h"

class AMessageContext;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class ChannelDescriptor;

namespace qv::descriptors::data {
class ChannelDescription;
}

class Channel {
public:
    Channel() = default;
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The channel's registration record: the descriptor's name, type, default producer and flags, and this role.
    void FillChannelDescription(qv::descriptors::data::ChannelDescription* description) const;
    // The descriptor's name (the channel's name on the wire), or empty without a descriptor.
    const std::string& GetName() const;

    // Assigned by the server when the device registers its channels; 0 until then.
    int32_t channelId = 0;
    // qv::ch::ChannelRole: 0 producer, 1 observer.
    int32_t role = 1;
    // Owned by the channel factory.
    ChannelDescriptor* descriptor = nullptr;
};

class ChannelObserver : public Channel {
public:
    // Subscribes the listener to the hello events (of every channel).
    ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener);
    ~ChannelObserver() override = default;

    // Whether this observer consumes messages of the type; the base takes only the hello event.
    virtual bool AcceptsMessageType(const std::string& typeName) const;
    // The message stays the caller's. The base notes a hello and refuses everything else.
    virtual bool ProcessMessage(AChannelMessage* message);
    // Processes each message in order; always true.
    bool ProcessMessages(const std::vector<AChannelMessage*>& messages);

    void PushNewData(const std::shared_ptr<IData>& data) { dataQueue.PushNewData(data); }
    bool PopAllData(std::list<std::shared_ptr<IData>>& items) { return dataQueue.PopAllData(items); }
    std::shared_ptr<IData> PopNewestData() { return dataQueue.PopNewestData(); }
    std::shared_ptr<IData> PopOldestData() { return dataQueue.PopOldestData(); }
    void ClearData() { dataQueue.ClearData(); }
    void ResizeQueue(uint64_t capacity) { dataQueue.Resize(capacity); }
    void RequestInitialDataState();

    bool helloReceived = false;
    AMessagePipeEventListener* listener;
    AMessageContext* context;
    CircularBufferDataQueue dataQueue;
};

class ChannelProducer : public Channel {
public:
    explicit ChannelProducer(AMessageContext* context);
    ~ChannelProducer() override = default;

    // Called on every device update; the base does nothing.
    virtual bool Update();
    // Keeps the item and publishes it at once; a failed publish is only logged.
    virtual void PushData(std::shared_ptr<IData> data);
    // Parse, check the type, wrap and push: ChannelProducerTemplate.
    virtual bool SetDataFromBytes(const void* bytes, int32_t count) = 0;
    virtual bool SetDataFromMessage(const google::protobuf::MessageLite& message) = 0;
    virtual void SetMarked() { marked = true; }
    virtual void ClearMarked() { marked = false; }

    void SetEventSender(AMessagePipeEventSender* sender) { eventSender = sender; }
    // Publishes the kept item.
    void SendDataChangedMessage();
    // Publishes one hello event on this channel.
    bool SendHello();

    bool marked = false;
    AMessagePipeEventSender* eventSender = nullptr;
    AMessageContext* context;
    // The last pushed item.
    std::shared_ptr<IData> data;
};
