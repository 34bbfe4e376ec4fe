/*
 * Polls a condition against the steady clock, sleeping briefly between looks, so that a change of
 * the system time cannot shorten or stretch a wait. WaitFor sends its time-out through ScaledWait;
 * StaysTrueFor uses its duration unscaled.
 */
#include "logging/testing/Wait.h"

#include <limits>
#include <thread>

namespace qvtest {

namespace {
constexpr std::chrono::milliseconds kPollInterval(2);
}

int WaitScale() {
    return QV_TEST_WAIT_SCALE;
}

std::chrono::milliseconds ScaledWait(std::chrono::milliseconds ceiling) {
    return std::chrono::milliseconds(ScaledWaitMs(ceiling.count()));
}

int64_t ScaledWaitMs(int64_t ceilingMs) {
    // A ceiling meant as "for ever" stays one.
    if (ceilingMs > std::numeric_limits<int64_t>::max() / WaitScale())
        return std::numeric_limits<int64_t>::max();
    // With a scale of 3, 20000 ms becomes 60000 ms.
    return ceilingMs * WaitScale();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + ScaledWait(timeout);
    while (!condition()) {
        // The condition may have come true since the loop's check, for instance while this thread
        // was not scheduled.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool StaysTrueFor(const std::function<bool()>& condition, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // Checked before the clock, so even a zero duration looks once.
    while (condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

}  // namespace qvtest
