// The command line parsed in-process: every option's field, the defaults after a second parse, the optional and
// required arguments of the logging switches, and the usage text.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "sparsedevices/mockqvxsparsedevice/CLIProcessor.h"

namespace {

// A writable argv, as getopt permutes it.
class CommandLine {
public:
    // The program name goes in first because option parsing begins at index 1. Pointers are
    // collected after that insertion, which may move the strings, and words_ must not change
    // afterwards. Two words give an argc of 3 and four pointers, the last one null as argv
    // requires.
    CommandLine(std::initializer_list<std::string> words) : words_(words) {
        words_.insert(words_.begin(), "MockQVXSparseDevice");
        for (std::string& word : words_)
            pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Keeps the process logger as it was, since the logging switches change it.
class CLIProcessorTest : public ::testing::Test {
protected:
    // The logger is one instance for the whole process, so a level set by -V5 in one test would
    // otherwise carry over into later ones. TearDown also runs after a failed assertion.
    void SetUp() override { level_ = Logger::Instance().GetLevel(); }
    void TearDown() override { Logger::Instance().SetLevel(level_); }

    // Both streams are captured around the parse alone and released before returning, since gtest
    // allows one capture per stream at a time. output_ and errors_ are overwritten by each call
    // and describe the latest parse only. The argument strings die on return, so the expectations
    // also need the parsed fields to hold their own copies.
    bool Parse(CLIProcessor& parameters, std::initializer_list<std::string> words) {
        CommandLine line(words);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool accepted = parameters.ProcessParams(line.argc(), line.argv());
        output_ = ::testing::internal::GetCapturedStdout();
        errors_ = ::testing::internal::GetCapturedStderr();
        return accepted;
    }

    std::string output_;
    std::string errors_;
    int level_ = kLogLevelInfo;
};

// Compared as a whole with the captured output, including spacing, spelling and the blank line at
// the end, so a change to the printed usage has to be repeated here.
const char kUsage[] =
    "\nABOUT  : MockQVXSparseDevice simulates all QVXSparseDevice device features on Host\n\n"
    "ACTIONS: \n"
    "  [-h | --help]           - this screen\n\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n\n"
    "  [-o | --no-auto-mapping - overrides the DOV default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the DOV when\n"
    "                            launching applications via the\n"
    "                            ravek --launch-sparse-device-application command\n\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n\n"
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n\n"
    "  [-r | --render-viewport]- renders the graphics to a viewport\n\n"
    "  [-c | --composition]    - composite the shim and virtual room frames,\n"
    "                            this requires --render-viewport enalbed\n\n"
    "  [-s | --show-fps]       - show the fps (frames received from shim per second)\n\n"
    "  [-x | --no-graphics]    - do not enable Graphics Contract\n\n";

TEST_F(CLIProcessorTest, EveryOptionSetsItsFieldInShortAndLongForm) {
    struct Case {
        std::initializer_list<std::string> words;
        std::string manifestPath, label, name, deviceName;
        bool noAutoMapping, render, composition, fps, noGraphics;
    };
    // The expected value goes through the same path function that the test applies elsewhere, so
    // the rows do not depend on how the platform writes a full path.
    const std::string manifest = GetFullPath("/tmp/m.json");
    // A row gives the words, four strings in the order manifest, label, application name, device
    // name, then five flags. Fields not named by the words are expected at their defaults, so an
    // option that sets a wrong field fails too. "-rcxs" with "-o" turns on all five flags, which
    // covers clustered short options. "-c" alone leaves render false: one flag does not imply the
    // other. In the last row the stray words on both sides of -x are passed over.
    const Case cases[] = {
        {{}, "", "", "", "", false, false, false, false, false},
        {{"-m", "/tmp/m.json"}, manifest, "", "", "", false, false, false, false, false},
        {{"--manifest", "/tmp/m.json"}, manifest, "", "", "", false, false, false, false, false},
        {{"--manifest=/tmp/m.json"}, manifest, "", "", "", false, false, false, false, false},
        {{"-a", "Label"}, "", "Label", "", "", false, false, false, false, false},
        {{"--override-app-label", "Label"}, "", "Label", "", "", false, false, false, false, false},
        {{"-y", "App"}, "", "", "App", "", false, false, false, false, false},
        {{"--app-name", "App"}, "", "", "App", "", false, false, false, false, false},
        {{"-n", "Dev"}, "", "", "", "Dev", false, false, false, false, false},
        {{"--name", "Dev"}, "", "", "", "Dev", false, false, false, false, false},
        {{"-o"}, "", "", "", "", true, false, false, false, false},
        {{"--no-auto-mapping"}, "", "", "", "", true, false, false, false, false},
        {{"-r"}, "", "", "", "", false, true, false, false, false},
        {{"--render-viewport"}, "", "", "", "", false, true, false, false, false},
        {{"-c"}, "", "", "", "", false, false, true, false, false},
        {{"--composition"}, "", "", "", "", false, false, true, false, false},
        {{"-s"}, "", "", "", "", false, false, false, true, false},
        {{"--show-fps"}, "", "", "", "", false, false, false, true, false},
        {{"-x"}, "", "", "", "", false, false, false, false, true},
        {{"--no-graphics"}, "", "", "", "", false, false, false, false, true},
        {{"-rcxs", "-o"}, "", "", "", "", true, true, true, true, true},
        {{"stray", "-x", "words"}, "", "", "", "", false, false, false, false, true},
    };
    for (const Case& row : cases) {
        std::string text;
        for (const std::string& word : row.words)
            text += word + " ";
        SCOPED_TRACE(text);
        CLIProcessor parameters;
        // A rejected row ends the whole test, as its fields would mean nothing; the field checks
        // below are non-fatal and report every mismatch of a row.
        ASSERT_TRUE(Parse(parameters, row.words)) << errors_;
        EXPECT_EQ(parameters.manifestPath, row.manifestPath);
        EXPECT_EQ(parameters.applicationLabel, row.label);
        EXPECT_EQ(parameters.applicationName, row.name);
        EXPECT_EQ(parameters.deviceName, row.deviceName);
        EXPECT_EQ(parameters.noAutoMapping, row.noAutoMapping);
        EXPECT_EQ(parameters.renderViewport, row.render);
        EXPECT_EQ(parameters.composition, row.composition);
        EXPECT_EQ(parameters.showFps, row.fps);
        EXPECT_EQ(parameters.noGraphics, row.noGraphics);
        // Without a help option nothing may appear on standard output; standard error is shown on
        // a rejection but not compared.
        EXPECT_FALSE(parameters.help);
        EXPECT_EQ(output_, "");
    }
}

TEST_F(CLIProcessorTest, RelativeManifestPathIsStoredAbsolute) {
    CLIProcessor parameters;
    ASSERT_TRUE(Parse(parameters, {"-m", "sub/../manifest.json"}));
    // "sub/.." cancels out. The plain concatenation needs the working directory to end in a
    // separator: from /work/ the result is /work/manifest.json.
    EXPECT_EQ(parameters.manifestPath, GetCurrentWorkingDirectory() + "manifest.json");
}

TEST_F(CLIProcessorTest, HelpPrintsTheUsageOnceAndKeepsParsing) {
    CLIProcessor parameters;
    // The manifest comes after -h on purpose: it is stored only if parsing goes on past the help
    // option. Exact equality with the usage text also shows that it was printed a single time.
    ASSERT_TRUE(Parse(parameters, {"-h", "-m", "/tmp/m.json"}));
    EXPECT_TRUE(parameters.help);
    EXPECT_EQ(parameters.manifestPath, GetFullPath("/tmp/m.json"));
    EXPECT_EQ(output_, kUsage);

    // A fresh object makes sure that help was set by the long form and not left from the first
    // parse.
    CLIProcessor longForm;
    ASSERT_TRUE(Parse(longForm, {"--help"}));
    EXPECT_TRUE(longForm.help);
    EXPECT_EQ(output_, kUsage);
}

TEST_F(CLIProcessorTest, RejectedCommandLines) {
    // Covers unknown options, options whose required argument is absent, and a verbosity that is
    // missing or unreadable. In the last entry, a valid -h does not rescue the unknown option
    // after it.
    const std::initializer_list<std::string> rejected[] = {
        {"--bogus"},           {"-q"}, {"-m"},         {"--manifest"},    {"-a"}, {"-y"}, {"-n"},
        {"--logfile-maxsize"}, {"-V"}, {"-Vnonsense"}, {"-h", "--bogus"},
    };
    for (const auto& words : rejected) {
        // Reads the first word without a check, so an entry must not be empty. For the last entry
        // the trace shows just "-h".
        SCOPED_TRACE(*words.begin());
        CLIProcessor parameters;
        EXPECT_FALSE(Parse(parameters, words));
    }
}

TEST_F(CLIProcessorTest, LoggingSwitchesAreAcceptedAndReachTheLogger) {
    CLIProcessor parameters;
    // The level is given attached to its switch here and as a separate word below; 5 must give
    // trace and 2 warning. The second parse on the same object replaces the level of the first.
    ASSERT_TRUE(Parse(parameters, {"-V5", "--no-console-color", "--logfile-buffer"}));
    EXPECT_EQ(Logger::Instance().GetLevel(), kLogLevelTrace);
    ASSERT_TRUE(Parse(parameters, {"--verbosity", "2"}));
    EXPECT_EQ(Logger::Instance().GetLevel(), kLogLevelWarning);
    // The log file argument is optional; without one the default file is meant (switched off again at once).
    ASSERT_TRUE(Parse(parameters, {"--logfile", "--no-logfile"}));
}

TEST_F(CLIProcessorTest, LoggingHelpSetsHelp) {
    CLIProcessor parameters;
    ASSERT_TRUE(Parse(parameters, {"-Vh"}));
    EXPECT_TRUE(parameters.help);
    // The two streams are joined because the test leaves open which of them carries the logging
    // help; it asks only that some text is printed.
    EXPECT_NE(output_ + errors_, "");
}

TEST_F(CLIProcessorTest, SecondParseStartsFromDefaults) {
    CLIProcessor parameters;
    ASSERT_TRUE(
        Parse(parameters, {"-m", "/tmp/a.json", "-a", "L", "-y", "N", "-n", "D", "-o", "-r", "-c", "-s", "-x"}));
    // The first parse moved all nine fields off their defaults, so each one left out here shows
    // whether it was reset. showFps is the one given again and must be true.
    ASSERT_TRUE(Parse(parameters, {"-s"}));
    EXPECT_EQ(parameters.manifestPath, "");
    EXPECT_EQ(parameters.applicationLabel, "");
    EXPECT_EQ(parameters.applicationName, "");
    EXPECT_EQ(parameters.deviceName, "");
    EXPECT_FALSE(parameters.noAutoMapping);
    EXPECT_FALSE(parameters.renderViewport);
    EXPECT_FALSE(parameters.composition);
    EXPECT_TRUE(parameters.showFps);
    EXPECT_FALSE(parameters.noGraphics);

    // A parse that failed in the middle of a cluster leaves nothing behind for the next one.
    EXPECT_FALSE(Parse(parameters, {"-rq"}));
    // In "-rq" the r comes before the rejected q, so renderViewport may already be set when the
    // parse fails. Only -c may show in the result of this one.
    ASSERT_TRUE(Parse(parameters, {"-c"}));
    EXPECT_TRUE(parameters.composition);
    EXPECT_FALSE(parameters.renderViewport);
}

}  // namespace
