// JSON data files: reading, "Includes" merging, and typed field reads with uniform messages.
#pragma once

#include <ostream>
#include <string>

#include <json/json.h>

// The whole file; "" (and an error record) when it cannot be opened.
std::string JsonFileToString(const std::string& path);
bool ParseJsonText(const std::string& text, Json::Value& root, std::ostream& errors);
// Reads, parses and resolves "Includes"; failures are described on errors.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors);
// The same, logging the failure as an error record.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root);
// directory + name, else the data directory + name, else the data directory + the name's file part.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);
bool ResolveJsonIncludes(const std::string& label, const std::string& directory, Json::Value& value,
                         std::ostream& errors);
bool MergeJsonIncludes(const std::string& label, const std::string& directory, Json::Value& object,
                       std::ostream& errors);
// Objects merge member by member, arrays append, a scalar already present wins.
bool MergeJsonValues(const std::string& label, const Json::Value& source, Json::Value& destination,
                     std::ostream& errors);

// The forms with a default take it by const reference, so that an int (bool, double) variable passed as
// the third argument picks the form that writes into it.
bool GetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool GetBoolField(const Json::Value& value, const std::string& name, const bool& defaultValue);
bool TryGetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool TryGetIntField(const Json::Value& value, const std::string& name, int& out);
bool GetIntField(const Json::Value& value, const std::string& name, int& out);
int GetIntField(const Json::Value& value, const std::string& name, const int& defaultValue);
bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out);
bool GetDoubleField(const Json::Value& value, const std::string& name, double& out);
double GetDoubleField(const Json::Value& value, const std::string& name, const double& defaultValue);
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out);
bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& fieldName,
                       std::string& out, bool optional, const std::string& defaultValue);
