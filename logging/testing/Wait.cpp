#include "logging/testing/Wait.h"

#include <thread>

namespace qvtest {

namespace {
constexpr std::chrono::milliseconds kPollInterval(2);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool StaysTrueFor(const std::function<bool()>& condition, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

}  // namespace qvtest
