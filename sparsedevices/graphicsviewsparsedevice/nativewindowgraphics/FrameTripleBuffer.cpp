#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/FrameTripleBuffer.h"

// Both exchanges are acquire-release: the producer's writes into its back slot happen before the consumer reads that
// slot as its front, and the consumer's reads of its old front happen before the producer writes into it again.

void FrameTripleBuffer::Publish() {
    uint8_t state = state_.load(std::memory_order_acquire);
    while (
        !state_.compare_exchange_weak(state, Published(state), std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

bool FrameTripleBuffer::Acquire() {
    uint8_t state = state_.load(std::memory_order_acquire);
    do {
        if ((state & kNewFrameBit) == 0) {
            return false;
        }
    } while (
        !state_.compare_exchange_weak(state, Acquired(state), std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}
