/*
 * Loads JSON files, replaces each "Includes" list with the content of the named files, and
 * converts single values to C++ types. A load parses the text and walks the tree with
 * ResolveJsonIncludes; MergeJsonIncludes locates and loads each named file by the same route, and
 * MergeJsonValues folds the result into the including object. A per-thread list of files in
 * progress stops cycles, and an optional gate can turn a file down before it is opened. The field
 * readers are separate from this and work on values already loaded.
 */
#include "shared/utils/JsonUtils.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "logging/Logger.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"

namespace {

// Files whose includes are being resolved on this thread, to stop an include cycle.
thread_local std::vector<std::string> t_loadingFiles;

// Two spellings of one file, say through a symbolic link, must compare equal or a cycle would go
// unseen. realpath fails for a missing file, and then the full path has to do. Its result comes
// from malloc, hence the free.
std::string CanonicalPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return GetFullPath(path);
    std::string result(real);
    free(real);
    return result;
}

// Keeps a file on the list while the object lives, so each way out of the scope takes it off.
// Objects must end in reverse order of creation, because the destructor drops the last entry
// whatever it is; a copy would drop one too many.
class LoadingFile {
public:
    explicit LoadingFile(const std::string& path) { t_loadingFiles.push_back(CanonicalPath(path)); }
    ~LoadingFile() { t_loadingFiles.pop_back(); }
    LoadingFile(const LoadingFile&) = delete;
    LoadingFile& operator=(const LoadingFile&) = delete;
};

// If a.json includes b.json and b.json includes a.json, the list holds both when a.json comes up
// again, and the match stops it. Including c.json twice in a row is fine, since it has left the
// list before the second load.
bool IsLoading(const std::string& path) {
    std::string canonical = CanonicalPath(path);
    for (const auto& loading : t_loadingFiles) {
        if (loading == canonical)
            return true;
    }
    return false;
}

// jsoncpp's styled form without its final line end.
std::string Styled(const Json::Value& value) {
    std::string text = value.toStyledString();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

std::string JsonFileToString(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        QV_LOG_ERROR("Failed to open %s", path.c_str());
        return std::string();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ParseJsonText(const std::string& text, Json::Value& root, std::ostream& errors) {
    Json::CharReaderBuilder builder;
    // Comments in the text are not stored with the values, so they do not come back in
    // toStyledString output.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &messages);
    if (!ok)
        errors << messages;
    return ok;
}

namespace {

// One file with its includes resolved; the gate has already let the file itself through.
bool LoadJsonFile(const std::string& path, Json::Value& root, std::ostream& errors, const JsonFileGate& gate) {
    std::string text = JsonFileToString(path);
    // JsonFileToString gives empty text for an unreadable file too, so both cases end here, before
    // the parser.
    if (text.empty())
        return false;
    if (!ParseJsonText(text, root, errors))
        return false;
    {
        // Listed only while its own includes are resolved. The directory passed along is this
        // file's, so names inside it are looked up next to it first.
        LoadingFile loading(path);
        if (!ResolveJsonIncludes(path, GetDirectory(path), root, errors, gate))
            return false;
    }
    // Tested first because building the styled text of a large tree costs time even when the
    // record would be dropped.
    if (Logger::Instance().IsLevelEnabled(kLogLevelVerbose)) {
        QV_LOG_STREAM(kLogLevelVerbose) << "JSON content from " << path << ":\n" << root.toStyledString();
    }
    return true;
}

// The same, logging the failure as an error record.
bool LoadJsonFileLogged(const std::string& path, Json::Value& root, const JsonFileGate& gate) {
    std::ostringstream errors;
    if (LoadJsonFile(path, root, errors, gate))
        return true;
    QV_LOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
    return false;
}

}  // namespace

// The gate gets an empty name for the top file, while MergeJsonIncludes passes the name as written
// in the list. An empty gate lets files through.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, const JsonFileGate& gate) {
    if (gate && !gate(std::string(), path, errors))
        return false;
    return LoadJsonFile(path, root, errors, gate);
}

// Here the messages, a gate's included, end in a log record instead of going to the caller.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, const JsonFileGate& gate) {
    std::ostringstream errors;
    if (gate && !gate(std::string(), path, errors)) {
        QV_LOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
        return false;
    }
    return LoadJsonFileLogged(path, root, gate);
}

// The first match wins. For "sub/a.json" it tries the given directory, then the same relative path
// in the data directory, then a.json directly in the data directory. No separator is added, so
// directory must end in one. An empty result means not found.
std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
    std::string dataDirectory = GetDovDataDirectory();
    const std::string candidates[] = {directory + name, dataDirectory + name, dataDirectory + GetFileName(name)};
    for (const auto& candidate : candidates) {
        QV_LOG_VERBOSE("Trying %s", candidate.c_str());
        if (IsFile(candidate))
            return candidate;
    }
    QV_LOG_VERBOSE("Failed!");
    return std::string();
}

bool ResolveJsonIncludes(const std::string& label, const std::string& directory, Json::Value& value,
                         std::ostream& errors, const JsonFileGate& gate) {
    bool ok = true;
    if (value.isObject()) {
        // getMemberNames returns a copy, so the loop may remove "Includes" and merge members
        // meanwhile. New names that arrive this way are not visited, but their own file's load has
        // already resolved them.
        for (const auto& name : value.getMemberNames()) {
            if (name == "Includes") {
                // The call stands before "&& ok", so the remaining members are still processed and
                // report their errors after one has failed.
                ok = MergeJsonIncludes(label, directory, value, errors, gate) && ok;
            } else if (value.isMember(name)) {
                ok = ResolveJsonIncludes(label + "." + name, directory, value[name], errors, gate) && ok;
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            ok = ResolveJsonIncludes(label + "." + std::to_string(i), directory, value[i], errors, gate) && ok;
        }
    }
    return ok;
}

bool MergeJsonIncludes(const std::string& label, const std::string& directory, Json::Value& object,
                       std::ostream& errors, const JsonFileGate& gate) {
    Json::Value includes;
    // Taken out before merging, so the key does not stay in the result even when the list is
    // malformed.
    object.removeMember("Includes", &includes);
    if (!includes.isArray()) {
        errors << "Expected string array for \"Includes\" key in " << label << "\n";
        return false;
    }
    bool ok = true;
    // A bad entry is reported and skipped while the rest are still merged, so the object can be
    // partly filled when the result is false.
    for (const auto& element : includes) {
        if (!element.isString()) {
            errors << "Expected string for \"Includes\" key in " << label << ", got " << Styled(element) << "\n";
            ok = false;
            continue;
        }
        std::string name = element.asString();
        std::string path = FindJsonDataFile(directory, name);
        if (path.empty()) {
            errors << "Could not locate '" << name << "' for \"Includes\" key in " << label << "\n";
            ok = false;
            continue;
        }
        if (IsLoading(path)) {
            errors << "Circular \"Includes\" of '" << path << "' in " << label << "\n";
            ok = false;
            continue;
        }
        if (gate && !gate(name, path, errors)) {
            ok = false;
            continue;
        }
        Json::Value loaded;
        // The details of a failure go to the log; errors gets only the short line with the path.
        if (!LoadJsonFileLogged(path, loaded, gate)) {
            errors << "Failed to load '" << path << "'\n";
            ok = false;
            continue;
        }
        ok = ResolveJsonIncludes(label + ".Includes[" + path + "]", GetDirectory(path), loaded, errors, gate) && ok;
        // Files merge in list order and an existing plain value is kept, so the including object
        // wins over its includes, and an earlier include over a later one.
        ok = MergeJsonValues(label, loaded, object, errors) && ok;
    }
    return ok;
}

// Existing {"a":1,"l":[1]} with included {"a":2,"l":[2],"b":3} gives {"a":1,"l":[1,2],"b":3}: a is
// kept, the arrays are joined with existing elements first, and b is copied. An object against an
// array is an error and leaves that spot unchanged.
bool MergeJsonValues(const std::string& label, const Json::Value& source, Json::Value& destination,
                     std::ostream& errors) {
    if ((source.isArray() && destination.isObject()) || (source.isObject() && destination.isArray())) {
        errors << label << ": mismatched content (including '" << source << "', existing '" << destination << "')\n";
        return false;
    }
    bool ok = true;
    // New members arrive here: destination[name] below creates a null member for a missing name.
    // An explicit null is filled in the same way.
    if (destination.isNull()) {
        destination = source;
    } else if (destination.isArray()) {
        if (source.isArray()) {
            for (const auto& element : source)
                destination.append(element);
        } else {
            destination = source;
        }
    } else if (destination.isObject()) {
        if (source.isObject()) {
            for (const auto& name : source.getMemberNames()) {
                ok = MergeJsonValues(label + "." + name, source[name], destination[name], errors) && ok;
            }
        } else {
            destination = source;
        }
    }
    return ok;
}

// Takes the member itself, already looked up; name serves only the log record. Nothing is
// converted, so 1 or "true" fails and sets out to false.
bool GetBoolField(const Json::Value& value, const std::string& name, bool& out) {
    if (!value.isNull() && value.isBool()) {
        out = value.asBool();
        return true;
    }
    out = false;
    QV_LOG_ERROR("%s field does not exist", name.c_str());
    return false;
}

// The third argument picks the overload: a non-const bool variable selects the one above, which
// writes to it, while a literal or const selects this one as a default. The int and double readers
// follow the same pattern.
bool GetBoolField(const Json::Value& value, const std::string& /*name*/, const bool& defaultValue) {
    return value.isBool() ? value.asBool() : defaultValue;
}

bool TryGetBoolField(const Json::Value& value, const std::string& /*name*/, bool& out) {
    out = value.isBool() && value.asBool();
    return value.isBool();
}

// A null value fails without a log record, so a caller can probe for a missing member. out is 0
// after a failure.
bool TryGetIntField(const Json::Value& value, const std::string& name, int& out) {
    out = 0;
    if (value.isNull())
        return false;
    if (value.isNumeric()) {
        bool storedAsInteger = value.type() == Json::intValue || value.type() == Json::uintValue;
        // 3 is taken here; 3.0 is stored as a double and passes below with a warning; 3.5 fails.
        // 3000000000 is stored as an integer but does not fit an int, so it fails the range test
        // below.
        if (storedAsInteger && value.isInt()) {
            out = value.asInt();
            return true;
        }
        double number = value.asDouble();
        // The range is tested before the cast, since casting a double outside the range of int is
        // undefined.
        if (number >= INT_MIN && number <= INT_MAX && std::trunc(number) == number) {
            QV_LOG_WARNING("%s field contains a double instead of an int but value converts without truncation",
                           name.c_str());
            out = static_cast<int>(number);
            return true;
        }
        QV_LOG_ERROR("%s field contains a double instead of an int, value will not convert without truncation",
                     name.c_str());
        return false;
    }
    if (value.isString()) {
        std::istringstream in(value.asString());
        int number = 0;
        // Reading stops at the first character that is not part of the number, so "12 px" gives
        // 12. A number too large for int fails.
        if (in >> number) {
            out = number;
            return true;
        }
        QV_LOG_ERROR("%s field string does not contain an int", name.c_str());
        return false;
    }
    QV_LOG_ERROR("%s field is not an int", name.c_str());
    return false;
}

bool GetIntField(const Json::Value& value, const std::string& name, int& out) {
    if (TryGetIntField(value, name, out))
        return true;
    QV_LOG_ERROR("%s field does not exist", name.c_str());
    out = 0;
    return false;
}

// The default replaces a value of the wrong kind as well as a missing one; a stored 0 is returned
// as 0, because the choice rests on success and not on the value.
int GetIntField(const Json::Value& value, const std::string& name, const int& defaultValue) {
    int out = 0;
    return TryGetIntField(value, name, out) ? out : defaultValue;
}

// Unlike the int reader, this takes a fraction without complaint, and text such as "2.5e3" gives
// 2500.
bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out) {
    out = 0;
    if (value.isNull())
        return false;
    if (value.isNumeric()) {
        out = value.asDouble();
        return true;
    }
    if (value.isString()) {
        std::istringstream in(value.asString());
        double number = 0;
        if (in >> number) {
            out = number;
            return true;
        }
        QV_LOG_ERROR("%s field string does not contain a double", name.c_str());
        return false;
    }
    QV_LOG_ERROR("%s field is not a double", name.c_str());
    return false;
}

bool GetDoubleField(const Json::Value& value, const std::string& name, double& out) {
    if (TryGetDoubleField(value, name, out))
        return true;
    QV_LOG_ERROR("%s field does not exist", name.c_str());
    out = 0;
    return false;
}

double GetDoubleField(const Json::Value& value, const std::string& name, const double& defaultValue) {
    double out = 0;
    return TryGetDoubleField(value, name, out) ? out : defaultValue;
}

// Logs a null value too, unlike the int and double readers.
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out) {
    if (value.isString()) {
        out = value.asString();
        return true;
    }
    out.clear();
    QV_LOG_ERROR("expected string for %s field", name.c_str());
    return false;
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& fieldName,
                       std::string& out, bool optional, const std::string& defaultValue) {
    // Set first, so out holds the default on each path that finds no string, including those that
    // return false.
    out = defaultValue;
    if (object.isObject() && object.isMember(fieldName)) {
        const Json::Value& member = object[fieldName];
        // A member of another type fails even when optional is true. So does an explicit null,
        // since isMember asks only whether the name exists.
        if (member.isString()) {
            out = member.asString();
            return true;
        }
        QV_LOG_ERROR("expected string for %s.%s field", objectName.c_str(), fieldName.c_str());
        return false;
    }
    if (optional)
        return true;
    QV_LOG_ERROR("expected string for %s.%s field", objectName.c_str(), fieldName.c_str());
    return false;
}
