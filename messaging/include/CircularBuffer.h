// A fixed-capacity ring: pushing into a full ring overwrites its oldest element. Not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "logging/Logger.h"

// Elements sit in a heap array used as a ring, and the two indices and the count together describe
// the occupied stretch. The rule every method keeps is that writeIndex equals readIndex plus
// count, wrapped at the capacity. Equal indices therefore mean either empty or full, and only the
// count tells which. Pushes and PopBack move the write end, PopFront moves the read end, and
// vacated slots are reset to T() so that they hold on to nothing.
template <class T>
class CircularBuffer {
public:
    static constexpr uint64_t kDefaultCapacity = 20;

    explicit CircularBuffer(uint64_t requestedCapacity) : capacity(requestedCapacity) {
        if (capacity == 0) {
            QV_LOG_WARNING("Zero capacity passed to circular buffer. Using the default of %llu instead.",
                           static_cast<unsigned long long>(kDefaultCapacity));
            capacity = kDefaultCapacity;
        }
        // The slots are value-initialised, so T must be default-constructible as well as
        // assignable.
        items = std::make_unique<T[]>(capacity);
    }

    ~CircularBuffer() { Clear(); }

    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    void PushBack(const T& element) {
        items[writeIndex] = element;
        writeIndex = Next(writeIndex);
        if (count == capacity) {
            // The slot just written held the oldest element; the next oldest now follows it.
            readIndex = writeIndex;
        } else {
            ++count;
        }
    }

    bool PopFront(T& out) {
        if (count == 0) {
            return false;
        }
        out = std::move(items[readIndex]);
        items[readIndex] = T();
        readIndex = Next(readIndex);
        --count;
        return true;
    }

    bool PopBack(T& out) {
        if (count == 0) {
            return false;
        }
        // writeIndex is the next free slot, so the newest element lies one step behind it,
        // wrapping from 0 to capacity - 1.
        writeIndex = Previous(writeIndex);
        out = std::move(items[writeIndex]);
        items[writeIndex] = T();
        --count;
        return true;
    }

    // Releases the elements oldest first.
    void Clear() {
        for (uint64_t index = readIndex; count > 0; index = Next(index)) {
            items[index] = T();
            --count;
        }
        readIndex = 0;
        writeIndex = 0;
    }

    bool IsFull() const { return count == capacity; }
    bool IsEmpty() const { return count == 0; }
    uint64_t Count() const { return count; }
    uint64_t Capacity() const { return capacity; }

    // Keeps the newest elements that fit, oldest first at the end of the new array; drops the rest.
    void Resize(uint64_t newCapacity) {
        if (newCapacity == 0 || newCapacity == capacity) {
            QV_LOG_WARNING("Resize ignored. Reason: %s",
                           newCapacity == 0 ? "capacity is zero" : "new capacity is identical to current");
            return;
        }
        auto fresh = std::make_unique<T[]>(newCapacity);
        const uint64_t keep = count < newCapacity ? count : newCapacity;
        const uint64_t drop = count - keep;
        uint64_t source = writeIndex;
        // Walks back from the newest element, filling the new array from its end. Growing a full
        // ring of 3 to 5 fills slots 4, 3 and 2, leaving readIndex 2 and writeIndex 0.
        for (uint64_t slot = newCapacity; slot > newCapacity - keep; --slot) {
            source = Previous(source);
            fresh[slot - 1] = std::move(items[source]);
        }
        for (uint64_t dropped = 0; dropped < drop; ++dropped) {
            source = Previous(source);
            items[source] = T();
        }
        // With nothing kept, newCapacity - keep would be one past the last slot.
        readIndex = keep == 0 ? 0 : newCapacity - keep;
        writeIndex = 0;
        count = keep;
        items = std::move(fresh);
        // Changed only after the walk, because Previous wraps by the old capacity.
        capacity = newCapacity;
    }

private:
    uint64_t Next(uint64_t index) const { return index + 1 == capacity ? 0 : index + 1; }
    uint64_t Previous(uint64_t index) const { return index == 0 ? capacity - 1 : index - 1; }

    uint64_t count = 0;
    uint64_t readIndex = 0;
    uint64_t writeIndex = 0;
    uint64_t capacity;
    std::unique_ptr<T[]> items;
};
