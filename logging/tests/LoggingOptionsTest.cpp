/*
 * Runs logging switches through a real getopt_long loop and checks the logger they leave behind,
 * then goes the other way and turns a logger back into switches. Most tests give a command line to
 * Parse together with a Logger of their own, while a CapturedProcessLog collects what the option
 * code reports through the process-wide logger, so the two must not be confused. getopt keeps its
 * state in globals, so Parse resets them on entry and cannot run on two threads at once. The later
 * tests change Logger::Instance() itself and reset it before and after, or run the demo program as
 * a child process.
 */
#include <functional>
#include <getopt.h>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/FileLogHandler.h"
#include "logging/LoggingOptions.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"

using qvtest::CapturedProcessLog;
using qvtest::ScopedEnv;
using qvtest::TempDir;

namespace {

// Compared as a whole with the captured output, so spacing and the closing blank line count: a
// change to the help text has to be made here too.
const char kExpectedHelp[] =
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

// Parses a command line the way a program does: getopt_long over the logging options.
struct ParseResult {
    // Turns false at the first option that is refused. Parsing stops there, so later options are
    // not applied.
    bool ok = true;
    bool helpShown = false;
    // Index in argv of the first element not consumed, with "prog" counted as 0.
    int nextIndex = 0;
};

// Takes args by value because getopt_long wants writable strings. The argv built here points into
// that copy and is valid only until the function returns.
ParseResult Parse(std::vector<std::string> args, Logger& logger,
                  LoggingOptionSource source = LoggingOptionSource::CommandLine, std::string* refused = nullptr) {
    // getopt_long starts reading at index 1, so element 0 must be a program name. It goes in
    // before any pointer is taken, because the insertion moves the strings.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // Closes argv with a null as main's argv does. The count passed on is args.size(), which
    // leaves this element out.
    argv.push_back(nullptr);
    std::vector<option> options = GetLoggingLongOptions();
    // getopt_long has no length parameter for the long options: it stops at an entry of zeros.
    options.push_back({nullptr, 0, nullptr, 0});
    ParseResult result;
    optind = 0;  // full reset of the parser
    // Keeps getopt_long from printing its own messages on stderr. An unknown option still comes
    // back as '?' and goes to the handler.
    opterr = 0;
    int code;
    // The leading '+' ends parsing at the first element that is not an option, so the program's
    // own arguments stay in place. "V:" makes the text after -V, or else the next element, arrive
    // in optarg.
    while ((code = getopt_long(static_cast<int>(args.size()), argv.data(), "+V:", options.data(), nullptr)) != -1) {
        // Gets argc and argv besides optarg because -Vf may take the following element as its file
        // name, which getopt_long does not know about.
        if (!HandleLoggingOption(code, optarg, static_cast<int>(args.size()), argv.data(), &result.helpShown, &logger,
                                 source, refused)) {
            result.ok = false;
            break;
        }
    }
    result.nextIndex = optind;
    return result;
}

// Null when no file handler is listed, which several rows use as the expected result, and also
// when the listed one is of another type.
FileLogHandler* FileOf(Logger& logger) {
    return dynamic_cast<FileLogHandler*>(logger.GetFileHandler());
}

// Needs a logger that lists both console handlers, since FindHandler returns null for a kind that
// is not listed.
bool ConsoleDisabled(Logger& logger) {
    return logger.FindHandler(kLogTargetStdout)->IsDisabled() && logger.FindHandler(kLogTargetStderr)->IsDisabled();
}

}  // namespace

// A refused argument keeps what was applied before the error: "-V4x" fails at x but leaves level
// 4, while "-V-3" fails before any level is set and leaves 3.
TEST(LoggingOptions, VerbosityLettersTable) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int level;
        std::string message;  // expected raw record, "" for none
        std::function<void(Logger&)> check;
    } cases[] = {
        {{"-Vinfo-c+Ff"},
         true,
         3,
         "",
         [](Logger& l) {
             // In "-Vinfo-c+Ff" the '-' switches off c and the '+' switches F and f back on. F
             // stands before f, yet the file must end up with color.
             EXPECT_TRUE(ConsoleDisabled(l));
             ASSERT_NE(FileOf(l), nullptr);
             EXPECT_TRUE(FileOf(l)->IsColorEnabled());
         }},
        {{"-V0"}, true, 0, "", nullptr},
        {{"-Vfa"}, true, 0, "", [](Logger& l) { EXPECT_EQ(FileOf(l), nullptr); }},
        {{"-Vfatal"}, true, 0, "", nullptr},
        {{"-V4"}, true, 4, "", nullptr},
        {{"-Vinf"}, true, 3, "", nullptr},
        {{"-Vtr"}, true, 5, "", nullptr},
        {{"-V9"}, true, 5, "Log level clamped to 5 (trace) in -V9", nullptr},
        {{"-Vwarnc"}, true, 2, "", [](Logger& l) { EXPECT_FALSE(ConsoleDisabled(l)); }},
        {{"-V-c-f"}, false, 3, "Multiple '-' in -V at -f", [](Logger& l) { EXPECT_TRUE(ConsoleDisabled(l)); }},
        {{"-V-c+f"}, true, 3, "", [](Logger& l) { EXPECT_NE(FileOf(l), nullptr); }},
        {{"-V-3"}, false, 3, "Using '-' with log level makes no sense in -V-3", nullptr},
        {{"-Vx"}, false, 3, "Unexpected option at x in -Vx", nullptr},
        {{"-V4x"}, false, 4, "Unexpected option at x in -V4x", nullptr},
        {{"--verbosity", "verbose"}, true, 4, "", nullptr},
        {{"--no-console", "--console-color"},
         true,
         3,
         "",
         [](Logger& l) {
             // Color and output are separate states: a console that is switched off still
             // remembers its color.
             EXPECT_TRUE(ConsoleDisabled(l));
             EXPECT_TRUE(l.FindHandler(kLogTargetStdout)->IsColorEnabled());
         }},
        {{"--logfile", "--no-logfile-buffer", "--logfile-color"},
         true,
         3,
         "",
         [](Logger& l) {
             ASSERT_NE(FileOf(l), nullptr);
             EXPECT_FALSE(FileOf(l)->IsBuffered());
             EXPECT_TRUE(FileOf(l)->IsColorEnabled());
         }},
        {{"-Vf", "-V-f"}, true, 3, "", [](Logger& l) { EXPECT_EQ(FileOf(l), nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CapturedProcessLog log;
        // Receives the options, while complaints about them go to the process logger and so into
        // log. Both are new for each row, so nothing carries over.
        Logger logger(true);
        ParseResult result = Parse(c.args, logger);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(logger.GetLevel(), c.level);
        auto records = log.Handler().Records();
        if (c.message.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.message);
            EXPECT_TRUE(records[0].raw);
            // A message on accepted input is a warning, as for -V9 clamped to 5; on refused input
            // it is an error.
            EXPECT_EQ(records[0].level, c.ok ? kLogLevelWarning : kLogLevelError);
        }
        // Rows with nothing more to check hold an empty function, and calling one throws.
        if (c.check)
            c.check(logger);
    }
}

TEST(LoggingOptions, FileSwitchTakesTheNextElementUnlessItIsAnOption) {
    TempDir dir;
    {
        Logger logger(true);
        ParseResult result = Parse({"-Vf", dir.Path() + "mylog.txt", "rest"}, logger);
        EXPECT_TRUE(result.ok);
        ASSERT_NE(FileOf(logger), nullptr);
        EXPECT_EQ(FileOf(logger)->GetLogFilePath(), dir.Path() + "mylog.txt");
        EXPECT_EQ(result.nextIndex, 3);  // "rest" is left for the program
    }
    {
        Logger logger(true);
        ParseResult result = Parse({"-Vf", "-V-c"}, logger);
        // "-V-c" starts with '-', so it is not taken as the file name: the log gets the default
        // path and the element is parsed as an option of its own.
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(FileOf(logger)->GetLogFilePath(), FileLogHandler::GetDefaultLogFilePath());
        EXPECT_TRUE(ConsoleDisabled(logger));
    }
}

TEST(LoggingOptions, MaximumSizeTable) {
    struct Case {
        std::string value;
        bool ok;
        // Refused values leave the handler at 0x8000000, which is 134217728 bytes or 128 MiB. For
        // "100k" only the leading digits count, giving 100 and not 102400.
        int64_t size;
        std::string message;
    } cases[] = {
        {"0", false, 0x8000000, "Expected positive size, got 0 for --logfile-maxsize"},
        {"-5", false, 0x8000000, "Expected positive size, got -5 for --logfile-maxsize"},
        {"abc", false, 0x8000000, "Expected integral size, got abc for --logfile-maxsize"},
        {"100k", true, 100, ""},
        {"5000000", true, 5000000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CapturedProcessLog log;
        Logger logger(true);
        // Created up front because FileOf is dereferenced below for refused values too.
        logger.GetOrCreateHandler(kLogTargetFile);
        EXPECT_EQ(Parse({"--logfile-maxsize", c.value}, logger).ok, c.ok);
        EXPECT_EQ(FileOf(logger)->GetMaxSize(), c.size);
        if (!c.message.empty()) {
            EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre(c.message));
        }
    }
}

// The h in "-Vh4" does not end parsing: the 4 behind it still sets the level, and helpShown tells
// the caller that help was printed.
TEST(LoggingOptions, HelpIsPrintedExactlyAndLaterLettersStillApply) {
    Logger logger(true);
    testing::internal::CaptureStdout();
    ParseResult result = Parse({"-Vh4"}, logger);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kExpectedHelp);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.helpShown);
    EXPECT_EQ(logger.GetLevel(), 4);
}

TEST(LoggingOptions, UnknownCodeIsReportedButAccepted) {
    CapturedProcessLog log;
    Logger logger(true);
    char prog[] = "prog";
    char arg[] = "--odd";
    char* argv[] = {prog, arg, nullptr};
    // The value getopt_long would leave after consuming "--odd" at index 1.
    optind = 2;
    EXPECT_TRUE(HandleLoggingOption(12345, nullptr, 2, argv, nullptr, &logger));
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("Unhandled argument value 12345 for --odd"));
}

TEST(LoggingOptions, PeerRequestsCannotChooseThePathOrATinySize) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // Expected start of the refusal, "" for none. Control characters must appear escaped: the
        // newline in "../x\nE forged" is expected as \x0a, so the name cannot begin a log line of
        // its own.
        std::string refusal;
    } cases[] = {
        {{"--logfile", "/tmp/notes.txt"}, false, "Refused log file name '/tmp/notes.txt' from a peer"},
        {{"--logfile", "../notes.txt"}, false, "Refused log file name '../notes.txt' from a peer"},
        {{"-Vf", "a\\b.txt"}, false, "Refused log file name 'a\\\\b.txt' from a peer"},  // shown escaped
        {{"--logfile", "../x\nE forged\x1b[2J"},
         false,
         "Refused log file name '../x\\x0aE forged\\x1b[2J' from a peer"},
        {{"--logfile-maxsize", "1"}, false, "Refused log file maximum size 1 from a peer: below 1048576 bytes"},
        {{"--logfile-maxsize", "1048576"}, true, ""},
        {{"--logfile", "peer.log"}, true, ""},
        {{"-V5", "--no-console"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        CapturedProcessLog log;
        Logger logger(true);
        std::string refused;
        EXPECT_EQ(Parse(c.args, logger, LoggingOptionSource::Peer, &refused).ok, c.ok);
        if (c.refusal.empty()) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_THAT(refused, testing::StartsWith(c.refusal));
            EXPECT_TRUE(log.Handler().Mentions(c.refusal));
        }
        // Holds for accepted and refused rows alike whenever a file handler exists. The minimum
        // itself is allowed: 1048576 passes.
        if (FileLogHandler* file = FileOf(logger)) {
            EXPECT_EQ(GetDirectory(file->GetLogFilePath()), GetUserDataDirectory());
            EXPECT_GE(file->GetMaxSize(), kPeerMinLogFileMaxSize);
        }
    }
    // The command line keeps the full behaviour.
    Logger logger(true);
    EXPECT_TRUE(Parse({"--logfile", "/tmp/notes.txt", "--logfile-maxsize", "1"}, logger).ok);
    EXPECT_EQ(FileOf(logger)->GetLogFilePath(), "/tmp/notes.txt");
}

TEST(LoggingOptions, BuildLoggingOptionsReproducesTheSetUp) {
    // Fixes the color setting for the test, so that C appears below only where color is switched
    // on explicitly.
    ScopedEnv noColor("QVLOG_COLOR", "false");
    {
        Logger logger(true);
        EXPECT_TRUE(BuildLoggingOptions(logger).empty());
    }
    {
        Logger logger(false);
        // A logger without console handlers is expressed as a console switched off.
        EXPECT_THAT(BuildLoggingOptions(logger), testing::ElementsAre("-V-c"));
    }
    TempDir dir;
    Logger logger(true);
    logger.SetLevel(4);
    logger.FindHandler(kLogTargetStdout)->SetColorEnabled(true);
    FileLogHandler* file = logger.GetOrCreateFileHandler();
    file->SetLogFilePath(dir.Path() + "own.log");
    file->SetBuffered(false);
    std::vector<std::string> options = BuildLoggingOptions(logger);
    // Only differences from the defaults are listed: buffering is on by default, so just its
    // removal shows up. The path is an element of its own, as Parse expects it.
    EXPECT_THAT(options, testing::ElementsAre("-V4C", "-Vf", dir.Path() + "own.log", "-V-b"));

    file->SetMaxSize(5000000);
    file->SetColorEnabled(true);
    options = BuildLoggingOptions(logger);
    Logger copy(true);
    EXPECT_TRUE(Parse(options, copy).ok);
    // Compares the rebuilt options rather than the two loggers, so a setting that
    // BuildLoggingOptions leaves out would go unnoticed here.
    EXPECT_EQ(BuildLoggingOptions(copy), options);
}

TEST(LoggingOptions, TestLogFileGoesToTheTestDirectoryAndShowsNothingOnStdout) {
    TempDir dir;
    // Path() ends with a slash, which is cut off here; the log must still land inside the
    // directory.
    ScopedEnv testDir("DOV_TEST_DIR", dir.Path().substr(0, dir.Path().size() - 1));
    Logger::Instance().Reset(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ConfigureTestLogFile();
    // Both captures end before the first check, so that a failure report is not swallowed by them.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, testing::HasSubstr("Logging to " + dir.Path() + "DOVTests.log"));
    EXPECT_THAT(qvtest::ReadFile(dir.Path() + "DOVTests.log"), testing::StartsWith("*** qv_base_tests pid "));
    // Drops the file handler, so that later tests do not write to this log.
    Logger::Instance().Reset(true);
}

TEST(LoggingOptions, StderrRedirectShowsEveryRecordOnStderrOnly) {
    Logger::Instance().Reset(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        ScopedStderrLogRedirect redirect(Logger::Instance());
        QV_LOG_INFO("redirected");
    }
    QV_LOG_INFO("back");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The bracketed text is the first 16 characters of the class name gtest builds from this
    // test's name, so renaming the test can change it.
    EXPECT_EQ(out, "I [LoggingOptions_S] back\n");
    EXPECT_EQ(err, "I [LoggingOptions_S] redirected\n");
}

TEST(LogDemoProgram, HelpGoesToStandardOutputAndAWrongSwitchFails) {
    struct Case {
        const char* argument;
        int code;
        bool usage;  // the usage on standard output
    };
    const Case cases[] = {{"-h", 0, true}, {"--help", 0, true}, {"--bogus", 2, false}, {"-x", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const ProcessResult result = ProcessFactory({QV_LOG_DEMO_PATH, c.argument}).CaptureOutput().Run();
        EXPECT_EQ(result.status, ProcessStatus::Exited);
        EXPECT_EQ(result.code, c.code);
        // True only when the text starts at position 0. Comparing with c.usage also demands that a
        // wrong switch does not print the usage here.
        EXPECT_EQ(result.stdoutText.rfind("usage: qv_log_demo", 0) == 0, c.usage) << result.stdoutText;
    }
}
