// The channel types: the display names by which manifests, channel descriptions and the server name the
// type of a channel, each bound to the one channel data event message that channels of that type carry.
#pragma once

#include <span>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace qv::ch {

struct ChannelType {
    std::string_view name;           // display name, e.g. "Transform"
    std::string_view eventTypeName;  // full type name of the event, e.g. "qv.ch.TransformChannelDataEvent"
    // Default instance of the event message; New() on it makes an empty event of the right class.
    const google::protobuf::MessageLite& (*eventPrototype)();
};

// All channel types, in the order of the channel-type table.
std::span<const ChannelType> ChannelTypes();

// Exact, case-sensitive lookup by display name; nullptr when no channel type has that name.
const ChannelType* FindChannelType(std::string_view name);

// Lookup by the event's full type name; nullptr when no channel type carries that event.
const ChannelType* FindChannelTypeByEvent(std::string_view eventTypeName);

}  // namespace qv::ch
