// Every sparse device owns one ChannelFactory: it keeps the device's channel descriptors (from its manifest and from
// the server) and makes the typed producer and observer channels of those descriptors, wired to the device's
// context and event pipes. Channel types are looked up by name in the process-wide registry, which the first
// factory fills with the 25 built-in types.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

class AChannelMessage;
class AMessageContext;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class ChannelFactory {
public:
    // Builds the producer or observer of one channel type; the result is the caller's (or null).
    using ChannelCreator = std::function<Channel*(ChannelFactory*, ChannelDescriptor*, qv::ch::ChannelRole)>;
    // Decodes a received message of one channel type into a new item (the caller's), or null.
    using DataCreator = std::function<IData*(AMessageContext*, AChannelMessage*)>;

    // The process-wide table of channel types.
    class Registrar {
    public:
        // Replaces a creator of the same name; the data creator is always appended.
        void Register(ChannelCreator channelCreator, DataCreator dataCreator, const std::string& typeName);
        // Empty when no type has exactly this name.
        ChannelCreator GetChannelCreator(const std::string& typeName) const;
        // In registration order.
        std::vector<DataCreator> GetDataCreators() const;
        size_t ChannelCreatorCount() const;
        size_t DataCreatorCount() const;

    private:
        friend class ChannelFactory;
        bool IsEmpty() const;

        mutable std::mutex mutex;
        std::map<std::string, ChannelCreator> channelCreators;
        std::vector<DataCreator> dataCreators;
    };

    static Registrar& GetRegistrar();

    // Either pipe may be null; the factory then refuses channels of the role that needs it.
    ChannelFactory(AMessageContext* context, AMessagePipeEventSender* senderPipe,
                   AMessagePipeEventListener* listenerPipe);
    // Deletes every descriptor; channels are the caller's and stay.
    ~ChannelFactory();
    ChannelFactory(const ChannelFactory&) = delete;
    ChannelFactory& operator=(const ChannelFactory&) = delete;

    // Takes over every descriptor of the list, which ends empty: the first descriptor of a name is kept, later
    // ones of the same name are deleted.
    void AddChannelDescriptors(std::vector<ChannelDescriptor*>& list);
    // The descriptor of the name, made when missing; an existing one is returned unchanged, whatever its type.
    ChannelDescriptor* CreateChannelDescriptor(const std::string& name, const std::string& type,
                                               const std::string& defaultProducer);
    Channel* CreateChannel(const std::string& name, qv::ch::ChannelRole role);
    Channel* CreateChannel(ChannelDescriptor* descriptor, qv::ch::ChannelRole role);
    // A new item from a received channel message of any registered type, or null.
    IData* CreateData(AChannelMessage* message);

    template <class T, class D>
    Channel* CreateChannelOfType(ChannelDescriptor* descriptor, qv::ch::ChannelRole role);

    // Null when the factory holds no descriptor of that name.
    ChannelDescriptor* FindChannelDescriptor(const std::string& name) const;
    AMessageContext* GetContext() const { return context; }
    AMessagePipeEventSender* GetSenderPipe() const { return senderPipe; }
    AMessagePipeEventListener* GetListenerPipe() const { return listenerPipe; }

private:
    static void RegisterBuiltInTypes();

    std::map<std::string, ChannelDescriptor*> descriptors;
    AMessageContext* context;
    AMessagePipeEventSender* senderPipe;
    AMessagePipeEventListener* listenerPipe;
};

template <class T, class D>
Channel* ChannelFactory::CreateChannelOfType(ChannelDescriptor* descriptor, qv::ch::ChannelRole role) {
    constexpr bool kSharedBuffer = std::is_same_v<D, SharedBufferDataChannelData>;
    if (role == qv::ch::ChannelRole_Producer) {
        ChannelProducer* producer;
        if constexpr (kSharedBuffer) {
            producer = new SharedBufferChannelProducerTemplate(context, descriptor);
        } else {
            producer = new ChannelProducerTemplate<T, D>(context, descriptor);
        }
        producer->SetEventSender(senderPipe);
        return producer;
    }
    if (role == qv::ch::ChannelRole_Observer) {
        if constexpr (kSharedBuffer) {
            return new SharedBufferChannelObserverTemplate(context, listenerPipe, descriptor);
        } else {
            return new ChannelObserverTemplate<T, D>(context, listenerPipe, descriptor);
        }
    }
    QV_LOG_ERROR("Failed to create channel for %s - invalid channel role",
                 descriptor != nullptr ? descriptor->name.c_str() : "");
    return nullptr;
}
