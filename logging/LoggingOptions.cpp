/*
 * Turns logging switches from a command line, or from a peer, into changes on a Logger, and reads
 * a Logger back into such switches. A getopt code enters through HandleLoggingOption, which builds
 * a short-lived applier for that one option; the letters of a -V text are translated into the same
 * codes as the long switches and go through the same dispatch. Parsing shares getopt's global
 * optind, so each option must be handled right after getopt returns it, before the next getopt
 * call. The rest diverts records to a private stderr handler for the life of an object, and uses
 * that while the log file for tests is set up.
 */
#include "logging/LoggingOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "logging/FileLogHandler.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

namespace {

// The first example, traced through ApplyVerbosity: "info" sets level 3, '-' with 'c' switches the
// console off, '+' turns enabling back on, 'F' colours the file and 'f' lists the file handler.
// The letters and level names are repeated here by hand, so a change to the parser needs one here
// too.
const char kHelpText[] =
    "Verbosity/logging help:\n"
    "\n"
    "Virtual device projects can generate developer log messages.\n"
    "The -V or --verbosity option controls this.  The primary function\n"
    "is to set the global logging level and control where output goes.\n"
    "\n"
    "In the short form, -V is followed by a log level (number or name) or\n"
    "optional '+' or '-' to enable or disable the following options, denoted\n"
    "by letter.  The default state is 'enable'.  Enablement/disablement state\n"
    "sticks until the next -V option.\n"
    "\n"
    "      -V<level> | --verbosity <level>\n"
    "                          - sets maximum message level reported:\n"
    "                            (0|fatal, 1|error, 2|warning, 3|info, 4|verbose,\n"
    "                             5|trace)\n"
    "\n"
    "      -V-c | --no-console - disable logging to console\n"
    "      -V[+]c | --console  - enable logging to console\n"
    "      -V-C | --no-console-color\n"
    "                          - disable color on console\n"
    "      -V[+]C | --console-color\n"
    "                          - enable color on console\n"
    "      -V-f                - disable logging to file\n"
    "      -V[+]f | --logfile [FILE]\n"
    "                          - enable logging to file\n"
    "      -V-F | --no-logfile-color\n"
    "                          - disable color in file\n"
    "      -V[+]F | --logfile-color\n"
    "                          - enable color in file\n"
    "      -V-b | --no-logfile-buffer\n"
    "                          - disable per-process buffering in logfiles\n"
    "      -V[+]b | --logfile-buffer\n"
    "                          - enable buffering in logfile (default)\n"
    "\n"
    "For example:\n"
    "\n"
    "   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file\n"
    "   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent\n"
    "\n";

// The index is the level number. ReadLevel walks the table up to and including kLogLevelTrace, so
// it needs one entry per level, in level order.
const char* const kLevelNames[] = {"fatal", "error", "warning", "info", "verbose", "trace"};

// Builds the stream directly, without the level test that QV_LOG_STREAM makes. The record is raw,
// so it also reaches handlers that an earlier "-V-c" switched off. It goes to the process logger,
// even when the options are being applied to another one.
#define OPTION_MESSAGE(level) LogStream(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), level)

// Gives an empty string instead of null for a missing element, so callers can look at the first
// character without a test of their own.
const char* ElementAt(int index, int argc, char** argv) {
    if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr)
        return "";
    return argv[index];
}

// Applies the option switches that take no text. It holds handlers by plain pointer between finding and using them:
// callers that may run beside one another hold one lock for the whole parse (a peer's request does), so that no
// handler is removed and destroyed under it.
class OptionApplier {
public:
    OptionApplier(int argc, char** argv, bool* helpShown, Logger* logger, LoggingOptionSource source,
                  std::string* refused)
        : argc_(argc), argv_(argv), helpShown_(helpShown), logger_(logger), source_(source), refused_(refused) {}

    // The option being read, as it goes into a log line.
    std::string Element() const { return Shown(ElementAt(optind - 1, argc_, argv_)); }
    // Text of the options in a log line: a peer's is escaped and capped like all text from peers.
    std::string Shown(const std::string& text) const {
        return source_ == LoggingOptionSource::Peer ? PeerText(text) : text;
    }

    // False means the option was rejected. ApplyVerbosity calls back into this method for its
    // letters but never passes the verbosity code, so the recursion goes one level deep.
    bool Apply(int code, const char* argument) {
        switch (code) {
            case kLoggingOptionVerbosity:
                return ApplyVerbosity(argument != nullptr ? argument : "");
            case kLoggingOptionConsole:
                // Switching on creates a missing console handler, while the "no" forms below touch
                // just the listed ones. Switching off sets a flag and leaves the handler listed,
                // so its colour setting is still there when it is switched on again.
                for (int kind : {kLogTargetStdout, kLogTargetStderr}) {
                    if (LogHandler* handler = logger_->GetOrCreateHandler(kind))
                        handler->SetDisabled(false);
                }
                return true;
            case kLoggingOptionNoConsole:
                for (const auto& handler : ConsoleHandlers())
                    handler->SetDisabled(true);
                return true;
            case kLoggingOptionConsoleColor:
                for (int kind : {kLogTargetStdout, kLogTargetStderr}) {
                    if (LogHandler* handler = logger_->GetOrCreateHandler(kind))
                        handler->SetColorEnabled(true);
                }
                return true;
            case kLoggingOptionNoConsoleColor:
                for (const auto& handler : ConsoleHandlers())
                    handler->SetColorEnabled(false);
                return true;
            case kLoggingOptionLogfile:
                return EnableLogFile();
            case kLoggingOptionNoLogfile:
                // With no file handler listed, the null pointer matches nothing and the call has
                // no effect. The share that comes back is dropped at once, so the logger's hold on
                // the handler ends here.
                logger_->RemoveHandler(logger_->GetFileHandler());
                return true;
            case kLoggingOptionLogfileColor:
            case kLoggingOptionNoLogfileColor:
                // The on and off forms share this path, and both list a file handler when there is
                // none yet, because the setting is stored in the handler itself.
                if (FileLogHandler* file = GetOrCreateFile())
                    file->SetColorEnabled(code == kLoggingOptionLogfileColor);
                return true;
            case kLoggingOptionLogfileBuffer:
            case kLoggingOptionNoLogfileBuffer:
                if (FileLogHandler* file = GetOrCreateFile())
                    file->SetBuffered(code == kLoggingOptionLogfileBuffer);
                return true;
            case kLoggingOptionLogfileMaxSize:
                return SetMaxSize(argument != nullptr ? argument : "");
            default:
                OPTION_MESSAGE(kLogLevelError) << "Unhandled argument value " << code << " for " << Element();
                return true;
        }
    }

private:
    // Collects every console handler in the list, not just the first of each kind as FindHandler
    // would. The returned shares keep the handlers alive while the caller changes them.
    std::vector<LogHandlerPtr> ConsoleHandlers() const {
        std::vector<LogHandlerPtr> console;
        for (const auto& handler : logger_->GetHandlers()) {
            if (handler->GetTarget() == kLogTargetStdout || handler->GetTarget() == kLogTargetStderr) {
                console.push_back(handler);
            }
        }
        return console;
    }

    // Null when no handler could be made, or when the one listed for the file kind is not a
    // FileLogHandler. Callers then leave the setting alone and still report the option as handled.
    FileLogHandler* GetOrCreateFile() {
        auto* file = dynamic_cast<FileLogHandler*>(logger_->GetOrCreateHandler(kLogTargetFile));
        if (file == nullptr) {
            fputs("cannot log to file on this platform", stderr);
            fflush(stderr);
        }
        return file;
    }

    // The text is logged and, if the caller asked for it, appended as one line to the refusal
    // text. It is stored as given, so peer input must go through Shown before it is passed in.
    void Refuse(const std::string& text) {
        OPTION_MESSAGE(kLogLevelError) << text;
        if (refused_ != nullptr)
            *refused_ += text + "\n";
    }

    // Accepts "run.log" but refuses "", ".", "logs/run.log" and also "a..b", since two dots in a
    // row are rejected wherever they stand. EnableLogFile depends on this: it appends the name to
    // a directory by plain concatenation, and a separator or ".." could lead out of it.
    static bool IsPlainFileName(const std::string& name) {
        return !name.empty() && name.find_first_of("/\\") == std::string::npos &&
               name.find("..") == std::string::npos && name != ".";
    }

    bool EnableLogFile() {
        FileLogHandler* file = GetOrCreateFile();
        if (file == nullptr)
            return true;
        // getopt passes on an optional argument only when it is joined to the switch, so a name
        // standing in the next element is fetched here. An element that starts with '-' counts as
        // the next option, and the handler then keeps the path it has.
        const char* next = ElementAt(optind, argc_, argv_);
        if (optind >= argc_ || next[0] == '-')
            return true;
        // Moves getopt past the name, which it would otherwise meet again as an element of its
        // own. This comes before the peer check, so a refused name is consumed too.
        ++optind;
        std::string path = next;
        if (source_ == LoggingOptionSource::Peer) {
            if (!IsPlainFileName(path)) {
                Refuse("Refused log file name '" + Shown(path) + "' from a peer: only a plain file name is allowed");
                return false;
            }
            // No separator is added here, so the directory text has to end with one.
            path = GetUserDataDirectory() + path;
        }
        file->SetLogFilePath(path);
        return true;
    }

    bool SetMaxSize(const std::string& argument) {
        // For the error texts: when the value is an element of its own, getopt has already stepped
        // over switch and value. With "--logfile-maxsize" at index 3 and "500" at 4, optind is 5
        // and optind - 2 is the switch.
        const char* element = ElementAt(optind - 2, argc_, argv_);
        std::istringstream in(argument);
        int64_t size = 0;
        // Text that is no number and a number too large for 64 bits both fail this read.
        if (!(in >> size)) {
            OPTION_MESSAGE(kLogLevelError)
                << "Expected integral size, got " << Shown(argument) << " for " << Shown(element);
            return false;
        }
        if (size <= 0) {
            OPTION_MESSAGE(kLogLevelError)
                << "Expected positive size, got " << Shown(argument) << " for " << Shown(element);
            return false;
        }
        // The lower bound holds for peers alone; a local option may set any positive size. This
        // case goes through Refuse, so the reason also reaches the refusal text, while the two
        // checks above just log.
        if (source_ == LoggingOptionSource::Peer && size < kPeerMinLogFileMaxSize) {
            Refuse("Refused log file maximum size " + Shown(argument) + " from a peer: below " +
                   std::to_string(kPeerMinLogFileMaxSize) + " bytes");
            return false;
        }
        if (FileLogHandler* file = GetOrCreateFile())
            file->SetMaxSize(size);
        return true;
    }

    // Nothing means the text is no level and the caller may try another meaning; it is returned
    // just when complain is false. Apart from Read, pos stays where it was.
    enum class LevelRead { Read, Nothing, Failed };

    // Reads a level (number or name prefix of at least 2 characters) at pos and applies it.
    LevelRead ReadLevel(const std::string& text, size_t& pos, bool enable, bool complain) {
        int level = -1;
        size_t end = pos;
        const char* start = text.c_str() + pos;
        char* stop = nullptr;
        // Digits are tried first, and stop equal to start means there were none. For "9-c" the
        // number 9 is clamped to 5 and end lands on '-'. A number too large for the type comes
        // back as its maximum and is clamped the same way.
        long long number = strtoll(start, &stop, 10);
        if (stop != start) {
            end = pos + size_t(stop - start);
            if (number >= 0 && number <= kLogLevelTrace) {
                level = static_cast<int>(number);
            } else {
                level = kLogLevelTrace;
                OPTION_MESSAGE(kLogLevelWarning) << "Log level clamped to 5 (trace) in " << Element();
            }
        } else {
            // Takes as many characters as match: "info-c" matches four and leaves "-c", while "in"
            // alone is enough for level 3. The minimum of two keeps a single 'f' free to mean the
            // log file. No two names share their first two letters, so the order of the candidates
            // cannot change the result.
            for (int candidate = 0; candidate <= kLogLevelTrace && level < 0; ++candidate) {
                const char* name = kLevelNames[candidate];
                size_t shared = 0;
                while (name[shared] != '\0' && pos + shared < text.size() && text[pos + shared] == name[shared]) {
                    ++shared;
                }
                if (shared >= 2) {
                    level = candidate;
                    end = pos + shared;
                }
            }
        }
        if (level < 0) {
            if (!complain)
                return LevelRead::Nothing;
            OPTION_MESSAGE(kLogLevelError) << "Unexpected option at " << Shown(text.substr(pos)) << " in " << Element();
            return LevelRead::Failed;
        }
        // Checked before the level is stored, so "-V-3" fails and leaves the level as it was.
        if (!enable) {
            OPTION_MESSAGE(kLogLevelError) << "Using '-' with log level makes no sense in " << Element();
            return LevelRead::Failed;
        }
        logger_->SetLevel(level);
        pos = end;
        return LevelRead::Read;
    }

    // Works from left to right and applies each letter at once, so when a later one is rejected
    // the earlier ones stay in force. Each call starts in the enabling state, and an empty text
    // changes nothing and succeeds.
    bool ApplyVerbosity(const std::string& text) {
        bool enable = true;
        size_t pos = 0;
        while (pos < text.size()) {
            char letter = text[pos];
            switch (letter) {
                case '+':
                    enable = true;
                    ++pos;
                    break;
                case '-':
                    // One '-' covers the letters after it until a '+': "-cC" switches off both the
                    // console and its colour. A second '-' without a '+' between them is an error.
                    if (!enable) {
                        OPTION_MESSAGE(kLogLevelError) << "Multiple '-' in -V at " << Shown(text.substr(pos));
                        return false;
                    }
                    enable = false;
                    ++pos;
                    break;
                case 'c':
                    // The result is dropped here and for 'C', 'F' and 'b' because Apply returns
                    // true for these codes. The log file code can fail on a peer's file name, so
                    // its result is checked below.
                    Apply(enable ? kLoggingOptionConsole : kLoggingOptionNoConsole, nullptr);
                    ++pos;
                    break;
                case 'C':
                    Apply(enable ? kLoggingOptionConsoleColor : kLoggingOptionNoConsoleColor, nullptr);
                    ++pos;
                    break;
                case 'F':
                    Apply(enable ? kLoggingOptionLogfileColor : kLoggingOptionNoLogfileColor, nullptr);
                    ++pos;
                    break;
                case 'b':
                    Apply(enable ? kLoggingOptionLogfileBuffer : kLoggingOptionNoLogfileBuffer, nullptr);
                    ++pos;
                    break;
                case 'h':
                    fputs(kHelpText, stdout);
                    fflush(stdout);
                    if (helpShown_ != nullptr)
                        *helpShown_ = true;
                    ++pos;
                    break;
                case 'f':
                    // 'f' is both a switch and the start of "fatal". "fatal" or "fa" is read as
                    // level 0, while "fb" matches one character, gives Nothing, and is taken as
                    // the log file switch followed by 'b'. After a successful read ReadLevel has
                    // already moved pos, so the switch is left without a further step.
                    if (pos + 1 < text.size()) {
                        LevelRead read = ReadLevel(text, pos, enable, false);
                        if (read == LevelRead::Failed)
                            return false;
                        if (read == LevelRead::Read)
                            break;
                    }
                    if (!Apply(enable ? kLoggingOptionLogfile : kLoggingOptionNoLogfile, nullptr))
                        return false;
                    ++pos;
                    break;
                default:
                    if (ReadLevel(text, pos, enable, true) != LevelRead::Read)
                        return false;
                    break;
            }
        }
        return true;
    }

    // The pointers are borrowed from the caller of HandleLoggingOption. helpShown_ and refused_
    // may be null; logger_ may not, and is tested before the applier is built.
    int argc_;
    char** argv_;
    bool* helpShown_;
    Logger* logger_;
    LoggingOptionSource source_;
    std::string* refused_;
};

// Looks at the first handler of each console kind; colour on either one is enough.
bool AnyConsoleColor(const std::vector<LogHandlerPtr>& handlers) {
    for (int kind : {kLogTargetStdout, kLogTargetStderr}) {
        LogHandlerPtr handler = Logger::FirstOfKind(handlers, kind);
        if (handler && handler->IsColorEnabled())
            return true;
    }
    return false;
}

}  // namespace

// The range test needs the codes from console to logfile-maxsize to stay contiguous, with no other
// option's code between them. A new logging code has to fall inside it.
bool IsLoggingOption(int code) {
    return code == kLoggingOptionVerbosity || (code >= kLoggingOptionConsole && code <= kLoggingOptionLogfileMaxSize);
}

// The flag field is null in each row, which makes getopt_long return the code itself. The closing
// all-zero row is missing on purpose: WithLoggingLongOptions adds it after joining the lists.
std::vector<option> GetLoggingLongOptions() {
    return {
        {"verbosity", required_argument, nullptr, kLoggingOptionVerbosity},
        {"console", no_argument, nullptr, kLoggingOptionConsole},
        {"no-console", no_argument, nullptr, kLoggingOptionNoConsole},
        {"console-color", no_argument, nullptr, kLoggingOptionConsoleColor},
        {"no-console-color", no_argument, nullptr, kLoggingOptionNoConsoleColor},
        {"logfile", optional_argument, nullptr, kLoggingOptionLogfile},
        {"no-logfile", no_argument, nullptr, kLoggingOptionNoLogfile},
        {"logfile-color", no_argument, nullptr, kLoggingOptionLogfileColor},
        {"no-logfile-color", no_argument, nullptr, kLoggingOptionNoLogfileColor},
        {"logfile-buffer", no_argument, nullptr, kLoggingOptionLogfileBuffer},
        {"no-logfile-buffer", no_argument, nullptr, kLoggingOptionNoLogfileBuffer},
        {"logfile-maxsize", required_argument, nullptr, kLoggingOptionLogfileMaxSize},
    };
}

// The caller's list must come without its own all-zero row, because getopt_long stops at the first
// one and would never see the logging options behind it.
std::vector<option> WithLoggingLongOptions(std::vector<option> own) {
    std::vector<option> all = std::move(own);
    const std::vector<option> logging = GetLoggingLongOptions();
    all.insert(all.end(), logging.begin(), logging.end());
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}

bool HandleLoggingOption(int code, const char* argument, int argc, char** argv, bool* helpShown, Logger* logger,
                         LoggingOptionSource source, std::string* refused) {
    // Without a logger there is nothing to change, so the option counts as rejected.
    if (logger == nullptr)
        return false;
    OptionApplier applier(argc, argv, helpShown, logger, source, refused);
    return applier.Apply(code, argument);
}

// Writes out differences from a default logger, which is built here for comparison. Level 5 with a
// log file at a path of its own and other settings at their defaults gives "-V5", "-Vf" and the
// full path as three elements.
std::vector<std::string> BuildLoggingOptions(const Logger& logger) {
    Logger defaults(true);
    // Built just to read the default file settings; it is not added to a logger.
    FileLogHandler defaultFile(&defaults);
    // One copy of the list, whose shares keep each handler alive while it is read.
    const std::vector<LogHandlerPtr> handlers = logger.GetHandlers();

    std::vector<std::string> result;
    std::string letters;
    // Ends the current -V element. Nothing is added when no letters are pending, so a bare "-V" is
    // never produced.
    auto flush = [&] {
        if (!letters.empty())
            result.push_back("-V" + letters);
        letters.clear();
    };

    if (logger.GetLevel() != defaults.GetLevel())
        letters += std::to_string(logger.GetLevel());

    bool hasStdout = Logger::FirstOfKind(handlers, kLogTargetStdout) != nullptr;
    bool hasStderr = Logger::FirstOfKind(handlers, kLogTargetStderr) != nullptr;
    if (!hasStdout && !hasStderr) {
        letters += "-c";
    } else if (hasStdout && hasStderr) {
        bool color = AnyConsoleColor(handlers);
        if (color != AnyConsoleColor(defaults.GetHandlers()))
            letters += color ? "C" : "-C";
    }

    const LogHandlerPtr fileHandler = Logger::FirstOfKind(handlers, kLogTargetFile);
    if (auto* file = dynamic_cast<FileLogHandler*>(fileHandler.get())) {
        flush();
        letters += "f";
        std::string path = file->GetLogFilePath();
        if (path != defaultFile.GetLogFilePath()) {
            // The path must directly follow the element holding 'f', since EnableLogFile takes the
            // name from the next element. Later letters start a new -V.
            flush();
            result.push_back(GetFullPath(path));
        }
        if (file->IsColorEnabled() != defaultFile.IsColorEnabled())
            letters += file->IsColorEnabled() ? "F" : "-F";
        if (file->IsBuffered() != defaultFile.IsBuffered())
            letters += file->IsBuffered() ? "b" : "-b";
        if (file->GetMaxSize() != defaultFile.GetMaxSize()) {
            // The size switch cannot be written as a letter, so pending letters are closed off
            // first, and switch and value become two elements.
            flush();
            result.push_back("--logfile-maxsize");
            result.push_back(std::to_string(file->GetMaxSize()));
        }
    }
    flush();
    return result;
}

ScopedStderrLogRedirect::ScopedStderrLogRedirect(Logger& logger)
    : logger_(logger), handler_(logger.CreateHandler(kLogTargetStderr)) {
    // The filter holds a weak reference, so a copy of it that outlives this object does not keep
    // the private handler alive.
    std::weak_ptr<LogHandler> weak = handler_;
    // The private handler is called directly, so the shared filter is never swapped out and records
    // of other threads cannot slip past the redirect meanwhile.
    previous_ = logger.SetFilter([weak](const LogRecord& record) {
        // Once the handler is gone the filter accepts the record, and ordinary delivery takes
        // over. While it runs, the locked share keeps the handler alive even if the redirect ends
        // in another thread.
        LogHandlerPtr handler = weak.lock();
        if (!handler)
            return true;
        // The record is shared and const, so the error mark goes on a copy. Returning false keeps
        // it from the logger's own handlers; the previous filter is not asked while the redirect
        // is in place.
        LogRecord copy = record;
        copy.isError = true;
        handler->Log(copy);
        return false;
    });
}

// The old filter goes back before the handler is released, so new records already take the
// ordinary way. Nested redirects must end in reverse order, or an outer one's filter would be put
// back after it has ended.
ScopedStderrLogRedirect::~ScopedStderrLogRedirect() {
    logger_.SetFilter(previous_);
    handler_.reset();
}

// The redirect lasts for the whole function, so records logged during the setup go to stderr and
// not into the file being configured.
void ConfigureTestLogFile() {
    Logger& logger = Logger::Instance();
    ScopedStderrLogRedirect redirect(logger);
    auto* file = dynamic_cast<FileLogHandler*>(logger.GetFileHandler());
    if (const char* testDir = getenv("DOV_TEST_DIR")) {
        if (logger.GetFileHandler() == nullptr)
            file = logger.GetOrCreateFileHandler();
        // Moves the file into the test directory just while it still has the default path, so a
        // path chosen earlier by an option is kept.
        if (file != nullptr && file->GetLogFilePath() == FileLogHandler::GetDefaultLogFilePath()) {
            file->SetLogFilePath(std::string(testDir) + "/DOVTests.log");
        }
    }
    // Covers the run without the environment variable: a file handler is listed all the same, with
    // its path left alone.
    if (logger.GetFileHandler() == nullptr)
        file = logger.GetOrCreateFileHandler();
    if (file == nullptr)
        return;
    // Calls the handler itself, because a record sent through the logger would be caught by the
    // redirect's filter and end up on stderr.
    file->Log(LogRecord());
}
