// Received event messages kept per protobuf type name, first in first out within a type; safe from several threads.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "messaging/include/AMessage.h"

class EventQueue {
public:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Takes ownership of the message.
    void QueueEvent(AMessage* message);
    // Every queued event of the type, oldest first. An empty type name takes those of one type that has any.
    std::list<std::shared_ptr<AMessage>> TakeAllEvents(const std::string& typeName);
    // The oldest event of the type (any one type for an empty name), or null.
    std::shared_ptr<AMessage> TakeNextEvent(const std::string& typeName);
    void Clear();

private:
    using EventList = std::list<std::shared_ptr<AMessage>>;
    // Under the mutex: the list to take from, or null.
    EventList* ChooseList(const std::string& typeName);

    std::mutex mutex;
    std::unordered_map<std::string, EventList> events;
};
