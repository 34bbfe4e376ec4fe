// Waiting on conditions in tests. A time-out here is a ceiling for a machine saturated by other work, never a
// measure of speed: wait for what the test needs, not for a guessed delay.
#pragma once

#include <chrono>
#include <functional>

namespace qvtest {

// Polls the condition until it holds (true) or the time-out has passed (false, after one last look).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Polls the condition for the whole duration: false as soon as it does not hold. For "nothing more happens"
// checks, instead of sleeping for a while and then asserting once.
bool StaysTrueFor(const std::function<bool()>& condition, std::chrono::milliseconds duration);

}  // namespace qvtest
