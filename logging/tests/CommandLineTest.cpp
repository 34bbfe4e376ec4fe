// The command-line scan every program shares: what reaches the program's handler, and the wording and outcome of
// each refusal, help and stray word, in the program's own wording (with and without the hint after a value) and in
// getopt's.
#include <getopt.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CommandLine.h"
#include "logging/Logger.h"

namespace {

enum Code { kRate = 1000, kDepth };

enum class Wording { Hinted, Terse, Getopt };

CommandLineSyntax SyntaxFor(Wording wording) {
    CommandLineSyntax syntax;
    syntax.shortOptions = "qhr:";
    syntax.longOptions = {
        {"rate", required_argument, nullptr, kRate},
        {"depth", no_argument, nullptr, kDepth},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
    };
    if (wording == Wording::Getopt) {
        syntax.argumentsAllowed = true;
        return syntax;
    }
    syntax.program = "tool";
    syntax.usage = "usage: tool [options]\n";
    syntax.hintAfterValueRefusals = wording == Wording::Hinted;
    return syntax;
}

struct Scan {
    CommandLineOutcome outcome;
    std::string taken;  // what the handler got, "code=value" each
    std::string out;
    std::string err;
};

// The handler refuses the value "bad".
Scan RunScan(Wording wording, const std::vector<std::string>& words) {
    std::vector<std::string> line = {"tool"};
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : line)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    Scan scan;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    scan.outcome = ScanCommandLine(
        static_cast<int>(line.size()), argv.data(), SyntaxFor(wording), [&scan](int code, const char* value) {
            scan.taken += (code < 256 ? std::string(1, static_cast<char>(code)) : std::to_string(code)) +
                          (value != nullptr ? std::string("=") + value : "") + " ";
            return value == nullptr || std::string(value) != "bad";
        });
    scan.out = ::testing::internal::GetCapturedStdout();
    scan.err = ::testing::internal::GetCapturedStderr();
    return scan;
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { level_ = Logger::Instance().GetLevel(); }
    void TearDown() override { Logger::Instance().SetLevel(level_); }

private:
    int level_ = kLogLevelInfo;
};

TEST_F(CommandLineTest, EachCommandLineReachesTheHandlerOrIsRefusedInTheProgramsWording) {
    using O = CommandLineOutcome;
    struct Case {
        Wording wording;
        std::vector<std::string> words;
        O outcome;
        std::string taken;
        std::string err;
        std::string out = "";
    };
    const Case cases[] = {
        {Wording::Hinted, {}, O::Run, "", ""},
        {Wording::Hinted, {"--rate", "5", "-q", "--depth", "-r7"}, O::Run, "1000=5 q 1001 r=7 ", ""},
        {Wording::Hinted, {"--rate=5", "--ra", "6"}, O::Run, "1000=5 1000=6 ", ""},
        {Wording::Hinted, {"-V4"}, O::Run, "", ""},
        // A value the handler refuses, named as the option was meant (an abbreviation by its full name).
        {Wording::Hinted,
         {"--rate", "bad"},
         O::ExitUsage,
         "1000=bad ",
         "tool: invalid value 'bad' for --rate (see --help)\n"},
        {Wording::Hinted,
         {"--ra=bad"},
         O::ExitUsage,
         "1000=bad ",
         "tool: invalid value 'bad' for --rate (see --help)\n"},
        {Wording::Hinted, {"-qrbad"}, O::ExitUsage, "q r=bad ", "tool: invalid value 'bad' for -r (see --help)\n"},
        {Wording::Terse, {"--rate", "bad"}, O::ExitUsage, "1000=bad ", "tool: invalid value 'bad' for --rate\n"},
        // A missing value.
        {Wording::Hinted, {"--rate"}, O::ExitUsage, "", "tool: option --rate needs a value (see --help)\n"},
        {Wording::Terse, {"--rate"}, O::ExitUsage, "", "tool: option --rate needs a value\n"},
        {Wording::Hinted, {"-qr"}, O::ExitUsage, "q ", "tool: option -r needs a value (see --help)\n"},
        {Wording::Hinted, {"-V"}, O::ExitUsage, "", "tool: option -V needs a value (see --help)\n"},
        // An unknown option: a long one as written, a short one by its letter, also inside a cluster.
        {Wording::Terse, {"--bogus"}, O::ExitUsage, "", "tool: unknown option --bogus (see --help)\n"},
        {Wording::Hinted, {"--depth=1"}, O::ExitUsage, "", "tool: unknown option --depth=1 (see --help)\n"},
        {Wording::Hinted, {"--quiet=1"}, O::ExitUsage, "", "tool: unknown option --quiet=1 (see --help)\n"},
        {Wording::Hinted, {"-z"}, O::ExitUsage, "", "tool: unknown option -z (see --help)\n"},
        {Wording::Hinted, {"-qz"}, O::ExitUsage, "q ", "tool: unknown option -z (see --help)\n"},
        {Wording::Hinted, {"--depth", "-zq"}, O::ExitUsage, "1001 ", "tool: unknown option -z (see --help)\n"},
        // Words that are no option, wherever they stand.
        {Wording::Hinted, {"extra"}, O::ExitUsage, "", "tool: unexpected argument 'extra' (see --help)\n"},
        {Wording::Terse,
         {"-q", "extra", "--depth"},
         O::ExitUsage,
         "q 1001 ",
         "tool: unexpected argument 'extra' (see --help)\n"},
        // Help ends the scan at once; the logging switches' help lets it finish, and stray words then pass.
        {Wording::Hinted, {"-h", "--bogus"}, O::ExitOk, "", "", "usage: tool [options]\n"},
        {Wording::Terse, {"-q", "--help"}, O::ExitOk, "q ", "", "usage: tool [options]\n"},
        {Wording::Hinted, {"-Vh", "extra"}, O::ExitOk, "", "", "Verbosity/logging help"},
        {Wording::Hinted,
         {"-Vh", "--bogus"},
         O::ExitUsage,
         "",
         "tool: unknown option --bogus (see --help)\n",
         "Verbosity/logging help"},
        // getopt's wording; -h is the program's own, stray words are the program's to use, a refused value its to
        // explain.
        {Wording::Getopt, {"--bogus"}, O::ExitUsage, "", "tool: unrecognized option '--bogus'\n"},
        {Wording::Getopt, {"-r"}, O::ExitUsage, "", "tool: option requires an argument -- 'r'\n"},
        {Wording::Getopt, {"--rate", "bad"}, O::ExitUsage, "1000=bad ", ""},
        {Wording::Getopt, {"extra", "-h", "-q"}, O::Run, "h q ", ""},
        {Wording::Getopt, {"-Vh"}, O::ExitOk, "", "", "Verbosity/logging help"},
    };
    for (const Case& row : cases) {
        std::string text;
        for (const std::string& word : row.words)
            text += word + " ";
        SCOPED_TRACE(text + "(wording " + std::to_string(static_cast<int>(row.wording)) + ")");
        const Scan scan = RunScan(row.wording, row.words);
        EXPECT_EQ(scan.outcome, row.outcome);
        EXPECT_EQ(scan.taken, row.taken);
        EXPECT_EQ(scan.err, row.err);
        if (row.out.empty()) {
            EXPECT_EQ(scan.out, "");
        } else {
            EXPECT_NE(scan.out.find(row.out), std::string::npos) << scan.out;
        }
    }
}

TEST_F(CommandLineTest, AScanStartsAfreshAndLeavesGetoptsReportingAsItFoundIt) {
    opterr = 1;
    // Refused inside a cluster: getopt still holds the rest of "-zq" when the scan returns.
    ASSERT_EQ(RunScan(Wording::Hinted, {"-zq"}).outcome, CommandLineOutcome::ExitUsage);
    EXPECT_EQ(opterr, 1);
    const Scan next = RunScan(Wording::Hinted, {"--depth"});
    EXPECT_EQ(next.outcome, CommandLineOutcome::Run);
    EXPECT_EQ(next.taken, "1001 ");
}

}  // namespace
