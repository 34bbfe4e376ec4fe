#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// Checked access to jsoncpp values. jsoncpp throws (or asserts) when a value is read as a type it cannot convert
// to, or when a member is looked up on anything but an object; configuration input is outside data, so every
// read goes through these and a wrong type becomes an ordinary error.
namespace jsonvalue {

// The member of an object, or null when the value is not an object or has no such member.
const Json::Value* FindMember(const Json::Value& object, const char* key);

// Present and not JSON null.
bool HasValue(const Json::Value& object, const char* key);

// Text of a scalar the way jsoncpp gives it: strings as they are, numbers and booleans as their text, null as
// the empty text. Arrays and objects give false.
bool ToText(const Json::Value& value, std::string& out);

// jsoncpp's boolean reading: booleans, numbers (non-zero is true) and null (false). Others give false.
bool ToBool(const Json::Value& value, bool& out);

// A whole or fractional number within the 32-bit range (fractions cut toward zero), a boolean or null.
bool ToInt32(const Json::Value& value, int32_t& out);

// Parses JSON text (comments allowed and dropped). On failure the reader's formatted messages go to errors.
// Never throws, also not for documents nested beyond the reader's depth limit.
bool ParseDocument(const std::string& text, Json::Value& root, std::string& errors);

// jsoncpp's styled writer output: members in name order, three-blank indentation, a final line break.
std::string ToStyledText(const Json::Value& value);

}  // namespace jsonvalue
