// JSON data files: reading, "Includes" merging, and typed field reads with uniform messages.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <json/json.h>

// The whole file; "" (and an error record) when it cannot be opened.
std::string JsonFileToString(const std::string& path);
bool ParseJsonText(const std::string& text, Json::Value& root, std::ostream& errors);
// Asked before a read opens a file: the root file (with an empty include name) and each file that an "Includes"
// entry names (with the entry as written and the path it was found at). False refuses the file; the reason goes
// to errors. Readers of files that others may have written use it to keep a read inside a directory.
using JsonFileGate = std::function<bool(const std::string& includeName, const std::string& path, std::ostream& errors)>;

// Reads, parses and resolves "Includes"; failures are described on errors.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, const JsonFileGate& gate = {});
// The same, logging the failure as an error record.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, const JsonFileGate& gate = {});
// directory + name, else the data directory + name, else the data directory + the name's file part.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);
bool ResolveJsonIncludes(const std::string& label, const std::string& directory, Json::Value& value,
                         std::ostream& errors, const JsonFileGate& gate = {});
bool MergeJsonIncludes(const std::string& label, const std::string& directory, Json::Value& object,
                       std::ostream& errors, const JsonFileGate& gate = {});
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
