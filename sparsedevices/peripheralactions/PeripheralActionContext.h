// What actions reach through the context: the devices (each may be absent), the peripheral settings, the head
// velocity that button moves change, and the toggle requests. The owner of the input fills it, applies actions
// with it, moves the head by the velocity and consumes the toggle requests; it outlives every call into an action.
#pragma once

#include <atomic>
#include <cstdint>

#include <glm/vec3.hpp>

#include "shared/virtualdevicedatatypes/ConfigurationState.h"

class EyeTrackingSparseDevice;
class HandTrackingSparseDevice;
class HeadposeSparseDevice;
class InputSparseDevice;

// The peripheral input owner's settings.
struct PeripheralSettings {
    bool absoluteHeadposeMovement = false;
    bool absoluteControllerMovement = false;
    ConfigurationState configuration;  // "HeadposeAcceleration", "TouchPressure0", "TouchPressure1", ...
};

class PeripheralActionContext {
public:
    static constexpr int32_t kControllers = 2;
    static constexpr int32_t kTouches = 2;

    PeripheralActionContext() = default;
    PeripheralActionContext(const PeripheralActionContext&) = delete;
    PeripheralActionContext& operator=(const PeripheralActionContext&) = delete;

    HeadposeSparseDevice* GetHeadposeDevice() const { return headposeDevice; }
    EyeTrackingSparseDevice* GetEyeTrackingDevice() const { return eyeTrackingDevice; }
    HandTrackingSparseDevice* GetHandTrackingDevice() const { return handTrackingDevice; }
    InputSparseDevice* GetInputDevice() const { return inputDevice; }
    // Null when the owner has no settings; actions then use their defaults.
    PeripheralSettings* GetSettings() const { return settings; }
    bool IsAbsoluteHeadposeMovement() const { return settings != nullptr && settings->absoluteHeadposeMovement; }
    bool IsAbsoluteControllerMovement() const { return settings != nullptr && settings->absoluteControllerMovement; }

    // Read and written without a lock: only the thread that applies actions uses it.
    glm::vec3 GetHeadposeVelocity() const { return headVelocity; }
    void SetHeadposeVelocity(const glm::vec3& velocity) { headVelocity = velocity; }

    void RequestToggleAbsoluteHeadposeMovement() { toggleAbsoluteHeadposeMovementRequested.exchange(true); }
    void RequestToggleAbsoluteControllerMovement() { toggleAbsoluteControllerMovementRequested.exchange(true); }
    // For the owner: true once per request.
    bool TakeToggleAbsoluteHeadposeMovementRequest() { return toggleAbsoluteHeadposeMovementRequested.exchange(false); }
    bool TakeToggleAbsoluteControllerMovementRequest() {
        return toggleAbsoluteControllerMovementRequested.exchange(false);
    }

    // False, and ignored when setting, for an index other than 0 or 1.
    bool GetTouchPressureActive(int32_t controller, int32_t touch) const;
    void SetTouchPressureActive(int32_t controller, int32_t touch, bool active);

    PeripheralSettings* settings = nullptr;  // not owned
    bool touchPressureActive[kControllers][kTouches] = {{false, false}, {false, false}};
    HandTrackingSparseDevice* handTrackingDevice = nullptr;  // devices: not owned, null when absent
    HeadposeSparseDevice* headposeDevice = nullptr;
    InputSparseDevice* inputDevice = nullptr;
    EyeTrackingSparseDevice* eyeTrackingDevice = nullptr;
    std::atomic<bool> toggleAbsoluteHeadposeMovementRequested{false};
    std::atomic<bool> toggleAbsoluteControllerMovementRequested{false};
    glm::vec3 headVelocity{0.0f, 0.0f, 0.0f};
};
