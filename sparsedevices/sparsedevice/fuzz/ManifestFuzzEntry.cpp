/*
 * Checks the manifest reader and writers against each other on arbitrary input. Text that reads is
 * checked for entry order and lookup by name, then each entry is exercised on its own and written
 * back, and finally all entries are written together and read again. A broken rule traps, which
 * ends the process; a written text that the reader refuses is accepted, and its comparisons are
 * skipped.
 */
#include "sparsedevices/sparsedevice/fuzz/ManifestFuzzEntry.h"

#include <string>
#include <vector>

#include "logging/Logger.h"
#include "properties.pb.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

namespace {

// A trap, unlike assert, also stops builds that define NDEBUG.
void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// jsoncpp's writer replaces bytes that are not UTF-8 by U+FFFD, so only UTF-8 texts survive the written form.
bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte 0x80.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1F, leaving 3, and the
        // second byte adds 0x29, which makes 0xE9.
        uint32_t codepoint = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 0x2) {
                return false;
            }
            codepoint = (codepoint << 6) | (next & 0x3Fu);
        }
        // Indexed by length, the least code point that needs that many bytes. It rejects overlong
        // forms: C0 80 decodes to 0, below 0x80.
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codepoint < smallest[length] || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Takes the entry by value because storing the values back changes its configuration before it is
// written.
void ExerciseEntry(ManifestProcessor::ManifestData entry) {
    ConfigurationState& configuration = entry.configuration;

    qv::cfg::CommonPropertyInfo info;
    FillCommonPropertyInfo(configuration, info);
    std::string bytes;
    // The partial form does not insist on required fields; the bytes are not compared with
    // anything.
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
        Require(copy.deviceName == entry.deviceName || !IsUtf8(entry.deviceName));
        Require(copy.deviceLabel == entry.deviceLabel || !IsUtf8(entry.deviceLabel));
    }
}

}  // namespace

void SilenceLogForFuzzing() {
    Logger::Instance().SetLevel(kLogLevelFatal);
    Logger::Instance().SetFilter([](const LogRecord&) { return false; });
}

int FuzzManifestText(const uint8_t* data, size_t size) {
    // Built with an explicit size, so zero bytes inside the input are kept.
    const std::string text(reinterpret_cast<const char*>(data), size);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(text)) {
        Require(processor.GetDatas().empty());  // a failed read leaves nothing behind
        return 0;
    }
    const std::vector<ManifestProcessor::ManifestData>& entries = processor.GetDatas();
    for (size_t i = 1; i < entries.size(); ++i) {
        // Names must not descend; equal neighbours pass.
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
