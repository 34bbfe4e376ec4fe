// The observer of one channel type: subscribes to the event type T on the device's listener, decodes each received
// T event into the data item D and queues it.
#pragma once

#include <memory>
#include <string>

#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/Channel.h"

template <class T, class D>
class ChannelObserverTemplate : public ChannelObserver {
public:
    ChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                            ChannelDescriptor* channelDescriptor)
        : ChannelObserver(context, listener) {
        descriptor = channelDescriptor;
        if (listener != nullptr) {
            listener->Subscribe(EventTypeName());
        }
    }

    static const std::string& EventTypeName() {
        static const std::string name = T::default_instance().GetTypeName();
        return name;
    }

    bool AcceptsMessageType(const std::string& typeName) const override {
        return typeName == EventTypeName() || ChannelObserver::AcceptsMessageType(typeName);
    }

    // An event that does not decode (other type, bad or incomplete payload) is not queued.
    bool ProcessMessage(AChannelMessage* message) override {
        T event;
        if (context != nullptr && message != nullptr && context->DecodeMessage(message, event)) {
            PushNewData(std::make_shared<D>(event));
            return true;
        }
        return ChannelObserver::ProcessMessage(message);
    }
};
