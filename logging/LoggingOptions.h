// The logging switches of the command line (-V letters and long options), their reverse, and the
// log set-up of test runs.
#pragma once

#include <getopt.h>
#include <memory>
#include <string>
#include <vector>

#include "logging/Logger.h"

// Codes handed to HandleLoggingOption (-V and --verbosity both use 'V').
enum LoggingOptionCode : int {
    kLoggingOptionVerbosity = 'V',
    kLoggingOptionConsole = 10000,
    kLoggingOptionNoConsole = 10001,
    kLoggingOptionConsoleColor = 10002,
    kLoggingOptionNoConsoleColor = 10003,
    kLoggingOptionLogfile = 10004,
    kLoggingOptionNoLogfile = 10005,
    kLoggingOptionLogfileColor = 10006,
    kLoggingOptionNoLogfileColor = 10007,
    kLoggingOptionLogfileBuffer = 10008,
    kLoggingOptionNoLogfileBuffer = 10009,
    kLoggingOptionLogfileMaxSize = 10010,
};

// Who asks for the change. A peer's request may not pick any path or a tiny rotation size: its log
// file is a plain file name placed in the per-user directory, and its maximum size is at least
// kPeerMinLogFileMaxSize.
enum class LoggingOptionSource { CommandLine, Peer };
constexpr int64_t kPeerMinLogFileMaxSize = 1024 * 1024;

// Whether getopt's code is one of the logging switches (for HandleLoggingOption).
bool IsLoggingOption(int code);

// The long options for a getopt_long table (without the terminating zero entry).
std::vector<option> GetLoggingLongOptions();

// A program's own long options followed by the logging options and the terminating zero entry: a whole table
// for getopt_long.
std::vector<option> WithLoggingLongOptions(std::vector<option> own);

// Applies one parsed option to logger; callers on several threads take turns under one lock for a whole parse. Reads
// and advances getopt's optind when it takes the next command-line element as the log file name. Returns false on
// errors, which are logged as raw error records; for a peer, refused options are also appended (one line each) to
// *refused when given.
bool HandleLoggingOption(int code, const char* argument, int argc, char** argv, bool* helpShown, Logger* logger,
                         LoggingOptionSource source = LoggingOptionSource::CommandLine, std::string* refused = nullptr);

// Command-line arguments that reproduce the logger's set-up (empty for the defaults). It reads the handlers through
// shares of them, so another thread may remove one meanwhile.
std::vector<std::string> BuildLoggingOptions(const Logger& logger);

// Points the file log at DOV_TEST_DIR/DOVTests.log (unless a path was set) and opens it now, with
// the messages of the opening shown on stderr only.
void ConfigureTestLogFile();

// While it exists, every record of the logger is shown on stderr only.
class ScopedStderrLogRedirect {
public:
    explicit ScopedStderrLogRedirect(Logger& logger);
    ~ScopedStderrLogRedirect();
    ScopedStderrLogRedirect(const ScopedStderrLogRedirect&) = delete;
    ScopedStderrLogRedirect& operator=(const ScopedStderrLogRedirect&) = delete;

private:
    Logger& logger_;
    std::shared_ptr<LogHandler> handler_;
    Logger::Filter previous_;
};
