// How the channel benchmark's two processes copy a frame into and out of a block, and the clock they time it with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/utils/CopyInSlices.h"

namespace messagingtest {

// Copies in slices of `slice` bytes (as frame-buffer packages are copied: CopyInSlices), or in one memcpy when
// `slice` is 0, so that the benchmark measures both.
inline void CopyFrame(void* target, const void* source, size_t size, size_t slice) {
    if (slice == 0) {
        std::memcpy(target, source, size);
        return;
    }
    CopyInSlices(target, source, size, slice);
}

// Nanoseconds on the steady clock: CLOCK_MONOTONIC on Linux, one clock for every process of the machine, so that
// the helper's readings and the benchmark's can be subtracted.
inline int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace messagingtest
