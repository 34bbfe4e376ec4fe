/*
 * Checks the exact text that console log handlers write, using temporary files in place of the
 * real streams. The fixture's tests send records through Emit and the process-wide logger to two
 * handlers, then read the files back with Out and Err. That logger is shared between tests, so
 * Start resets it before adding handlers and TearDown resets it again. The remaining tests call
 * the static formatting functions directly, or build handlers on a local logger to see how
 * QVLOG_COLOR and the kind of stream decide on colour.
 */
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/StdioLogHandler.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"

using qvtest::ScopedEnv;

namespace {

// Opens an ANSI colour sequence; the tests append the rest, such as "35m" for a colour or a bare
// "m" to reset.
const std::string ESC = "\033[";

// Both console handlers on files of their own, on the process logger.
class ConsoleFixture : public testing::Test {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { Logger::Instance().Reset(true); }

    // A test may call this again to change the colour setting. The new files start empty, so Out
    // and Err then return only what was logged since.
    void Start(bool color) {
        Logger& logger = Logger::Instance();
        logger.Reset(false);
        out_ = tmpfile();
        err_ = tmpfile();
        stdoutHandler_ = new StdioLogHandler(&logger, kLogTargetStdout, out_);
        stderrHandler_ = new StdioLogHandler(&logger, kLogTargetStderr, err_);
        // Set explicitly, so that neither QVLOG_COLOR nor the kind of stream affects the expected
        // text.
        stdoutHandler_->SetColorEnabled(color);
        stderrHandler_->SetColorEnabled(color);
        logger.AddHandler(stdoutHandler_);
        logger.AddHandler(stderrHandler_);
    }
    std::string Out() { return qvtest::ReadStream(out_); }
    std::string Err() { return qvtest::ReadStream(err_); }

    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    StdioLogHandler* stdoutHandler_ = nullptr;
    StdioLogHandler* stderrHandler_ = nullptr;
};

void Emit(int level, const char* file, int line, const char* function, const char* message, bool raw = false,
          const char* tag = "") {
    // The message travels as an argument of "%s", so a percent sign in it is not taken as a
    // format.
    LogMessage(raw, tag, file, line, function, level, "%s", message);
}

}  // namespace

TEST_F(ConsoleFixture, EachLevelGoesToItsStreamWithItsPrefix) {
    // An error is located by file and line with the folders cut off, "src/net/netsock" giving
    // "netsock:42"; the warning below shows the class instead, "ns::Store::Open" giving "Store".
    Emit(kLogLevelError, "src/net/netsock", 42, "Net::Bind", "bind failed");
    Emit(kLogLevelWarning, "a.cpp", 1, "ns::Store::Open", "slow");
    Emit(kLogLevelInfo, "a.cpp", 2, "ns::FileStore::Open", "opened");
    // Lets the verbose and trace records through. Their expected lines carry the process id, and a
    // tag stands before it.
    Logger::Instance().SetLevel(kLogLevelTrace);
    std::string pid = std::to_string(GetProcessId());
    Emit(kLogLevelVerbose, "a.cpp", 3, "main", "detail");
    Emit(kLogLevelTrace, "a.cpp", 4, "Klass::Method", "step", false, "TAG");
    EXPECT_EQ(Err(), "E [netsock:42] bind failed\nW [Store] slow\n");
    EXPECT_EQ(Out(), "I [FileStore] opened\n" + pid + " V [main] detail\nTAG " + pid + " T [Klass] step\n");
}

TEST_F(ConsoleFixture, ColouredLinesUseTheLevelColours) {
    Start(true);
    Emit(kLogLevelError, "x/y.src", 7, "f", "e");
    Emit(kLogLevelWarning, "y.src", 7, "K::f", "w");
    Emit(kLogLevelInfo, "y.src", 7, "K::f", "i");
    Logger::Instance().SetLevel(kLogLevelTrace);
    std::string pid = std::to_string(GetProcessId());
    Emit(kLogLevelVerbose, "y.src", 7, "K::f", "v");
    Emit(kLogLevelTrace, "y.src", 7, "K::f", "t");
    std::string prefix = ESC + "35m";
    std::string reset = ESC + "m";
    // The prefix has a colour of its own and is reset before the message takes the level's colour.
    // The newline comes before the closing reset.
    EXPECT_EQ(Err(), prefix + "E [y.src:7] " + reset + ESC + "1;31me\n" + reset +  //
                         prefix + "W [K] " + reset + ESC + "1;33mw\n" + reset);
    // Info has no message colour, so a second reset stands where the other levels have their
    // colour sequence.
    EXPECT_EQ(Out(), prefix + "I [K] " + reset + reset + "i\n" + reset +                //
                         prefix + pid + " V [K] " + reset + ESC + "1;34mv\n" + reset +  //
                         prefix + pid + " T [K] " + reset + ESC + "1;30mt\n" + reset);
}

TEST_F(ConsoleFixture, RawRecordsHaveNoPrefixAndNameTheErrorSide) {
    Emit(kLogLevelError, "a.cpp", 1, "f", "x", true);
    Emit(kLogLevelWarning, "a.cpp", 1, "f", "y", true);
    Emit(kLogLevelInfo, "a.cpp", 1, "f", "z", true);
    EXPECT_EQ(Err(), "error: x\nwarning: y\n");
    EXPECT_EQ(Out(), "z\n");
    // Starts on fresh files, so the plain lines above are not part of the next comparison. In a
    // coloured raw record the word "error: " shares the message's colour.
    Start(true);
    Emit(kLogLevelError, "a.cpp", 1, "f", "x", true);
    EXPECT_EQ(Err(), ESC + "1;31merror: x\n" + ESC + "m");
}

TEST_F(ConsoleFixture, EmptyRecordPrintsNothing) {
    LogRecord empty;
    empty.file = "";
    empty.level = kLogLevelInfo;
    // Called on the handler itself, bypassing the logger, with a record that has no message set.
    stdoutHandler_->Log(empty);
    EXPECT_EQ(Out(), "");
}

TEST_F(ConsoleFixture, HandlerWhoseWriteFailedStaysSilent) {
    Logger& logger = Logger::Instance();
    // Opening succeeds but writing to a read-only stream fails, so the handler starts with a
    // usable-looking stream and finds out at its first record.
    FILE* readOnly = fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    auto* broken = new StdioLogHandler(&logger, kLogTargetStdout, readOnly);
    logger.AddHandler(broken);
    EXPECT_TRUE(broken->HasStream());
    Emit(kLogLevelInfo, "a.cpp", 1, "f", "lost");
    EXPECT_FALSE(broken->HasStream());
    Emit(kLogLevelInfo, "a.cpp", 1, "f", "next");
    EXPECT_EQ(Out(), "I [f] lost\nI [f] next\n");  // the other handler goes on
    // The process logger outlives this test, so the handler must be taken off it before its stream
    // is closed.
    logger.RemoveHandler(broken);
    fclose(readOnly);
}

TEST(ConsoleHelpers, LocationForms) {
    struct Case {
        int level;
        const char* file;
        const char* function;
        const char* expected;
    } cases[] = {
        {kLogLevelError, "C:\\a\\b\\c.src", "f", "[c.src:7] "}, {kLogLevelFatal, "src/x/y.src", "f", "[y.src:7] "},
        {kLogLevelError, nullptr, "Klass::f", "[Klass::f] "},   {kLogLevelError, nullptr, nullptr, "[???] "},
        {kLogLevelInfo, "t/u.src", "Klass::f", "[Klass] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        LogRecord record;
        record.level = c.level;
        record.file = c.file;
        record.function = c.function;
        record.line = 7;
        std::ostringstream out;
        BaseStdioLogHandler::WriteLocation(out, record);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(ConsoleHelpers, CleanFunctionNameTable) {
    // The part before the last "::" is kept, so "a::b::c" gives "b". TestBody and names containing
    // "lambda" say little, so file and line replace them. The limit of 16 cuts the name before the
    // line number is added: "averyveryverylon:9" is 18 characters long.
    struct Case {
        const char* function;
        const char* file;
        const char* expected;
    } cases[] = {
        {"a::b::c", "f", "b"},
        {"Klass::Method", "f", "Klass"},
        {"main", "f", "main"},
        {"TestBody", "t/u.src", "u.src:9"},
        {"TestBody", nullptr, "9"},
        {"my_lambda_thing", "t/averyveryverylongfilename.src", "averyveryverylon:9"},
        {"VeryLongFunctionNameHere", "f", "VeryLongFunction"},
        {"ns::Klass::Method::<lambda>::operator()", "f", "<lambda>"},
        {"AVeryLongClassNameIndeed::Method", "f", "AVeryLongClassNa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        LogRecord record;
        record.function = c.function;
        record.file = c.file;
        record.line = 9;
        EXPECT_EQ(BaseStdioLogHandler::CleanFunctionName(record, 16), c.expected);
    }
}

TEST(ConsoleHelpers, LevelVocabulary) {
    EXPECT_STREQ(BaseStdioLogHandler::GetLevelLetter(4), "V");
    // Levels outside the known range get a placeholder, and for colour the error colour.
    EXPECT_STREQ(BaseStdioLogHandler::GetLevelLetter(9), "?");
    EXPECT_STREQ(BaseStdioLogHandler::GetLevelName(0), "FATAL");
    EXPECT_STREQ(BaseStdioLogHandler::GetLevelName(-1), "???");
    EXPECT_EQ(BaseStdioLogHandler::GetLevelColor(9), BaseStdioLogHandler::kColorError);
}

TEST(ConsoleHelpers, TimestampIsLocalTimeWithMilliseconds) {
    // 2001-02-03 04:05:06.007 in local time.
    struct tm local {};
    // Years count from 1900 and months from 0, so 101 and 1 mean February 2001.
    local.tm_year = 101;
    local.tm_mon = 1;
    local.tm_mday = 3;
    local.tm_hour = 4;
    local.tm_min = 5;
    local.tm_sec = 6;
    // Lets mktime work out daylight saving time, so the expected hour holds in the machine's own
    // zone.
    local.tm_isdst = -1;
    // A tick is 100 ns: 10000000 make a second, and 7 * 10000 are the 7 ms printed as ".007".
    int64_t ticks = static_cast<int64_t>(mktime(&local)) * 10000000 + 7 * 10000;
    std::ostringstream out;
    BaseStdioLogHandler::WriteTimestamp(out, ticks, false);
    EXPECT_EQ(out.str(), "040506.007");
}

TEST(ConsoleColourSelection, EnvironmentOverridesTheTerminalDefault) {
    struct Case {
        std::optional<std::string> value;
        // Off without the variable, since a temporary file is no terminal. Only the lower-case
        // words and "0" are refusals here; "FALSE" and an empty value turn colour on.
        bool expected;  // for a redirected stream
    } cases[] = {{std::nullopt, false}, {"false", false}, {"0", false}, {"off", false},
                 {"no", false},         {"FALSE", true},  {"", true},   {"1", true}};
    Logger logger(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env("QVLOG_COLOR", c.value);
        FILE* file = tmpfile();
        StdioLogHandler handler(&logger, kLogTargetStdout, file);
        EXPECT_FALSE(handler.IsInteractive());
        EXPECT_EQ(handler.IsColorEnabled(), c.expected);
        fclose(file);
    }
}

TEST(ConsoleColourSelection, TerminalDefaultsToColour) {
    FILE* terminal = fopen("/dev/ptmx", "r+");
    if (terminal == nullptr)
        GTEST_SKIP() << "no pseudo-terminal";
    // The master side of a pseudo-terminal is a terminal for isatty.
    Logger logger(false);
    {
        // Unset, so that the terminal alone decides.
        ScopedEnv env("QVLOG_COLOR", std::nullopt);
        StdioLogHandler handler(&logger, kLogTargetStderr, terminal);
        EXPECT_TRUE(handler.IsInteractive());
        EXPECT_TRUE(handler.IsColorEnabled());
    }
    {
        // The same terminal again: the variable now overrides its default.
        ScopedEnv env("QVLOG_COLOR", "false");
        StdioLogHandler handler(&logger, kLogTargetStderr, terminal);
        EXPECT_FALSE(handler.IsColorEnabled());
    }
    // Closed after both blocks, when no handler refers to the stream any more.
    fclose(terminal);
}
