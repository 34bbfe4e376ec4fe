// The contract time-out and deadline arithmetic at the edges of its types.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "sparsedevices/graphicsviewsparsedevice/ContractDeadline.h"

namespace {

using contract_deadline::ContractTimeoutMs;
using contract_deadline::DeadlineNs;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The result is the smaller of five intervals and the setting, except that an interval of 0 gives
// the setting: 159 gives 795, 160 reaches 800. Near the top, kU64Max / 5 still fits when
// multiplied, but one more would wrap to 4, so the setting must win.
TEST(ContractDeadline, TimeoutIsFiveIntervalsCappedByTheSetting) {
    struct Case {
        uint64_t intervalMs;
        uint64_t settingMs;
        uint64_t expectedMs;
    } cases[] = {
        {0, 800, 800},
        {100, 800, 500},
        {1000, 800, 800},
        {160, 800, 800},
        {159, 800, 795},
        {1, 0, 0},
        {0, 0, 0},
        {kU64Max, 800, 800},
        {kU64Max / 5, kU64Max, kU64Max / 5 * 5},
        {kU64Max / 5 + 1, kU64Max, kU64Max},
        {kU64Max / 4, kU64Max - 1, kU64Max - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.intervalMs << " ms, setting " << c.settingMs);
        EXPECT_EQ(ContractTimeoutMs(c.intervalMs, c.settingMs), c.expectedMs);
    }
}

// A millisecond is 1'000'000 ns, so kI64Max - 1'000'000 plus 1 ms lands exactly on the maximum,
// and starting one nanosecond later must stop there too. The last two time-outs don't even fit a
// signed 64-bit value, so a plain cast would make them negative.
TEST(ContractDeadline, DeadlineSaturatesInsteadOfWrapping) {
    struct Case {
        int64_t nowNs;
        uint64_t timeoutMs;
        int64_t expectedNs;
    } cases[] = {
        {1000, 800, 1000 + 800'000'000},
        {0, 0, 0},
        {-5'000'000, 5, 0},
        {0, kI64Max / 1'000'000, kI64Max / 1'000'000 * 1'000'000},
        {0, kI64Max / 1'000'000 + 1, kI64Max},
        {kI64Max - 999'999, 1, kI64Max},
        {kI64Max - 1'000'000, 1, kI64Max},
        {1, static_cast<uint64_t>(kI64Max) + 1, kI64Max},
        {1, kU64Max, kI64Max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nowNs << " ns + " << c.timeoutMs << " ms");
        EXPECT_EQ(DeadlineNs(c.nowNs, c.timeoutMs), c.expectedNs);
    }
}

}  // namespace
