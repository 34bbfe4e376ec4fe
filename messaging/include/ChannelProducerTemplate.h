// The producer of one channel type: accepts an event message of type T (or its serialized bytes), wraps it in the
// data item D and publishes it.
#pragma once

#include <memory>
#include <string>

#include "logging/Logger.h"
#include "messaging/include/Channel.h"

template <class T, class D>
class ChannelProducerTemplate : public ChannelProducer {
public:
    ChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* channelDescriptor) : ChannelProducer(context) {
        descriptor = channelDescriptor;
    }

    static const std::string& EventTypeName() {
        static const std::string name = T::default_instance().GetTypeName();
        return name;
    }

    bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
        const std::string typeName = message.GetTypeName();
        if (typeName != EventTypeName()) {
            QV_LOG_ERROR("Unexpected data type: %s != %s", typeName.c_str(), EventTypeName().c_str());
            return false;
        }
        std::shared_ptr<IData> item;
        if (const T* typed = dynamic_cast<const T*>(&message)) {
            item = std::make_shared<D>(*typed);
        } else {
            // Same type name, another class (a reflective message): go through the wire form.
            T copy;
            if (!copy.ParsePartialFromString(message.SerializePartialAsString())) {
                QV_LOG_ERROR("Could not copy a %s message", typeName.c_str());
                return false;
            }
            item = std::make_shared<D>(copy);
        }
        PushData(std::move(item));
        return true;
    }

    // Bytes that are not a complete T are refused: nothing is published and the result is false.
    bool SetDataFromBytes(const void* bytes, int32_t count) override {
        if (count < 0 || (bytes == nullptr && count > 0)) {
            QV_LOG_ERROR("Invalid data of %d bytes for %s", static_cast<int>(count), EventTypeName().c_str());
            return false;
        }
        static const char kNoBytes = 0;
        T event;
        if (!event.ParsePartialFromArray(count > 0 ? bytes : &kNoBytes, count) || !event.IsInitialized()) {
            QV_LOG_ERROR("Data of %d bytes is not a complete %s", static_cast<int>(count), EventTypeName().c_str());
            return false;
        }
        return SetDataFromMessage(event);
    }
};
