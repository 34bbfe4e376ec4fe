// How long a graphics contract waits for its frame, and the instant it times out. The arithmetic saturates: a frame
// interval or a time-out from a peer or a setting can be as large as its type allows without wrapping.
#pragma once

#include <cstdint>

namespace contract_deadline {

inline constexpr uint64_t kFrameIntervalsPerContract = 5;

// Five frame intervals, or the contract frame time-out when that is smaller or the interval is 0.
uint64_t ContractTimeoutMs(uint64_t frameIntervalMs, uint64_t contractFrameTimeoutMs);

// now + timeout, in nanoseconds of a monotonic clock; INT64_MAX when the sum does not fit.
int64_t DeadlineNs(int64_t nowNs, uint64_t timeoutMs);

}  // namespace contract_deadline
