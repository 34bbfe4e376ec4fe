// The kinds of sparse device, the identity record each device reports to the server, and a device's states.
#pragma once

#include <cstdint>
#include <string>

// The text of each value is the device type name of manifests, server descriptions and type queries.
enum class SparseDeviceType : int32_t {
    Generic = 0,
    Shim = 1,
    VirtualRoomServer = 2,
    Audio = 3,
    EyeTracking = 4,
    Gestures = 5,
    GraphicsView = 6,
    HandTracking = 7,
    Headpose = 8,
    Meshing = 9,
    Peripheral = 10,
    Planes = 11,
    Playback = 12,
    Raycast = 13,
    Recorder = 14,
    Input = 15,
    LifecycleManager = 16,
    Identity = 17,
    ImageTracking = 18,
    PersistentCoordFrame = 19,
    VirtualRoomPeripheral = 20,
};

// Exact, case-sensitive; any other text (the empty one too) gives Generic.
SparseDeviceType StringToSparseDeviceType(const std::string& text);
// A value outside the table gives "Generic".
std::string SparseDeviceTypeToString(SparseDeviceType type);

// Who the device is: what it registers with and what its host hands out.
struct SparseDeviceDescriptor {
    std::string name = "unknown device";
    SparseDeviceType type = SparseDeviceType::Generic;
    std::string label;
    uint32_t applicationId = 0;      // the hosting application's id for ordinary devices
    uint32_t shimApplicationId = 0;  // the hosting application's id when the device is a shim
};

enum class SparseDeviceState : int32_t {
    Uninitialised = 0,  // not registered with the server
    Registered = 1,     // registered; channels not yet
    Running = 2,        // channels registered and initialisation reported
    Pruned = 3,         // the server unregistered the device
};
