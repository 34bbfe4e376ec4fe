/*
 * Drives a list of devices by calling their Update in turn until the expected event types have
 * been seen and then stayed away for a quiet period. A tracker registered on the devices'
 * dispatchers is the link between events and loop: its handler fills the shared set of seen types
 * and raises a flag, which the loop clears before each pass and reads after it. The devices, the
 * type list and the set must outlive the tracker, which holds plain pointers to them.
 */
#include "sparsedevices/sparsedevice/UpdateDevicesAndDetectEvents.h"

#include <limits>

#include "logging/Logger.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/EventDispatcher.h"
#include "shared/utils/StringUtils.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/StatsCollector.h"
#include "vdsevents.pb.h"

DeviceEventHandlerTracker::DeviceEventHandlerTracker(std::vector<SparseDevice*>* devices,
                                                     std::vector<std::string>* expectedTypes,
                                                     std::set<std::string>* seenTypes)
    : devices_(devices), expectedTypes_(expectedTypes), seenTypes_(seenTypes) {
    // The function captures this, so it must not be called after the tracker is gone. The one
    // shared pointer is kept because the destructor passes it again to remove the registrations.
    handler_ = std::make_shared<std::function<bool(AMessage*)>>([this](AMessage* event) { return OnEvent(event); });
    for (SparseDevice* device : *devices_) {
        if (EventDispatcher* dispatcher = device->GetEventDispatcher()) {
            for (const std::string& type : *expectedTypes_) {
                dispatcher->AddHandler(type, handler_);
            }
        }
    }
}

// Walks the same two lists as the constructor, so neither may change while the tracker lives, or a
// registration would stay behind.
DeviceEventHandlerTracker::~DeviceEventHandlerTracker() {
    for (SparseDevice* device : *devices_) {
        if (EventDispatcher* dispatcher = device->GetEventDispatcher()) {
            for (const std::string& type : *expectedTypes_) {
                dispatcher->RemoveHandler(type, handler_);
            }
        }
    }
    handler_.reset();
}

bool DeviceEventHandlerTracker::OnEvent(AMessage* event) {
    QV_LOG_VERBOSE("Saw event %s", PeerText(event->GetType()).c_str());
    seenTypes_->insert(event->GetType());
    sawEvent = true;
    return true;
}

namespace {

// Saturates: a time-out too long to count in nanoseconds is as good as endless, and must not wrap into one that
// has already passed.
int64_t MillisecondsToNanoseconds(int64_t ms) {
    // The largest count whose product still fits: 9223372036854 ms gives 9223372036854000000 ns,
    // while one millisecond more would overflow.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
    if (ms > kLimit)
        return std::numeric_limits<int64_t>::max();
    if (ms < -kLimit)
        return std::numeric_limits<int64_t>::min();
    return ms * 1000000;
}

}  // namespace

bool UpdateDevicesAndDetectEvents(std::vector<SparseDevice*>& devices, int64_t timeoutMs, int64_t quietPeriodMs) {
    if (devices.empty()) {
        QV_LOG_WARNING("No devices in list");
        return true;
    }
    QV_LOG_VERBOSE("Waiting to see events before considering the device initialized");
    std::vector<std::string> expectedTypes{qv::dov::DeviceRegisteredEvent().GetTypeName()};
    std::set<std::string> seenTypes;
    if (quietPeriodMs == std::numeric_limits<int64_t>::max()) {
        // For example, a time-out of 10000 ms gives a quiet period of 2500 ms.
        quietPeriodMs = timeoutMs / 4;
    }
    const int64_t timeoutNs = MillisecondsToNanoseconds(timeoutMs);
    const int64_t quietNs = MillisecondsToNanoseconds(quietPeriodMs);
    const int64_t start = StatsCollector::NowNs();
    int64_t lastEventTime = start;

    bool result = false;
    {
        DeviceEventHandlerTracker tracker(&devices, &expectedTypes, &seenTypes);
        for (;;) {
            const int64_t now = StatsCollector::NowNs();
            // Comparing sizes is enough, since the set holds a type once and the handler is
            // registered for expected types only. From here on the time-out is no longer looked
            // at; only the quiet period or a failed update ends the loop.
            if (seenTypes.size() == expectedTypes.size()) {
                // Elapsed times compared, so that a huge period cannot overflow the sum.
                if (now - lastEventTime > quietNs) {
                    result = true;
                    break;
                }
            } else if (now - start > timeoutNs) {
                if (seenTypes.empty()) {
                    QV_LOG_WARNING("Failed to see any expected events");
                } else {
                    QV_LOG_WARNING("Failed to see all the expected events");
                }
                result = false;
                break;
            }
            tracker.sawEvent = false;
            bool failed = false;
            for (SparseDevice* device : devices) {
                if (!device->Update()) {
                    failed = true;
                    break;
                }
            }
            if (failed) {
                result = false;
                break;
            }
            if (tracker.sawEvent) {
                // Uses the time taken before the pass, so the quiet period counts from the start
                // of the last pass that saw an event.
                lastEventTime = now;
            }
        }
    }
    return result;
}
