#pragma once

#include <map>
#include <string>

#include "configurationsettings.pb.h"

namespace qv::descriptors::data {
class ChannelDescription;
}
namespace qv::dov {
class ChannelInfo;
}

// The description of one channel: what the channel factory keeps per channel name and what a manifest's
// custom channels declare. Channels refer to their descriptor; the factory owns the descriptors it holds.
class ChannelDescriptor {
public:
    ChannelDescriptor(std::string name, std::string label, std::string type, std::string defaultProducer,
                      bool resizable, bool userVisible);
    // From a channel registration record; the label becomes the channel name.
    explicit ChannelDescriptor(const qv::descriptors::data::ChannelDescription& description);
    // From the server's channel record; the channel id is not kept.
    explicit ChannelDescriptor(const qv::dov::ChannelInfo& info);
    ChannelDescriptor(const ChannelDescriptor&) = default;
    ChannelDescriptor& operator=(const ChannelDescriptor&) = default;
    virtual ~ChannelDescriptor() = default;

    // Descriptors name the same channel when name and type agree; labels, producers and flags do not count.
    bool operator==(const ChannelDescriptor& other) const;
    bool operator!=(const ChannelDescriptor& other) const { return !(*this == other); }

    std::string name;
    std::string label;
    std::string type;
    std::string defaultProducer;
    std::string reserved;  // carried along, never read by the framework
    std::map<std::string, qv::cfg::ConfigurationSetting> settings;
    bool resizable = false;
    bool userVisible = true;
};
