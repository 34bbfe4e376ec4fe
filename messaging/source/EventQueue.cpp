/*
 * Keeps received events in one list per type name, under a mutex, until someone takes them. Each
 * list is in order of arrival. An empty type name in the take calls means the first list found
 * that has events, not the events of all types.
 */
#include "messaging/include/EventQueue.h"

#include <utility>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"

void EventQueue::QueueEvent(AMessage* message) {
    if (message == nullptr) {
        return;
    }
    QV_LOG_TRACE("Queueing %s event", PeerText(message->GetType()).c_str());
    // The queue takes ownership of the raw pointer here, so the caller must not delete the message
    // afterwards.
    std::shared_ptr<AMessage> owned(message);
    std::lock_guard<std::mutex> lock(mutex);
    events[owned->GetType()].push_back(std::move(owned));
}

// The mutex must be held by the caller, also while the returned pointer is used. Taken lists stay
// in the map as empty ones, so emptiness is tested here and a non-null result has at least one
// event.
EventQueue::EventList* EventQueue::ChooseList(const std::string& typeName) {
    if (typeName.empty()) {
        for (auto& entry : events) {
            if (!entry.second.empty()) {
                return &entry.second;
            }
        }
        return nullptr;
    }
    auto found = events.find(typeName);
    return found != events.end() && !found->second.empty() ? &found->second : nullptr;
}

std::list<std::shared_ptr<AMessage>> EventQueue::TakeAllEvents(const std::string& typeName) {
    std::lock_guard<std::mutex> lock(mutex);
    EventList taken;
    if (EventList* list = ChooseList(typeName)) {
        // Swapping empties the stored list without copying its events.
        taken.swap(*list);
        QV_LOG_VERBOSE("Taking %u %s events", static_cast<unsigned>(taken.size()), typeName.c_str());
    }
    return taken;
}

std::shared_ptr<AMessage> EventQueue::TakeNextEvent(const std::string& typeName) {
    std::lock_guard<std::mutex> lock(mutex);
    EventList* list = ChooseList(typeName);
    if (list == nullptr) {
        return nullptr;
    }
    std::shared_ptr<AMessage> event = std::move(list->front());
    list->pop_front();
    QV_LOG_VERBOSE("Taking %s event", PeerText(event->GetType()).c_str());
    return event;
}

void EventQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
}
