/*
 * Moves one shared word between 0 and 1 (signalled) with atomic exchanges, so a signal given
 * before the wait stays until a Wait takes it.
 */
#include "shared/utils/SharedBinarySemaphore.h"

namespace qv::ipc {

void SharedBinarySemaphore::Signal() {
    std::atomic<uint32_t>* word = page_.Word();
    if (word != nullptr && word->exchange(1) == 0) {
        WakeSharedWord(word);
    }
}

bool SharedBinarySemaphore::Wait(std::chrono::milliseconds timeout) {
    std::atomic<uint32_t>* word = page_.Word();
    if (word == nullptr) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint32_t signalled = 1;
        if (word->compare_exchange_strong(signalled, 0)) {
            return true;
        }
        // Checked after the attempt, so a zero time-out still consumes a pending signal.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        WaitSharedWord(word, 0, deadline);
    }
}

}  // namespace qv::ipc
