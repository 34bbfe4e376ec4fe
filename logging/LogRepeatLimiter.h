// Keeps a line that a peer can cause once per message from flooding the log: of each kind of line, the first few of
// every second are written, the rest are left out and counted, and the next one written carries the count:
//
//   Dropped a message without a request envelope (1 frames) on SOCKET:localhost:5555 (1234 more like this in the
//   last 1.0 s)
//
// A kind is one limiter, usually one call site, shared by every thread and every peer (a process-wide bound, whoever
// sends). The macros below give each call site its own:
//
//   QV_LOG_WARNING_LIMITED("Dropped a message without a request envelope (%d frames) on %s", frames, address);
//
// and a program that writes lines of its own asks the limiter itself:
//
//   static LogRepeatLimiter repeats;
//   if (const LogRepeatLimiter::Admission admitted = repeats.Admit())
//       std::fprintf(stderr, "%s%s\n", text.c_str(), admitted.Suffix().c_str());
//
// The count of the lines left out last is written with the next line of the kind: when none comes, it is not.
// Requests whose handling logs many lines are admitted as a whole (LinesOfRequest, below).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "logging/Logger.h"

class LogRepeatLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kDefaultBurst = 5;
    static constexpr std::chrono::milliseconds kDefaultWindow{1000};

    // Whether a line may be written now, and what was left out before it.
    struct Admission {
        bool write = false;
        uint64_t leftOut = 0;       // lines of the kind left out since the last one written
        double leftOutSeconds = 0;  // the time over which they were left out
        explicit operator bool() const { return write; }
        // " (N more like this in the last X s)" after lines were left out, else empty.
        std::string Suffix() const;
    };

    // `burst` lines pass in every `window` (from the first line after the window before); the clock is the steady
    // clock unless a test gives its own.
    explicit LogRepeatLimiter(int burst = kDefaultBurst, std::chrono::nanoseconds window = kDefaultWindow,
                              Clock clock = {});

    Admission Admit();

    // Starts every limiter of the process afresh (tests: each starts with the first lines of every kind written).
    static void RestartAll();

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    const int burst_;
    const std::chrono::nanoseconds window_;
    const Clock clock_;
    std::mutex mutex_;
    uint64_t epoch_ = 0;
    bool started_ = false;
    TimePoint windowStart_{};
    int written_ = 0;       // in the current window
    uint64_t leftOut_ = 0;  // since the last line written
    TimePoint leftOutSince_{};
};

// The lines of one request that a peer can repeat as fast as it likes, admitted as a whole, for requests whose
// handling can log any number of lines in code that also serves the program itself (a peer's manifest goes through
// the manifest parser). Within the limiter's burst they are written; beyond it they are left out: while the object
// lives, the lines its thread logs reach no handler (filters still see them, and fatal lines are written). The first
// request written after some were left out says how many first:
// "Left out the lines of 1234 more qv.sd.SetLogParameters requests in the last 1.0 s".
//
//   static LogRepeatLimiter repeats;
//   LinesOfRequest lines(repeats, "qv.sd.SetLogParameters");
class LinesOfRequest {
public:
    LinesOfRequest(LogRepeatLimiter& repeats, const char* what);
    ~LinesOfRequest();
    LinesOfRequest(const LinesOfRequest&) = delete;
    LinesOfRequest& operator=(const LinesOfRequest&) = delete;

    bool Written() const { return written_; }

private:
    bool written_;
};

// Whether the calling thread's lines are left out now (a LinesOfRequest that was not admitted is alive on it).
bool LinesLeftOutOnThisThread();

// Formats the line and writes it with the admission's suffix (the macros' road).
void LogAdmittedMessage(const LogRepeatLimiter::Admission& admission, bool raw, const char* file, int line,
                        const char* function, int level, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// A line of the level through the given limiter (one the caller keeps, e.g. per object).
#define QV_LOG_LIMITED_BY(limiter, level, fmt, ...)                                                    \
    do {                                                                                               \
        if (::Logger::Instance().IsLevelEnabled(level)) {                                              \
            if (const ::LogRepeatLimiter::Admission qvAdmitted = (limiter).Admit()) {                  \
                ::LogAdmittedMessage(qvAdmitted, false, __FILE__, __LINE__, QV_FUNCTION_NAME(), level, \
                                     fmt __VA_OPT__(, ) __VA_ARGS__);                                  \
            }                                                                                          \
        }                                                                                              \
    } while (0)

#define QV_LOG_LIMITED_AT_(raw, level, fmt, ...)                                                     \
    do {                                                                                             \
        if (::Logger::Instance().IsLevelEnabled(level)) {                                            \
            static ::LogRepeatLimiter qvRepeats;                                                     \
            if (const ::LogRepeatLimiter::Admission qvAdmitted = qvRepeats.Admit()) {                \
                ::LogAdmittedMessage(qvAdmitted, raw, __FILE__, __LINE__, QV_FUNCTION_NAME(), level, \
                                     fmt __VA_OPT__(, ) __VA_ARGS__);                                \
            }                                                                                        \
        }                                                                                            \
    } while (0)

// The log macros of Logger.h for lines a peer can cause once per message, each call site a kind of its own.
#define QV_LOG_ERROR_LIMITED(fmt, ...) QV_LOG_LIMITED_AT_(false, kLogLevelError, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_WARNING_LIMITED(fmt, ...) QV_LOG_LIMITED_AT_(false, kLogLevelWarning, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_INFO_LIMITED(fmt, ...) QV_LOG_LIMITED_AT_(false, kLogLevelInfo, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_RAW_LIMITED(level, fmt, ...) QV_LOG_LIMITED_AT_(true, level, fmt __VA_OPT__(, ) __VA_ARGS__)
