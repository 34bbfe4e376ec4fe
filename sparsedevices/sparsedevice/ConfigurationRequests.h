// What the configuration requests do to a device's configuration on behalf of a peer: store its settings, checking
// each against its property's type, and reset or remove settings by name. Every stored or removed setting notifies
// the configuration's callbacks; on a device that sends the server an event holding the whole configuration, so a
// request's cost grows with both its length and the configuration's size, and the peer's share is bounded here.
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "configurationsettings.pb.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"

struct PeerConfigurationLimits {
    static constexpr int kSettingsPerRequest = 64;             // settings of a Set, keys of a Reset
    static constexpr size_t kStoredSettings = 512;             // settings a device holds
    static constexpr size_t kSettingBytes = 16 * 1024;         // one setting, name and value, in wire form
    static constexpr size_t kConfigurationBytes = 256 * 1024;  // all settings together, in wire form
};

// Stores the settings in order. A setting whose name is a property is converted to the property's type; another is
// stored as it is, after the warning "Setting unknown property '%s' on %s" (with `deviceName`). The first setting
// that cannot be converted, that holds a NaN, or that would pass a limit, ends the request: the settings before it
// stay stored, the refused one keeps its value, and
// the text of the refusal is returned. A request longer than the limit stores nothing. Empty when all were stored.
std::string StorePeerSettings(ConfigurationState& configuration,
                              const google::protobuf::RepeatedPtrField<qv::cfg::ConfigurationSetting>& settings,
                              const std::string& deviceName);

// For each key in order: a property's setting goes back to the property's default unless `forceRemove`; any other
// setting (or, with `forceRemove`, every one) is removed. More keys than the limit change nothing: the text of the
// refusal is returned. Empty when done.
std::string ResetPeerSettings(ConfigurationState& configuration,
                              const google::protobuf::RepeatedPtrField<std::string>& keys, bool forceRemove);
