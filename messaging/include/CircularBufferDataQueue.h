// The bounded queue in which an observer channel keeps received items until its device takes them. A full queue
// overwrites its oldest item; every operation holds the queue's mutex, so another thread may pop.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "messaging/include/ChannelData.h"
#include "messaging/include/CircularBuffer.h"

class CircularBufferDataQueue {
public:
    static constexpr uint64_t kCapacity = 20;

    CircularBufferDataQueue() : buffer(kCapacity) {}

    void PushNewData(const std::shared_ptr<IData>& data);
    // Appends every queued item, oldest first, behind what the list already holds; true when there was one.
    bool PopAllData(std::list<std::shared_ptr<IData>>& items);
    // Empty pointers when the queue is empty.
    std::shared_ptr<IData> PopNewestData();
    std::shared_ptr<IData> PopOldestData();
    void ClearData();
    void Resize(uint64_t capacity);

private:
    void PushNewDataImplementation(const std::shared_ptr<IData>& data);

    std::mutex mutex;
    CircularBuffer<std::shared_ptr<IData>> buffer;
};
