// The device's channels: making them through the channel factory, keeping them, registering them with the server.
#include "descriptors.pb.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelFactory.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceServerRequest.h"
#include "vdsrequests.pb.h"

namespace {

// Uses find because a lookup must not add an entry; an unknown name gives null.
Channel* Find(const std::map<std::string, Channel*>& channels, const std::string& name) {
    auto found = channels.find(name);
    return found == channels.end() ? nullptr : found->second;
}

// A new channel of the role from the factory; null (and nothing kept) without a factory or when the factory
// gives none of that kind.
template <class RoleChannel>
RoleChannel* CreateRoleChannel(ChannelFactory* factory, const std::string& name, qv::ch::ChannelRole role) {
    if (factory == nullptr) {
        return nullptr;
    }
    Channel* made = factory->CreateChannel(name, role);
    // The cast gives null both for a null from the factory and for a channel of another class.
    // Deleting a null pointer does nothing, so one branch covers both cases. On success the caller
    // owns the channel.
    auto* typed = dynamic_cast<RoleChannel*>(made);
    if (typed == nullptr) {
        delete made;
    }
    return typed;
}

// Whether the factory's descriptor of the name has the type; the factory makes the descriptor when it has none.
bool HasDescriptorOfType(ChannelFactory& factory, const std::string& name, const std::string& type) {
    const ChannelDescriptor* descriptor = factory.CreateChannelDescriptor(name, type, "");
    return descriptor != nullptr && descriptor->type == type;
}

}  // namespace

// The maps own their channels, so each is deleted before its map is cleared. No request goes to
// the server from here, unlike in RemoveChannel().
void SparseDevice::ClearChannels() {
    for (auto& [name, channel] : producerChannels_) {
        delete channel;
    }
    producerChannels_.clear();
    for (auto& [name, channel] : observerChannels_) {
        delete channel;
    }
    observerChannels_.clear();
}

// Adds the listener of each observer channel that has one to the readers, after the base class has
// done its part. The static_cast relies on this map holding ChannelObserver objects, which is what
// RegisterChannel(ChannelObserver*) stores. Code that adds or removes an observer must call this
// afterwards.
void SparseDevice::UpdateMessageFilter() {
    ASparseDevice::UpdateMessageFilter();
    for (const auto& [name, channel] : observerChannels_) {
        if (AMessageReader* reader = static_cast<ChannelObserver*>(channel)->listener) {
            readers_.push_back(reader);
        }
    }
    RequestApplicationUpdate();
}

Channel* SparseDevice::FindProducerChannel(const std::string& name) const {
    return Find(producerChannels_, name);
}

Channel* SparseDevice::FindObserverChannel(const std::string& name) const {
    return Find(observerChannels_, name);
}

// Finds or makes: asking twice for a name returns the same channel. A new one goes to
// RegisterChannel(), which takes ownership. The result is null without a factory or when the
// factory gives no producer.
Channel* SparseDevice::MakeProducerChannel(const std::string& name) {
    if (Channel* existing = FindProducerChannel(name)) {
        return existing;
    }
    // The static type of this pointer selects the RegisterChannel() overload, and with it the map
    // the channel ends up in.
    auto* producer = CreateRoleChannel<ChannelProducer>(channelFactory_, name, qv::ch::ChannelRole_Producer);
    return producer == nullptr ? nullptr : RegisterChannel(producer);
}

Channel* SparseDevice::MakeObserverChannel(const std::string& name) {
    if (Channel* existing = FindObserverChannel(name)) {
        return existing;
    }
    auto* observer = CreateRoleChannel<ChannelObserver>(channelFactory_, name, qv::ch::ChannelRole_Observer);
    return observer == nullptr ? nullptr : RegisterChannel(observer);
}

// The type is checked before the lookup of an existing channel, so a name whose descriptor has
// another type gives null even if its producer is already registered. Without a factory the check
// is skipped and an existing channel can still be returned.
Channel* SparseDevice::MakeProducerChannel(const std::string& name, const std::string& type) {
    if (channelFactory_ != nullptr && !HasDescriptorOfType(*channelFactory_, name, type)) {
        QV_LOG_ERROR("Failed to get producer channel %s, invalid channel descriptor", name.c_str());
        return nullptr;
    }
    return MakeProducerChannel(name);
}

// Checks the type first, as the producer form does, so a mismatch gives null even for an observer
// that is already registered.
Channel* SparseDevice::MakeObserverChannel(const std::string& name, const std::string& type) {
    if (channelFactory_ != nullptr && !HasDescriptorOfType(*channelFactory_, name, type)) {
        QV_LOG_ERROR("Failed to get observer channel %s, invalid channel descriptor", name.c_str());
        return nullptr;
    }
    return MakeObserverChannel(name);
}

// A value of another kind, such as a number, comes back as empty text. Callers cannot tell it from
// a string that is empty.
std::string SparseDevice::ConfigurationText(const std::string& property) {
    const qv::cfg::Variant& value = manifestEntry_.configuration.GetMutableValue(property);
    return value.has_string_value() ? value.string_value() : std::string();
}

Channel* SparseDevice::MakeProducerChannelFromProperty(const std::string& property) {
    return MakeProducerChannel(ConfigurationText(property));
}

Channel* SparseDevice::MakeProducerChannelFromProperty(const std::string& property, const std::string& type) {
    return MakeProducerChannel(ConfigurationText(property), type);
}

Channel* SparseDevice::MakeObserverChannelFromProperty(const std::string& property) {
    return MakeObserverChannel(ConfigurationText(property));
}

Channel* SparseDevice::MakeObserverChannelFromProperty(const std::string& property, const std::string& type) {
    return MakeObserverChannel(ConfigurationText(property), type);
}

// Looks up and never creates. The property is read at the time of the call: if it said "a" when
// the channel was made and says "b" now, the search is for "b".
Channel* SparseDevice::GetProducerChannelForProperty(const std::string& property) {
    return FindProducerChannel(ConfigurationText(property));
}

Channel* SparseDevice::GetObserverChannelForProperty(const std::string& property) {
    return FindObserverChannel(ConfigurationText(property));
}

// Takes ownership whatever the outcome: the channel is kept, or deleted when another one already
// holds the name. Callers must go on with the returned pointer, not the one they passed in.
// Passing the registered channel again changes nothing and returns it.
Channel* SparseDevice::RegisterChannel(ChannelObserver* channel) {
    CHECK(channel != nullptr && channel->role == qv::ch::ChannelRole_Observer);
    const std::string& name = channel->descriptor->name;
    if (Channel* existing = FindObserverChannel(name)) {
        if (existing != channel) {
            // The name is read through the new channel, so the log line has to come before the
            // delete.
            QV_LOG_ERROR(
                "Failed to register channel, device already contains an observer channel for %s - deleting "
                "new channel",
                name.c_str());
            delete channel;
        } else {
            QV_LOG_WARNING(
                "Failed to register channel, device already registered observer channel for %s - ignoring "
                "second registration",
                name.c_str());
        }
        return existing;
    }
    observerChannels_[name] = channel;
    UpdateMessageFilter();
    // In other states the channel is just kept here. A failed request does not undo the
    // registration, and the channel is returned either way.
    if (state_.load() == SparseDeviceState::Running) {
        SendRegisterDeviceChannelMessage(channel, true);
    }
    return channel;
}

// Has the same ownership rules as the observer form: go on with the returned pointer. It does not
// call UpdateMessageFilter(), which adds listeners from the observer map alone.
Channel* SparseDevice::RegisterChannel(ChannelProducer* channel) {
    CHECK(channel != nullptr && channel->role == qv::ch::ChannelRole_Producer);
    const std::string& name = channel->descriptor->name;
    if (Channel* existing = FindProducerChannel(name)) {
        if (existing != channel) {
            QV_LOG_ERROR(
                "Failed to register channel, device already contains a producer channel for %s - deleting "
                "new channel",
                name.c_str());
            delete channel;
        } else {
            QV_LOG_WARNING(
                "Failed to register channel, device aleady registered producer channel for %s - ignoring "
                "second registration",
                name.c_str());
        }
        return existing;
    }
    producerChannels_[name] = channel;
    if (state_.load() == SparseDeviceState::Running) {
        SendRegisterDeviceChannelMessage(channel, true);
    }
    return channel;
}

bool SparseDevice::UnregisterChannel(ChannelObserver* channel) {
    if (!RemoveChannel(observerChannels_, channel, qv::ch::ChannelRole_Observer)) {
        return false;
    }
    // Runs after the erase, so the removed observer's listener is not added again. After a failed
    // removal the map is unchanged and this is not needed.
    UpdateMessageFilter();
    return true;
}

bool SparseDevice::UnregisterChannel(ChannelProducer* channel) {
    return RemoveChannel(producerChannels_, channel, qv::ch::ChannelRole_Producer);
}

// A false result does not mean the channel still exists. Null or a wrong role leaves it alone, but
// a channel of the right role that is not registered is deleted. In that case, as after success,
// the caller must drop the pointer.
bool SparseDevice::RemoveChannel(std::map<std::string, Channel*>& channels, Channel* channel, int32_t role) {
    if (channel == nullptr || channel->role != role) {
        return false;
    }
    auto found = channels.find(channel->descriptor->name);
    // The pointer is compared as well as the name. If channel A is registered as "x" and a
    // different channel B also named "x" is passed in, B is deleted and A stays.
    if (found == channels.end() || found->second != channel) {
        QV_LOG_ERROR(
            "Failed to unregister channel, channel not registered with the device - deleting unregistered "
            "channel");
        delete channel;
        return false;
    }
    // The request needs the channel's id, so it goes out before the erase and the delete. The
    // removal goes ahead even if the server does not answer.
    if (state_.load() == SparseDeviceState::Running) {
        SendUnregisterDeviceChannelMessage(channel);
    }
    channels.erase(found);
    delete channel;
    return true;
}

bool SparseDevice::SendRegisterDeviceChannelMessage(Channel* channel, bool automap) {
    QV_LOG_VERBOSE("channel registration device id %d", deviceId_.load());
    qv::dov::RegisterSparseDeviceChannels request;
    request.set_device_id(deviceId_);
    channel->FillChannelDescription(request.add_channels());
    request.set_automap_producer_channels(automap);
    qv::dov::RegisterSparseDeviceChannels_Reply reply;
    if (!ServerRequest(request, reply)) {
        return false;
    }
    // The request describes one channel, so the first id in the reply belongs to it. Without an id
    // the call still succeeds and channelId keeps its former value.
    // SendUnregisterDeviceChannelMessage() later names the channel to the server by this id.
    if (reply.channel_ids_size() > 0) {
        channel->channelId = reply.channel_ids(0);
    }
    return true;
}

bool SparseDevice::SendUnregisterDeviceChannelMessage(Channel* channel) {
    QV_LOG_VERBOSE("channel unregistration device id %d", deviceId_.load());
    qv::dov::UnregisterSparseDeviceChannels request;
    request.set_device_id(deviceId_);
    request.add_channel_ids(channel->channelId);
    qv::dov::UnregisterSparseDeviceChannels_Reply reply;
    return ServerRequest(request, reply);
}

bool SparseDevice::UpdateKnownChannels() {
    // Tested before the request, since without a factory there is nowhere to put the answer.
    if (channelFactory_ == nullptr) {
        QV_LOG_ERROR("Failed to update known channels, channel factory is null");
        return false;
    }
    qv::dov::GetChannelInfos request;
    qv::dov::GetChannelInfos_Reply reply;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to get channel infos from the DOV");
        return false;
    }
    std::vector<ChannelDescriptor*> descriptors;
    descriptors.reserve(static_cast<size_t>(reply.infos_size()));
    for (const qv::dov::ChannelInfo& info : reply.infos()) {
        // These are raw allocations handed to the factory below; nothing here deletes them
        // afterwards.
        descriptors.push_back(new ChannelDescriptor(info));
    }
    channelFactory_->AddChannelDescriptors(descriptors);
    return true;
}

// Sends one request that maps this device, by name, to each of the channels. The result covers the
// whole list: if the server names one of three mappings in its error, the call returns false.
bool SparseDevice::AddChannelProducersFromSelf(const std::vector<std::string>& channelNames) {
    qv::dov::AddChannelMappings request;
    for (const std::string& channelName : channelNames) {
        qv::dov::DeviceAndChannel* mapping = request.add_mappings();
        mapping->set_device_name(descriptor_->name);
        mapping->set_channel_name(channelName);
    }
    qv::dov::AddChannelMappings_Reply reply;
    qv::dov::AddChannelMappings_Error error;
    if (!ServerRequest(request, reply, error)) {
        QV_LOG_ERROR("Failed to send channel map.");
        return false;
    }
    // A request can go through and still carry refused mappings, so the error message is looked at
    // separately from the result of ServerRequest().
    if (error.mappings_size() > 0) {
        QV_LOG_ERROR("Failed to set channel map for %d channels", error.mappings_size());
        return false;
    }
    return true;
}

bool SparseDevice::AddChannelProducerFromSelf(const std::string& channelName) {
    return AddChannelProducersFromSelf({channelName});
}
