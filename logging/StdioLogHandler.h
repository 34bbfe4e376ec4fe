// Console handlers: stdout (levels 3-5) and stderr (levels 0-2), with ANSI colours.
#pragma once

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>

#include "logging/Logger.h"

// Line-prefix helpers shared by the console and file handlers.
class BaseStdioLogHandler : public LogHandler {
public:
    // Colour indices.
    static constexpr int kColorReset = 0;
    static constexpr int kColorBright = 1;
    static constexpr int kColorDim = 2;
    static constexpr int kColorPrefix = 3;
    static constexpr int kColorVerbose = 4;
    static constexpr int kColorTrace = 5;
    static constexpr int kColorWarning = 6;
    static constexpr int kColorError = 7;

    BaseStdioLogHandler(Logger* owner, int target) : LogHandler(owner, target) {}

    static const char* GetLevelLetter(int level);
    static const char* GetLevelName(int level);
    static int GetLevelColor(int level);
    // ANSI sequence of the colour index; nothing when this handler's colour is off.
    void SetColor(std::ostream& out, int colorIndex) const;
    // "[file:line] " for levels 0 and 1, "[Class] " otherwise.
    static void WriteLocation(std::ostream& out, const LogRecord& record);
    static void WriteFileLine(std::ostream& out, const LogRecord& record);
    static void WriteFunction(std::ostream& out, const LogRecord& record);
    // The name part before the last "::" (normally the class), at most maxLength characters.
    static std::string CleanFunctionName(const LogRecord& record, size_t maxLength);
    // "%H%M%S.mmm" in local time, or the locale's date and time ("%c").
    static void WriteTimestamp(std::ostream& out, int64_t time, bool localeForm);

    // The console line of a record (prefix, colours, message, line end).
    void ComposeConsoleLine(std::ostream& out, const LogRecord& record) const;
};

class StdioLogHandler : public BaseStdioLogHandler {
public:
    // kind 0 writes to stdout, kind 1 to stderr; any other kind aborts. Colour is on by default
    // when the stream is an interactive terminal, off when redirected; QVLOG_COLOR overrides.
    StdioLogHandler(Logger* owner, int kind);
    // The same on a stream of the caller's (tests, benchmarks).
    StdioLogHandler(Logger* owner, int kind, FILE* stream);

    void Log(const LogRecord& record) override;

    bool IsInteractive() const { return interactive_; }
    bool HasStream() const { return stream_.load() != nullptr; }

private:
    std::atomic<FILE*> stream_;
    bool interactive_;
};
