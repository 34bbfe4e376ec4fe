/*
 * Turns manifest JSON into a name-sorted list of device entries and turns entries back into
 * "Configuration" JSON. File and text input both end in ProcessManifest(root), which reads the
 * application names first and then hands either each element of "Manifests" or the root itself to
 * a per-device reader. Those readers fill a local ManifestData and call Insert only when every
 * member was accepted, so a refused device never enters entries_. The lookups at the end
 * binary-search entries_ and therefore depend on Insert and GetMutableData keeping it sorted.
 */
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

#include <algorithm>
#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/StringUtils.h"
#include "shared/virtualdevicedatatypes/ConfigurationSettingUtils.h"
#include "shared/virtualdevicedatatypes/JsonValueUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"

using jsonvalue::FindMember;

// Entries from an earlier read stay in place when the path is empty or the file cannot be loaded,
// because both cases return before ProcessManifest(root) runs.
bool ManifestProcessor::ProcessManifest(const std::string& path) {
    if (path.empty()) {
        QV_LOG_WARNING("Empty path passed to ManifestProcessor::ProcessManifest");
        return true;
    }
    QV_LOG_VERBOSE("Loading sparse device manifest: %s", path.c_str());
    Json::Value root;
    std::ostringstream errors;
    bool loaded = false;
    // An exception is turned into the same failure as a parse error: loaded stays false and its
    // text joins the messages logged below. Only the loading is guarded, not the processing of the
    // root.
    try {
        loaded = GetJsonRootOfFile(path, root, errors);
    } catch (const std::exception& e) {
        // jsoncpp throws on documents nested beyond its depth limit.
        errors << e.what() << "\n";
    }
    if (!loaded) {
        QV_LOG_ERROR("Failed to parse manifest JSON data from %s\n%s", path.c_str(), errors.str().c_str());
        return false;
    }
    return ProcessManifest(root);
}

bool ManifestProcessor::ProcessManifestString(const std::string& text) {
    Json::Value root;
    std::string errors;
    if (!jsonvalue::ParseDocument(text, root, errors)) {
        QV_LOG_ERROR("Failed to parse manifest JSON data\n%s", errors.c_str());
        return false;
    }
    return ProcessManifest(root);
}

// A member in the JSON replaces the current text, while an absent one gives the fallback only if
// nothing is set yet. For example, after a first manifest labelled "Kitchen", a second one without
// ApplicationLabel leaves "Kitchen" in place instead of "Unknown Application".
bool ManifestProcessor::ReadApplicationText(const Json::Value& root, const char* key, const char* fallback,
                                            std::string& out) {
    if (const Json::Value* member = FindMember(root, key)) {
        if (!jsonvalue::ToText(*member, out)) {
            QV_LOG_ERROR("%s should be a string", key);
            return false;
        }
    } else if (out.empty()) {
        out = fallback;
    }
    return true;
}

// Entries add up over successive calls, since nothing is cleared at the start. A failure that
// reaches Reset removes the entries of earlier reads too, while application texts already read
// remain.
bool ManifestProcessor::ProcessManifest(const Json::Value& root) {
    if (!ReadApplicationText(root, "ApplicationLabel", "Unknown Application", application_.applicationLabel) ||
        !ReadApplicationText(root, "ApplicationName", "UnknownApplication", application_.applicationName)) {
        Reset();
        return false;
    }

    // The list takes precedence: when "Manifests" is present, a ManifestType at the root is not
    // looked at, and each element goes through the sparse-device reader whatever its own type
    // says.
    if (const Json::Value* manifests = FindMember(root, "Manifests")) {
        if (!manifests->isArray()) {
            QV_LOG_ERROR("Found Manifests entry for multiple manifests, but not expected array type");
            return false;
        }
        QV_LOG_VERBOSE("Processing multiple manifests...");
        for (const Json::Value& element : *manifests) {
            if (element.isNull()) {
                break;  // the list ends at its first null element
            }
            if (!ProcessSparseDeviceManifest(element)) {
                Reset();  // a multi-manifest is taken whole or not at all
                return false;
            }
        }
        return true;  // entries are inserted in name order
    }

    // The type stays empty when the member is absent or cannot be read as text, so both cases end
    // in the "Invalid Manifest type" branch below. The comparison is exact: "sparsedevice" is
    // refused.
    std::string manifestType;
    if (const Json::Value* type = FindMember(root, "ManifestType")) {
        if (!jsonvalue::ToText(*type, manifestType)) {
            manifestType.clear();
        }
    } else {
        QV_LOG_ERROR("Manifest does not contain a ManifestType field which is required");
    }
    bool processed = false;
    if (manifestType == "SparseDevice") {
        processed = ProcessSparseDeviceManifest(root);
    } else if (manifestType == "Configuration") {
        processed = ProcessConfigurationManifest(root);
    } else {
        QV_LOG_ERROR("Invalid Manifest type");
    }
    if (!processed) {
        Reset();
        return false;
    }
    return true;
}

// Properties are read before settings into the same configuration, and settings are skipped if the
// properties fail. On failure the entry may be partly filled, so callers must drop it, as both
// device readers do.
bool ManifestProcessor::ReadPropertiesAndSettings(const Json::Value& json, ManifestData& entry) {
    ConfigurationState& configuration = entry.configuration;
    auto registerProperty = [&configuration](const Json::Value&, const qv::cfg::CommonProperty& property) {
        // The parser's property is copied into an object of its own, so the registered one does
        // not depend on how long the callback's argument lives.
        auto wrapped = std::make_shared<qv::cfg::ConfigurationProperty>();
        *wrapped->mutable_common_property() = property;
        configuration.GetProperties().Register(property.name(), std::move(wrapped));  // replaces an earlier one
        return true;
    };
    const std::string context = "ConfigurationProperties for '" + entry.deviceName + "'";
    return ParseProperties(context, json, "ConfigurationProperties", configuration, registerProperty) &&
           ParseConfigurationSettings(json, "ConfigurationSettings", configuration);
}

// Appends to names in list order. An absent list is an accepted, empty case, while a wrong type or
// one bad element fails the whole read; names before the bad element have then already been added.
bool ManifestProcessor::ReadChannelNames(const Json::Value& json, const char* key, const char* error,
                                         std::vector<std::string>& names) {
    const Json::Value* list = FindMember(json, key);
    if (list == nullptr) {
        return true;
    }
    if (!list->isArray()) {
        QV_LOG_ERROR("%s", error);
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        // Declared inside the loop because the previous string was moved into the list; each
        // element starts from a fresh one.
        std::string name;
        if (!jsonvalue::ToText((*list)[i], name)) {
            QV_LOG_ERROR("%s element %u should be a channel name", key, i);
            return false;
        }
        names.push_back(std::move(name));
    }
    return true;
}

namespace {

// A required text member: absent gives the required-field error, an array or object a type error.
bool ReadRequiredText(const Json::Value& json, const char* key, const char* missingError, std::string& out) {
    const Json::Value* member = FindMember(json, key);
    if (member == nullptr) {
        QV_LOG_ERROR("%s", missingError);
        return false;
    }
    if (!jsonvalue::ToText(*member, out)) {
        QV_LOG_ERROR("%s should be a string", key);
        return false;
    }
    return true;
}

// An optional text member; absent leaves out unchanged.
bool ReadOptionalText(const Json::Value& json, const char* key, std::string& out) {
    const Json::Value* member = FindMember(json, key);
    if (member != nullptr && !jsonvalue::ToText(*member, out)) {
        QV_LOG_ERROR("%s should be a string", key);
        return false;
    }
    return true;
}

// An absent member leaves out unchanged, so the caller's initial value acts as the default.
bool ReadOptionalBool(const Json::Value& json, const char* key, bool& out) {
    const Json::Value* member = FindMember(json, key);
    if (member != nullptr && !jsonvalue::ToBool(*member, out)) {
        QV_LOG_ERROR("%s should be a boolean", key);
        return false;
    }
    return true;
}

// Tells saved configurations apart inside a "Manifests" list. An element without a ManifestType,
// or with one that is not a string, counts as an ordinary device.
bool IsConfigurationManifest(const Json::Value& json) {
    const Json::Value* type = FindMember(json, "ManifestType");
    return type != nullptr && type->isString() && type->asString() == "Configuration";
}

}  // namespace

// Needs both DeviceName and DeviceType, even for a "Configuration" element of a list. The order
// matters: the name serves the duplicate check and the messages, and the types must be parsed
// before the element types can be checked.
bool ManifestProcessor::ProcessSparseDeviceManifest(const Json::Value& json) {
    ManifestData entry;
    if (!ReadRequiredText(json, "DeviceName", "Manifest does not contain a DeviceName field which is required",
                          entry.deviceName)) {
        return false;
    }
    // Configuration elements may repeat a name. Two of them for "cam" give two neighbouring
    // entries, and one may follow a device "cam", but an ordinary device "cam" is refused once any
    // "cam" entry exists.
    if (!IsConfigurationManifest(json) && FindData(entry.deviceName) != nullptr) {
        QV_LOG_ERROR("Found duplicate entry for device %s in multi-manifest, which is forbidden",
                     entry.deviceName.c_str());
        return false;
    }
    // The name is set as the label first, so it remains when DeviceLabel is absent.
    entry.deviceLabel = entry.deviceName;
    if (!ReadOptionalText(json, "DeviceLabel", entry.deviceLabel) ||
        !ReadRequiredText(json, "DeviceType", "Manifest does not contain a DeviceType field which is required",
                          entry.deviceType)) {
        return false;
    }

    if (!ParseCommonPropertyInfo(json, entry.configuration)) {
        return false;
    }
    // An undefined element type is only reported; the device is still accepted.
    for (const auto& arrayType : entry.configuration.GetArrayTypes().GetValues()) {
        if (!IsDefinedType(entry.configuration, arrayType->element_type())) {
            const std::string name = entry.deviceName + "." + arrayType->name();
            // Raw and unconditional: the warning shows whatever the log level.
            ::LogMessage(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), kLogLevelWarning,
                         "%s has undefined element type '%s'", name.c_str(), arrayType->element_type().c_str());
        }
    }
    if (!ReadPropertiesAndSettings(json, entry)) {
        return false;
    }

    // Without this member updateHertz stays 0, which means that the device keeps its own rate.
    if (const Json::Value* rate = FindMember(json, "UpdateHertz")) {
        if (!ParseUpdateHertz(*rate, entry.updateHertz)) {
            return false;
        }
    }
    if (!ReadChannelNames(json, "ProducerChannels", "Producer Channels should be an array", entry.producerChannels) ||
        !ReadChannelNames(json, "ObserverChannels", "Observer Channels should be an array", entry.observerChannels)) {
        return false;
    }
    // A value that is not an array is passed over like an absent one. Within an array, one bad
    // channel refuses the whole device.
    const Json::Value* customChannels = FindMember(json, "CustomChannels");
    if (customChannels != nullptr && customChannels->isArray()) {
        for (const Json::Value& channel : *customChannels) {
            // The values given here last only for optional members that the channel's JSON leaves
            // out; name, label and type are overwritten by every successful parse.
            auto descriptor =
                std::make_shared<ChannelDescriptor>("undefined", "undefined", "undefined", "undefined", false, true);
            if (!ParseCustomChannel(channel, *descriptor)) {
                return false;
            }
            entry.customChannels.push_back(std::move(descriptor));
        }
    }
    // Only a real JSON boolean changes the default of true; other types are ignored without a
    // message.
    const Json::Value* automap = FindMember(json, "AutomapProducerChannels");
    if (automap != nullptr && automap->isBool()) {
        entry.automapProducerChannels = automap->asBool();
    }
    Insert(std::move(entry));
    return true;
}

// Reads a root of type "Configuration". Unlike the sparse-device reader it lets DeviceType be
// absent, leaving it empty, and refuses every repeated name. Rate, channels and type definitions
// are not read here, so the entry keeps their defaults.
bool ManifestProcessor::ProcessConfigurationManifest(const Json::Value& json) {
    ManifestData entry;
    if (!ReadRequiredText(json, "DeviceName", "Manifest does not contain a DeviceName field which is required",
                          entry.deviceName)) {
        return false;
    }
    if (FindData(entry.deviceName) != nullptr) {
        QV_LOG_ERROR("Found duplicate entry for device %s in multi-manifest, which is forbidden",
                     entry.deviceName.c_str());
        return false;
    }
    entry.deviceLabel = entry.deviceName;
    if (!ReadOptionalText(json, "DeviceLabel", entry.deviceLabel) ||
        !ReadOptionalText(json, "DeviceType", entry.deviceType) || !ReadPropertiesAndSettings(json, entry)) {
        return false;
    }
    Insert(std::move(entry));
    return true;
}

// Writes straight into the descriptor and stops at the first bad member, so after a false result
// it may be half filled and should be discarded. The label takes the channel name before
// ChannelLabel is read, which makes the name its default.
bool ManifestProcessor::ParseCustomChannel(const Json::Value& json, ChannelDescriptor& descriptor) {
    if (!ReadRequiredText(json, "ChannelName", "Custom Channel does not have a ChannelName field which is required",
                          descriptor.name)) {
        return false;
    }
    descriptor.label = descriptor.name;
    return ReadOptionalText(json, "ChannelLabel", descriptor.label) &&
           ReadRequiredText(json, "ChannelType", "Custom Channel does not have a ChannelType field which is required",
                            descriptor.type) &&
           ReadOptionalText(json, "DefaultProducer", descriptor.defaultProducer) &&
           ReadOptionalBool(json, "Resizable", descriptor.resizable) &&
           ReadOptionalBool(json, "UserVisible", descriptor.userVisible);
}

// A number is taken as it stands, without a range check; SparseDevice::SetUpdateHertz applies its
// limits when a rate is set on a device. A word is matched in lower case, so "RealTime" gives 30.
// On failure rate is left unchanged.
bool ManifestProcessor::ParseUpdateHertz(const Json::Value& json, float& rate) {
    if (json.isNumeric()) {
        rate = static_cast<float>(json.asDouble());
        return true;
    }
    if (!json.isString()) {
        QV_LOG_RAW(kLogLevelError, "UpdateHertz should be a numeric or a string");
        return false;
    }
    const std::string word = ToLower(json.asString());
    if (word == "standard") {
        rate = 10.0f;
    } else if (word == "realtime") {
        rate = 30.0f;
    } else if (word == "unlimited") {
        rate = 1001.0f;
    } else {
        QV_LOG_RAW(kLogLevelError, "UpdateHertz should be standard, realtime, or unlimited");
        return false;
    }
    return true;
}

void ManifestProcessor::Reset() {
    entries_.clear();
}

// Gives the first entry whose name is not less than deviceName, which is also where a missing name
// belongs. With entries "a" and "c", asking for "b" gives the position of "c".
std::vector<ManifestProcessor::ManifestData>::iterator ManifestProcessor::LowerBound(const std::string& deviceName) {
    return std::lower_bound(entries_.begin(), entries_.end(), deviceName,
                            [](const ManifestData& entry, const std::string& name) { return entry.deviceName < name; });
}

// The position is found in a separate statement before the entry is moved, because the search
// still needs its name. Adding a second "b" to "a", "b", "c" places it between the old "b" and
// "c".
void ManifestProcessor::Insert(ManifestData entry) {
    auto at =
        std::upper_bound(entries_.begin(), entries_.end(), entry.deviceName,
                         [](const std::string& name, const ManifestData& other) { return name < other.deviceName; });
    entries_.insert(at, std::move(entry));
}

const ManifestProcessor::ManifestData& ManifestProcessor::GetData() {
    return GetMutableData();
}

// The first entry is the one with the smallest name, not the one read first. An entry created here
// has an empty name, which sorts before every other, so later insertions keep the order. The
// reference holds only until entries_ is next changed by an insertion or Reset.
ManifestProcessor::ManifestData& ManifestProcessor::GetMutableData() {
    if (entries_.empty()) {
        QV_LOG_WARNING("No manifest data found, creating empty data...");
        entries_.emplace_back();
    } else if (entries_.size() > 1) {
        QV_LOG_WARNING("More than one manifest data entry found, returning first data entry");
    }
    return entries_.front();
}

const ManifestProcessor::ManifestData& ManifestProcessor::GetData(const std::string& deviceName) {
    return GetMutableData(deviceName);
}

// With repeated names this gives the entry that was read first. A missing name is inserted at the
// position the search returned, which keeps the list sorted without a second search. The insertion
// can move the other entries, so references obtained earlier must not be used afterwards.
ManifestProcessor::ManifestData& ManifestProcessor::GetMutableData(const std::string& deviceName) {
    auto it = LowerBound(deviceName);
    if (it != entries_.end() && it->deviceName == deviceName) {
        return *it;
    }
    QV_LOG_WARNING("Unable to find manifest entry for %s, creating empty data...", deviceName.c_str());
    ManifestData entry;
    entry.deviceName = deviceName;
    return *entries_.insert(it, std::move(entry));
}

// Looks up without creating or warning, which is why the duplicate checks use it: GetMutableData
// would add the very name being tested. The pointer is null when the name is absent, and otherwise
// lasts until entries_ changes.
const ManifestProcessor::ManifestData* ManifestProcessor::FindData(const std::string& deviceName) const {
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), deviceName,
                         [](const ManifestData& entry, const std::string& name) { return entry.deviceName < name; });
    return it != entries_.end() && it->deviceName == deviceName ? &*it : nullptr;
}

// Returns the live list rather than a copy, so later reads and Reset show through the reference.
const std::vector<ManifestProcessor::ManifestData>& ManifestProcessor::GetDatas() const {
    if (entries_.empty()) {
        QV_LOG_WARNING("Manifest datas empty");
    }
    return entries_;
}

// Writes only the label, name, type and settings; properties, channels and the update rate are not
// part of the output.
Json::Value ConfigurationManifestToJson(const ManifestProcessor::ManifestData& entry) {
    // Collecting by name gives a fixed order whatever order the settings were registered in, and
    // emplace keeps the first setting if a name occurs twice.
    std::map<std::string, std::shared_ptr<qv::cfg::ConfigurationSetting>> byName;
    for (const auto& setting : entry.configuration.GetSettings().GetValues()) {
        byName.emplace(setting->name(), setting);
    }
    Json::Value settings(Json::objectValue);
    for (const auto& [name, setting] : byName) {
        Json::Value value;
        // A setting without a value is written from the empty Variant, which does not convert and is left out.
        if (ConvertVariantToJson(setting->has_value() ? setting->value() : qv::cfg::Variant(), value)) {
            settings[name] = std::move(value);
        }
    }
    Json::Value json(Json::objectValue);
    // With no setting written, the member is present as JSON null, not as an empty object.
    json["ConfigurationSettings"] = settings.empty() ? Json::Value() : std::move(settings);
    json["DeviceLabel"] = entry.deviceLabel;
    json["DeviceName"] = entry.deviceName;
    json["DeviceType"] = entry.deviceType;
    json["ManifestType"] = "Configuration";
    return json;
}

// The result has its ManifestType at the root, so ProcessManifest routes it to
// ProcessConfigurationManifest.
std::string WriteConfigurationManifest(const ManifestProcessor::ManifestData& entry) {
    return jsonvalue::ToStyledText(ConfigurationManifestToJson(entry));
}

// Each element carries the "Configuration" type, so entries of equal names pass the duplicate
// check when the list is read back. No entries give an empty array. ProcessManifest does not look
// at Version.
std::string WriteMultiConfigurationManifest(const std::vector<ManifestProcessor::ManifestData>& entries) {
    Json::Value manifests(Json::arrayValue);
    for (const auto& entry : entries) {
        manifests.append(ConfigurationManifestToJson(entry));
    }
    Json::Value root(Json::objectValue);
    root["Manifests"] = std::move(manifests);
    root["Version"] = 2;
    return jsonvalue::ToStyledText(root);
}
