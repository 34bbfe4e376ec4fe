// The process-wide logger: levels, records, handlers, and the log macros every module uses.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Log levels: a record of level L is produced when the logger's level is at least L.
constexpr int kLogLevelFatal = 0;  // delivered, then the process aborts
constexpr int kLogLevelError = 1;
constexpr int kLogLevelWarning = 2;
constexpr int kLogLevelInfo = 3;  // default
constexpr int kLogLevelVerbose = 4;
constexpr int kLogLevelTrace = 5;

// Handler kinds (targets).
constexpr int kLogTargetStdout = 0;
constexpr int kLogTargetStderr = 1;
constexpr int kLogTargetFile = 2;

// One log record as handlers and filters see it. tag, file and function point at the caller's
// literals and are valid only during delivery.
struct LogRecord {
    int64_t time = 0;  // 100-ns units since 1970-01-01 UTC
    const char* tag = nullptr;
    const char* file = nullptr;
    int32_t line = 0;
    const char* function = nullptr;
    int32_t level = 0;
    bool raw = false;
    bool isError = false;
    std::string message;

    // tag, file and function compare as pointers; time, raw and isError take no part.
    bool operator==(const LogRecord& other) const;
    bool IsEmpty() const;
};

// The current time in the unit of LogRecord::time.
int64_t CurrentLogTime();

class Logger;
class FileLogHandler;

// An output target of the logger. Handlers are called concurrently from any logging thread.
class LogHandler {
public:
    LogHandler(Logger* owner, int target) : owner_(owner), target_(target) {}
    virtual ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    virtual void Log(const LogRecord& record) = 0;
    // Writes out anything held back; called before the process aborts on a FATAL record.
    virtual void Flush() {}

    int GetTarget() const { return target_; }
    bool IsColorEnabled() const { return colorEnabled_.load(std::memory_order_relaxed); }
    void SetColorEnabled(bool enabled) { colorEnabled_.store(enabled, std::memory_order_relaxed); }
    bool IsDisabled() const { return disabled_.load(std::memory_order_relaxed); }
    void SetDisabled(bool disabled) { disabled_.store(disabled, std::memory_order_relaxed); }
    Logger* GetOwner() const { return owner_; }

    // Reads QVLOG_COLOR: unset leaves the flag and returns false; "0", "off", "no", "false" switch
    // colour off, any other value (the empty one too) switches it on.
    bool ApplyColorEnvironment();

private:
    Logger* owner_;
    int target_;
    std::atomic<bool> colorEnabled_{false};
    std::atomic<bool> disabled_{false};
};

using LogHandlerPtr = std::shared_ptr<LogHandler>;

class Logger {
public:
    using Filter = std::function<bool(const LogRecord&)>;

    // The process logger, built on first use with the two console handlers. Its handlers are
    // destroyed (and so flushed) at exit; the object itself stays usable for late callers.
    static Logger& Instance();

    explicit Logger(bool addDefaultHandlers);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Level 3, no filter, every handler released; with the flag, a stdout then a stderr handler.
    void Reset(bool addDefaultHandlers);

    int GetLevel() const { return level_.load(std::memory_order_relaxed); }
    int SetLevel(int level) { return level_.exchange(level); }
    bool IsLevelEnabled(int level) const { return level_.load(std::memory_order_relaxed) >= level; }

    // Installs the filter and returns the previous one; an empty filter accepts every record.
    Filter SetFilter(Filter filter);
    Filter GetFilter() const;

    // Takes ownership. False for null or a handler already listed.
    bool AddHandler(LogHandler* handler);
    bool AddHandler(LogHandlerPtr handler);
    // Unlists the handler and hands back the logger's share of it (empty when not listed). A handler
    // dropped by every holder is destroyed only after deliveries already under way have finished.
    LogHandlerPtr RemoveHandler(LogHandler* handler);

    LogHandler* FindHandler(int kind) const;
    // The first handler of the kind in a list such as GetHandlers gives (null when none): the share keeps it alive
    // while it is used, even when another thread takes it out of the logger meanwhile.
    static LogHandlerPtr FirstOfKind(const std::vector<LogHandlerPtr>& handlers, int kind);
    LogHandler* GetFileHandler() const { return FindHandler(kLogTargetFile); }
    // The first handler of the kind, or a new one listed in the same step, so callers at once share one.
    LogHandler* GetOrCreateHandler(int kind);
    FileLogHandler* GetOrCreateFileHandler(int kind = kLogTargetFile);
    std::vector<LogHandlerPtr> GetHandlers() const;

    // A new handler of the kind, not added: kind 0/1 a console handler for stdout/stderr, kind 2 a
    // file handler; any other kind prints "Unknown log target %d\n" on stderr and gives null.
    LogHandler* CreateHandler(int kind);

    // Filter and delivery of one record (steps after formatting); a record the filter passes reaches no handler
    // while its thread leaves its lines out (LinesOfRequest), unless it is fatal.
    void Deliver(const LogRecord& record);
    // FATAL path: unlists every handler and makes it write out what it holds.
    void ReleaseHandlersForAbort();

private:
    using HandlerList = std::vector<LogHandlerPtr>;

    // With mutex_ held.
    bool IsListedLocked(const LogHandler* handler) const;
    void AppendLocked(LogHandlerPtr handler);

    std::atomic<int> level_{kLogLevelInfo};
    mutable std::mutex mutex_;
    std::shared_ptr<const Filter> filter_;         // null: no filter
    std::shared_ptr<const HandlerList> handlers_;  // replaced on every change, never edited in place
};

// Builds one record and delivers it to the process logger. A null format does nothing; the format
// "%s" copies its argument without formatting. Level 0 aborts the process after delivery.
void LogMessage(bool raw, const char* tag, const char* file, int line, const char* function, int level, const char* fmt,
                ...) __attribute__((format(printf, 7, 8)));

// LogMessage with the arguments as a list and a text appended to the message (LogRepeatLimiter's count).
void LogMessageV(const std::string& suffix, bool raw, const char* tag, const char* file, int line, const char* function,
                 int level, const char* fmt, va_list args);

// Collects streamed text and emits it as one record (format "%s") when destroyed.
class LogBuffer : public std::stringbuf {
public:
    LogBuffer(bool raw, const char* tag, const char* file, int line, const char* function, int level)
        : raw_(raw ? 1 : 0), tag_(tag), file_(file), line_(line), function_(function), level_(level) {}
    ~LogBuffer() override;

private:
    int raw_;
    const char* tag_;
    const char* file_;
    int line_;
    const char* function_;
    int level_;
};

class LogStream : public std::ostream {
public:
    LogStream(bool raw, const char* tag, const char* file, int line, const char* function, int level)
        : std::ostream(nullptr), buffer_(raw, tag, file, line, function, level) {
        rdbuf(&buffer_);
    }
    ~LogStream() override { rdbuf(nullptr); }

private:
    LogBuffer buffer_;
};

namespace qvlog_detail {
// "ns::Klass::Method" from the compiler's decorated function name (return type, parameters,
// template arguments removed; a lambda becomes "...::Method::<lambda>::operator()").
std::string NormalizeFunctionName(const char* prettyFunction);
// The same, kept for the life of the process.
const char* InternFunctionName(const char* prettyFunction);
}  // namespace qvlog_detail

// The calling function's name as "Class::Method", computed once per call site.
#define QV_FUNCTION_NAME()                                                              \
    ([](const char* qvPretty) -> const char* {                                          \
        static const char* const qvName = ::qvlog_detail::InternFunctionName(qvPretty); \
        return qvName;                                                                  \
    }(__PRETTY_FUNCTION__))

#define QV_LOG_AT_(raw, level, fmt, ...)                                                                          \
    do {                                                                                                          \
        if (::Logger::Instance().IsLevelEnabled(level)) {                                                         \
            ::LogMessage(raw, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), level, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                         \
    } while (0)

#define QV_LOG_FATAL(fmt, ...) QV_LOG_AT_(false, kLogLevelFatal, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_ERROR(fmt, ...) QV_LOG_AT_(false, kLogLevelError, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_WARNING(fmt, ...) QV_LOG_AT_(false, kLogLevelWarning, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_INFO(fmt, ...) QV_LOG_AT_(false, kLogLevelInfo, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_VERBOSE(fmt, ...) QV_LOG_AT_(false, kLogLevelVerbose, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_TRACE(fmt, ...) QV_LOG_AT_(false, kLogLevelTrace, fmt __VA_OPT__(, ) __VA_ARGS__)
// A record without the decorated prefix, which also reaches switched-off handlers.
#define QV_LOG_RAW(level, fmt, ...) QV_LOG_AT_(true, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// QV_LOG_STREAM(level) << a << b; arguments are not evaluated when the level is off.
#define QV_LOG_STREAM(level)                           \
    if (!::Logger::Instance().IsLevelEnabled(level)) { \
    } else                                             \
        ::LogStream(false, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), level)

// On a false condition: a FATAL record "**** CHECK FAILED (aborting) **** ", then abort.
#define CHECK(condition)                                                                   \
    do {                                                                                   \
        if (!(condition) && ::Logger::Instance().IsLevelEnabled(kLogLevelFatal)) {         \
            ::LogStream(false, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), kLogLevelFatal) \
                << "**** CHECK FAILED (aborting) **** ";                                   \
        }                                                                                  \
    } while (0)
