// Waiting on conditions in tests. A time-out here is a ceiling for a machine saturated by other work, never a
// measure of speed: wait for what the test needs, not for a guessed delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qvtest {

// How many times longer than written the tests of this build wait: 1, and 3 in the sanitized builds, whose programs
// run several times slower (ctest's time limits grow by the same factor, see qv_test_timeout). WaitFor and the test
// support's waits for servers, programs and replies scale their ceilings by it; a duration that is itself the
// behaviour under test (StaysTrueFor, a product's own time limit) stays as written.
int WaitScale();
std::chrono::milliseconds ScaledWait(std::chrono::milliseconds ceiling);
int64_t ScaledWaitMs(int64_t ceilingMs);

// Polls the condition until it holds (true) or the time-out, scaled for the build, has passed (false, after one last
// look).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Polls the condition for the whole duration: false as soon as it does not hold. For "nothing more happens"
// checks, instead of sleeping for a while and then asserting once.
bool StaysTrueFor(const std::function<bool()>& condition, std::chrono::milliseconds duration);

}  // namespace qvtest
