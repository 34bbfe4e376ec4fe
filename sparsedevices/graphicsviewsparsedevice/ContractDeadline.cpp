/*
 * Stateless arithmetic for a contract's time-out in milliseconds and the deadline in nanoseconds
 * derived from such a time-out.
 */
#include "sparsedevices/graphicsviewsparsedevice/ContractDeadline.h"

#include <algorithm>
#include <limits>

namespace contract_deadline {

uint64_t ContractTimeoutMs(uint64_t frameIntervalMs, uint64_t contractFrameTimeoutMs) {
    if (frameIntervalMs == 0) {
        return contractFrameTimeoutMs;
    }
    uint64_t intervals = 0;
    // On overflow the product becomes the maximum, so the min below picks the contract time-out.
    if (__builtin_mul_overflow(frameIntervalMs, kFrameIntervalsPerContract, &intervals)) {
        intervals = std::numeric_limits<uint64_t>::max();
    }
    // An interval of 16 ms with a limit of 1000 gives 80; an interval of 300 gives 1000.
    return std::min(intervals, contractFrameTimeoutMs);
}

int64_t DeadlineNs(int64_t nowNs, uint64_t timeoutMs) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t timeoutNs = 0;
    int64_t deadline = 0;
    // The range test comes first because the cast to int64_t is only meaningful for values that
    // fit. Then the conversion to nanoseconds and the sum are each checked.
    if (timeoutMs > static_cast<uint64_t>(kMax) ||
        __builtin_mul_overflow(static_cast<int64_t>(timeoutMs), int64_t{1'000'000}, &timeoutNs) ||
        __builtin_add_overflow(nowNs, timeoutNs, &deadline)) {
        return kMax;
    }
    return deadline;
}

}  // namespace contract_deadline
