/*
 * Keeps channel descriptors in a map keyed by name and uses the registrar's creators to make
 * channels from them and data from messages. The constructor registers the built-in types. A
 * channel request by name first needs a descriptor in the map; then the pipe for its role is
 * checked, and the creator for the descriptor's type builds the channel.
 */
#include "messaging/include/ChannelFactory.h"

#include <utility>

#include "logging/Logger.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

ChannelFactory::ChannelFactory(AMessageContext* context_, AMessagePipeEventSender* senderPipe_,
                               AMessagePipeEventListener* listenerPipe_)
    : context(context_), senderPipe(senderPipe_), listenerPipe(listenerPipe_) {
    RegisterBuiltInTypes();
}

ChannelFactory::~ChannelFactory() {
    // The factory owns the descriptors in its map, so pointers handed out by the find and create
    // methods die with it.
    for (auto& entry : descriptors) {
        delete entry.second;
    }
    descriptors.clear();
}

// Takes ownership of every descriptor in the list and leaves the list empty. The first descriptor
// of a name wins and later ones are deleted, so callers must not use an offered pointer afterwards
// but look it up by name.
void ChannelFactory::AddChannelDescriptors(std::vector<ChannelDescriptor*>& list) {
    for (ChannelDescriptor* offered : list) {
        if (offered == nullptr) {
            continue;
        }
        auto found = descriptors.find(offered->name);
        if (found == descriptors.end()) {
            QV_LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", offered->name.c_str());
            descriptors.emplace(offered->name, offered);
            continue;
        }
        QV_LOG_VERBOSE(
            "Attempting to add channel descriptor for channel %s which already exists - ignoring this "
            "descriptor",
            offered->name.c_str());
        // The same pointer may be offered again, as in a list {a, a}; deleting it then would leave
        // the map with a dangling entry.
        if (found->second != offered) {
            delete offered;
        }
    }
    list.clear();
}

ChannelDescriptor* ChannelFactory::CreateChannelDescriptor(const std::string& name, const std::string& type,
                                                           const std::string& defaultProducer) {
    // An existing descriptor is returned as it stands; the type and producer passed in are
    // ignored.
    if (auto found = descriptors.find(name); found != descriptors.end()) {
        return found->second;
    }
    auto* descriptor = new ChannelDescriptor(name, "undefined", type, defaultProducer, false, true);
    descriptors.emplace(name, descriptor);
    QV_LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", name.c_str());
    return descriptor;
}

ChannelDescriptor* ChannelFactory::FindChannelDescriptor(const std::string& name) const {
    auto found = descriptors.find(name);
    return found != descriptors.end() ? found->second : nullptr;
}

Channel* ChannelFactory::CreateChannel(const std::string& name, qv::ch::ChannelRole role) {
    auto found = descriptors.find(name);
    if (found == descriptors.end()) {
        QV_LOG_ERROR("Failed to create channel for %s - undefined channel descriptor", name.c_str());
        return nullptr;
    }
    return CreateChannel(found->second, role);
}

Channel* ChannelFactory::CreateChannel(ChannelDescriptor* descriptor, qv::ch::ChannelRole role) {
    if (descriptor == nullptr) {
        QV_LOG_ERROR("Failed to create channel - %s", "(no descriptor)");
        return nullptr;
    }
    // An observer needs the listener pipe and a producer the sender pipe; a factory given only one
    // of them can serve only that role.
    if (role == qv::ch::ChannelRole_Observer && listenerPipe == nullptr) {
        QV_LOG_WARNING("Warning: ChannelFactory not configured for Observer production - no listenerPipe available");
        return nullptr;
    }
    if (role == qv::ch::ChannelRole_Producer && senderPipe == nullptr) {
        QV_LOG_WARNING("Warning: ChannelFactory not configured for Producer production - no senderPipe available");
        return nullptr;
    }
    const ChannelCreator creator = GetRegistrar().GetChannelCreator(descriptor->type);
    if (creator) {
        // A creator may also decline by returning null, which ends in the same error as having no
        // creator.
        if (Channel* channel = creator(this, descriptor, role)) {
            return channel;
        }
    }
    QV_LOG_ERROR("Failed to create channel - %s", descriptor->name.c_str());
    return nullptr;
}

IData* ChannelFactory::CreateData(AChannelMessage* message) {
    // Creators are tried in the registrar's order and the first non-null result wins, so that
    // order matters when several accept the same message. Null means that none did.
    for (const DataCreator& creator : GetRegistrar().GetDataCreators()) {
        if (!creator) {
            continue;
        }
        if (IData* item = creator(context, message)) {
            return item;
        }
    }
    return nullptr;
}
