// Pulls what an event listener has received into an EventQueue and waits for events of one type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/include/EventQueue.h"

class AMessagePipeEventListener;

class EventMonitor {
public:
    // The listener stays the pipe provider's.
    explicit EventMonitor(AMessagePipeEventListener* listener);

    // Waits up to the time-out for one event, then takes whatever else is there without waiting. False when the
    // listener is closing or receiving failed; true when events were queued or the wait ran out.
    bool ConsumeEvents(int64_t timeoutMs);
    // The oldest event of the type, waiting up to the time-out; events of other types stay queued.
    std::shared_ptr<AMessage> WaitForEvent(const std::string& typeName, int64_t timeoutMs);

    EventQueue& GetQueue() { return queue; }

private:
    AMessagePipeEventListener* listener;
    EventQueue queue;
};
