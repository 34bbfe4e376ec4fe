// A time source for tests of expiry: while a ManualClock lives, the resource-sharing service reads its time instead
// of the monotonic clock, and the test moves it on. One at a time per process.
#pragma once

#include <cstdint>

namespace qvtest {

class ManualClock {
public:
    // Starts at the given time (ns).
    explicit ManualClock(int64_t startNs = 1'000'000'000'000);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Advance(int64_t ns);
    void AdvanceMs(int64_t ms) { Advance(ms * 1'000'000); }
    int64_t NowNs() const;
};

}  // namespace qvtest
