/*
 * Keeps the held flag and the key in one shared word, so a single compare-exchange takes or frees
 * the mutex together with its key.
 */
#include "shared/utils/SharedKeyedMutex.h"

#include "shared/utils/SharedWord.h"

namespace qv::ipc {

namespace {
constexpr uint32_t kHeld = 0x80000000u;
}

bool SharedKeyedMutex::Acquire(uint32_t key, std::chrono::milliseconds timeout) {
    std::atomic<uint32_t>* word = page_.Word();
    if (word == nullptr || key >= kKeyLimit) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint32_t state = word->load();
        // A held word has bit 31 set, so it never equals a valid key: free with 5 is 5, held is
        // 0x80000005.
        if (state == key && word->compare_exchange_strong(state, kHeld | key)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        WaitSharedWord(word, state, deadline);
    }
}

bool SharedKeyedMutex::Release(uint32_t key) {
    std::atomic<uint32_t>* word = page_.Word();
    if (word == nullptr || key >= kKeyLimit) {
        return false;
    }
    uint32_t state = word->load();
    // A failed exchange reloads state, so the held bit is tested again.
    while ((state & kHeld) != 0) {
        if (word->compare_exchange_weak(state, key)) {
            WakeSharedWord(word);
            return true;
        }
    }
    return false;
}

}  // namespace qv::ipc
