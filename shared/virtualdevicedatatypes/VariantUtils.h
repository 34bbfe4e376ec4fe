#pragma once

#include <string>

#include <json/value.h>

#include "properties.pb.h"

class ConfigurationDescription;

// Conversions around qv::cfg::Variant, the one value type of device configuration. A Variant's kind is the
// number of its one-of member (0 when none is set): 1 string, 2 integer, 3 float, 4 boolean, 5 string list,
// 6 integer list, 7 float list, 8 bool list, 9 named map, 10 named-map list.

// JSON to Variant. The target is expected to be fresh: lists and maps are appended to. context names the value
// in error records.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, qv::cfg::Variant& variant);

// Variant to JSON; an empty Variant gives an error record and false.
bool ConvertVariantToJson(const qv::cfg::Variant& variant, Json::Value& json);

// Brings the value to the base of typeName (one level of simple type), converting text and integer forms in
// place. False, with a record for text conversions, when the value does not fit; the Variant may then be changed.
bool CoerceVariantToType(qv::cfg::Variant& variant, const std::string& typeName,
                         const ConfigurationDescription& description);

// Sets the Variant to the text, then coerces it.
bool CoerceStringToType(const std::string& typeName, const std::string& text,
                        const ConfigurationDescription& description, qv::cfg::Variant& variant);

// Text for messages and logs; quoteString encloses a top-level string in double quotes.
std::string VariantToString(const qv::cfg::Variant& variant, bool quoteString);

// "string", "integer", ..., "namedMapList" for the kinds 1 to 10; the empty text otherwise.
std::string VariantTypeName(int kind);

// A float or integer setting as float; anything else gives fallback after a warning naming name.
float GetVariantFloat(const std::string& name, const qv::cfg::Variant& variant, float fallback);

// A list kind (string, integer, float, bool or named-map list) without elements.
bool IsEmptyList(const qv::cfg::Variant& variant);

// A NaN anywhere in the value: the float, an element of a float list, or a value inside a named map (of a list).
bool HoldsNaN(const qv::cfg::Variant& variant);

// "floatList", "point2", "point3", "vec3", "vec4", "rgb", "rgba" and "quat".
bool IsFloatListType(const std::string& typeName);
