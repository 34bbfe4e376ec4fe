// Maps event type names to handlers and calls the handlers of an event's type, in registration order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messaging/include/AMessage.h"

class AMessageContext;
class EventQueue;

// True: handled. A handler's identity is its shared object; one object may serve several types and dispatchers.
using EventHandler = std::function<bool(AMessage*)>;
using SharedEventHandler = std::shared_ptr<EventHandler>;

// Returned by AddHandler; dropping it does not remove the handler.
struct EventHandlerRegistration {
    std::string typeName;
    SharedEventHandler handler;
};

class EventDispatcher {
public:
    explicit EventDispatcher(AMessageContext* context);

    // No duplicate check: a handler registered twice runs twice.
    EventHandlerRegistration AddHandler(const std::string& typeName, const SharedEventHandler& handler);
    EventHandlerRegistration AddHandler(const std::string& typeName, EventHandler handler);
    // Removes the first registration of this very handler object under the type.
    void RemoveHandler(const std::string& typeName, const SharedEventHandler& handler);
    // True when every handler of the message's type returned true (also when there is none). Every handler runs.
    bool Dispatch(AMessage* message);
    // Dispatches the queued events of every type that has an entry here, type by type in name order; false when
    // any dispatch failed.
    bool ProcessEvents(EventQueue& queue);

    AMessageContext* GetContext() const { return context; }

private:
    AMessageContext* context;
    std::map<std::string, std::vector<SharedEventHandler>> handlers;
};
