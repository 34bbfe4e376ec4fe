/*
 * Builds channel descriptors from plain values or from either of two protobuf records. Both record
 * constructors delegate to the first one, so a new parameter there needs a source in each;
 * reserved and settings start out empty on all three paths.
 */
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

#include <utility>

#include "descriptors.pb.h"
#include "dov.pb.h"

ChannelDescriptor::ChannelDescriptor(std::string name_, std::string label_, std::string type_,
                                     std::string defaultProducer_, bool resizable_, bool userVisible_)
    : name(std::move(name_)),
      label(std::move(label_)),
      type(std::move(type_)),
      defaultProducer(std::move(defaultProducer_)),
      resizable(resizable_),
      userVisible(userVisible_) {}

ChannelDescriptor::ChannelDescriptor(const qv::descriptors::data::ChannelDescription& description)
    : ChannelDescriptor(description.name(), description.name(), description.type(), description.default_producer(),
                        description.resizable(), description.user_visible()) {}

ChannelDescriptor::ChannelDescriptor(const qv::dov::ChannelInfo& info)
    : ChannelDescriptor(info.name(), info.label(), info.type(), info.default_producer(), info.resizable(),
                        info.user_visible()) {}

bool ChannelDescriptor::operator==(const ChannelDescriptor& other) const {
    // Equal descriptors may still differ in resizable or defaultProducer, so this comparison
    // cannot tell whether a record changed.
    return name == other.name && type == other.type;
}
