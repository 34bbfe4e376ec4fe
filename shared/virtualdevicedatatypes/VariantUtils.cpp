/*
 * Converts configuration values between JSON and the variant message, coerces them to a declared
 * type and renders them as text. JSON is converted recursively with no knowledge of types, so each
 * value first gets the kind its JSON spelling suggests; CoerceVariantToType then fits it to a type
 * name with the help of the description. Text takes a separate path there, being parsed according
 * to the base type. A variant holds one kind at a time: setting another kind destroys the old
 * content, while adding to a list of the same kind extends it, and much of the copying and
 * clearing here follows from that.
 */
#include "shared/virtualdevicedatatypes/VariantUtils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"

using qv::cfg::Variant;

namespace {

bool IsNumberKind(int kind) {
    return kind == Variant::kIntValue || kind == Variant::kFloatValue;
}

// Converts all elements first, then settles on one kind for the list, then copies them into it.
// The position is added to the context, so an error deep inside reads like "Name.2.x".
bool ConvertJsonArrayToVariant(const std::string& context, const Json::Value& json, Variant& variant) {
    std::vector<Variant> elements(json.size());
    for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
        if (!ConvertJsonToVariant(context + "." + std::to_string(i), json[i], elements[i])) {
            return false;
        }
    }
    if (elements.empty()) {
        // An empty array gives no hint of its element kind, so it becomes a string list for the
        // time being. CoerceVariantToType replaces such an empty list once the wanted type is
        // known.
        variant.mutable_string_list();
        return true;
    }

    int kind = elements.front().value_case();
    for (const Variant& element : elements) {
        int elementKind = element.value_case();
        if (elementKind == kind) {
            continue;
        }
        // For [1, 2.5, 3] the kind starts as integer, turns to float at 2.5, and the 3 then passes
        // because it is a number as well. [1, "a"] fails at the second element.
        if (IsNumberKind(elementKind) && IsNumberKind(elements.front().value_case())) {
            kind = Variant::kFloatValue;  // integers mixed with floats make a float list
            continue;
        }
        QV_LOG_ERROR("Array in %s must have homogenous elements", context.c_str());
        return false;
    }

    switch (kind) {
        case Variant::kStringValue: {
            auto* list = variant.mutable_string_list();
            for (const Variant& element : elements) {
                list->add_values(element.string_value());
            }
            return true;
        }
        case Variant::kIntValue: {
            auto* list = variant.mutable_int_list();
            for (const Variant& element : elements) {
                list->add_values(element.int_value());
            }
            return true;
        }
        case Variant::kFloatValue: {
            auto* list = variant.mutable_float_list();
            for (const Variant& element : elements) {
                // The elements keep their own kinds, so integers in a mixed list have to be read
                // as integers and converted; float_value() of such an element would give 0.
                list->add_values(element.value_case() == Variant::kIntValue ? static_cast<float>(element.int_value())
                                                                            : element.float_value());
            }
            return true;
        }
        case Variant::kBoolValue: {
            auto* list = variant.mutable_bool_list();
            for (const Variant& element : elements) {
                list->add_values(element.bool_value());
            }
            return true;
        }
        case Variant::kNamedMap: {
            auto* list = variant.mutable_named_map_list();
            for (const Variant& element : elements) {
                *list->add_values() = element.named_map();
            }
            return true;
        }
        // A variant has no kind for a list of lists, so [[1], [2]] is refused even though its
        // elements are of the same kind.
        case Variant::kStringList:
        case Variant::kIntList:
        case Variant::kFloatList:
        case Variant::kBoolList:
            QV_LOG_ERROR("Array in %s must consist of scalar elements (not lists)", context.c_str());
            return false;
        default:
            QV_LOG_ERROR("Unexpected value in %s", context.c_str());
            return false;
    }
}

bool ConvertNamedMapToJson(const qv::cfg::NamedMap& map, Json::Value& json) {
    // Starting from an object value makes an empty map come out as {} and not as null, and
    // discards what the target held before.
    json = Json::Value(Json::objectValue);
    for (const auto& field : map.fields()) {
        Json::Value member;
        if (!ConvertVariantToJson(field.value(), member)) {
            return false;
        }
        json[field.key()] = std::move(member);  // a later entry with the same key wins
    }
    return true;
}

// One body serves the lists of strings, integers, floats and booleans. The element type is tested
// after removing reference and const, because the loop variable is a const reference and would
// otherwise match neither test.
template <typename List>
Json::Value ListToJson(const List& list) {
    Json::Value json(Json::arrayValue);
    for (const auto& value : list.values()) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int64_t>) {
            json.append(Json::Value(static_cast<Json::Int64>(value)));
        } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, float>) {
            // Widening to double is exact, so it shows the rounding already in the float: 0.1 is
            // exported as about 0.10000000149.
            json.append(Json::Value(static_cast<double>(value)));
        } else {
            json.append(Json::Value(value));
        }
    }
    return json;
}

// Uses the stream's default of six significant digits, so 0.1 prints as "0.1" but 1234567 as
// "1.23457e+06". The text is meant for reading and does not always give back the same float.
std::string FloatToString(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

template <typename List, typename Format>
std::string JoinList(const List& list, Format format) {
    std::string text = "[";
    bool first = true;
    for (const auto& value : list.values()) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += format(value);
    }
    return text + "]";
}

// Strings inside a map are quoted, as in {"a": 1, "b": "x"}. Quotes within keys or values are not
// escaped, so the result need not be valid JSON.
std::string NamedMapToString(const qv::cfg::NamedMap& map) {
    std::string text = "{";
    bool first = true;
    for (const auto& field : map.fields()) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += "\"" + field.key() + "\": " + VariantToString(field.value(), true);
    }
    return text + "}";
}

// Text to a boolean, integer or float base type. Failures keep the text, except that a number followed by other
// characters is stored before the failure is reported.
bool CoerceTextToBoolean(Variant& variant) {
    static const char* const kTrue[] = {"true", "1", "yes", "y", "t"};
    static const char* const kFalse[] = {"false", "0", "no", "n", "f"};
    const std::string text = variant.string_value();
    // The words are compared exactly, so "True" or " yes" is not recognised.
    for (const char* word : kTrue) {
        if (text == word) {
            variant.set_bool_value(true);
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (text == word) {
            variant.set_bool_value(false);
            return true;
        }
    }
    QV_LOG_RAW(kLogLevelError, "Unexpected value for boolean: %s", PeerText(text).c_str());
    return false;
}

bool CoerceTextToInteger(Variant& variant) {
    // The copy is needed: the parse pointers point into it and are read again after the integer
    // has been stored, which destroys the string held by the variant.
    const std::string text = variant.string_value();
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll reports overflow only through errno and never resets it, so a value left by an
    // earlier call would look like an overflow.
    errno = 0;
    long long number = std::strtoll(begin, &end, 10);
    // No digits at all, or a number outside the 64-bit range. In both cases the variant still
    // holds its text.
    if (end == begin || errno == ERANGE) {
        QV_LOG_RAW(kLogLevelError, "Unexpected value for integer: %s", PeerText(text).c_str());
        return false;
    }
    variant.set_int_value(number);
    // Parsing is decimal and stops at the first character that does not fit: "42" is accepted,
    // while "4.2" and "0x10" stop after the first digit and fail.
    if (*end != '\0') {
        QV_LOG_RAW(kLogLevelError, "Unexpected value for integer: %s", PeerText(text).c_str());
        return false;
    }
    return true;
}

bool CoerceTextToFloat(Variant& variant) {
    // A copy for the same reason as with integers: the end pointer is still read after the variant
    // has changed.
    const std::string text = variant.string_value();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    float number = std::strtof(begin, &end);
    // A number too large for a float, such as "1e50", counts as a failure and does not become
    // infinity. The spelled words "inf" and "nan" are parsed without a range error and are
    // accepted.
    if (end == begin || errno == ERANGE) {
        QV_LOG_RAW(kLogLevelError, "Unexpected value for float: %s", PeerText(text).c_str());
        return false;
    }
    variant.set_float_value(number);
    if (*end != '\0') {
        QV_LOG_RAW(kLogLevelError, "Unexpected value for float: %s", PeerText(text).c_str());
        return false;
    }
    return true;
}

// Matches without regard to case and stores the name as declared, so with an enumerant "Left" the
// text "LEFT" becomes "Left" and later comparisons can be exact. If names differ only in case, the
// first one declared wins.
bool CoerceTextToEnumerant(Variant& variant, const qv::cfg::Enumeration& enumeration, const std::string& base) {
    const std::string text = ToLower(variant.string_value());
    for (const auto& enumerant : enumeration.enumerants()) {
        if (ToLower(enumerant.name()) == text) {
            variant.set_string_value(enumerant.name());
            return true;
        }
    }
    QV_LOG_RAW(kLogLevelError, "Unrecognized enumerant '%s' for '%s'", PeerText(variant.string_value()).c_str(),
               base.c_str());
    return false;
}

// Used for types whose text form is a JSON document, such as lists and maps: "[1.5, 2]" becomes a
// float list. When the text does not parse, the variant keeps it.
bool CoerceTextAsJson(Variant& variant) {
    // Both the clearing of the variant and the conversion after it need the text, which serves as
    // context in error lines, so it must be a copy.
    const std::string text = variant.string_value();
    Json::Value parsed;
    std::string errors;
    if (!jsonvalue::ParseDocument(text, parsed, errors)) {
        QV_LOG_RAW(kLogLevelError, "Failed to convert from string: %s", errors.c_str());
        return false;
    }
    // The text is replaced by what it spells; a fresh target keeps lists from being appended to the text.
    variant.Clear();
    return ConvertJsonToVariant(text, parsed, variant);
}

}  // namespace

// The kind of the result follows from the JSON value alone. Pass a variant without a list or map
// in it, because elements and fields are added to what is there. After a failure inside an object,
// the fields converted before it remain in the variant.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, Variant& variant) {
    switch (json.type()) {
        case Json::nullValue:
            QV_LOG_ERROR("%s cannot contain null value", context.c_str());
            return false;
        case Json::intValue:
            variant.set_int_value(json.asInt64());
            return true;
        case Json::uintValue:
            // Above the signed range the 64-bit pattern is kept.
            variant.set_int_value(static_cast<int64_t>(json.asUInt64()));
            return true;
        case Json::realValue:
            // Narrowing to float keeps about seven significant digits: 16777217.0 is stored as
            // 16777216.
            variant.set_float_value(static_cast<float>(json.asDouble()));
            return true;
        case Json::stringValue:
            variant.set_string_value(json.asString());
            return true;
        case Json::booleanValue:
            variant.set_bool_value(json.asBool());
            return true;
        case Json::arrayValue:
            return ConvertJsonArrayToVariant(context, json, variant);
        case Json::objectValue:
            for (const std::string& name : json.getMemberNames()) {
                // Each member is converted in a variant of its own and added only on success, so a
                // failed member does not leave a field without a value.
                Variant member;
                if (!ConvertJsonToVariant(context + "." + name, json[name], member)) {
                    return false;
                }
                auto* field = variant.mutable_named_map()->add_fields();
                field->set_key(name);
                *field->mutable_value() = std::move(member);
            }
            return true;
    }
    return false;
}

// The counterpart of ConvertJsonToVariant. A variant without a value is an error and does not
// become null, and one such value inside a map makes the whole conversion fail.
bool ConvertVariantToJson(const Variant& variant, Json::Value& json) {
    switch (variant.value_case()) {
        case Variant::kStringValue:
            json = Json::Value(variant.string_value());
            return true;
        case Variant::kIntValue:
            json = Json::Value(static_cast<Json::Int64>(variant.int_value()));
            return true;
        case Variant::kFloatValue:
            json = Json::Value(static_cast<double>(variant.float_value()));
            return true;
        case Variant::kBoolValue:
            json = Json::Value(variant.bool_value());
            return true;
        case Variant::kStringList:
            json = ListToJson(variant.string_list());
            return true;
        case Variant::kIntList:
            json = ListToJson(variant.int_list());
            return true;
        case Variant::kFloatList:
            json = ListToJson(variant.float_list());
            return true;
        case Variant::kBoolList:
            json = ListToJson(variant.bool_list());
            return true;
        case Variant::kNamedMap:
            return ConvertNamedMapToJson(variant.named_map(), json);
        case Variant::kNamedMapList: {
            // The list is built on the side and assigned at the end, so a map that fails leaves
            // the target as it was.
            Json::Value list(Json::arrayValue);
            for (const auto& map : variant.named_map_list().values()) {
                Json::Value element;
                if (!ConvertNamedMapToJson(map, element)) {
                    return false;
                }
                list.append(std::move(element));
            }
            json = std::move(list);
            return true;
        }
        default:
            QV_LOG_ERROR("Unexpected variant type %d not processed", static_cast<int>(variant.value_case()));
            return false;
    }
}

// Changes the variant in place to fit the type and returns false if it cannot. Text for a
// non-string type is parsed by base type; other values get the widening conversions from integer
// to float, and what remains is checked by kind only.
bool CoerceVariantToType(Variant& variant, const std::string& typeName, const ConfigurationDescription& description) {
    const std::string base = GetBaseTypeName(description, typeName);

    if (variant.value_case() == Variant::kStringValue && base != "string") {
        if (base == "boolean") {
            return CoerceTextToBoolean(variant);
        }
        if (base == "integer") {
            return CoerceTextToInteger(variant);
        }
        if (base == "float") {
            return CoerceTextToFloat(variant);
        }
        if (base == "any") {
            return true;
        }
        // Enumerations come after the built-in names and before the JSON fallback, which would
        // reject a bare enumerant such as Left as malformed JSON.
        if (auto enumeration = description.GetEnumerations().Find(base)) {
            return CoerceTextToEnumerant(variant, *enumeration, base);
        }
        return CoerceTextAsJson(variant);
    }

    const int kind = variant.value_case();
    if (kind == Variant::kIntValue && base == "float") {
        variant.set_float_value(static_cast<float>(variant.int_value()));
        return true;
    }
    if (kind == Variant::kIntList && IsFloatListType(base)) {
        // The floats are collected separately because selecting the float list on the variant
        // destroys the integer list being read. For a vec3, [1, 2, 3] becomes three floats.
        qv::cfg::FloatList floats;
        for (int64_t value : variant.int_list().values()) {
            floats.add_values(static_cast<float>(value));
        }
        *variant.mutable_float_list() = std::move(floats);
        return true;
    }
    if ((kind == Variant::kNamedMap && base == "namedMap") ||
        (kind == Variant::kNamedMapList && base == "namedMapList")) {
        return true;
    }
    Variant builtInDefault;
    // The built-in default serves as a sample of the expected kind. Types without one, such as
    // "any" or an array type, are not checked and the value passes as it is. A float for an
    // integer type ends here with false, since no narrowing is tried.
    if (SetDefaultValueForType(base, builtInDefault) && builtInDefault.value_case() != kind) {
        if (!IsEmptyList(variant)) {
            return false;  // the caller reports the mismatch
        }
        // An empty JSON array arrived as a string list, whatever was meant. It is replaced by the
        // default of the type, so [] for a vec3 becomes three zeros and for an integerList an
        // empty integer list.
        variant = std::move(builtInDefault);
    }
    return true;
}

// Treats the text as if it had been a string in the JSON, so both sources follow the same rules.
// Earlier content of the variant is lost even when the coercion fails.
bool CoerceStringToType(const std::string& typeName, const std::string& text,
                        const ConfigurationDescription& description, Variant& variant) {
    variant.set_string_value(text);
    return CoerceVariantToType(variant, typeName, description);
}

// The quoting flag applies only to a variant that is itself a string. Elements of a string list
// are never quoted, and strings within maps always are.
std::string VariantToString(const Variant& variant, bool quoteString) {
    switch (variant.value_case()) {
        case Variant::VALUE_NOT_SET:
            return "(not set)";
        case Variant::kStringValue:
            return quoteString ? "\"" + variant.string_value() + "\"" : variant.string_value();
        case Variant::kIntValue:
            return std::to_string(variant.int_value());
        case Variant::kFloatValue:
            return FloatToString(variant.float_value());
        case Variant::kBoolValue:
            return variant.bool_value() ? "true" : "false";
        case Variant::kStringList:
            return JoinList(variant.string_list(), [](const std::string& value) { return value; });
        case Variant::kIntList:
            return JoinList(variant.int_list(), [](int64_t value) { return std::to_string(value); });
        case Variant::kFloatList:
            return JoinList(variant.float_list(), FloatToString);
        case Variant::kBoolList:
            return JoinList(variant.bool_list(), [](bool value) { return std::string(value ? "true" : "false"); });
        case Variant::kNamedMap:
            return NamedMapToString(variant.named_map());
        case Variant::kNamedMapList: {
            std::string text = "[";
            bool first = true;
            for (const auto& map : variant.named_map_list().values()) {
                if (!first) {
                    text += ", ";
                }
                first = false;
                text += NamedMapToString(map);
            }
            return text + "]";
        }
    }
    // Reached only by a kind that has no case above. The switch has no default, which lets
    // compilers warn when a kind is added and not handled.
    return "(unsupported setting data type " + std::to_string(static_cast<int>(variant.value_case())) + ")";
}

std::string VariantTypeName(int kind) {
    // The position in the table is the number of the value case, with 0 for an unset variant. A
    // new kind needs its name at the matching position and a higher bound in the check below.
    static const char* const kNames[] = {
        "",          "string",      "integer",  "float",       "boolean", "stringList", "integerList",
        "floatList", "booleanList", "namedMap", "namedMapList"};
    if (kind < 0 || kind > 10) {
        return "";
    }
    return kNames[kind];
}

// Accepts an integer because a whole number in JSON arrives as one even where a float is meant.
// Text is not parsed here: "1.5" gives the warning and the fallback.
float GetVariantFloat(const std::string& name, const Variant& variant, float fallback) {
    switch (variant.value_case()) {
        case Variant::kFloatValue:
            return variant.float_value();
        case Variant::kIntValue:
            return static_cast<float>(variant.int_value());
        default:
            QV_LOG_WARNING("Expected float or integer for '%s', got type %d", name.c_str(),
                           static_cast<int>(variant.value_case()));
            return fallback;
    }
}

// Tells whether a list of any kind has no elements. A named map, a scalar and an unset variant are
// not lists and give false, so CoerceVariantToType does not replace them by a default.
bool IsEmptyList(const Variant& variant) {
    switch (variant.value_case()) {
        case Variant::kStringList:
            return variant.string_list().values_size() == 0;
        case Variant::kIntList:
            return variant.int_list().values_size() == 0;
        case Variant::kFloatList:
            return variant.float_list().values_size() == 0;
        case Variant::kBoolList:
            return variant.bool_list().values_size() == 0;
        case Variant::kNamedMapList:
            return variant.named_map_list().values_size() == 0;
        default:
            return false;
    }
}

namespace {
// Calls HoldsNaN for each field, which calls back here for nested maps, so the search reaches
// values at any depth.
bool MapHoldsNaN(const qv::cfg::NamedMap& map) {
    for (const auto& field : map.fields()) {
        if (HoldsNaN(field.value())) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Only floats can be NaN, so integers, booleans and strings give false without being looked at. A
// string "nan" counts only once it has been coerced to a float.
bool HoldsNaN(const Variant& variant) {
    switch (variant.value_case()) {
        case Variant::kFloatValue:
            return std::isnan(variant.float_value());
        case Variant::kFloatList:
            return std::any_of(variant.float_list().values().begin(), variant.float_list().values().end(),
                               [](float value) { return std::isnan(value); });
        case Variant::kNamedMap:
            return MapHoldsNaN(variant.named_map());
        case Variant::kNamedMapList:
            return std::any_of(variant.named_map_list().values().begin(), variant.named_map_list().values().end(),
                               MapHoldsNaN);
        default:
            return false;
    }
}

// The names must agree with those for which SetDefaultValueForType creates a float list. A type
// given such a default but missing here would refuse [1, 2], because the integers would not be
// converted before the kind check.
bool IsFloatListType(const std::string& typeName) {
    return typeName == "floatList" || typeName == "point2" || typeName == "point3" || typeName == "vec3" ||
           typeName == "vec4" || typeName == "rgb" || typeName == "rgba" || typeName == "quat";
}
