// A fixed ring of NumElements slots for exactly one producer thread and one consumer thread, without locks.
//
// produced and consumed count every push and pop ever made; the slot of a count c is c mod NumElements, and
// consumed <= produced <= consumed + NumElements always holds. The producer writes a slot only before it moves
// produced past it, the consumer reads it only before it moves consumed past it; both counters are sequentially
// consistent atomics, so a slot's content is visible to the other side once its counter has moved. A full ring
// refuses the push (the caller keeps or drops the element); nothing ever blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "logging/Logger.h"

template <class T, size_t NumElements>
class SPSCRingBuffer {
    static_assert(NumElements > 0 && (NumElements & (NumElements - 1)) == 0, "the slot count is a power of two");

public:
    // The number of elements waiting. Either side may ask; a third thread may not (its two reads could straddle
    // both sides' moves).
    size_t Size() const {
        const uint64_t consumedCount = consumed_.load();
        const uint64_t producedCount = produced_.load();
        Check(producedCount >= consumedCount, "produced >= consumed");
        const uint64_t bufferSize = producedCount - consumedCount;
        Check(bufferSize <= NumElements, "buffer_size <= NumElements");
        return static_cast<size_t>(bufferSize);
    }
    bool Empty() const { return Size() == 0; }
    bool Full() const { return Size() == NumElements; }

    // Producer side: copies the element into the next slot; false, nothing changed, when the ring is full.
    bool TryPush(const T& element) {
        if (Full()) {
            return false;
        }
        const uint64_t producedCount = produced_.load();
        elements_[producedCount % NumElements] = element;
        produced_.fetch_add(1);
        return true;
    }

    // The same, moving the element in.
    bool TryPush(T&& element) {
        if (Full()) {
            return false;
        }
        const uint64_t producedCount = produced_.load();
        elements_[producedCount % NumElements] = std::move(element);
        produced_.fetch_add(1);
        return true;
    }

    // Consumer side: moves the oldest element out, leaving its slot empty (a vector's memory leaves with it); false
    // when the ring is empty.
    bool TryPop(T& out) {
        if (Empty()) {
            return false;
        }
        T& slot = elements_[consumed_.load() % NumElements];
        out = std::move(slot);
        slot = T();
        consumed_.fetch_add(1);
        return true;
    }

    static constexpr size_t Capacity() { return NumElements; }

private:
    static void Check(bool holds, const char* assertion) {
        if (!holds) {
            QV_LOG_FATAL("**** CHECK FAILED (aborting) **** %s", assertion);
            std::abort();
        }
    }

    std::array<T, NumElements> elements_{};
    std::atomic<uint64_t> produced_{0};
    std::atomic<uint64_t> consumed_{0};
};
