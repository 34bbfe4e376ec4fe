#pragma once

#include <map>
#include <string>

#include <json/value.h>

#include "configurationsettings.pb.h"

class ConfigurationState;

// Reads the "ConfigurationSettings" object of a device entry into the state: each value is checked against its
// property, or gets a hidden property of its own kind. Stops at the first bad setting; those before it stay.
bool ParseConfigurationSettings(const Json::Value& entry, const std::string& key, ConfigurationState& state);

// Converts each member of a JSON object into a setting holding only the value, keyed by member name.
bool ConvertJsonObjectToConfigurationSettings(const std::string& name, const Json::Value& json,
                                              std::map<std::string, qv::cfg::ConfigurationSetting>& settings);
