/*
 * Applies a peer's store and reset requests to a ConfigurationState, working through the items in
 * order and returning the text of a refusal, or an empty string. Storing takes each setting
 * through the size and count limits, conversion to the property's type and the NaN test before it
 * reaches SetValue. A running byte total is carried from one setting to the next, so the limits
 * see what earlier settings of the same request added.
 */
#include "sparsedevices/sparsedevice/ConfigurationRequests.h"

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"

namespace {

using Limits = PeerConfigurationLimits;

// The wire size of the stored setting of that name; 0 when there is none.
size_t SettingBytes(const ConfigurationState& configuration, const std::string& name) {
    const auto setting = configuration.GetSettings().Find(name);
    return setting ? setting->ByteSizeLong() : 0;
}

size_t SettingsBytes(const ConfigurationState& configuration) {
    // This walks the whole configuration, so StorePeerSettings calls it once per request and then
    // adjusts the total by differences.
    size_t bytes = 0;
    for (const auto& setting : configuration.GetSettings().GetValues()) {
        bytes += setting->ByteSizeLong();
    }
    return bytes;
}

std::string TooManyInOneRequest(int count, const char* what) {
    return "Refused " + std::to_string(count) + " " + what + " in one request: at most " +
           std::to_string(Limits::kSettingsPerRequest) + " are taken";
}

// Why a setting cannot be stored beside the `storedBytes` the configuration holds; empty when it can.
std::string RefusalToStore(const ConfigurationState& configuration, const qv::cfg::ConfigurationSetting& setting,
                           size_t storedBytes) {
    const std::string prefix = "Cannot set property '" + PeerText(setting.name()) + "': ";
    const size_t bytes = setting.ByteSizeLong();
    if (bytes > Limits::kSettingBytes) {
        return prefix + "the setting takes " + std::to_string(bytes) + " bytes, more than the " +
               std::to_string(Limits::kSettingBytes) + " a setting may take";
    }
    // The count limit applies to new names only: with 512 settings held, a new name is refused but
    // a held one can still get another value.
    const bool isNew = configuration.GetSettings().Find(setting.name()) == nullptr;
    if (isNew && configuration.GetSettings().Size() >= Limits::kStoredSettings) {
        return prefix + "the device holds " + std::to_string(configuration.GetSettings().Size()) +
               " settings, the most it keeps";
    }
    // The new setting replaces any old one of that name, so the old size comes off first;
    // storedBytes includes it, so the unsigned subtraction cannot wrap. With 262000 bytes stored,
    // replacing 100 bytes by 200 gives 262100, which passes the limit of 262144.
    if (storedBytes - SettingBytes(configuration, setting.name()) + bytes > Limits::kConfigurationBytes) {
        return prefix + "the device's settings would take more than " + std::to_string(Limits::kConfigurationBytes) +
               " bytes";
    }
    return {};
}

}  // namespace

std::string StorePeerSettings(ConfigurationState& configuration,
                              const google::protobuf::RepeatedPtrField<qv::cfg::ConfigurationSetting>& settings,
                              const std::string& deviceName) {
    if (settings.size() > Limits::kSettingsPerRequest) {
        return TooManyInOneRequest(settings.size(), "settings");
    }
    size_t storedBytes = SettingsBytes(configuration);
    for (const qv::cfg::ConfigurationSetting& setting : settings) {
        std::string refusal = RefusalToStore(configuration, setting, storedBytes);
        if (!refusal.empty()) {
            return refusal;
        }
        // A setting sent without a value is treated as an empty Variant and goes through the same
        // conversion.
        const qv::cfg::Variant& given = setting.has_value() ? setting.value() : qv::cfg::Variant::default_instance();
        // Conversion works on a copy, because the refusal text below shows the value as the peer
        // gave it.
        qv::cfg::Variant value = given;
        if (auto property = configuration.GetProperties().Find(setting.name())) {
            const std::string& typeName = property->common_property().type();
            if (!CoerceVariantToType(value, typeName, configuration)) {
                return "Cannot set property '" + PeerText(setting.name()) + "' to incompatible value " +
                       PeerText(VariantToString(given, false)) + "; type is " + typeName;
            }
        } else {
            QV_LOG_RAW_LIMITED(kLogLevelWarning, "Setting unknown property '%s' on %s",
                               PeerText(setting.name()).c_str(), deviceName.c_str());
        }
        // A NaN is below and above no limit, so it would be stored as it came; it is no value.
        if (HoldsNaN(value)) {
            return "Cannot set property '" + PeerText(setting.name()) + "': the value holds a NaN";
        }
        // The old size must be read before SetValue replaces the setting, and the new one after
        // it, since conversion can change the size. For a total of 1000, an old size of 40 and a
        // new one of 55, the total goes to 960 and then 1015. A new name subtracts 0.
        storedBytes -= SettingBytes(configuration, setting.name());
        configuration.SetValue(setting.name(), value);
        storedBytes += SettingBytes(configuration, setting.name());
    }
    return {};
}

std::string ResetPeerSettings(ConfigurationState& configuration,
                              const google::protobuf::RepeatedPtrField<std::string>& keys, bool forceRemove) {
    if (keys.size() > Limits::kSettingsPerRequest) {
        return TooManyInOneRequest(keys.size(), "keys");
    }
    for (const std::string& name : keys) {
        auto property = configuration.GetProperties().Find(name);
        if (!forceRemove && property) {
            const qv::cfg::CommonProperty& common = property->common_property();
            // A property that has no default is set to an empty Variant here, not cleared.
            configuration.SetValue(name, common.has_default_value() ? common.default_value() : qv::cfg::Variant());
        } else {
            configuration.ClearValue(name);
        }
    }
    return {};
}
