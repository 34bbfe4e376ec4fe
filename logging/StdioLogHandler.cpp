/*
 * Turns log records into console lines and writes them to stdout or stderr. StdioLogHandler::Log
 * drops the records that belong to the other stream, has ComposeConsoleLine build the line in
 * memory, then writes and flushes it. The prefix helpers depend on their arguments and the
 * handler's colour switch, and the composer also reads the process logger's level. The stream
 * pointer is the one member that changes while logging: a failed write sets it to null, and the
 * handler ignores later records.
 */
#include "logging/StdioLogHandler.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <unistd.h>

#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"

const char* BaseStdioLogHandler::GetLevelLetter(int level) {
    static const char* const kLetters[] = {"F", "E", "W", "I", "V", "T"};
    return level >= 0 && level <= 5 ? kLetters[level] : "?";
}

const char* BaseStdioLogHandler::GetLevelName(int level) {
    static const char* const kNames[] = {"FATAL", "error", "warning", "info", "verbose", "trace"};
    return level >= 0 && level <= 5 ? kNames[level] : "???";
}

// Info maps to the reset index, so its text keeps the terminal's default look. A level outside 0
// to 5 gets the error colour.
int BaseStdioLogHandler::GetLevelColor(int level) {
    static const int kColors[] = {kColorError, kColorError, kColorWarning, kColorReset, kColorVerbose, kColorTrace};
    return level >= 0 && level <= 5 ? kColors[level] : kColorError;
}

void BaseStdioLogHandler::SetColor(std::ostream& out, int colorIndex) const {
    if (!IsColorEnabled())
        return;
    // The position in this table is the colour index, so its order must follow the kColor
    // constants: kColorWarning is 6 and gives "1;33". Index 0 and indices out of range leave the
    // parameters empty, and terminals take the resulting "\033[m" as a reset.
    static const char* const kParameters[] = {"", "1;37", "2", "35", "1;34", "1;30", "1;33", "1;31"};
    const char* parameters = colorIndex >= 0 && colorIndex <= 7 ? kParameters[colorIndex] : "";
    out << "\033[" << parameters << 'm';
}

void BaseStdioLogHandler::WriteLocation(std::ostream& out, const LogRecord& record) {
    if (record.level == kLogLevelFatal || record.level == kLogLevelError) {
        WriteFileLine(out, record);
    } else {
        WriteFunction(out, record);
    }
}

void BaseStdioLogHandler::WriteFileLine(std::ostream& out, const LogRecord& record) {
    // Without a file there is no useful line number either, so the function name stands in for
    // both.
    if (record.file == nullptr) {
        out << '[' << (record.function != nullptr ? record.function : "???") << "] ";
        return;
    }
    out << '[' << GetFileName(record.file) << ':' << record.line << "] ";
}

void BaseStdioLogHandler::WriteFunction(std::ostream& out, const LogRecord& record) {
    out << '[' << CleanFunctionName(record, 16) << "] ";
}

std::string BaseStdioLogHandler::CleanFunctionName(const LogRecord& record, size_t maxLength) {
    std::string name = record.function != nullptr ? record.function : "";
    std::string result;
    size_t last = name.size() >= 2 ? name.rfind("::") : std::string::npos;
    if (last != std::string::npos) {
        // In "qv::Logger::Log" the last separator is at 10 and the one before it at 2, so
        // substr(4, 6) yields "Logger". "Logger::Log" has one separator and yields what precedes
        // it. The check for last > 0 keeps last - 1 from wrapping round and finding the same
        // separator again.
        size_t previous = last > 0 ? name.rfind("::", last - 1) : std::string::npos;
        result = previous != std::string::npos ? name.substr(previous + 2, last - previous - 2) : name.substr(0, last);
    } else if (name == "TestBody" || name.find("lambda") != std::string::npos ||
               name.find("operator") != std::string::npos) {
        // These names do not tell one test or lambda from another, so the place is used instead,
        // such as "LogTests.cpp:42". Without a file the line number stands alone.
        std::string location;
        if (record.file != nullptr)
            location = GetFileName(record.file).substr(0, maxLength) + ":";
        return location + std::to_string(record.line);
    } else {
        result = name;
    }
    if (result.size() > maxLength)
        result.resize(maxLength);
    return result;
}

void BaseStdioLogHandler::WriteTimestamp(std::ostream& out, int64_t time, bool localeForm) {
    // The time counts units of 100 ns, ten million to the second. A value of 12345678 is 1 second,
    // and below (12345678 / 10000) % 1000 gives 234 milliseconds.
    time_t seconds = static_cast<time_t>(time / 10000000);
    struct tm local {};
    // localtime_r fills the caller's struct, so threads that log at the same time do not share the
    // static buffer of localtime.
    localtime_r(&seconds, &local);
    char text[256];
    size_t length = strftime(text, sizeof text, localeForm ? "%c" : "%H%M%S", &local);
    // strftime returns 0 when the text does not fit, and then nothing is written.
    out.write(text, static_cast<std::streamsize>(length));
    if (!localeForm) {
        // The zero fill makes 7 ms appear as ".007". Unlike the width, the fill character stays
        // set on a stream, so it is put back to a space for later output.
        int milliseconds = static_cast<int>((time / 10000) % 1000);
        out << '.' << std::setw(3) << std::setfill('0') << milliseconds << std::setfill(' ');
    }
}

// A raw record has no prefix; at levels 0 to 2 it carries the level's name instead, so a raw error
// "no such file" becomes "error: no such file".
void BaseStdioLogHandler::ComposeConsoleLine(std::ostream& out, const LogRecord& record) const {
    if (!record.raw) {
        SetColor(out, kColorPrefix);
        if (record.tag != nullptr)
            out << record.tag << ' ';
        // The process id appears only when the process-wide logger is set to verbose or trace.
        if (Logger::Instance().GetLevel() > kLogLevelInfo)
            out << GetProcessId() << ' ';
        out << GetLevelLetter(record.level) << ' ';
        WriteLocation(out, record);
        SetColor(out, kColorReset);
    }
    SetColor(out, GetLevelColor(record.level));
    if (record.raw && record.level >= kLogLevelFatal && record.level <= kLogLevelWarning) {
        out << GetLevelName(record.level) << ": ";
    }
    out << record.message << '\n';
    SetColor(out, kColorReset);
}

// Any kind other than the two streams passes a null stream on, and the constructor below then
// aborts on the kind itself.
StdioLogHandler::StdioLogHandler(Logger* owner, int kind)
    : StdioLogHandler(owner, kind,
                      kind == kLogTargetStdout   ? stdout
                      : kind == kLogTargetStderr ? stderr
                                                 : nullptr) {}

StdioLogHandler::StdioLogHandler(Logger* owner, int kind, FILE* stream)
    : BaseStdioLogHandler(owner, kind), stream_(stream), interactive_(false) {
    if (kind != kLogTargetStdout && kind != kLogTargetStderr)
        abort();
    // The streams keep the C library's buffering: every line is flushed after its write anyway, and
    // changing the buffering of a stream that may already have been used is not allowed.
    interactive_ = stream != nullptr && isatty(fileno(stream)) == 1;
    // The terminal check has to set the default first: ApplyColorEnvironment comes after it so
    // that the environment can override the result.
    SetColorEnabled(interactive_);
    ApplyColorEnvironment();
}

void StdioLogHandler::Log(const LogRecord& record) {
    // The choice rests on isError, not on the level. With a handler of each kind installed, a
    // record is therefore printed by exactly one of them.
    bool wanted = GetTarget() == kLogTargetStderr ? record.isError : !record.isError;
    if (!wanted || record.IsEmpty())
        return;
    // The pointer is loaded once: another thread may set it to null after a failed write, and the
    // check and the write must see the same value.
    FILE* stream = stream_.load();
    if (stream == nullptr)
        return;
    std::ostringstream line;
    ComposeConsoleLine(line, record);
    // One fputs for the whole line keeps lines of different threads from mixing, since stdio locks
    // the stream for each call. After an error the stream is given up but not closed.
    if (fputs(line.str().c_str(), stream) == EOF) {
        stream_.store(nullptr);
        return;
    }
    fflush(stream);
}
