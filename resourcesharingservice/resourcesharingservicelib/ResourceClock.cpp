/*
 * Reads time through one process-wide function pointer, or from the steady clock while it is null.
 */
#include "resourcesharingservice/resourcesharingservicelib/ResourceClock.h"

#include <atomic>
#include <chrono>

namespace qv::graphics::ResourceSharingService {

namespace {

std::atomic<TimeSource> g_timeSource{nullptr};

}  // namespace

int64_t MonotonicNowNs() {
    // One load serves both the test and the call, so a concurrent switch to null cannot slip
    // between them.
    if (TimeSource source = g_timeSource.load(std::memory_order_acquire)) {
        return source();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetTimeSource(TimeSource source) {
    g_timeSource.store(source, std::memory_order_release);
}

}  // namespace qv::graphics::ResourceSharingService
