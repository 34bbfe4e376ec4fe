/*
 * Converts shared buffer updates between their protobuf event and a plain data object, and finds a
 * data type name from an event type name through the channel type table.
 */
#include "messaging/include/ChannelData.h"

#include "messaging/protobuf/ChannelTypes.h"

namespace channel_data_detail {

// An event bound to no channel type gives an empty string.
std::string DataTypeNameOfEvent(const std::string& eventTypeName) {
    const qv::ch::ChannelType* type = qv::ch::FindChannelTypeByEvent(eventTypeName);
    return type != nullptr ? std::string(type->name) : std::string();
}

}  // namespace channel_data_detail

SharedBufferDataChannelData::SharedBufferDataChannelData(const qv::ch::SharedBufferChannelDataUpdatedEvent& event)
    : serverMemoryId(event.server_memory_id()),
      generation(event.generation()),
      updatedOffset(event.updated_offset()),
      updatedSize(event.updated_size()) {
    // descriptor() yields the default instance when the event has none.
    descriptor.CopyFrom(event.descriptor());
}

google::protobuf::MessageLite* SharedBufferDataChannelData::ToMessage() const {
    // The caller receives a new heap object and must delete it.
    auto* event = new qv::ch::SharedBufferChannelDataUpdatedEvent();
    event->set_server_memory_id(serverMemoryId);
    // mutable_descriptor() marks the field as present, so the message carries a descriptor even
    // when it is empty.
    event->mutable_descriptor()->CopyFrom(descriptor);
    event->set_generation(generation);
    event->set_updated_offset(updatedOffset);
    event->set_updated_size(updatedSize);
    return event;
}

std::string SharedBufferDataChannelData::GetDataTypeName() const {
    return "Shared Buffer Data";
}
