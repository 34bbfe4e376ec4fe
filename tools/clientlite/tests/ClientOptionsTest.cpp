// The client stand-in's command line: values parsed and bounded, -h on standard output, wrong command lines and a
// missing server refused with a reason and their own exit codes.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "tools/clientlite/ClientOptions.h"

namespace clientlite {
namespace {

// Builds an argument vector like the one main receives: program name first, null pointer last and
// not counted. The pointers lead into the strings of words, so that vector must not change once
// they are collected.
ParseOutcome Parse(std::vector<std::string> words, ClientOptions& options) {
    words.insert(words.begin(), "clientlite");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return ParseClientOptions(static_cast<int>(words.size()), argv.data(), options);
}

TEST(ClientOptions, ValuesAreTakenAndBounded) {
    ClientOptions options;
    // The "-5" after --tag-offset has to be read as its value although it begins like an option.
    ASSERT_EQ(Parse({"--rate",
                     "120",
                     "--frames",
                     "300",
                     "--depth",
                     "--tag-offset",
                     "-5",
                     "--interval-ms",
                     "0",
                     "--device",
                     "Gfx",
                     "--image",
                     "a.png",
                     "--server",
                     "5555",
                     "--seconds",
                     "2.5",
                     "-q",
                     "--serializer",
                     "gpu",
                     "--resize-every",
                     "50"},
                    options),
              ParseOutcome::Run);
    EXPECT_DOUBLE_EQ(options.rateHz, 120.0);
    EXPECT_EQ(options.frames, 300u);
    EXPECT_TRUE(options.depth);
    EXPECT_EQ(options.tagOffset, -5);
    // A given 0 has to stay distinct from the default -1, which stands for an option not given and
    // is itself refused on the command line below.
    EXPECT_EQ(options.intervalMs, 0);
    EXPECT_EQ(options.device, "Gfx");
    EXPECT_EQ(options.imagePath, "a.png");
    EXPECT_EQ(options.server, "5555");
    EXPECT_DOUBLE_EQ(options.seconds, 2.5);
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(options.serializer, FrameSerializer::GPU);
    EXPECT_EQ(options.resizeEvery, 50u);

    ClientOptions defaults;
    ASSERT_EQ(Parse({}, defaults), ParseOutcome::Run);
    EXPECT_DOUBLE_EQ(defaults.rateHz, 60.0);
    EXPECT_EQ(defaults.frames, 0u);
    EXPECT_EQ(defaults.intervalMs, -1);
    EXPECT_EQ(defaults.serializer, FrameSerializer::Default);
    EXPECT_EQ(defaults.resizeEvery, 0u);
    ClientOptions chosen;
    // When an option is repeated, the last value wins.
    ASSERT_EQ(Parse({"--serializer", "gpu", "--serializer", "default"}, chosen), ParseOutcome::Run);
    EXPECT_EQ(chosen.serializer, FrameSerializer::Default);

    // Covers values just outside the bounds, text that is no number or only begins as one ("1x"),
    // empty values, an unknown option, a missing value and a stray word. "nan" has its own case
    // because comparisons with it are false, so a plain range test could let it through. Zero
    // frames is refused here although 0 is the default when the option is absent.
    const std::vector<std::vector<std::string>> refused = {
        {"--rate", "0"},
        {"--rate", "1001"},
        {"--rate", "nan"},
        {"--rate", "fast"},
        {"--frames", "0"},
        {"--frames", "-3"},
        {"--frames", "1x"},
        {"--seconds", "0"},
        {"--interval-ms", "-1"},
        {"--wait-ms", "0"},
        {"--tag-offset", ""},
        {"--image", ""},
        {"--bogus"},
        {"--rate"},
        {"extra"},
        {"--serializer", "vulkan"},
        {"--serializer", ""},
        {"--resize-every", "0"},
    };
    for (const auto& words : refused) {
        ClientOptions ignored;
        EXPECT_EQ(Parse(words, ignored), ParseOutcome::ExitUsage) << words[0];
    }
}

struct Outcome {
    // Stays apart from the program's own exit codes and also marks a run that did not exit
    // normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the real program through the shell and collects both output streams from files in the
// private home. The arguments are pasted in unquoted, so the shell splits them. Each run
// overwrites the same two files, which is why they are read before returning and runs must not
// overlap.
Outcome RunClient(const std::string& arguments) {
    const std::string base = qvtest::PrivateHome() + "/clientlite-run";
    const std::string command =
        std::string(CLIENTLITE_PATH) + " " + arguments + " >" + base + ".out 2>" + base + ".err </dev/null";
    const int status = std::system(command.c_str());
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream out;
    // Inserting the buffer of an empty file sets the stream's fail bit, but str() still returns
    // the empty string the tests expect.
    out << std::ifstream(base + ".out").rdbuf();
    outcome.out = out.str();
    std::stringstream err;
    err << std::ifstream(base + ".err").rdbuf();
    outcome.err = err.str();
    return outcome;
}

TEST(ClientProgram, HelpGoesToStandardOutput) {
    for (const char* help : {"-h", "--help"}) {
        const Outcome outcome = RunClient(help);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_NE(outcome.out.find("usage: clientlite"), std::string::npos) << outcome.out;
        EXPECT_TRUE(outcome.err.empty()) << outcome.err;
    }
}

// Exit code 2 stands for a wrong command line and 1 for a run that could not be carried out.
TEST(ClientProgram, WrongCommandLinesAndAMissingServerSayWhy) {
    Outcome outcome = RunClient("--rate 0");
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("invalid value '0' for --rate"), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;

    outcome = RunClient("--frames");
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("--frames needs a value"), std::string::npos) << outcome.err;

    // The private HOME's server registry lists nobody.
    outcome = RunClient("--frames 1 --wait-ms 2000");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("no virtual device server is running"), std::string::npos) << outcome.err;
    // The summary is printed on standard output even when the run fails before its first frame.
    EXPECT_NE(outcome.out.find("frames=0"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace clientlite
