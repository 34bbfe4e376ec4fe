// Updating freshly started devices by hand until the server has announced their registrations and its event
// stream has gone quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AMessage;
class SparseDevice;

// Runs on the thread that owns the devices. A quiet period of INT64_MAX means a quarter of the time-out. True once
// every expected event type was seen and no event came for the quiet period; false on time-out or when an update
// fails.
bool UpdateDevicesAndDetectEvents(std::vector<SparseDevice*>& devices, int64_t timeoutMs, int64_t quietPeriodMs);

// For the time of a wait: one handler, registered for every expected type on every listed device's dispatcher.
class DeviceEventHandlerTracker {
public:
    DeviceEventHandlerTracker(std::vector<SparseDevice*>* devices, std::vector<std::string>* expectedTypes,
                              std::set<std::string>* seenTypes);
    virtual ~DeviceEventHandlerTracker();
    DeviceEventHandlerTracker(const DeviceEventHandlerTracker&) = delete;
    DeviceEventHandlerTracker& operator=(const DeviceEventHandlerTracker&) = delete;

    bool OnEvent(AMessage* event);

    bool sawEvent = false;

private:
    std::vector<SparseDevice*>* devices_;
    std::vector<std::string>* expectedTypes_;
    std::set<std::string>* seenTypes_;
    std::shared_ptr<std::function<bool(AMessage*)>> handler_;
};
