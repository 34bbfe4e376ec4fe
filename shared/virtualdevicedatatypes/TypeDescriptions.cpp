// Reading the type declarations of a device entry: constants, enumerations, simple types, array types and
// property categories.
#include <memory>
#include <set>

#include "logging/Logger.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/StringUtils.h"
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"

namespace {

// The result refers either to the argument or to the static empty object, so it stays valid as
// long as the argument does. The empty object has to be static: a reference to a local one would
// dangle after the return.
const Json::Value& AsObject(const Json::Value& json) {
    static const Json::Value kEmptyObject(Json::objectValue);
    return json.isObject() ? json : kEmptyObject;
}

// The string reader of the JSON utilities; anything but an object reads as an object without members.
bool ReadStringField(const std::string& objectName, const Json::Value& json, const std::string& field, std::string& out,
                     bool optional) {
    return TryGetStringField(objectName, AsObject(json), field, out, optional, "");
}

// The section under key: null when absent or JSON null.
const Json::Value* FindSection(const Json::Value& entry, const std::string& key) {
    const Json::Value* section = jsonvalue::FindMember(entry, key.c_str());
    return section != nullptr && !section->isNull() ? section : nullptr;
}

// The section under key when it is of the expected kind. Null otherwise: with `wellFormed` true when the section is
// absent or JSON null, false (and "<key> <complaint>" logged) when it is of another kind.
const Json::Value* FindSectionOfKind(const Json::Value& entry, const std::string& key, Json::ValueType kind,
                                     const char* complaint, bool& wellFormed) {
    const Json::Value* section = FindSection(entry, key);
    // An absent section counts as well formed, so the section parsers can return this flag as
    // their own result when they get a null pointer: true for nothing to read, false for a section
    // of the wrong kind.
    wellFormed = section == nullptr || section->type() == kind;
    if (!wellFormed) {
        QV_LOG_ERROR("%s %s", key.c_str(), complaint);
        return nullptr;
    }
    return section;
}

// Parses each element of an array section into a new declaration and registers it under its name. Stops with false
// at an element that does not parse, or whose name was declared before (logged; the later declaration stays
// registered). Simple types quote the name in that line, array types do not.
template <class Declaration, class ParseElement>
bool RegisterDeclarations(const Json::Value& section, const std::string& key, bool quoteName,
                          SimpleRegistry<std::string, Declaration>& registry, ParseElement parseElement) {
    for (const Json::Value& element : section) {
        // Each element needs a declaration of its own, because the registry is handed the shared
        // pointer and not a copy of the message. One object reused across the loop would change
        // under the entries registered before.
        auto declaration = std::make_shared<Declaration>();
        if (!parseElement(element, *declaration)) {
            return false;
        }
        // The key is read back from the declaration, so the element parser must have set the name
        // before it returns true.
        const std::string name = declaration->name();
        // A non-null result means the name was already taken. Because registration happens inside
        // the loop, an element can refer to those declared before it in the same array, but not to
        // those after it.
        if (registry.Register(name, declaration) != nullptr) {
            if (quoteName) {
                QV_LOG_ERROR("Redefined %s '%s'", key.c_str(), name.c_str());
            } else {
                QV_LOG_ERROR("Redefined %s %s", key.c_str(), name.c_str());
            }
            return false;
        }
    }
    return true;
}

// A limit must coerce to the simple type's base type, which may rewrite it (an integer limit of a float type becomes
// a float). `which` names the limit in the error line.
bool CoerceLimit(const std::string& context, const char* which, const std::string& baseType,
                 const ConfigurationDescription& description, qv::cfg::Variant& limit) {
    if (CoerceVariantToType(limit, baseType, description)) {
        return true;
    }
    // The limit is printed as the failed coercion left it. With an integer base type the text "5x"
    // has already been turned into the number 5 when the trailing "x" is found, so the line shows
    // 5.
    QV_LOG_RAW(kLogLevelError, "%s has mismatched Type %s and %s %s", context.c_str(), baseType.c_str(), which,
               VariantToString(limit, false).c_str());
    return false;
}

// A member of a category declaration that must be a string.
bool ReadCategoryField(const std::string& key, const Json::Value& json, const char* field, std::string& out) {
    const Json::Value* member = jsonvalue::FindMember(json, field);
    if (member == nullptr || !member->isString()) {
        QV_LOG_ERROR("%s does not have a string %s field", key.c_str(), field);
        return false;
    }
    out = member->asString();
    return true;
}

}  // namespace

// The order of the sections matters, since each parser looks things up in what the earlier ones
// registered. Array types accept the name of a constant as their element count, and simple types
// look up enumerations both to check the base type and to coerce their limits. The chain stops at
// the first section that fails, and whatever was registered up to then stays in the description,
// so after a false result the description may be partly filled.
bool ParseCommonPropertyInfo(const Json::Value& entry, ConfigurationDescription& description) {
    return ParseConstants(entry, "Constants", description.GetConstants()) &&
           ParseEnumerations(entry, "EnumerationTypes", description.GetEnumerations()) &&
           ParseSimpleTypes(entry, "SimpleTypes", description) && ParseArrayTypes(entry, "ArrayTypes", description) &&
           ParseCategories(entry, "PropertyCategories", description.GetCategories());
}

// Stores each member of the section as a constant under its member name. The value may be of any
// JSON kind that ConvertJsonToVariant accepts, including lists and objects; a JSON null fails the
// whole section.
bool ParseConstants(const Json::Value& entry, const std::string& key,
                    ConfigurationDescription::ConstantRegistry& constants) {
    bool wellFormed = true;
    const Json::Value* section = FindSectionOfKind(entry, key, Json::objectValue, "is not an object", wellFormed);
    if (section == nullptr) {
        return wellFormed;
    }
    QV_LOG_VERBOSE("processing Constants");
    for (const std::string& name : section->getMemberNames()) {
        const std::string context = key + "." + name;
        auto constant = std::make_shared<qv::cfg::Constant>();
        if (!ConvertJsonToVariant(context, (*section)[name], *constant->mutable_value())) {
            return false;
        }
        constant->set_name(name);
        // Member names within one JSON object are unique, so a clash here means that the registry
        // already held the constant before this section was read.
        if (constants.Register(name, constant) != nullptr) {
            QV_LOG_ERROR("Redefining %s '%s'", context.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// Enumerations are named by their member key, not by a field inside the declaration, which is why
// ParseEnumeration receives the name separately. An enumeration is registered only after it has
// parsed completely, so the enumerants collected before an error are dropped with the local
// object.
bool ParseEnumerations(const Json::Value& entry, const std::string& key,
                       ConfigurationDescription::EnumerationRegistry& enumerations) {
    bool wellFormed = true;
    const Json::Value* section = FindSectionOfKind(entry, key, Json::objectValue, "should be an object", wellFormed);
    if (section == nullptr) {
        return wellFormed;
    }
    for (const std::string& name : section->getMemberNames()) {
        auto enumeration = std::make_shared<qv::cfg::Enumeration>();
        if (!ParseEnumeration(name, (*section)[name], *enumeration)) {
            return false;
        }
        enumerations.Register(name, enumeration);  // a later declaration replaces an earlier one
    }
    return true;
}

// Reads either the short form (Values, a plain list) or the full form (Enums, a list of objects).
// Values is tested first, so when both are present Enums is ignored.
bool ParseEnumeration(const std::string& name, const Json::Value& json, qv::cfg::Enumeration& enumeration) {
    const std::string context = "Enumeration '" + name + "'";
    enumeration.set_name(name);
    bool parsed = false;
    if (jsonvalue::FindMember(json, "Values") != nullptr) {
        parsed = ParseEnumerantsSimple(context, json, enumeration);
    } else if (jsonvalue::FindMember(json, "Enums") != nullptr) {
        parsed = ParseEnumerantsFull(context, json, enumeration);
    } else {
        QV_LOG_ERROR("%s defines neither Values nor Enums", context.c_str());
        return false;
    }
    if (!parsed) {
        return false;
    }
    // A missing or null Default leaves the default empty, and GetDefaultValue then falls back to
    // the name of the first enumerant. The order of the enumerants in the declaration therefore
    // has a meaning.
    const Json::Value* defaultValue = jsonvalue::FindMember(json, "Default");
    if (defaultValue == nullptr || defaultValue->isNull()) {
        return true;
    }
    if (!defaultValue->isString()) {
        QV_LOG_ERROR("%s Default should be a string", context.c_str());
        return false;
    }
    enumeration.set_default_value(defaultValue->asString());
    return true;
}

// Each value becomes name and label at once, and all enumerants are visible. The Values member
// must exist, because the lookup result is dereferenced without a test; ParseEnumeration calls
// this only after finding it.
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& json, qv::cfg::Enumeration& enumeration) {
    const Json::Value& values = *jsonvalue::FindMember(json, "Values");
    if (!values.isArray()) {
        QV_LOG_RAW(kLogLevelError, "%s Values should be a list", context.c_str());
        return false;
    }
    std::set<std::string> seen;
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
        std::string text;
        if (!jsonvalue::ToText(values[i], text)) {
            QV_LOG_RAW(kLogLevelError, "%s Values element %u should be a string, number or boolean", context.c_str(),
                       i);
            return false;
        }
        // Duplicates are judged on the converted text, not on the JSON values, so two elements of
        // different JSON kinds collide when they convert to the same text. The name is how an
        // enumerant is later looked up, so it has to be unique.
        if (!seen.insert(text).second) {
            QV_LOG_RAW(kLogLevelError, "%s reused value %s", context.c_str(), text.c_str());
            return false;
        }
        auto* enumerant = enumeration.add_enumerants();
        enumerant->set_name(text);
        enumerant->set_label(text);
        enumerant->set_user_visible(true);
    }
    return true;
}

// Like the short form, this needs the member it reads, here Enums, to have been found by the
// caller. Name is required, while Label and UserVisible have fallbacks.
bool ParseEnumerantsFull(const std::string& context, const Json::Value& json, qv::cfg::Enumeration& enumeration) {
    const Json::Value& enums = *jsonvalue::FindMember(json, "Enums");
    if (!enums.isArray()) {
        QV_LOG_RAW(kLogLevelError, "%s Enums should be a list", context.c_str());
        return false;
    }
    std::set<std::string> names;
    std::set<std::string> labels;
    for (Json::ArrayIndex i = 0; i < enums.size(); ++i) {
        const Json::Value& item = enums[i];
        const std::string itemContext = context + "." + std::to_string(i);
        if (!item.isObject()) {
            QV_LOG_RAW(kLogLevelError, "%s should be an object", itemContext.c_str());
            return false;
        }
        std::string name;
        std::string label;
        if (!ReadStringField(itemContext, item, "Name", name, false) ||
            !ReadStringField(itemContext, item, "Label", label, true)) {
            return false;
        }
        // An empty label is treated like a missing one and derived from the name, for example
        // "LeftHand" gives "Left hand". This must come before the duplicate check, so that derived
        // labels are compared with the written ones too.
        if (label.empty()) {
            label = NameToLabel(name);
        }
        // Visible unless the declaration says otherwise. A value that cannot be read as a boolean
        // is an error and does not fall back to true.
        bool userVisible = true;
        if (const Json::Value* visible = jsonvalue::FindMember(item, "UserVisible")) {
            if (!jsonvalue::ToBool(*visible, userVisible)) {
                QV_LOG_RAW(kLogLevelError, "%s UserVisible should be a boolean", itemContext.c_str());
                return false;
            }
        }
        if (!names.insert(name).second) {
            QV_LOG_RAW(kLogLevelError, "%s reused Name %s", context.c_str(), name.c_str());
            return false;
        }
        // Hidden enumerants may share a label with others; their labels still count as used.
        if (!labels.insert(label).second && userVisible) {
            // The order of declaration counts. A visible enumerant that follows a hidden one with
            // the same label is rejected, whereas a hidden one that follows a visible one is
            // accepted.
            QV_LOG_RAW(kLogLevelError, "%s reused Label %s for %s", context.c_str(), label.c_str(), name.c_str());
            return false;
        }
        auto* enumerant = enumeration.add_enumerants();
        enumerant->set_name(name);
        enumerant->set_label(label);
        enumerant->set_user_visible(userVisible);
    }
    return true;
}

// The parser works on the same description that is being filled, so a simple type whose base type
// is another simple type finds it only if that one stands earlier in the array or was registered
// before this call.
bool ParseSimpleTypes(const Json::Value& entry, const std::string& key, ConfigurationDescription& description) {
    bool wellFormed = true;
    const Json::Value* section = FindSectionOfKind(entry, key, Json::arrayValue, "is not an array", wellFormed);
    if (section == nullptr) {
        return wellFormed;
    }
    QV_LOG_VERBOSE("processing %s", key.c_str());
    return RegisterDeclarations(*section, key, true, description.GetSimpleTypes(),
                                [&description](const Json::Value& element, qv::cfg::SimpleType& simpleType) {
                                    return ParseSimpleType(element, description, simpleType);
                                });
}

// Fills the name first, because RegisterDeclarations uses it as the key, then the base type, and
// the range last, because the limits are coerced to that base type.
bool ParseSimpleType(const Json::Value& json, ConfigurationDescription& description, qv::cfg::SimpleType& simpleType) {
    std::string name;
    if (!ReadStringField("SimpleType", json, "Name", name, false)) {
        return false;
    }
    simpleType.set_name(name);
    const std::string context = "SimpleTypes[" + name + "]";
    QV_LOG_VERBOSE("processing %s...", context.c_str());

    std::string baseType;
    if (!ReadStringField(context, json, "BaseType", baseType, false)) {
        return false;
    }
    simpleType.set_base_type(baseType);
    // An unknown base type is only a warning, so parsing goes on. The name may belong to a
    // declaration that is read later, such as an array type of the same entry.
    if (!IsDefinedType(description, baseType)) {
        QV_LOG_RAW(kLogLevelWarning, "%s has undefined base type '%s'", context.c_str(), baseType.c_str());
    }
    // The default keeps the kind its JSON value has; unlike the limits it is not coerced to the
    // base type here. An explicit null is passed on as well and fails, since ConvertJsonToVariant
    // rejects null.
    if (const Json::Value* defaultValue = jsonvalue::FindMember(json, "Default")) {
        if (!ConvertJsonToVariant(context, *defaultValue, *simpleType.mutable_default_value())) {
            return false;
        }
    }
    return ParseRangeInfo(context, json, description, simpleType);
}

// Works in three steps: converts the limits from JSON, reads the handling of values outside them,
// then coerces the limits to the base type. Either limit may be given alone. The base type must
// already be set on the simple type, since the last step reads it from there.
bool ParseRangeInfo(const std::string& context, const Json::Value& json, const ConfigurationDescription& description,
                    qv::cfg::SimpleType& simpleType) {
    const bool hasLower = jsonvalue::HasValue(json, "LowerLimit");
    const bool hasUpper = jsonvalue::HasValue(json, "UpperLimit");
    if (hasLower && !ConvertJsonToVariant(context, json["LowerLimit"], *simpleType.mutable_lower_limit())) {
        return false;
    }
    if (hasUpper && !ConvertJsonToVariant(context, json["UpperLimit"], *simpleType.mutable_upper_limit())) {
        return false;
    }
    if (jsonvalue::HasValue(json, "OutOfRangeHandling")) {
        // Clamping and wrapping are both defined by a closed range, so the setting is refused when
        // one end is missing.
        if (!hasLower || !hasUpper) {
            QV_LOG_ERROR("%s cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
                         context.c_str());
            return false;
        }
        std::string handling;
        if (!ReadStringField(context, json, "OutOfRangeHandling", handling, false)) {
            return false;
        }
        // The comparison ignores case, so "Clamp", "clamp" and "CLAMP" are equal; the error line
        // below quotes the text as it was written.
        const std::string lowered = ToLower(handling);
        if (lowered == "clamp") {
            simpleType.set_out_of_range_handling(qv::cfg::OutOfRangeHandling_Clamp);
        } else if (lowered == "wrap") {
            simpleType.set_out_of_range_handling(qv::cfg::OutOfRangeHandling_Wrap);
        } else {
            QV_LOG_ERROR("%s has unknown OutOfRangeHandling value '%s'", context.c_str(), handling.c_str());
            return false;
        }
    }
    // This is a reference into the simple type. It stays valid while the limits are rewritten
    // below, because those are separate fields of the message.
    const std::string& baseType = simpleType.base_type();
    // For a float base type a lower limit written as 0 arrives as an integer and leaves as 0.0.
    // For an integer base type the text "10" becomes the number 10, while the number 1.5 fails,
    // because a float is not narrowed to an integer.
    if (simpleType.has_lower_limit() &&
        !CoerceLimit(context, "Lower Limit", baseType, description, *simpleType.mutable_lower_limit())) {
        return false;
    }
    if (simpleType.has_upper_limit() &&
        !CoerceLimit(context, "Upper Limit", baseType, description, *simpleType.mutable_upper_limit())) {
        return false;
    }
    return true;
}

// The constants must have been registered before this runs, because an element count may name one
// of them.
bool ParseArrayTypes(const Json::Value& entry, const std::string& key, ConfigurationDescription& description) {
    bool wellFormed = true;
    const Json::Value* section = FindSectionOfKind(entry, key, Json::arrayValue, "is not an array", wellFormed);
    if (section == nullptr) {
        return wellFormed;
    }
    QV_LOG_VERBOSE("processing %s", key.c_str());
    return RegisterDeclarations(*section, key, false, description.GetArrayTypes(),
                                [&key, &description](const Json::Value& element, qv::cfg::ArrayType& arrayType) {
                                    return ParseArrayType(key, element, description, arrayType);
                                });
}

bool ParseArrayType(const std::string& key, const Json::Value& json, const ConfigurationDescription& description,
                    qv::cfg::ArrayType& arrayType) {
    std::string name;
    if (!ReadStringField(key, json, "Name", name, false)) {
        return false;
    }
    arrayType.set_name(name);
    const std::string context = key + "[" + name + "]";
    QV_LOG_VERBOSE("processing %s...", context.c_str());

    std::string label;
    std::string text;
    if (!ReadStringField(context, json, "Label", label, true)) {
        return false;
    }
    // The fallback covers both a missing and an empty label, so an array type with a name made of
    // letters has a label to show.
    arrayType.set_label(label.empty() ? NameToLabel(name) : label);
    if (!ReadStringField(context, json, "Description", text, true)) {
        return false;
    }
    arrayType.set_description(text);
    // Whether the element type exists is checked once every section of the entry has been read.
    if (!ReadStringField(context, json, "ElementType", text, false)) {
        return false;
    }
    arrayType.set_element_type(text);

    // Without an element count the field stays unset, which is also the outcome for "resizable"
    // below. Code that reads the array type can tell a fixed size from an open one by whether the
    // field is present.
    if (!jsonvalue::HasValue(json, "ElementCount")) {
        return true;
    }
    qv::cfg::Variant count;
    if (!ConvertJsonToVariant(context, json["ElementCount"], count)) {
        return false;
    }
    if (count.value_case() == qv::cfg::Variant::kIntValue) {
        *arrayType.mutable_element_count() = count;
        return true;
    }
    // The word "resizable" is tested before the constants, so a constant of that name cannot serve
    // as a count. Any other text must match a constant registered by now; its spelling, including
    // case, has to be exact.
    if (count.value_case() == qv::cfg::Variant::kStringValue) {
        if (count.string_value() == "resizable") {
            return true;
        }
        if (description.GetConstants().Find(count.string_value()) != nullptr) {
            *arrayType.mutable_element_count() = count;  // the constant's name, not its value
            return true;
        }
        QV_LOG_ERROR("expected integer or Constants name for %s.Size, got %s", context.c_str(),
                     count.string_value().c_str());
        return false;
    }
    // Reached by counts that are neither integer nor text, such as 4.0, true or a list. A real
    // number is refused even when it has no fraction.
    QV_LOG_ERROR("expected integer or constant name for %s.Size", context.c_str());
    return false;
}

bool ParseCategories(const Json::Value& entry, const std::string& key,
                     ConfigurationDescription::CategoryRegistry& categories) {
    bool wellFormed = true;
    const Json::Value* section = FindSectionOfKind(entry, key, Json::arrayValue, "should be an array", wellFormed);
    if (section == nullptr) {
        return wellFormed;
    }
    for (const Json::Value& element : *section) {
        auto category = std::make_shared<qv::cfg::PropertyCategory>();
        // The result is not used: a declaration that lacks a field is logged and still registered
        // with whatever was filled in. The section as a whole fails only when it is not an array.
        ParsePropertyCategory(key, element, *category);
        categories.Register(category->path(), category);
    }
    return true;
}

// Path is read before Label and the first missing field ends the reading. A declaration with only
// a Path keeps it and has an empty label; one with only a Label ends up with both fields empty.
bool ParsePropertyCategory(const std::string& key, const Json::Value& json, qv::cfg::PropertyCategory& category) {
    // Both fields are always present, empty when the declaration lacks them, so that an export of the
    // categories stays a complete message.
    category.set_path("");
    category.set_label("");
    std::string text;
    if (!ReadCategoryField(key, json, "Path", text)) {
        return false;
    }
    category.set_path(text);
    if (!ReadCategoryField(key, json, "Label", text)) {
        return false;
    }
    category.set_label(text);
    return true;
}
