/*
 * Moves messages from a pipe listener into an event queue and lets a caller wait for one type.
 * Messages of other types that arrive during the wait stay queued for later calls.
 */
#include "messaging/include/EventMonitor.h"

#include <chrono>

#include "logging/Logger.h"
#include "messaging/include/AMessagePipe.h"

EventMonitor::EventMonitor(AMessagePipeEventListener* listener_) : listener(listener_) {}

// Waits up to timeoutMs for the first message only, then drains what is already there with a
// timeout of 0. A timeout also returns true; false means a missing or closing listener, or a
// receive error.
bool EventMonitor::ConsumeEvents(int64_t timeoutMs) {
    if (listener == nullptr || listener->IsClosing()) {
        return false;
    }
    bool timedOut = false;
    AMessage* message = listener->ReceiveNext(timeoutMs, &timedOut);
    if (message != nullptr) {
        do {
            queue.QueueEvent(message);
            message = listener->ReceiveNext(0, &timedOut);
        } while (message != nullptr);
        return true;
    }
    if (timedOut) {
        return true;
    }
    QV_LOG_ERROR("Error on event listener waiting for events");
    return false;
}

std::shared_ptr<AMessage> EventMonitor::WaitForEvent(const std::string& typeName, int64_t timeoutMs) {
    if (std::shared_ptr<AMessage> event = queue.TakeNextEvent(typeName)) {
        return event;
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so unrelated events cannot prolong the wait: with 100 ms and
    // another event after 30 ms, the next round waits at most 70. A negative timeout counts as 0,
    // which still polls the listener once.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int64_t remaining = timeoutMs < 0 ? 0 : timeoutMs;
    for (;;) {
        if (!ConsumeEvents(remaining)) {
            return nullptr;
        }
        if (std::shared_ptr<AMessage> event = queue.TakeNextEvent(typeName)) {
            return event;
        }
        remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) {
            return nullptr;
        }
    }
}
