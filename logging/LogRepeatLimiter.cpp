/*
 * Decides call by call whether a repeated line is still within its burst for the current time
 * window, counts the ones it turns away and hands that count to the next line that passes. Admit
 * does this under the limiter's own mutex. LinesOfRequest spends one admission on a whole request
 * and, when refused, raises a per-thread counter for its lifetime, which LinesLeftOutOnThisThread
 * reports.
 */
#include "logging/LogRepeatLimiter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

// Moved by RestartAll; a limiter that sees another value than the one it last saw starts afresh.
std::atomic<uint64_t> g_epoch{0};

// LinesOfRequest objects alive on this thread whose lines are left out.
thread_local int t_leavingOut = 0;

}  // namespace

std::string LogRepeatLimiter::Admission::Suffix() const {
    if (leftOut == 0)
        return {};
    char text[96];
    std::snprintf(text, sizeof text, " (%llu more like this in the last %.1f s)",
                  static_cast<unsigned long long>(leftOut), leftOutSeconds);
    return text;
}

LogRepeatLimiter::LogRepeatLimiter(int burst, std::chrono::nanoseconds window, Clock clock)
    : burst_(burst), window_(window), clock_(std::move(clock)) {}

LogRepeatLimiter::Admission LogRepeatLimiter::Admit() {
    const TimePoint now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const uint64_t epoch = g_epoch.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    // RestartAll only moves the shared number, so it needs no list of limiters; each one clears
    // itself here at its next call.
    if (epoch != epoch_) {
        epoch_ = epoch;
        started_ = false;
        leftOut_ = 0;
    }
    if (!started_ || now - windowStart_ >= window_) {
        started_ = true;
        windowStart_ = now;
        written_ = 0;
    }
    Admission admission;
    if (written_ < burst_) {
        ++written_;
        admission.write = true;
        admission.leftOut = std::exchange(leftOut_, 0);
        if (admission.leftOut != 0)
            admission.leftOutSeconds = std::chrono::duration<double>(now - leftOutSince_).count();
        return admission;
    }
    // The time runs from the start of the window, not from the first refusal. With 5 lines per
    // second, 12 lines at once and the next one 1.5 s later, that line reports 7 left out in the
    // last 1.5 s.
    if (leftOut_++ == 0)
        leftOutSince_ = windowStart_;
    return admission;
}

void LogRepeatLimiter::RestartAll() {
    g_epoch.fetch_add(1, std::memory_order_relaxed);
}

LinesOfRequest::LinesOfRequest(LogRepeatLimiter& repeats, const char* what) {
    const LogRepeatLimiter::Admission admission = repeats.Admit();
    written_ = admission.write;
    if (!written_) {
        // A counter instead of a flag, so that nested refused requests each undo only their own
        // step.
        ++t_leavingOut;
    } else if (admission.leftOut != 0) {
        QV_LOG_WARNING("Left out the lines of %llu more %s requests in the last %.1f s",
                       static_cast<unsigned long long>(admission.leftOut), what, admission.leftOutSeconds);
    }
}

LinesOfRequest::~LinesOfRequest() {
    if (!written_)
        --t_leavingOut;
}

bool LinesLeftOutOnThisThread() {
    return t_leavingOut > 0;
}

void LogAdmittedMessage(const LogRepeatLimiter::Admission& admission, bool raw, const char* file, int line,
                        const char* function, int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    LogMessageV(admission.Suffix(), raw, "", file, line, function, level, fmt, args);
    va_end(args);
}
