#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"

// Reads a sparse-device manifest (a file with "Includes", or text) into the application part and one entry per
// device, and writes saved device configurations ("Configuration" manifests). After a successful read the
// entries are sorted by device name (byte order); lookups by name rely on it.
class ManifestProcessor {
public:
    struct ApplicationData {
        std::string applicationName;
        std::string applicationLabel;
        bool noAutoMapping = false;  // set by the host from its command line; the reader never writes it
    };

    // One device entry.
    struct ManifestData {
        std::string deviceType;
        std::string deviceName;
        std::string deviceLabel;
        float updateHertz = 0.0f;  // 0 or less: the device keeps its own rate
        std::vector<std::string> producerChannels;
        std::vector<std::string> observerChannels;
        // Shared by every copy of the entry. A device gives its channel factory copies of these descriptors,
        // so each copy of the entry can start a device and none of them is left pointing at freed memory.
        std::vector<std::shared_ptr<ChannelDescriptor>> customChannels;
        ConfigurationState configuration;
        bool automapProducerChannels = true;
    };

    // An empty path reads nothing and succeeds.
    bool ProcessManifest(const std::string& path);
    bool ProcessManifest(const char* path) { return ProcessManifest(std::string(path != nullptr ? path : "")); }
    bool ProcessManifest(const Json::Value& root);
    // Text without "Includes" resolution.
    bool ProcessManifestString(const std::string& text);
    bool ProcessSparseDeviceManifest(const Json::Value& json);
    bool ProcessConfigurationManifest(const Json::Value& json);
    static bool ParseCustomChannel(const Json::Value& json, ChannelDescriptor& descriptor);
    static bool ParseUpdateHertz(const Json::Value& json, float& rate);

    // Removes every entry; the application part stays.
    void Reset();

    // The first entry (created when there is none).
    const ManifestData& GetData();
    // The entry of that name, created at its sorted place when absent.
    const ManifestData& GetData(const std::string& deviceName);
    const ManifestData* FindData(const std::string& deviceName) const;
    const std::vector<ManifestData>& GetDatas() const;
    ManifestData& GetMutableData();
    ManifestData& GetMutableData(const std::string& deviceName);
    std::vector<ManifestData>& GetMutableDatas() { return entries_; }
    const ApplicationData& GetApplicationData() const { return application_; }
    ApplicationData& GetMutableApplicationData() { return application_; }

private:
    std::vector<ManifestData>::iterator LowerBound(const std::string& deviceName);
    // Inserts after any entries of the same name, so entries of equal names keep their reading order.
    void Insert(ManifestData entry);
    bool ReadApplicationText(const Json::Value& root, const char* key, const char* fallback, std::string& out);
    static bool ReadChannelNames(const Json::Value& json, const char* key, const char* error,
                                 std::vector<std::string>& names);
    static bool ReadPropertiesAndSettings(const Json::Value& json, ManifestData& entry);

    ApplicationData application_;
    std::vector<ManifestData> entries_;
};

// The "Configuration" manifest of one entry as JSON, and the written texts of one or several entries.
Json::Value ConfigurationManifestToJson(const ManifestProcessor::ManifestData& entry);
std::string WriteConfigurationManifest(const ManifestProcessor::ManifestData& entry);
std::string WriteMultiConfigurationManifest(const std::vector<ManifestProcessor::ManifestData>& entries);
