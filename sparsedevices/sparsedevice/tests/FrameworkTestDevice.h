// A small device built on the framework for the end-to-end tests: it counts its hooks, records the device events
// the server relays to it, and can be told to fail or throw.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/EventDispatcher.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "vdsevents.pb.h"

struct TestDeviceControls {
    std::atomic<int> initCalls{0};
    std::atomic<int> postInits{0};
    std::atomic<int> updates{0};
    std::atomic<int> failInitOnCall{-1};  // the device's own Init fails on this call (after the base registered)
    std::atomic<bool> throwInInit{false};
    std::atomic<bool> throwInUpdate{false};
    std::atomic<bool> failUpdate{false};  // OnUpdate returns false, so the device's Update does
    std::atomic<float> maximumUpdateHertz{std::numeric_limits<float>::max()};

    std::mutex mutex;
    std::vector<qv::dov::DeviceEvent> deviceEvents;

    std::vector<qv::dov::DeviceEvent> DeviceEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return deviceEvents;
    }
};

class FrameworkTestDevice : public SparseDevice {
public:
    explicit FrameworkTestDevice(std::shared_ptr<TestDeviceControls> controls)
        : SparseDevice(SparseDeviceType::Generic), controls_(std::move(controls)) {}

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override {
        const int call = ++controls_->initCalls;
        if (controls_->throwInInit.load()) {
            throw std::runtime_error("test device refuses to build");
        }
        if (!SparseDevice::Init(entry, application)) {
            return false;
        }
        if (call == controls_->failInitOnCall.load()) {
            return false;
        }
        GetEventDispatcher()->AddHandler(qv::dov::DeviceEvent().GetTypeName(), [this](AMessage* message) {
            qv::dov::DeviceEvent event;
            if (!GetServerEventListener()->GetContext()->DecodeMessage(message, event)) {
                return false;
            }
            std::lock_guard<std::mutex> lock(controls_->mutex);
            controls_->deviceEvents.push_back(event);
            return true;
        });
        return true;
    }

    bool OnPostInit() override {
        ++controls_->postInits;
        return true;
    }

    bool OnUpdate() override {
        ++controls_->updates;
        if (controls_->throwInUpdate.load()) {
            throw std::runtime_error("test device update failed");
        }
        return !controls_->failUpdate.load();
    }

    float GetMaximumUpdateHertz() const override { return controls_->maximumUpdateHertz.load(); }

private:
    std::shared_ptr<TestDeviceControls> controls_;
};
