// A binary semaphore that several processes share: one word in a shared page (SharedWordPage). Its descriptor is what
// travels (as a handle token) to the other side.
//
// Binary semantics: Signal sets the word, a Wait consumes it; two signals before a wait leave one. Every wait is
// bounded, so that a peer that dies or never signals cannot hang the waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "shared/utils/SharedWord.h"
#include "shared/utils/UniqueFd.h"

namespace qv::ipc {

class SharedBinarySemaphore {
public:
    static constexpr uint64_t kPageSize = SharedWordPage::kPageSize;

    // A new semaphore, not signalled. False, after an error record, when the page cannot be made.
    bool Create() { return page_.Create(); }
    // Opens the semaphore behind a descriptor another process or API exported (taken over). False, after an error
    // record, when it is not a shared page of at least kPageSize bytes sealed against shrinking.
    bool Open(UniqueFd fd) { return page_.Open(std::move(fd)); }
    bool IsValid() const { return page_.Word() != nullptr; }
    // Unmaps the page and closes the descriptor.
    void Close() { page_.Close(); }

    void Signal();
    // True once a signal was consumed; false when none came within the time-out.
    bool Wait(std::chrono::milliseconds timeout);
    // The descriptor of the page (owned by the semaphore).
    int Descriptor() const { return page_.Descriptor(); }

private:
    SharedWordPage page_{"semaphore", "qv-semaphore"};
};

}  // namespace qv::ipc
