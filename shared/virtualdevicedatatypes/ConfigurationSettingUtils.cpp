/*
 * Turns JSON objects into configuration settings, either checked against the properties of a
 * ConfigurationState or simply collected in a map. For the state, each value is converted, then
 * coerced to the type of its property or used to derive a new property, and registered last.
 * Properties therefore have to be in the state before the settings are parsed, or the settings get
 * hidden ones instead.
 */
#include "shared/virtualdevicedatatypes/ConfigurationSettingUtils.h"

#include <memory>

#include "logging/Logger.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"

bool ParseConfigurationSettings(const Json::Value& entry, const std::string& key, ConfigurationState& state) {
    const Json::Value* section = jsonvalue::FindMember(entry, key.c_str());
    // A missing or null section means that there are no settings, which counts as success.
    if (section == nullptr || section->isNull()) {
        return true;
    }
    if (!section->isObject()) {
        QV_LOG_ERROR("%s is expected to be an object", key.c_str());
        return false;
    }
    for (const std::string& name : section->getMemberNames()) {
        QV_LOG_TRACE("processing %s '%s'...", key.c_str(), name.c_str());
        const std::string settingContext = "Configuration setting '" + name + "'";
        const std::string propertyContext = "Configuration property '" + name + "'";

        auto setting = std::make_shared<qv::cfg::ConfigurationSetting>();
        setting->set_name(name);
        // Refers into the setting, so the conversion and the coercion below change the very value
        // that is registered at the end.
        qv::cfg::Variant& value = *setting->mutable_value();
        if (!ConvertJsonToVariant(settingContext, (*section)[name], value)) {
            return false;
        }

        if (auto property = state.GetProperties().Find(name)) {
            const std::string& type = property->common_property().type();
            if (!CoerceVariantToType(value, type, state)) {
                QV_LOG_RAW(kLogLevelError, "%s has defined Type %s but value %s", settingContext.c_str(), type.c_str(),
                           VariantToString(value, false).c_str());
                return false;
            }
        } else {
            // A setting without a declared property gets a hidden one of its own kind.
            qv::cfg::CommonProperty implicit;
            implicit.set_name(name);
            implicit.set_user_visible(false);
            // The type follows the converted value, which also becomes the default. Once
            // registered, this property is found by a later entry with the same name, whose value
            // must then fit that type.
            implicit.set_type(VariantTypeName(value.value_case()));
            *implicit.mutable_default_value() = value;
            if (!CompleteProperty(propertyContext, state, implicit)) {
                return false;
            }
            auto wrapped = std::make_shared<qv::cfg::ConfigurationProperty>();
            *wrapped->mutable_common_property() = std::move(implicit);
            state.GetProperties().Register(name, wrapped);
        }
        // Reached only when value and property are both accepted, so a rejected setting is not
        // registered.
        state.GetSettings().Register(name, setting);
    }
    return true;
}

bool ConvertJsonObjectToConfigurationSettings(const std::string& name, const Json::Value& json,
                                              std::map<std::string, qv::cfg::ConfigurationSetting>& settings) {
    if (!json.isObject()) {
        QV_LOG_ERROR("setting contains unexpected %s type (expected object)", name.c_str());
        return false;
    }
    for (const std::string& member : json.getMemberNames()) {
        qv::cfg::ConfigurationSetting setting;
        if (!ConvertJsonToVariant("Configuaration setting '" + member + "'", json[member], *setting.mutable_value())) {
            return false;
        }
        // Replaces an entry of the same name already in the map; other entries stay, as do those
        // added before a later member fails.
        settings[member] = std::move(setting);
    }
    return true;
}
