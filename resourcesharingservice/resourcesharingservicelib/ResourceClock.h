// The monotonic clock that shared resources expire by. Tests whose behaviour is the expiry set their own time source
// (testing/ManualClock.h) instead of sleeping.
#pragma once

#include <cstdint>

namespace qv::graphics::ResourceSharingService {

// Nanoseconds of the monotonic clock, or of the time source in place.
int64_t MonotonicNowNs();

// Puts a time source in place of the monotonic clock; null puts the monotonic clock back. Set it while no resource
// is in use on another thread.
using TimeSource = int64_t (*)();
void SetTimeSource(TimeSource source);

}  // namespace qv::graphics::ResourceSharingService
