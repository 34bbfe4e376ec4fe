/*
 * Publishes a channel's data as events through eventSender. PushData stores the item, and
 * SendDataChangedMessage turns the stored item into a protobuf message and sends it under the
 * channel's id and name. SendHello sends the greeting event the same way.
 */
#include <memory>
#include <string>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/Channel.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/protobuf/HelloTexts.h"

ChannelProducer::ChannelProducer(AMessageContext* context) : context(context) {
    role = qv::ch::ChannelRole_Producer;
}

bool ChannelProducer::Update() {
    return true;
}

void ChannelProducer::PushData(std::shared_ptr<IData> item) {
    // Stored before sending, because SendDataChangedMessage reads the member and takes no
    // argument; a null item therefore ends in its error log.
    data = std::move(item);
    SendDataChangedMessage();
}

void ChannelProducer::SendDataChangedMessage() {
    if (!data) {
        QV_LOG_ERROR("No data to publish on channel %s", GetName().c_str());
        return;
    }
    // The unique_ptr takes over the message from ToMessage and deletes it on each way out.
    std::unique_ptr<google::protobuf::MessageLite> message(data->ToMessage());
    if (!message) {
        QV_LOG_ERROR("No message made from %s data for channel %s", data->GetDataTypeName().c_str(), GetName().c_str());
        return;
    }
    if (!MessageUtils::SendEvent(eventSender, channelId, GetName(), *message, kMessageWaitForeverMs, nullptr)) {
        const std::string address = eventSender != nullptr ? eventSender->GetAddress().ToString() : "(no sender)";
        QV_LOG_ERROR("FAILED to send event %s to %s", message->GetTypeName().c_str(), address.c_str());
    }
}

bool ChannelProducer::SendHello() {
    qv::ch::HelloDataEvent hello;
    hello.set_text(std::string(qv::ch::kProducerChannelHelloText));
    return MessageUtils::SendEvent(eventSender, channelId, GetName(), hello, kMessageWaitForeverMs, nullptr);
}
