/*
 * Exposes a channel's descriptor and role as a protobuf description, and its name as a string;
 * both work on a channel without a descriptor.
 */
#include "messaging/include/Channel.h"

#include "channels.pb.h"
#include "descriptors.pb.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

void Channel::FillChannelDescription(qv::descriptors::data::ChannelDescription* description) const {
    // With either side missing, the description keeps whatever it held before.
    if (description == nullptr || descriptor == nullptr) {
        return;
    }
    description->set_name(descriptor->name);
    description->set_type(descriptor->type);
    description->set_default_producer(descriptor->defaultProducer);
    description->set_resizable(descriptor->resizable);
    description->set_user_visible(descriptor->userVisible);
    // The setter asserts a valid role; channels made by the factory always carry 0 or 1.
    if (qv::ch::ChannelRole_IsValid(role)) {
        description->set_role(static_cast<qv::ch::ChannelRole>(role));
    }
}

const std::string& Channel::GetName() const {
    // Static, because a reference to a local string would dangle after the return.
    static const std::string kNoName;
    return descriptor != nullptr ? descriptor->name : kNoName;
}
