// The block protocol of the accessor: locking, the generation wait of readers and the write unlock that raises the
// counter and announces the write.
//
// Mappings are kept between locks: a lock maps the data memory only when it is not mapped yet with the wanted
// access, the counter is read and raised through one read/write mapping of the generation memory, and an unlock
// unmaps nothing (the views go when the block is reset, resized or closed). Unmapping is what makes mapping per
// lock expensive: in a process with several threads every munmap interrupts the other cores to flush their address
// translations, and a fresh mapping pays a page fault per page on the next touch. Every access still happens
// under the mutex.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/Logger.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "sharedmemorymanager.pb.h"

namespace {

// The mutex's time-out: negative values do not wait, values from its "forever" on wait without limit.
uint64_t MutexTimeout(int64_t timeoutMs) {
    if (timeoutMs <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(timeoutMs);
}

bool IsWritable(SharedMemory::Access access) {
    return access == SharedMemory::ReadWrite || access == SharedMemory::Write;
}

}  // namespace

void* SharedMemoryAccessor::MapWhileHeld(SharedMemory::Access access) {
    void* view = memory ? memory->Attach(access) : nullptr;
    if (view == nullptr) {
        mutex.Unlock();
        locked = false;
    }
    return view;
}

void* SharedMemoryAccessor::LockAndMap(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
    if (locked) {
        // The mutex is held already: only map again with the access now wanted.
        return memory ? memory->Attach(access) : nullptr;
    }
    if (!mutex.Lock(MutexTimeout(timeoutMs), timedOut)) {
        return nullptr;
    }
    locked = true;
    return MapWhileHeld(access);
}

void* SharedMemoryAccessor::Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!memory && !Exists()) {
        return nullptr;
    }
    return LockAndMap(access, timeoutMs, timedOut);
}

void* SharedMemoryAccessor::CounterView() {
    return generation ? generation->Attach(SharedMemory::ReadWrite) : nullptr;
}

bool SharedMemoryAccessor::ReadCounter(uint64_t& value) {
    const void* view = CounterView();
    if (view == nullptr) {
        return false;
    }
    std::memcpy(&value, view, sizeof(value));
    return true;
}

void* SharedMemoryAccessor::Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t* generationOut,
                                 int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (generationOut != nullptr) {
        *generationOut = 0;
    }
    if (!memory && !Exists()) {
        return nullptr;
    }
    if (wantedGeneration == 0 || !portable) {
        return LockAndMap(access, timeoutMs, timedOut);
    }
    if (locked) {
        return memory->Attach(access);
    }

    QV_LOG_VERBOSE("Waiting for %s generation %llu", name.c_str(), static_cast<unsigned long long>(wantedGeneration));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto elapsedMs = [&start]() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const auto remainingMs = [&]() -> int64_t {
        return timeoutMs == kWaitForever ? kWaitForever : std::max<int64_t>(0, timeoutMs - elapsedMs());
    };
    for (;;) {
        // The mutex wait is part of the caller's time-out: a holder that never lets go cannot stall the reader.
        bool lockTimedOut = false;
        if (!mutex.Lock(MutexTimeout(remainingMs()), &lockTimedOut)) {
            if (lockTimedOut) {
                break;
            }
            QV_LOG_VERBOSE("Failed to lock mutex... something's wrong");
            return LockAndMap(access, remainingMs(), timedOut);
        }
        uint64_t counter = 0;
        if (ReadCounter(counter)) {
            if (generationOut != nullptr) {
                *generationOut = counter;
            }
            if (counter >= wantedGeneration) {
                if (counter == wantedGeneration) {
                    QV_LOG_VERBOSE("... generation ready");
                } else {
                    QV_LOG_VERBOSE("... generation %llu skipped to %llu",
                                   static_cast<unsigned long long>(wantedGeneration),
                                   static_cast<unsigned long long>(counter));
                }
                locked = true;
                return MapWhileHeld(access);
            }
            QV_LOG_VERBOSE("... generation not yet ready, still at %llu", static_cast<unsigned long long>(counter));
        }
        mutex.Unlock();
        const int64_t remaining = remainingMs();
        if (remaining == 0) {
            break;
        }
        QV_LOG_INFO("Waiting for memory update...");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(kGenerationPollMs, remaining)));
    }
    // Out of time; the mutex is not held.
    if (timedOut != nullptr) {
        *timedOut = true;
    }
    QV_LOG_ERROR("timed out waiting to see generation %llu at %llu", static_cast<unsigned long long>(wantedGeneration),
                 static_cast<unsigned long long>(timeoutMs));
    return nullptr;
}

bool SharedMemoryAccessor::Unlock() {
    if (!locked) {
        QV_LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", GetMemoryName().c_str());
        return false;
    }
    bool unexpected = false;
    if (!mutex.Unlock()) {
        QV_LOG_ERROR("Unexpected error from SharedMutex::Unlock");
        unexpected = true;
    }
    locked = false;
    return unexpected;
}

bool SharedMemoryAccessor::Unlock(SharedBufferChannelProducerTemplate* producer,
                                  const qv::bd::BufferDescriptor& descriptor, uint64_t offset, uint64_t size) {
    if (!locked) {
        QV_LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", GetMemoryName().c_str());
        return false;
    }
    if (!memory || !IsWritable(memory->GetAccess())) {
        QV_LOG_ERROR("Used inappropriate Unlock() call for memory opened in read-only mode");
        return false;
    }
    const uint64_t memorySize = memory->GetSize();
    if (size == kToEnd && offset <= memorySize) {
        size = memorySize - offset;
    }
    if (!IsRangeInside(offset, size, memorySize)) {
        QV_LOG_ERROR("Invalid offset or size used in Unlock() call (%llu + %llu > %llu)",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(memorySize));
        return false;
    }

    bool unexpected = false;
    uint64_t newGeneration = 0;
    void* counterView = CounterView();
    if (counterView != nullptr) {
        uint64_t counter = 0;
        std::memcpy(&counter, counterView, sizeof(counter));
        newGeneration = counter + 1;
        std::memcpy(counterView, &newGeneration, sizeof(newGeneration));
    } else {
        // The write is still announced (with generation 0), but the caller learns that it went wrong.
        QV_LOG_ERROR("Could not raise the generation of shared memory %s", name.c_str());
        unexpected = true;
    }

    if (eventSender != nullptr && portable) {
        qv::dov::SharedMemoryModifiedEvent event;
        event.set_name(name);
        event.set_generation(newGeneration);
        event.set_offset(offset);
        event.set_size(size);
        MessageUtils::SendEvent(eventSender, 0, std::string(), event, kWaitForever, nullptr);
    } else {
        QV_LOG_TRACE("NOT sending SharedMemoryModifiedEvent (%p , %d)!", static_cast<void*>(eventSender),
                     portable ? 1 : 0);
    }

    if (!mutex.Unlock()) {
        QV_LOG_ERROR("Unexpected error from SharedMutex::Unlock");
        unexpected = true;
    }
    locked = false;

    // Announced once the mutex is free, so that a reader who gets the announcement can lock at once.
    if (producer != nullptr) {
        producer->PublishBufferUpdate(descriptor, newGeneration, offset, size);
    }
    return unexpected;
}

uint64_t SharedMemoryAccessor::Generation() {
    if (!locked) {
        QV_LOG_WARNING("Shared memory '%s' is not Lock()'ed", name.c_str());
        return 0;
    }
    uint64_t counter = 0;
    return ReadCounter(counter) ? counter : 0;
}

uint64_t SharedMemoryAccessor::NextGeneration() {
    if (!locked || !memory || !IsWritable(memory->GetAccess())) {
        QV_LOG_WARNING("Shared memory '%s' is not Lock()'ed for writing", name.c_str());
        return 0;
    }
    uint64_t counter = 0;
    return ReadCounter(counter) ? counter + 1 : 0;
}
