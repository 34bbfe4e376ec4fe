/*
 * Checks how repeated log lines are held back: a limiter admits a burst per time window, counts
 * what it leaves out and hands that count to the next admitted line. The first tests ask a limiter
 * directly, with a hand-moved clock, and compare its answers with a table of steps. The later ones
 * go through the logging macros and the per-request scope, and read the result from a captured
 * process log. Limiters built in a test take their time from the manual clock, so windows end only
 * when a test moves it; the per-call-site macros run on real time and get looser checks.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/LogRepeatLimiter.h"
#include "logging/testing/LogCapture.h"

using qvtest::CapturedProcessLog;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves.
struct ManualClock {
    // At counts from this same starting point, so a limiter used before the first At call sees the
    // time of At(0).
    TimePoint now{std::chrono::hours(1)};
    void At(int64_t ms) { now = TimePoint(std::chrono::hours(1)) + std::chrono::milliseconds(ms); }
    // The returned function keeps a pointer to this clock, so later At calls reach the limiter.
    // The clock must therefore outlive the limiter and stay in place; the tests declare it first.
    LogRepeatLimiter::Clock Function() {
        return [this] { return now; };
    }
};

// One line of a kind at a time, and what the limiter should answer.
struct Step {
    int64_t atMs;
    bool write;
    uint64_t leftOut = 0;  // carried by a written line
    double seconds = 0;    // over how long they were left out
    bool restartFirst = false;
};

struct Case {
    const char* name;
    int burst;
    int windowMs;
    std::vector<Step> steps;
};

// The seconds run from the start of the window in which the first line was left out, not from that
// line. In the third case the window opened at 1000 leaves out the lines at 1010 and 1500, so the
// line at 5000 carries 2 over 4.0 s.
const Case kCases[] = {
    {"the first lines pass, the rest are counted and the next window's first line carries the count",
     3,
     1000,
     {{0, true}, {0, true}, {10, true}, {20, false}, {999, false}, {1000, true, 2, 1.0}, {1000, true}, {1000, true}}},
    {"a kind that comes slower than its burst is never held back",
     2,
     1000,
     {{0, true}, {400, true}, {1000, true}, {1500, true}, {2000, true}, {2600, true}}},
    {"the count covers lines left out over several windows, from the window of the first",
     1,
     1000,
     {{0, true}, {10, false}, {1000, true, 1, 1.0}, {1010, false}, {1500, false}, {5000, true, 2, 4.0}}},
    {"a window starts with the first line after the one before ended",
     2,
     1000,
     {{0, true}, {1, true}, {2, false}, {2500, true, 1, 2.5}, {3000, true}, {3499, false}, {3500, true, 1, 1.0}}},
    {"a restart forgets what was left out", 1, 1000, {{0, true}, {1, false}, {2, true, 0, 0, true}, {3, false}}},
};

}  // namespace

TEST(LogRepeatLimiter, AdmitsTheFirstLinesOfEachWindowAndCountsTheRest) {
    for (const Case& tested : kCases) {
        SCOPED_TRACE(tested.name);
        ManualClock clock;
        LogRepeatLimiter limiter(tested.burst, std::chrono::milliseconds(tested.windowMs), clock.Function());
        for (size_t index = 0; index < tested.steps.size(); ++index) {
            const Step& step = tested.steps[index];
            SCOPED_TRACE("step " + std::to_string(index) + " at " + std::to_string(step.atMs) + " ms");
            // The restart comes while the window opened at 0 is still running: the line at 2 ms
            // passes with no count, and having used the burst of 1 it makes the line at 3 ms wait.
            if (step.restartFirst)
                LogRepeatLimiter::RestartAll();
            clock.At(step.atMs);
            const LogRepeatLimiter::Admission admission = limiter.Admit();
            EXPECT_EQ(static_cast<bool>(admission), step.write);
            // A line held back reports no count itself; the count stays in the limiter until a
            // line is written.
            EXPECT_EQ(admission.leftOut, step.write ? step.leftOut : 0);
            EXPECT_DOUBLE_EQ(admission.leftOutSeconds, step.seconds);
        }
    }
}

TEST(LogRepeatLimiter, TheCountIsWordedAfterTheLine) {
    LogRepeatLimiter::Admission admission;
    admission.write = true;
    EXPECT_EQ(admission.Suffix(), "");
    admission.leftOut = 1234;
    // One decimal is shown, so 1.04 reads as 1.0.
    admission.leftOutSeconds = 1.04;
    EXPECT_EQ(admission.Suffix(), " (1234 more like this in the last 1.0 s)");
}

TEST(LogRepeatLimiter, LinesThroughALimiterKeepTheirTextAndCallSiteAndTheNextCarriesTheCount) {
    CapturedProcessLog log;
    ManualClock clock;
    LogRepeatLimiter limiter(LogRepeatLimiter::kDefaultBurst, LogRepeatLimiter::kDefaultWindow, clock.Function());
    // The clock stands still here, so the eight lines share one window: five pass and three are
    // counted.
    for (int index = 0; index < 8; ++index)
        QV_LOG_LIMITED_BY(limiter, kLogLevelWarning, "Dropped message %d of %s", index, "peer");
    clock.At(1000);
    QV_LOG_LIMITED_BY(limiter, kLogLevelWarning, "Dropped message %d of %s", 8, "peer");
    // The count was handed over with the line before, so this one, second in the new window, has
    // no suffix.
    QV_LOG_LIMITED_BY(limiter, kLogLevelWarning, "%s", "whole text");

    EXPECT_THAT(
        log.Handler().Messages(),
        testing::ElementsAre("Dropped message 0 of peer", "Dropped message 1 of peer", "Dropped message 2 of peer",
                             "Dropped message 3 of peer", "Dropped message 4 of peer",
                             "Dropped message 8 of peer (3 more like this in the last 1.0 s)", "whole text"));
    for (const qvtest::CapturedRecord& record : log.Handler().Records()) {
        EXPECT_EQ(record.level, kLogLevelWarning);
        EXPECT_THAT(record.file, testing::EndsWith("LogRepeatLimiterTest.cpp"));
        EXPECT_THAT(record.function, testing::EndsWith("Test::TestBody"));
        EXPECT_FALSE(record.raw);
    }
}

namespace {

void LogFromSiteA(int index) {
    QV_LOG_ERROR_LIMITED("site A %d", index);
}

void LogFromSiteB(int index) {
    QV_LOG_RAW_LIMITED(kLogLevelWarning, "site B %d", index);
}

}  // namespace

// The call-site limiters run on the steady clock: whatever the pace, the first lines of each site are written as they
// are, and a site's lines never reach another's count.
TEST(LogRepeatLimiter, EachCallSiteIsAKindOfItsOwn) {
    CapturedProcessLog log;
    for (int index = 0; index < 50; ++index) {
        LogFromSiteA(index);
        LogFromSiteB(index);
    }
    const std::vector<qvtest::CapturedRecord> records = log.Handler().Records();
    std::vector<std::string> siteA;
    std::vector<std::string> siteB;
    for (const qvtest::CapturedRecord& record : records) {
        if (record.message.rfind("site A", 0) == 0) {
            EXPECT_EQ(record.level, kLogLevelError);
            siteA.push_back(record.message);
        } else {
            EXPECT_TRUE(record.raw);
            siteB.push_back(record.message);
        }
    }
    // Real time may open further windows during the loop, so only a minimum is certain. It must be
    // an ASSERT, since the loop below indexes five entries.
    ASSERT_GE(siteA.size(), 5u);
    ASSERT_GE(siteB.size(), 5u);
    for (int index = 0; index < 5; ++index) {
        EXPECT_EQ(siteA[index], "site A " + std::to_string(index));
        EXPECT_EQ(siteB[index], "site B " + std::to_string(index));
    }
}

TEST(LogRepeatLimiter, ADisabledLevelTakesNothingFromTheBurst) {
    CapturedProcessLog log;
    ManualClock clock;
    LogRepeatLimiter limiter(1, std::chrono::seconds(1), clock.Function());
    // With a burst of 1, the warning would be left out if the disabled verbose line had used up
    // the admission.
    Logger::Instance().SetLevel(kLogLevelWarning);
    QV_LOG_LIMITED_BY(limiter, kLogLevelVerbose, "not produced");
    QV_LOG_LIMITED_BY(limiter, kLogLevelWarning, "produced");
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("produced"));
}

// A request's lines go as a whole: those of a request beyond the burst reach no handler (other threads' lines do),
// and the next request written says how many requests were left out.
TEST(LogRepeatLimiter, TheLinesOfARequestAreWrittenOrLeftOutTogether) {
    CapturedProcessLog log;
    ManualClock clock;
    LogRepeatLimiter limiter(1, std::chrono::seconds(1), clock.Function());
    auto request = [&](int number) {
        LinesOfRequest lines(limiter, "qv.sd.Test");
        QV_LOG_ERROR("request %d parsed", number);
        QV_LOG_RAW(kLogLevelWarning, "request %d refused", number);
        std::thread other([number] { QV_LOG_INFO("another thread during request %d", number); });
        // Joining before the request ends fixes the order of the captured messages.
        other.join();
        return lines.Written();
    };
    EXPECT_TRUE(request(1));
    EXPECT_FALSE(request(2));
    EXPECT_FALSE(request(3));
    EXPECT_FALSE(LinesLeftOutOnThisThread());
    QV_LOG_INFO("after the requests");
    // Requests 2 and 3 tried to log two lines each on this thread, yet the notice says 2, because
    // requests are counted and not lines.
    clock.At(1000);
    EXPECT_TRUE(request(4));

    EXPECT_THAT(
        log.Handler().Messages(),
        testing::ElementsAre("request 1 parsed", "request 1 refused", "another thread during request 1",
                             "another thread during request 2", "another thread during request 3", "after the requests",
                             "Left out the lines of 2 more qv.sd.Test requests in the last 1.0 s", "request 4 parsed",
                             "request 4 refused", "another thread during request 4"));
}
