// Questions asked of a configuration description, display labels, relative paths and the export of the
// declarations.
#include <cctype>
#include <cstdlib>

#include "logging/Logger.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"

// The name is compared exactly, including case. The answer depends on what has been registered so
// far, so the same name can be undefined while an entry is being read and defined afterwards.
bool IsDefinedType(const ConfigurationDescription& description, const std::string& typeName) {
    return ConfigurationDescription::BuiltInTypeNames().count(typeName) != 0 ||
           description.GetEnumerations().Find(typeName) != nullptr ||
           description.GetSimpleTypes().Find(typeName) != nullptr ||
           description.GetArrayTypes().Find(typeName) != nullptr ||
           description.GetKnownTypeNames().count(typeName) != 0;
}

// Resolves one step only: if the base type is itself a simple type, its name is returned and not
// followed further. A name that is not a simple type comes back unchanged, whether or not it is
// defined, so callers need no check of their own.
std::string GetBaseTypeName(const ConfigurationDescription& description, const std::string& typeName) {
    if (auto simpleType = description.GetSimpleTypes().Find(typeName)) {
        return simpleType->base_type();
    }
    return typeName;
}

// Looks from the most specific source to the most general: the property, its simple type, the
// enumeration, then the built-in type. When it returns false the variant has not been touched.
bool GetDefaultValue(const ConfigurationDescription& description, const qv::cfg::CommonProperty& property,
                     qv::cfg::Variant& variant) {
    if (property.has_default_value()) {
        variant = property.default_value();
        return true;
    }
    std::string typeName = property.type();
    if (auto simpleType = description.GetSimpleTypes().Find(typeName)) {
        if (simpleType->has_default_value()) {
            variant = simpleType->default_value();
            return true;
        }
        // From here on the base type stands in for the simple type, so a simple type over an
        // enumeration gets that enumeration's default.
        typeName = simpleType->base_type();
    }
    if (auto enumeration = description.GetEnumerations().Find(typeName)) {
        // An empty default means that none was declared. With enumerants "off" and "on" and no
        // default, the result is "off".
        if (!enumeration->default_value().empty()) {
            variant.set_string_value(enumeration->default_value());
            return true;
        }
        if (enumeration->enumerants_size() > 0) {
            variant.set_string_value(enumeration->enumerants(0).name());
            return true;
        }
        return false;  // an enumeration without enumerants and default has nothing to offer
    }
    return SetDefaultValueForType(typeName, variant);
}

// Besides supplying defaults, this tells CoerceVariantToType which kind of value a type holds, so
// giving a default to a further name also makes values of that type subject to the kind check
// there. An unknown name leaves the variant untouched.
bool SetDefaultValueForType(const std::string& typeName, qv::cfg::Variant& variant) {
    // Values are appended, so the variant should not already hold a float list; otherwise the
    // defaults would follow the old values.
    auto floats = [&variant](std::initializer_list<float> values) {
        auto* list = variant.mutable_float_list();
        for (float value : values) {
            list->add_values(value);
        }
        return true;
    };
    if (typeName == "boolean") {
        variant.set_bool_value(false);
        return true;
    }
    if (typeName == "integer") {
        variant.set_int_value(0);
        return true;
    }
    if (typeName == "float") {
        variant.set_float_value(0.0f);
        return true;
    }
    if (typeName == "string") {
        variant.set_string_value("");
        return true;
    }
    if (typeName == "booleanList") {
        // Merely asking for the mutable list selects it, leaving the variant holding an empty list
        // instead of being unset. The other empty lists and the map below work the same way.
        variant.mutable_bool_list();
        return true;
    }
    if (typeName == "integerList") {
        variant.mutable_int_list();
        return true;
    }
    if (typeName == "floatList") {
        return floats({});
    }
    if (typeName == "stringList") {
        variant.mutable_string_list();
        return true;
    }
    if (typeName == "namedMap") {
        variant.mutable_named_map();
        return true;
    }
    if (typeName == "namedMapList") {
        variant.mutable_named_map_list();
        return true;
    }
    if (typeName == "point2") {
        return floats({0.0f, 0.0f});
    }
    if (typeName == "point3" || typeName == "vec3" || typeName == "rgb") {
        return floats({0.0f, 0.0f, 0.0f});
    }
    if (typeName == "vec4") {
        return floats({0.0f, 0.0f, 0.0f, 0.0f});
    }
    // The identity rotation, with the scalar part first; four zeros would not be a rotation.
    if (typeName == "quat") {
        return floats({1.0f, 0.0f, 0.0f, 0.0f});
    }
    // Opaque black: alpha is 1, unlike the all-zero vec4.
    if (typeName == "rgba") {
        return floats({0.0f, 0.0f, 0.0f, 1.0f});
    }
    return false;  // "keyOrButton", "analogInput", "any" and every other name have no default
}

// Splits a name at its capitals and separators. The first capital is kept without a space before
// it, and a later one that starts a word becomes a space and a small letter: "LeftHand" gives
// "Left hand". Capitals that directly follow another capital are copied, so "IK" stays "IK".
std::string NameToLabel(const std::string& name) {
    std::string label;
    bool previousWasCapital = false;
    bool firstCapitalPending = true;
    bool afterSeparator = false;
    for (char c : name) {
        // The character functions are undefined for negative values other than EOF, which a plain
        // char can have for bytes outside ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isupper(byte)) {
            if (previousWasCapital) {
                label += c;
            } else if (firstCapitalPending) {
                label += c;
                firstCapitalPending = false;
            } else {
                if (!afterSeparator) {
                    label += ' ';
                }
                label += static_cast<char>(std::tolower(byte));
            }
            previousWasCapital = true;
            afterSeparator = false;
        } else if (c == '-' || c == '_') {
            label += ' ';
            // A separator counts as a capital so that a capital right after it is copied as it is:
            // "Left_Hand" gives "Left Hand".
            previousWasCapital = true;
            afterSeparator = true;
        } else {
            label += c;
            previousWasCapital = false;
        }
    }
    return label;
}

// Prefixes a relative path with the directory that the root stands for. An absolute path is
// returned as it is whatever the root, and so is a path whose root is unknown, after a warning.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& path) {
    if (root == "NONE" || IsAbsolutePath(path)) {
        return path;
    }
    if (root == "QVSDK") {
        const char* sdk = std::getenv("QVSDK");
        // Without the environment variable there is no directory to prefix, so the path stays
        // relative.
        if (sdk == nullptr) {
            return path;
        }
        return EnsureTrailingSeparator(GetFullPath(sdk)) + path;
    }
    if (root == "QV_DOV_DATA") {
        return EnsureTrailingSeparator(GetFullPath(GetDovDataDirectory())) + path;
    }
    if (root == "USER_HOME") {
        return EnsureTrailingSeparator(GetFullPath(GetUserHomeDirectory())) + path;
    }
    if (root == "USER_TEMP") {
        return EnsureTrailingSeparator(GetFullPath(GetUserDataDirectory())) + path;
    }
    QV_LOG_WARNING("Unhandled RelativePathRoot '%s'", root.c_str());
    return path;
}

// Each list is cleared before it is filled, so a message that is used again does not collect
// duplicates. The declarations are copied, and later changes to the description do not reach the
// message.
void FillCommonPropertyInfo(const ConfigurationDescription& description, qv::cfg::CommonPropertyInfo& info) {
    info.clear_categories();
    for (const auto& category : description.GetCategories().GetValues()) {
        *info.add_categories() = *category;
    }
    info.clear_constants();
    for (const auto& constant : description.GetConstants().GetValues()) {
        *info.add_constants() = *constant;
    }
    info.clear_simple_types();
    for (const auto& simpleType : description.GetSimpleTypes().GetValues()) {
        *info.add_simple_types() = *simpleType;
    }
    info.clear_enumeration_types();
    for (const auto& enumeration : description.GetEnumerations().GetValues()) {
        *info.add_enumeration_types() = *enumeration;
    }
    info.clear_array_types();
    for (const auto& arrayType : description.GetArrayTypes().GetValues()) {
        *info.add_array_types() = *arrayType;
    }
}
