#pragma once

#include <functional>
#include <string>

#include <json/value.h>

#include "properties.pb.h"
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"

// Reading a device's configuration declarations from its manifest entry, the questions asked of a description,
// and the reading and completion of configuration properties. Every parse returns true when its section is
// absent or read completely and false at the first fatal error, which is logged first.

// ---- Type declarations ("Constants", "EnumerationTypes", "SimpleTypes", "ArrayTypes", "PropertyCategories")

bool ParseCommonPropertyInfo(const Json::Value& entry, ConfigurationDescription& description);
bool ParseConstants(const Json::Value& entry, const std::string& key,
                    ConfigurationDescription::ConstantRegistry& constants);
bool ParseEnumerations(const Json::Value& entry, const std::string& key,
                       ConfigurationDescription::EnumerationRegistry& enumerations);
bool ParseEnumeration(const std::string& name, const Json::Value& json, qv::cfg::Enumeration& enumeration);
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& json, qv::cfg::Enumeration& enumeration);
bool ParseEnumerantsFull(const std::string& context, const Json::Value& json, qv::cfg::Enumeration& enumeration);
bool ParseSimpleTypes(const Json::Value& entry, const std::string& key, ConfigurationDescription& description);
bool ParseSimpleType(const Json::Value& json, ConfigurationDescription& description, qv::cfg::SimpleType& simpleType);
// Limits and their handling; also used for the limits written on a property.
bool ParseRangeInfo(const std::string& context, const Json::Value& json, const ConfigurationDescription& description,
                    qv::cfg::SimpleType& simpleType);
bool ParseArrayTypes(const Json::Value& entry, const std::string& key, ConfigurationDescription& description);
bool ParseArrayType(const std::string& key, const Json::Value& json, const ConfigurationDescription& description,
                    qv::cfg::ArrayType& arrayType);
// Never fails: a bad category is logged and still registered.
bool ParseCategories(const Json::Value& entry, const std::string& key,
                     ConfigurationDescription::CategoryRegistry& categories);
bool ParsePropertyCategory(const std::string& key, const Json::Value& json, qv::cfg::PropertyCategory& category);

// ---- Questions about types

// A built-in name, a declared enumeration, simple type or array type, or a known type name.
bool IsDefinedType(const ConfigurationDescription& description, const std::string& typeName);
// The base type of the simple type of that name (one level), else the name itself.
std::string GetBaseTypeName(const ConfigurationDescription& description, const std::string& typeName);
// The property's default, else its simple type's default, else its enumeration's default (or first enumerant),
// else the default of its built-in type. False when none of these gives a value.
bool GetDefaultValue(const ConfigurationDescription& description, const qv::cfg::CommonProperty& property,
                     qv::cfg::Variant& variant);
// The built-in default of a type name; false for "keyOrButton", "analogInput", "any" and unknown names. Writes in
// place (a list already held is appended to), so pass an empty Variant.
bool SetDefaultValueForType(const std::string& typeName, qv::cfg::Variant& variant);
// "HeadTransformChannel" -> "Head transform channel".
std::string NameToLabel(const std::string& name);
// Resolves a path value against a named root directory ("NONE", "QVSDK", "QV_DOV_DATA", "USER_HOME", "USER_TEMP").
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& path);
// Copies every declaration of the description into the message.
void FillCommonPropertyInfo(const ConfigurationDescription& description, qv::cfg::CommonPropertyInfo& info);

// ---- Configuration properties ("ConfigurationProperties")

// Receives each property as soon as it is complete; false ends the parse with false.
using PropertyCallback = std::function<bool(const Json::Value& json, const qv::cfg::CommonProperty& property)>;

bool ParseProperties(const std::string& context, const Json::Value& entry, const std::string& key,
                     ConfigurationDescription& description, const PropertyCallback& callback);
bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& json,
                         ConfigurationDescription& description, qv::cfg::CommonProperty& property);
bool ParseNamedMap(const std::string& context, const Json::Value& json, const std::string& key,
                   qv::cfg::NamedMap& namedMap);
// Fills in label, description, visibility and type or default where the declaration left them out, and checks
// that the default fits the type.
bool CompleteProperty(const std::string& context, const ConfigurationDescription& description,
                      qv::cfg::CommonProperty& property);
