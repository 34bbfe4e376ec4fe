#include "sparsedevices/sparsedevice/fuzz/ConfigurationFuzzEntry.h"

#include <string>

#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ConfigurationRequests.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Properties of every kind a peer's value is converted to: numbers with and without limits, an enumeration, a
// boolean, text, a fixed-size array of a limited type and a vector.
constexpr const char* kDeviceManifest = R"({
  "ManifestType": "SparseDevice",
  "DeviceName": "FuzzedDevice",
  "DeviceType": "Generic",
  "EnumerationTypes": {"Quality": {"Values": ["low", "high"], "Default": "high"}},
  "Constants": {"Count": 3},
  "SimpleTypes": [
    {"Name": "Unit", "BaseType": "float", "Default": 0.5, "LowerLimit": 0, "UpperLimit": 1},
    {"Name": "Steps", "BaseType": "integer", "LowerLimit": 1, "UpperLimit": 9}
  ],
  "ArrayTypes": [{"Name": "Triple", "ElementType": "Unit", "ElementCount": "Count"}],
  "ConfigurationProperties": {
    "Speed": {"Type": "float", "Default": 1.0, "LowerLimit": 0.0, "UpperLimit": 10.0},
    "Turns": {"Type": "Steps", "Default": 4},
    "Repeats": {"Type": "integer", "Default": 2},
    "Quality": {"Type": "Quality"},
    "Enabled": {"Type": "bool", "Default": true},
    "Channel": {"Type": "string", "Default": "Head"},
    "Gains": {"Type": "Triple"},
    "Offset": {"Type": "vec3"}
  }
})";

// A device's configuration as the framework builds it from the manifest entry, reporting each change as a device
// does: an event with the changed setting and a copy of every setting.
struct ReportingConfiguration {
    ReportingConfiguration() {
        ManifestProcessor processor;
        Require(processor.ProcessManifestString(kDeviceManifest));
        configuration = processor.GetData().configuration;
        Require(configuration.GetProperties().Size() == 8);
        configuration.AddChangeCallback([this](const std::string& name) {
            qv::sd::ConfigurationChangedEvent event;
            if (auto setting = configuration.GetSettings().Find(name)) {
                *event.add_changed_settings() = *setting;
            } else {
                event.add_removed_settings()->set_name(name);
            }
            for (const auto& setting : configuration.GetSettings().GetValues()) {
                *event.add_settings() = *setting;
            }
            ++changes;
            eventBytes += event.ByteSizeLong();
        });
    }

    ConfigurationState configuration;
    size_t changes = 0;
    size_t eventBytes = 0;
};

void RequireWithinBounds(const ConfigurationState& configuration) {
    Require(configuration.GetSettings().Size() <= PeerConfigurationLimits::kStoredSettings);
    for (const auto& setting : configuration.GetSettings().GetValues()) {
        // Converted and clamped, a value may grow a little beyond what the peer sent, never without bound.
        Require(setting->ByteSizeLong() <= 2 * PeerConfigurationLimits::kSettingBytes + 64);
    }
}

}  // namespace

int FuzzConfigurationRequest(const uint8_t* data, size_t size) {
    qv::sd::SetDeviceConfiguration request;
    // Requests are decoded leniently: what parsed is acted on.
    static_cast<void>(request.ParsePartialFromArray(data, static_cast<int>(size)));

    ReportingConfiguration device;
    const std::string refusal = StorePeerSettings(device.configuration, request.settings(), "FuzzedDevice");
    Require(device.changes <= static_cast<size_t>(PeerConfigurationLimits::kSettingsPerRequest));
    Require(refusal.empty()
                ? device.changes == static_cast<size_t>(request.settings_size())
                : device.changes < static_cast<size_t>(request.settings_size()) || request.settings_size() == 0);
    RequireWithinBounds(device.configuration);

    // The named settings back to their defaults, then removed.
    qv::sd::ResetDeviceConfiguration reset;
    for (const qv::cfg::ConfigurationSetting& setting : request.settings()) {
        reset.add_keys(setting.name());
    }
    const size_t changesBefore = device.changes;
    const bool resetTaken = ResetPeerSettings(device.configuration, reset.keys(), false).empty();
    Require(resetTaken == (reset.keys_size() <= PeerConfigurationLimits::kSettingsPerRequest));
    RequireWithinBounds(device.configuration);
    ResetPeerSettings(device.configuration, reset.keys(), true);
    Require(device.changes - changesBefore <= 2 * static_cast<size_t>(PeerConfigurationLimits::kSettingsPerRequest));

    // What a GetDeviceConfiguration would answer reads back whole.
    qv::sd::GetDeviceConfiguration_Reply reply;
    for (const auto& setting : device.configuration.GetSettings().GetValues()) {
        *reply.add_settings() = *setting;
    }
    qv::sd::GetDeviceConfiguration_Reply copy;
    Require(copy.ParsePartialFromString(reply.SerializePartialAsString()));
    Require(copy.settings_size() == reply.settings_size());
    return 0;
}
