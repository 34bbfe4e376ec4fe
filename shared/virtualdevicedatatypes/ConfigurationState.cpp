/*
 * Reads, stores and clears the settings of one device and runs the registered callbacks after a
 * change. A read goes through EnsureValue, which creates a missing setting and fills it from its
 * property's default. A setter ends in StoreAndNotify, which overwrites the value in place and
 * then notifies; the number and Variant setters first clamp against the simple type that
 * FindLimits gets from the property. Properties and simple types therefore have to be loaded
 * before values are read or set, or defaults and limits are missed. Writing through
 * GetMutableValue skips both clamping and notification.
 */
#include "shared/virtualdevicedatatypes/ConfigurationState.h"

#include <utility>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"

using qv::cfg::Variant;

// An existing setting is returned as it is, even when its value is empty; the default is taken
// only at creation. Reading an unknown name therefore also leaves an entry in the registry.
std::shared_ptr<qv::cfg::ConfigurationSetting> ConfigurationState::EnsureValue(const std::string& name) {
    if (auto setting = settings_.Find(name)) {
        return setting;
    }
    auto setting = std::make_shared<qv::cfg::ConfigurationSetting>();
    setting->set_name(name);
    settings_.Register(name, setting);
    // The setting is already registered at this point; filling it through the shared pointer fills
    // the registry's entry as well.
    if (auto property = properties_.Find(name)) {
        // Without a derivable default the value stays present but empty.
        GetDefaultValue(*this, property->common_property(), *setting->mutable_value());
        return setting;
    }
    // The message has warning level but is logged only while verbose logging is on.
    if (Logger::Instance().IsLevelEnabled(kLogLevelVerbose)) {
        QV_LOG_RAW(kLogLevelWarning, "Configuration setting %s does not exist, creating empty setting",
                   PeerText(name).c_str());
    }
    return setting;
}

// The reference points into the object held by settings_, so it outlives the temporary pointer,
// but not the removal of the setting unless another holder keeps it. A caller that changes the
// value has to call NotifyChanged itself.
Variant& ConfigurationState::GetMutableValue(const std::string& name) {
    return *EnsureValue(name)->mutable_value();
}

const Variant& ConfigurationState::GetValue(const std::string& name) {
    // The setting object stays alive in the registry while the caller reads the value.
    return EnsureValue(name)->value();
}

// Goes from the property to its type name and from there to a simple type; null means there are no
// limits to apply. Limits written on a property "gain" are found under "gainSimpleType", the type
// name ParseCommonProperty gives it.
std::shared_ptr<qv::cfg::SimpleType> ConfigurationState::FindLimits(const std::string& name) const {
    auto property = properties_.Find(name);
    if (!property) {
        return nullptr;
    }
    return GetSimpleTypes().Find(property->common_property().type());
}

// Overwrites the value inside the setting object, so copies of this state that share the object
// see it too, while only the callbacks held here run. They run even when the new value equals the
// old one.
void ConfigurationState::StoreAndNotify(const std::string& name, Variant value) {
    *EnsureValue(name)->mutable_value() = std::move(value);
    NotifyChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const Variant& value) {
    // With an upper limit of 100, an int 150 is stored as 100. A limit of another kind than the
    // value is logged and skipped, and the value is still stored.
    Variant copy = value;
    if (auto limits = FindLimits(name)) {
        // Out-of-range values are clamped whatever the declared handling; nothing is ever wrapped.
        const int kind = copy.value_case();
        if (limits->has_lower_limit()) {
            const Variant& lower = limits->lower_limit();
            if (kind == Variant::kFloatValue && lower.value_case() == Variant::kFloatValue) {
                if (copy.float_value() < lower.float_value()) {
                    copy.set_float_value(lower.float_value());
                }
            } else if (kind == Variant::kIntValue && lower.value_case() == Variant::kIntValue) {
                if (copy.int_value() < lower.int_value()) {
                    copy.set_int_value(lower.int_value());
                }
            } else {
                QV_LOG_ERROR("Lower limit type does not match property type for setting %s", name.c_str());
            }
        }
        // Tested on the value the lower limit may have changed, so the upper limit wins if the two
        // cross: with lower 10 and upper 5, a 7 becomes 10 and then 5.
        if (limits->has_upper_limit()) {
            const Variant& upper = limits->upper_limit();
            if (kind == Variant::kFloatValue && upper.value_case() == Variant::kFloatValue) {
                if (copy.float_value() > upper.float_value()) {
                    copy.set_float_value(upper.float_value());
                }
            } else if (kind == Variant::kIntValue && upper.value_case() == Variant::kIntValue) {
                if (copy.int_value() > upper.int_value()) {
                    copy.set_int_value(upper.int_value());
                }
            } else {
                QV_LOG_ERROR("Upper limit type does not match property type for setting %s", name.c_str());
            }
        }
    }
    StoreAndNotify(name, std::move(copy));
}

void ConfigurationState::SetValue(const std::string& name, float value) {
    if (auto limits = FindLimits(name)) {
        // A limit of another kind reads as 0.
        if (limits->has_lower_limit() && value < limits->lower_limit().float_value()) {
            value = limits->lower_limit().float_value();
        }
        if (limits->has_upper_limit() && value > limits->upper_limit().float_value()) {
            value = limits->upper_limit().float_value();
        }
    }
    Variant variant;
    variant.set_float_value(value);
    StoreAndNotify(name, std::move(variant));
}

// Also does the clamping for the int32_t and uint32_t setters, which widen to 64 bits first.
void ConfigurationState::SetValue(const std::string& name, int64_t value) {
    if (auto limits = FindLimits(name)) {
        if (limits->has_lower_limit() && value < limits->lower_limit().int_value()) {
            value = limits->lower_limit().int_value();
        }
        if (limits->has_upper_limit() && value > limits->upper_limit().int_value()) {
            value = limits->upper_limit().int_value();
        }
    }
    Variant variant;
    variant.set_int_value(value);
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name, int32_t value) {
    SetValue(name, static_cast<int64_t>(value));
}

void ConfigurationState::SetValue(const std::string& name, uint32_t value) {
    // Every uint32_t fits in int64_t, so 4294967295 stays positive and an upper limit can hold it
    // down.
    SetValue(name, static_cast<int64_t>(value));
}

// Booleans, texts and lists have no limits to look up and go straight to StoreAndNotify.
void ConfigurationState::SetValue(const std::string& name, bool value) {
    Variant variant;
    variant.set_bool_value(value);
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name, const std::string& value) {
    Variant variant;
    variant.set_string_value(value);
    StoreAndNotify(name, std::move(variant));
}

// Without this overload a string literal would pick the bool setter, because pointer to bool is a
// built-in conversion and ranks before the one to std::string. Null is stored as the empty text.
void ConfigurationState::SetValue(const std::string& name, const char* value) {
    SetValue(name, std::string(value != nullptr ? value : ""));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<int32_t>& values) {
    Variant variant;
    // Asking for the list already selects the list kind, so an empty vector is stored as an empty
    // list and not as an unset value. The Variant is new, so the old list is replaced, not
    // extended.
    auto* list = variant.mutable_int_list();
    for (int32_t value : values) {
        list->add_values(value);
    }
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<float>& values) {
    Variant variant;
    auto* list = variant.mutable_float_list();
    for (float value : values) {
        list->add_values(value);
    }
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<std::string>& values) {
    Variant variant;
    auto* list = variant.mutable_string_list();
    for (const std::string& value : values) {
        list->add_values(value);
    }
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name,
                                  const google::protobuf::RepeatedPtrField<std::string>& values) {
    Variant variant;
    auto* list = variant.mutable_string_list();
    for (const std::string& value : values) {
        list->add_values(value);
    }
    StoreAndNotify(name, std::move(variant));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<bool>& values) {
    Variant variant;
    auto* list = variant.mutable_bool_list();
    for (bool value : values) {
        list->add_values(value);
    }
    StoreAndNotify(name, std::move(variant));
}

bool ConfigurationState::ClearValue(const std::string& name) {
    // A missing setting gives false and no notification. Removal comes before the notification, so
    // a callback that reads the name gets a setting newly made from the default.
    if (settings_.Remove(name) == nullptr) {
        return false;
    }
    NotifyChanged(name);
    return true;
}

void ConfigurationState::AddChangeCallback(ChangeCallback callback) {
    changeCallbacks_.push_back(std::move(callback));
}

void ConfigurationState::AddSettingCallback(const std::string& name, SettingCallback callback) {
    auto& callbacks = settingCallbacks_[name];
    // The list gets a copy and the local callback is the one called: if it registers another
    // callback for this name, the vector may reallocate, which would destroy a stored callback
    // while it runs.
    callbacks.push_back(callback);
    callback();
}

// Callbacks run before the setter returns, those for the name first and the general ones after.
// One that sets a value re-enters here, and the nested round finishes before the rest of this one.
void ConfigurationState::NotifyChanged(const std::string& name) {
    // Copies let a callback register further callbacks; those are first called at the next change.
    auto found = settingCallbacks_.find(name);
    if (found != settingCallbacks_.end()) {
        const std::vector<SettingCallback> callbacks = found->second;
        for (const auto& callback : callbacks) {
            callback();
        }
    }
    // Copied only after the setting callbacks have run, so a general callback that one of them
    // adds is already called in this round.
    const std::vector<ChangeCallback> callbacks = changeCallbacks_;
    for (const auto& callback : callbacks) {
        callback(name);
    }
}
