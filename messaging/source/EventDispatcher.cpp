/*
 * Calls the handlers registered for a message's type name. ProcessEvents walks the registered
 * types, takes the queued events of each one and passes them to Dispatch, so events of a type that
 * was never registered stay in the queue. Events therefore run grouped by type, not in the overall
 * order of arrival.
 */
#include "messaging/include/EventDispatcher.h"

#include <utility>

#include "logging/Logger.h"
#include "messaging/include/EventQueue.h"
#include "shared/utils/StringUtils.h"

EventDispatcher::EventDispatcher(AMessageContext* context_) : context(context_) {}

EventHandlerRegistration EventDispatcher::AddHandler(const std::string& typeName, const SharedEventHandler& handler) {
    handlers[typeName].push_back(handler);
    return EventHandlerRegistration{typeName, handler};
}

EventHandlerRegistration EventDispatcher::AddHandler(const std::string& typeName, EventHandler handler) {
    return AddHandler(typeName, std::make_shared<EventHandler>(std::move(handler)));
}

// Compares shared pointers, not the functions behind them, so pass the handler from the
// registration. One call removes one entry; a handler added twice needs two calls, and an unknown
// one changes nothing.
void EventDispatcher::RemoveHandler(const std::string& typeName, const SharedEventHandler& handler) {
    std::vector<SharedEventHandler>& list = handlers[typeName];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == handler) {
            list.erase(it);
            return;
        }
    }
}

// A null message and a type without handlers both count as success.
bool EventDispatcher::Dispatch(AMessage* message) {
    if (message == nullptr) {
        return true;
    }
    // A copy: each handler stays alive for its call, and a handler that changes the registrations of this type
    // cannot disturb the walk.
    const std::vector<SharedEventHandler> list = handlers[message->GetType()];
    bool result = true;
    for (const SharedEventHandler& handler : list) {
        if (!handler) {
            continue;
        }
        // Called before its result is combined: with results true, false, true all three handlers
        // run and Dispatch returns false.
        const bool handled = (*handler)(message);
        result = handled && result;
    }
    return result;
}

bool EventDispatcher::ProcessEvents(EventQueue& queue) {
    bool result = true;
    for (const auto& entry : handlers) {
        if (entry.first.empty()) {
            continue;  // an empty name would take events of some other type from the queue
        }
        for (const std::shared_ptr<AMessage>& event : queue.TakeAllEvents(entry.first)) {
            if (!Dispatch(event.get())) {
                QV_LOG_ERROR("Failed to process event message %s", PeerText(event->GetType()).c_str());
                result = false;
            }
        }
    }
    return result;
}
