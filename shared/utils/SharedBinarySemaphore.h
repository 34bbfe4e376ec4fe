// A binary semaphore that several processes share: one 32-bit word in a shared memory page (a memfd), waited on with
// a futex that is not private to the process. Its descriptor is what travels (as a handle token) to the other side.
//
// Binary semantics: Signal sets the word, a Wait consumes it; two signals before a wait leave one. Every wait is
// bounded, so that a peer that dies or never signals cannot hang the waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shared/utils/UniqueFd.h"

namespace qv::ipc {

class SharedBinarySemaphore {
public:
    static constexpr uint64_t kPageSize = 4096;

    SharedBinarySemaphore() = default;
    ~SharedBinarySemaphore();
    SharedBinarySemaphore(const SharedBinarySemaphore&) = delete;
    SharedBinarySemaphore& operator=(const SharedBinarySemaphore&) = delete;

    // A new semaphore, not signalled. False, after an error record, when the page cannot be made.
    bool Create();
    // Opens the semaphore behind a descriptor another process or API exported (taken over). False, after an error
    // record, when it is not a shared page of at least kPageSize bytes.
    bool Open(UniqueFd fd);
    bool IsValid() const { return word_ != nullptr; }
    // Unmaps the page and closes the descriptor.
    void Close();

    void Signal();
    // True once a signal was consumed; false when none came within the time-out.
    bool Wait(std::chrono::milliseconds timeout);
    // The descriptor of the page (owned by the semaphore).
    int Descriptor() const { return fd_.Get(); }

private:
    bool Map();

    UniqueFd fd_;
    std::atomic<uint32_t>* word_ = nullptr;
};

// Wakes waiters on a shared word / waits while it holds the expected value, at most until the deadline. Shared with
// the keyed mutex.
void WakeSharedWord(std::atomic<uint32_t>* word);
void WaitSharedWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::steady_clock::time_point deadline);

// Maps a shared page of the descriptor after checking its size; null, after an error record, when it is too small
// or cannot be mapped.
void* MapSharedPage(int fd, uint64_t size);

}  // namespace qv::ipc
