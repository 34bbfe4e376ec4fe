/*
 * Reads jsoncpp values by switching on the stored type before converting, so a type that does not
 * fit comes back as false instead of an exception. The converters write their output only on
 * success, which lets callers keep a preset value on failure. ParseDocument does the same for
 * whole texts by turning exceptions into error messages.
 */
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>

#include <json/writer.h>

#include "shared/utils/JsonUtils.h"

namespace jsonvalue {

const Json::Value* FindMember(const Json::Value& object, const char* key) {
    if (!object.isObject()) {
        return nullptr;
    }
    // The pointer refers into the object and is valid only while that object is alive and
    // unchanged. A member holding JSON null is still found; HasValue is the test that treats it as
    // missing.
    return object.find(key, key + std::char_traits<char>::length(key));
}

bool HasValue(const Json::Value& object, const char* key) {
    const Json::Value* member = FindMember(object, key);
    return member != nullptr && !member->isNull();
}

bool ToText(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::stringValue:
        case Json::booleanValue:
            out = value.asString();
            return true;
        default:
            return false;
    }
}

bool ToBool(const Json::Value& value, bool& out) {
    switch (value.type()) {
        case Json::nullValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::booleanValue:
            out = value.asBool();
            return true;
        case Json::realValue: {
            double number = value.asDouble();
            // Any fraction counts, so 0.5 is true.
            out = number != 0.0;  // NaN cannot come from the parser
            return true;
        }
        default:
            return false;
    }
}

bool ToInt32(const Json::Value& value, int32_t& out) {
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
        case Json::nullValue:
            out = 0;
            return true;
        case Json::booleanValue:
            out = value.asBool() ? 1 : 0;
            return true;
        case Json::intValue: {
            Json::Int64 number = value.asInt64();
            if (number < kMin || number > kMax) {
                return false;
            }
            out = static_cast<int32_t>(number);
            return true;
        }
        case Json::uintValue: {
            Json::UInt64 number = value.asUInt64();
            // The limit is cast to unsigned so that both sides compare as unsigned 64-bit numbers;
            // a lower bound is not needed.
            if (number > static_cast<Json::UInt64>(kMax)) {
                return false;
            }
            out = static_cast<int32_t>(number);
            return true;
        }
        case Json::realValue: {
            double number = value.asDouble();
            // The bounds lie one outside the range because the cast drops the fraction:
            // 2147483647.9 is accepted as 2147483647, while 2147483648.0 is refused. NaN fails
            // every comparison, so it needs the isfinite test; casting it would be undefined.
            if (!std::isfinite(number) || number <= static_cast<double>(kMin) - 1.0 ||
                number >= static_cast<double>(kMax) + 1.0) {
                return false;
            }
            out = static_cast<int32_t>(number);
            return true;
        }
        default:
            return false;
    }
}

bool ParseDocument(const std::string& text, Json::Value& root, std::string& errors) {
    std::ostringstream messages;
    bool parsed = false;
    try {
        parsed = ParseJsonText(text, root, messages);
    } catch (const std::exception& e) {
        // jsoncpp reports documents nested beyond its depth limit by throwing.
        messages << e.what() << "\n";
        // The reader may have built part of the tree before it threw, so the root is reset to
        // null.
        root = Json::Value();
        parsed = false;
    }
    errors = messages.str();
    return parsed;
}

std::string ToStyledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

}  // namespace jsonvalue
