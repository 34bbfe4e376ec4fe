// Reading and completing configuration properties.
#include <memory>

#include "logging/Logger.h"
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"

namespace {

// A text member; numbers and booleans count as their text, anything else is refused.
bool ReadText(const std::string& context, const Json::Value& member, const char* key, std::string& out) {
    // JSON null passes as the empty text; only arrays and objects are refused.
    if (!jsonvalue::ToText(member, out)) {
        QV_LOG_ERROR("%s %s should be a string", context.c_str(), key);
        return false;
    }
    return true;
}

}  // namespace

// The description is written to as well as read, because a property with its own limits registers
// a simple type in it. Types and categories should already be declared there, or the properties
// that use them are logged as undefined.
bool ParseProperties(const std::string& context, const Json::Value& entry, const std::string& key,
                     ConfigurationDescription& description, const PropertyCallback& callback) {
    const Json::Value* section = jsonvalue::FindMember(entry, key.c_str());
    if (section == nullptr || section->isNull()) {
        QV_LOG_VERBOSE("%s: no %s found", context.c_str(), key.c_str());
        return true;
    }
    if (!section->isObject()) {
        QV_LOG_ERROR("%s: %s is expected to be an object", context.c_str(), key.c_str());
        return false;
    }
    // The first failure ends the loop, but properties already handed to the callback are not taken
    // back. A caller that gets false has to expect partial results.
    for (const std::string& name : section->getMemberNames()) {
        const std::string propertyContext = context + " '" + name + "'";
        QV_LOG_VERBOSE("processing %s...", propertyContext.c_str());
        const Json::Value& json = (*section)[name];
        qv::cfg::CommonProperty property;
        if (!ParseCommonProperty(propertyContext, name, json, description, property)) {
            return false;
        }
        // The raw JSON goes along with the finished property so the callback can read members that
        // are not common to all properties.
        if (!callback(json, property)) {
            return false;
        }
    }
    return true;
}

// Copies the declared members first and leaves the gaps to CompleteProperty, which tells them
// apart by field presence, so the property has to come in empty. If json is not an object, no
// member is found and CompleteProperty refuses the property for having neither Type nor Default.
bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& json,
                         ConfigurationDescription& description, qv::cfg::CommonProperty& property) {
    using jsonvalue::FindMember;
    property.set_name(name);
    std::string text;
    // A label given as null becomes an empty label that counts as present, so CompleteProperty
    // does not derive one from the name.
    if (const Json::Value* label = FindMember(json, "Label")) {
        if (!ReadText(context, *label, "Label", text)) {
            return false;
        }
        property.set_label(text);
    }
    if (const Json::Value* description_ = FindMember(json, "Description")) {
        if (!ReadText(context, *description_, "Description", text)) {
            return false;
        }
        property.set_description(text);
    }
    // Stored in the kind the JSON suggests, since the type is not known yet; CompleteProperty fits
    // it to the type later.
    if (const Json::Value* defaultValue = FindMember(json, "Default")) {
        if (!ConvertJsonToVariant(context, *defaultValue, *property.mutable_default_value())) {
            return false;
        }
    }
    if (const Json::Value* type = FindMember(json, "Type")) {
        if (!ReadText(context, *type, "Type", text)) {
            return false;
        }
        // Only a warning here, and the name is kept. If the property has no default either,
        // CompleteProperty fails because it cannot derive one from an unknown type.
        if (!IsDefinedType(description, text)) {
            QV_LOG_RAW(kLogLevelWarning, "%s has undefined type '%s'", context.c_str(), text.c_str());
        }
        property.set_type(text);
    }
    if (const Json::Value* visible = FindMember(json, "UserVisible")) {
        bool userVisible = true;
        if (!jsonvalue::ToBool(*visible, userVisible)) {
            QV_LOG_ERROR("%s UserVisible should be a boolean", context.c_str());
            return false;
        }
        property.set_user_visible(userVisible);
    }
    if (const Json::Value* category = FindMember(json, "Category")) {
        if (!ReadText(context, *category, "Category", text)) {
            return false;
        }
        // An undefined category is stored all the same, so code that looks it up later has to cope
        // with finding nothing.
        if (description.GetCategories().Find(text) == nullptr) {
            QV_LOG_RAW(kLogLevelWarning, "%s has undefined category '%s'", context.c_str(), text.c_str());
        }
        property.set_category(text);
    }
    if (const Json::Value* priority = FindMember(json, "Priority")) {
        int32_t value = 0;
        if (!jsonvalue::ToInt32(*priority, value)) {
            QV_LOG_ERROR("%s Priority should be a 32-bit integer", context.c_str());
            return false;
        }
        property.set_priority(value);
    }
    // The key is tested first because mutable_metadata() would mark the field as present even on a
    // property without metadata.
    if (FindMember(json, "Metadata") != nullptr &&
        !ParseNamedMap(context, json, "Metadata", *property.mutable_metadata())) {
        return false;
    }

    // Any one of the three keys is enough to need a separate simple type; without them the
    // declared type stays as it is.
    if (FindMember(json, "LowerLimit") == nullptr && FindMember(json, "UpperLimit") == nullptr &&
        FindMember(json, "OutOfRangeHandling") == nullptr) {
        return CompleteProperty(context, description, property);
    }

    // Limits written on the property live in a simple type of its own.
    const std::string syntheticName = name + "SimpleType";
    // For a property "gain" of type "float" this makes a simple type "gainSimpleType" with base
    // type "float".
    auto synthetic = std::make_shared<qv::cfg::SimpleType>();
    synthetic->set_name(syntheticName);
    synthetic->set_base_type(property.type());
    // Register returns the entry it replaced, so a non-null result means the name was taken. The
    // name depends on the property name alone, so reading the same limited property twice into one
    // description also ends here.
    if (description.GetSimpleTypes().Register(syntheticName, synthetic) != nullptr) {
        QV_LOG_ERROR("%s unexpectedly overlaps another simple type (%s); make an explicit type or fix this bug",
                     context.c_str(), syntheticName.c_str());
        return false;
    }
    // The registry shares this object, so limits filled in now show up in the registered type.
    if (!ParseRangeInfo(context, json, description, *synthetic)) {
        return false;
    }
    QV_LOG_VERBOSE("Created synthetic SimpleType '%s' for '%s'", syntheticName.c_str(), name.c_str());
    // The type has to be switched before CompleteProperty, which looks up the simple type by this
    // name to find the base type. ConfigurationState::FindLimits later reaches the limits through
    // the same name.
    property.set_type(syntheticName);
    return CompleteProperty(context, description, property);
}

// An absent or null section leaves the map untouched and counts as success. Entries are appended,
// so fields already in the map stay.
bool ParseNamedMap(const std::string& context, const Json::Value& json, const std::string& key,
                   qv::cfg::NamedMap& namedMap) {
    const Json::Value* section = jsonvalue::FindMember(json, key.c_str());
    if (section == nullptr || section->isNull()) {
        return true;
    }
    if (!section->isObject()) {
        QV_LOG_ERROR("%s is not an object", key.c_str());
        return false;
    }
    QV_LOG_VERBOSE("processing %s", key.c_str());
    for (const std::string& name : section->getMemberNames()) {
        qv::cfg::Variant value;
        if (!ConvertJsonToVariant(context, (*section)[name], value)) {
            return false;
        }
        // Added only after the conversion succeeded, so a failure leaves no half-filled field,
        // though fields from earlier names remain.
        auto* field = namedMap.add_fields();
        field->set_key(name);
        *field->mutable_value() = std::move(value);
    }
    return true;
}

// Works from what is present: with only a default the type is derived, with only a type the
// default is derived, and with both the default is checked against the type. Having neither is an
// error.
bool CompleteProperty(const std::string& context, const ConfigurationDescription& description,
                      qv::cfg::CommonProperty& property) {
    if (!property.has_label()) {
        property.set_label(NameToLabel(property.name()));
    }
    if (!property.has_description()) {
        // Setting the empty text marks the description as present.
        property.set_description("");
    }
    if (!property.has_user_visible()) {
        property.set_user_visible(true);
    }

    const std::string typeName = property.type();
    const auto enumeration = description.GetEnumerations().Find(typeName);
    const auto simpleType = description.GetSimpleTypes().Find(typeName);

    if (!property.has_type() && !property.has_default_value()) {
        QV_LOG_RAW(kLogLevelError, "%s should have a Type or Default", context.c_str());
        return false;
    }
    // The type is named after the default's own kind, so the two agree and no further check is
    // needed.
    if (!property.has_type()) {
        property.set_type(VariantTypeName(property.default_value().value_case()));
        return true;
    }
    if (!property.has_default_value()) {
        // Filled in a local Variant so that a property for which no default is found keeps the
        // field absent instead of holding an empty value.
        qv::cfg::Variant defaultValue;
        if (GetDefaultValue(description, property, defaultValue)) {
            *property.mutable_default_value() = std::move(defaultValue);
            return true;
        }
        if (description.GetArrayTypes().Find(typeName) != nullptr ||
            description.GetKnownTypeNames().count(typeName) != 0) {
            return true;  // such types ("keyOrButton", "analogInput", "any", arrays) need no default
        }
        QV_LOG_RAW(kLogLevelError, "%s should have a Default (I can't guess for type %s)", context.c_str(),
                   typeName.c_str());
        return false;
    }
    if (enumeration) {
        if (property.default_value().value_case() != qv::cfg::Variant::kStringValue) {
            QV_LOG_RAW(kLogLevelError, "%s should have a string value for enumeration %s", context.c_str(),
                       typeName.c_str());
            return false;
        }
        std::string text = property.default_value().string_value();
        // An empty default stands for the enumeration's own default. Only the check uses that
        // text; the property keeps its empty string, and if the enumeration has no default either,
        // the property is accepted.
        if (text.empty()) {
            text = enumeration->default_value();
        }
        if (text.empty()) {
            return true;
        }
        // Names are compared exactly, so with an enumerant "left" a default of "Left" is refused.
        for (const auto& enumerant : enumeration->enumerants()) {
            if (enumerant.name() == text) {
                return true;
            }
        }
        QV_LOG_RAW(kLogLevelError, "%s has unknown value '%s' for enumeration %s", context.c_str(), text.c_str(),
                   typeName.c_str());
        return false;
    }
    // Goes down one level only. A property "gain" whose type became "gainSimpleType" is checked
    // against "float", its base; any other type name is used directly.
    const std::string base = simpleType ? simpleType->base_type() : typeName;
    // May rewrite the default in place, so the property ends up holding the value in the form the
    // type asks for.
    if (!CoerceVariantToType(*property.mutable_default_value(), base, description)) {
        QV_LOG_RAW(kLogLevelError, "%s has mismatched Type %s and Default %s", context.c_str(), typeName.c_str(),
                   VariantToString(property.default_value(), false).c_str());
        return false;
    }
    return true;
}
