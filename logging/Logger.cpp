/*
 * Turns printf-style calls and finished LogBuffer objects into a LogRecord, passes it by the
 * filter and gives it to the listed handlers. The filter and the handler list are shared objects
 * that are replaced under mutex_, not changed in place. Deliver takes both pointers under the lock
 * and calls out without it, so a handler may itself log or change the list. A fatal record ends in
 * abort, after the handlers were unlisted and flushed.
 */
#include "logging/Logger.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "logging/FileLogHandler.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/StdioLogHandler.h"

namespace {

constexpr size_t kFormatBufferSize = 4096;
constexpr size_t kMaxFormatBufferSize = size_t(1) << 30;

// Formats into a thread-local buffer, growing onto the heap for long texts.
void FormatMessage(std::string& out, const char* fmt, va_list args) {
    thread_local char localBuffer[kFormatBufferSize];
    char* buffer = localBuffer;
    char* heap = nullptr;
    size_t size = kFormatBufferSize;
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int needed = vsnprintf(buffer, size, fmt, copy);
        va_end(copy);
        size_t newSize;
        if (needed < 0) {
            newSize = size * 2;
        } else if (size_t(needed) >= size) {
            // A text of 4096 characters does not fit 4096 bytes because of the terminator, so the
            // next try gets 4097 and succeeds.
            newSize = size_t(needed) + 1;
        } else {
            break;
        }
        char* grown = newSize <= kMaxFormatBufferSize ? static_cast<char*>(realloc(heap, newSize)) : nullptr;
        // A failed realloc leaves the old block in place, so it is freed here; the raw format
        // string stands in for the text, so that the line is not lost altogether.
        if (grown == nullptr) {
            fputs("*** out of memory allocating log buffer", stderr);
            free(heap);
            out = fmt;
            return;
        }
        heap = grown;
        buffer = heap;
        size = newSize;
    }
    buffer[size - 1] = '\0';
    out = buffer;
    free(heap);
}

}  // namespace

int64_t CurrentLogTime() {
    using namespace std::chrono;
    // Counts in steps of 100 ns, so one second is 10000000.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// The time is left out, so a line logged again later still equals the earlier one. The file is
// compared as a pointer, so the same text at another address counts as different.
bool LogRecord::operator==(const LogRecord& other) const {
    return tag == other.tag && file == other.file && function == other.function && line == other.line &&
           level == other.level && message == other.message;
}

bool LogRecord::IsEmpty() const {
    return message.empty() && line == 0 && (file == nullptr || file[0] == '\0');
}

bool LogHandler::ApplyColorEnvironment() {
    const char* value = getenv("QVLOG_COLOR");
    if (value == nullptr)
        return false;
    bool off =
        strcmp(value, "0") == 0 || strcmp(value, "off") == 0 || strcmp(value, "no") == 0 || strcmp(value, "false") == 0;
    SetColorEnabled(!off);
    return true;
}

Logger& Logger::Instance() {
    // Never destroyed, so that code running during exit can still log; its handlers are released
    // (and the file handler flushed and closed) by an exit-time reset.
    struct ExitReset {
        Logger* logger;
        ~ExitReset() { logger->Reset(false); }
    };
    static Logger* const instance = [] {
        auto* logger = new Logger(true);
        // Exit runs static destructors in reverse order, so statics finished after this one are
        // destroyed while the handlers are still listed.
        static ExitReset exitReset{logger};
        return logger;
    }();
    return *instance;
}

// The list starts empty instead of null and is swapped within one hold of the lock, so its readers
// need no null test.
Logger::Logger(bool addDefaultHandlers) : handlers_(std::make_shared<const HandlerList>()) {
    Reset(addDefaultHandlers);
}

Logger::~Logger() {
    Reset(false);
}

void Logger::Reset(bool addDefaultHandlers) {
    level_.store(kLogLevelInfo);
    SetFilter(Filter());
    std::shared_ptr<const HandlerList> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(handlers_);
        handlers_ = std::make_shared<const HandlerList>();
    }
    // Done outside the lock, so that a handler whose destructor logs does not block on mutex_ in
    // Deliver.
    old.reset();  // handlers still delivering elsewhere are destroyed when those deliveries end
    if (addDefaultHandlers) {
        if (FindHandler(kLogTargetStdout) == nullptr)
            AddHandler(CreateHandler(kLogTargetStdout));
        if (FindHandler(kLogTargetStderr) == nullptr)
            AddHandler(CreateHandler(kLogTargetStderr));
    }
}

// Hands back the filter it replaces, or an empty one. A delivery that already took the old filter
// keeps it alive and may still call it after this returns.
Logger::Filter Logger::SetFilter(Filter filter) {
    std::shared_ptr<const Filter> next = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
    std::shared_ptr<const Filter> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(filter_);
        filter_ = std::move(next);
    }
    return previous ? *previous : Filter();
}

Logger::Filter Logger::GetFilter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filter_ ? *filter_ : Filter();
}

bool Logger::AddHandler(LogHandler* handler) {
    if (handler == nullptr)
        return false;
    // Checked and taken over in one hold of the lock: two callers handing over one pointer at once must not both
    // take ownership of it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsListedLocked(handler))
        return false;
    // Wrapped only after the check: a second owner made for a listed pointer would delete the
    // handler when it went out of scope.
    AppendLocked(LogHandlerPtr(handler));
    return true;
}

bool Logger::AddHandler(LogHandlerPtr handler) {
    if (!handler)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsListedLocked(handler.get()))
        return false;
    AppendLocked(std::move(handler));
    return true;
}

bool Logger::IsListedLocked(const LogHandler* handler) const {
    for (const auto& listed : *handlers_) {
        if (listed.get() == handler)
            return true;
    }
    return false;
}

// Entries are never null, as each caller of AppendLocked tests first; with several of a kind the
// earliest added wins.
LogHandlerPtr Logger::FirstOfKind(const std::vector<LogHandlerPtr>& handlers, int kind) {
    for (const auto& handler : handlers) {
        if (handler->GetTarget() == kind)
            return handler;
    }
    return nullptr;
}

// Replaces the list with a longer copy, so a Deliver running through the old one is undisturbed.
// The caller holds mutex_.
void Logger::AppendLocked(LogHandlerPtr handler) {
    auto next = std::make_shared<HandlerList>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

LogHandlerPtr Logger::RemoveHandler(LogHandler* handler) {
    if (handler == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<HandlerList>(*handlers_);
    for (auto it = next->begin(); it != next->end(); ++it) {
        if (it->get() == handler) {
            // Keeps the handler alive when the old list is dropped below, so its destructor cannot
            // run under the lock.
            LogHandlerPtr removed = std::move(*it);
            next->erase(it);
            handlers_ = std::move(next);
            return removed;
        }
    }
    return nullptr;
}

LogHandler* Logger::FindHandler(int kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FirstOfKind(*handlers_, kind).get();
}

LogHandler* Logger::GetOrCreateHandler(int kind) {
    if (LogHandler* handler = FindHandler(kind))
        return handler;
    // Made without the lock (a new file handler may log while it looks for its directory), then listed unless a
    // caller at the same time listed one of the kind first: one handler of a kind, so no record is written twice.
    // An unused one is destroyed after the lock is released (declared before it).
    LogHandlerPtr made(CreateHandler(kind));
    std::lock_guard<std::mutex> lock(mutex_);
    if (LogHandler* listed = FirstOfKind(*handlers_, kind).get())
        return listed;
    if (made)
        AppendLocked(made);
    return made.get();
}

FileLogHandler* Logger::GetOrCreateFileHandler(int kind) {
    return dynamic_cast<FileLogHandler*>(GetOrCreateHandler(kind));
}

std::vector<LogHandlerPtr> Logger::GetHandlers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *handlers_;
}

LogHandler* Logger::CreateHandler(int kind) {
    switch (kind) {
        case kLogTargetStdout:
        case kLogTargetStderr:
            return new StdioLogHandler(this, kind);
        case kLogTargetFile:
            return new FileLogHandler(this);
        default:
            fprintf(stderr, "Unknown log target %d\n", kind);
            fflush(stderr);
            return nullptr;
    }
}

void Logger::Deliver(const LogRecord& record) {
    std::shared_ptr<const Filter> filter;
    std::shared_ptr<const HandlerList> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filter = filter_;
        handlers = handlers_;
    }
    // A refusal by the filter stops even a fatal record here, though LogMessageV still aborts
    // afterwards.
    if (filter && !(*filter)(record))
        return;
    if (record.level != kLogLevelFatal && LinesLeftOutOnThisThread())
        return;
    for (const auto& handler : *handlers) {
        if (record.raw || !handler->IsDisabled())
            handler->Log(record);
    }
}

// Since abort runs no static destructors, the exit-time reset will not flush the handlers, so it
// is done here. Each handler is unlisted first, so messages logged during its Flush no longer
// reach it, and of two threads failing at once only the one that removed it flushes it.
void Logger::ReleaseHandlersForAbort() {
    for (const auto& handler : GetHandlers()) {
        LogHandlerPtr removed = RemoveHandler(handler.get());
        if (removed)
            removed->Flush();
    }
}

void LogMessageV(const std::string& suffix, bool raw, const char* tag, const char* file, int line, const char* function,
                 int level, const char* fmt, va_list args) {
    if (fmt == nullptr)
        return;
    LogRecord record;
    record.time = CurrentLogTime();
    record.tag = (tag != nullptr && tag[0] != '\0') ? tag : nullptr;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.function = function != nullptr ? function : "";
    record.level = level;
    record.raw = raw;
    record.isError = level <= kLogLevelWarning;

    // A plain "%s" is copied directly, without the format buffer or its 1 GiB limit, and a null
    // text becomes "(null)". Reading from a copy leaves args untouched.
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        va_list copy;
        va_copy(copy, args);
        const char* text = va_arg(copy, const char*);
        va_end(copy);
        record.message = text != nullptr ? text : "(null)";
    } else {
        FormatMessage(record.message, fmt, args);
    }
    record.message += suffix;

    Logger& logger = Logger::Instance();
    logger.Deliver(record);
    if (level == kLogLevelFatal) {
        logger.ReleaseHandlersForAbort();
        abort();
    }
}

void LogMessage(bool raw, const char* tag, const char* file, int line, const char* function, int level, const char* fmt,
                ...) {
    va_list args;
    va_start(args, fmt);
    LogMessageV(std::string(), raw, tag, file, line, function, level, fmt, args);
    va_end(args);
}

// Sends the collected text when the buffer goes out of scope. Passing it as an argument to "%s"
// keeps percent signs in it literal.
LogBuffer::~LogBuffer() {
    std::string text = str();
    LogMessage(raw_ != 0, tag_, file_, line_, function_, level_, "%s", text.c_str());
}
