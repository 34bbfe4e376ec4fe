/*
 * Converts between device types and their text through one table, indexed by the numeric value of
 * the enum.
 */
#include "sparsedevices/sparsedevice/SparseDeviceType.h"

#include <array>
#include <string_view>

namespace {

// The position is the enum value: entry 3 is "Audio" because Audio = 3. A new type needs the same
// index in both, and the array size raised with it.
constexpr std::array<std::string_view, 21> kTypeNames = {
    "Generic",
    "Shim",
    "VirtualRoomServer",
    "Audio",
    "EyeTracking",
    "Gestures",
    "GraphicsView",
    "HandTracking",
    "Headpose",
    "Meshing",
    "Peripheral",
    "Planes",
    "Playback",
    "Raycast",
    "Recorder",
    "Input",
    "LifecycleManager",
    "Identity",
    "ImageTracking",
    "PersistentCoordFrame",
    "VirtualRoomPeripheral",
};

}  // namespace

SparseDeviceType StringToSparseDeviceType(const std::string& text) {
    for (size_t i = 0; i < kTypeNames.size(); ++i) {
        if (text == kTypeNames[i]) {
            return static_cast<SparseDeviceType>(i);
        }
    }
    return SparseDeviceType::Generic;
}

std::string SparseDeviceTypeToString(SparseDeviceType type) {
    const auto index = static_cast<int32_t>(type);
    // Checked before indexing, since an integer cast to the enum, such as -1 or 21, would read
    // outside the table.
    if (index < 0 || index >= static_cast<int32_t>(kTypeNames.size())) {
        return std::string(kTypeNames[0]);
    }
    return std::string(kTypeNames[static_cast<size_t>(index)]);
}
