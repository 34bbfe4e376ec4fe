#include "sparsedevices/sparsedevice/fuzz/ManifestFuzzEntry.h"

#include <string>
#include <vector>

#include "logging/Logger.h"
#include "properties.pb.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void ExerciseEntry(ManifestProcessor::ManifestData entry) {
    ConfigurationState& configuration = entry.configuration;

    qv::cfg::CommonPropertyInfo info;
    FillCommonPropertyInfo(configuration, info);
    std::string bytes;
    info.SerializePartialToString(&bytes);

    // Read every property (creating its setting), then store each value back through the clamping path.
    for (const auto& property : configuration.GetProperties().GetValues()) {
        const std::string& name = property->common_property().name();
        qv::cfg::Variant value = configuration.GetValue(name);
        VariantToString(value, true);
        CoerceVariantToType(value, property->common_property().type(), configuration);
        configuration.SetValue(name, value);
    }

    const std::string written = WriteConfigurationManifest(entry);
    ManifestProcessor reread;
    if (reread.ProcessManifestString(written)) {
        const ManifestProcessor::ManifestData& copy = reread.GetData();
        Require(copy.deviceName == entry.deviceName);
        Require(copy.deviceLabel == entry.deviceLabel);
    }
}

}  // namespace

void SilenceLogForFuzzing() {
    Logger::Instance().SetLevel(kLogLevelFatal);
    Logger::Instance().SetFilter([](const LogRecord&) { return false; });
}

int FuzzManifestText(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(text)) {
        Require(processor.GetDatas().empty());  // a failed read leaves nothing behind
        return 0;
    }
    const std::vector<ManifestProcessor::ManifestData>& entries = processor.GetDatas();
    for (size_t i = 1; i < entries.size(); ++i) {
        Require(!(entries[i].deviceName < entries[i - 1].deviceName));
    }
    for (const auto& entry : entries) {
        Require(processor.FindData(entry.deviceName) != nullptr);
        ExerciseEntry(entry);  // a copy: the processor's entries must not be changed through it
    }

    const std::string multi = WriteMultiConfigurationManifest(entries);
    ManifestProcessor reread;
    if (reread.ProcessManifestString(multi)) {
        Require(reread.GetDatas().size() == entries.size());
    }
    return 0;
}
