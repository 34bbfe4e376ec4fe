#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "configurationsettings.pb.h"
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"

// The configuration of one device: its type description, its properties, its current settings and the callbacks
// that hear about changes. Copies share the property and setting objects (a value changed in place through one
// copy shows in the other), while settings created or removed later stay local to the copy that did it.
// Reading a setting that does not exist yet creates it from its property's default.
class ConfigurationState : public ConfigurationDescription {
public:
    using PropertyRegistry = SimpleRegistry<std::string, qv::cfg::ConfigurationProperty>;
    using SettingRegistry = SimpleRegistry<std::string, qv::cfg::ConfigurationSetting>;
    using SettingCallback = std::function<void()>;
    using ChangeCallback = std::function<void(const std::string& name)>;

    ConfigurationState() = default;
    ConfigurationState(const ConfigurationState&) = default;
    ConfigurationState(ConfigurationState&&) noexcept = default;
    ConfigurationState& operator=(const ConfigurationState&) = default;
    ConfigurationState& operator=(ConfigurationState&&) noexcept = default;
    ~ConfigurationState() override = default;

    PropertyRegistry& GetProperties() { return properties_; }
    const PropertyRegistry& GetProperties() const { return properties_; }
    SettingRegistry& GetSettings() { return settings_; }
    const SettingRegistry& GetSettings() const { return settings_; }

    // The setting of that name, created (from its property's default, when there is a property) when missing.
    std::shared_ptr<qv::cfg::ConfigurationSetting> EnsureValue(const std::string& name);
    qv::cfg::Variant& GetMutableValue(const std::string& name);
    // The setting's value, or the empty Variant when it holds none.
    const qv::cfg::Variant& GetValue(const std::string& name);

    // Stores a copy, clamped to the limits of the property's simple type, and notifies.
    void SetValue(const std::string& name, const qv::cfg::Variant& value);
    // Typed setters replace the value by one of their kind and notify; the number setters clamp as well.
    void SetValue(const std::string& name, float value);
    void SetValue(const std::string& name, int64_t value);
    void SetValue(const std::string& name, int32_t value);
    void SetValue(const std::string& name, uint32_t value);
    void SetValue(const std::string& name, bool value);
    void SetValue(const std::string& name, const std::string& value);
    void SetValue(const std::string& name, const char* value);
    void SetValue(const std::string& name, const std::vector<int32_t>& values);
    void SetValue(const std::string& name, const std::vector<float>& values);
    void SetValue(const std::string& name, const std::vector<std::string>& values);
    void SetValue(const std::string& name, const google::protobuf::RepeatedPtrField<std::string>& values);
    void SetValue(const std::string& name, const std::vector<bool>& values);

    // Removes the setting and notifies; the next read recreates it from the property default.
    bool ClearValue(const std::string& name);

    void AddChangeCallback(ChangeCallback callback);
    // Also calls the callback once at once.
    void AddSettingCallback(const std::string& name, SettingCallback callback);
    void NotifyChanged(const std::string& name);

private:
    // The simple type that carries the limits of the property of that name, if any.
    std::shared_ptr<qv::cfg::SimpleType> FindLimits(const std::string& name) const;
    void StoreAndNotify(const std::string& name, qv::cfg::Variant value);

    PropertyRegistry properties_;
    SettingRegistry settings_;
    std::map<std::string, std::vector<SettingCallback>> settingCallbacks_;
    std::vector<ChangeCallback> changeCallbacks_;
};
