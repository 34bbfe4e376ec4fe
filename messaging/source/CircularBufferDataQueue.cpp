/*
 * Holds incoming data items in a ring buffer between the thread that pushes and the one that pops.
 * The public calls take the mutex for their whole length, so a drain or resize never interleaves
 * with a push.
 */
#include "messaging/include/CircularBufferDataQueue.h"

#include "logging/Logger.h"

void CircularBufferDataQueue::PushNewData(const std::shared_ptr<IData>& data) {
    std::lock_guard<std::mutex> lock(mutex);
    PushNewDataImplementation(data);
}

// The caller must hold the mutex already; it is a plain std::mutex, so locking it again here would
// be undefined behaviour.
void CircularBufferDataQueue::PushNewDataImplementation(const std::shared_ptr<IData>& data) {
    if (buffer.IsFull()) {
        QV_LOG_VERBOSE("Observer buffer full - older data will be discarded.");
    }
    buffer.PushBack(data);
}

// Appends oldest first and keeps what items already held; the result tells whether anything was
// added.
bool CircularBufferDataQueue::PopAllData(std::list<std::shared_ptr<IData>>& items) {
    std::lock_guard<std::mutex> lock(mutex);
    bool any = false;
    std::shared_ptr<IData> item;
    while (buffer.PopFront(item)) {
        items.push_back(std::move(item));
        any = true;
    }
    return any;
}

// Takes one item from the back; the older ones stay queued.
std::shared_ptr<IData> CircularBufferDataQueue::PopNewestData() {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<IData> item;
    buffer.PopBack(item);
    return item;
}

std::shared_ptr<IData> CircularBufferDataQueue::PopOldestData() {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<IData> item;
    buffer.PopFront(item);
    return item;
}

void CircularBufferDataQueue::ClearData() {
    std::lock_guard<std::mutex> lock(mutex);
    buffer.Clear();
}

void CircularBufferDataQueue::Resize(uint64_t capacity) {
    std::lock_guard<std::mutex> lock(mutex);
    buffer.Resize(capacity);
}
