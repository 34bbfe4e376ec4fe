// The program test harness's reading of the client stand-in: the summary line clientlite writes is read back whole
// (a change of its format would otherwise show only as frame tests failing with "no summary"), and the command line
// given to a client in this process is the one a child process gets.
#include <gtest/gtest.h>

#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"

namespace {

using qvtest::ParseClientSummary;

TEST(ProgramHarnessTest, ReadsBackTheSummaryClientliteWrites) {
    clientlite::ClientSummary gpu;
    gpu.frames = 300;
    gpu.firstContract = 1;
    gpu.lastContract = 300;
    gpu.timedOut = 2;
    gpu.waited = 3;
    gpu.resent = 4;
    gpu.failed = 5;
    gpu.rateHz = 59.5;
    gpu.serializer = "gpu";
    clientlite::ClientSummary nothingSent;  // no frame: rate 0, the default serializer
    for (const clientlite::ClientSummary& written : {gpu, nothingSent}) {
        const std::string output = "W some warning\nclientlite: " + written.ToString() + "\n";
        const std::optional<clientlite::ClientSummary> read = ParseClientSummary(output);
        ASSERT_TRUE(read.has_value()) << output;
        EXPECT_EQ(read->ToString(), written.ToString());
    }
    EXPECT_FALSE(ParseClientSummary("clientlite: cannot reach the server\n").has_value());
}

TEST(ProgramHarnessTest, AClientInThisProcessGetsTheCommandLineOfAChildProcess) {
    const std::vector<std::string> given = {"--frames", "7", "--serializer", "gpu", "--wait-ms", "500"};
    const qvtest::ProgramRunner::Options child =
        qvtest::ClientProcess("/path/clientlite", "SOCKET:localhost:5555", given);
    EXPECT_EQ(child.arguments, qvtest::ClientArguments("SOCKET:localhost:5555", given));

    clientlite::ClientOptions options;
    ASSERT_TRUE(qvtest::ParseClientArguments(child.arguments, options));
    EXPECT_EQ(options.server, "SOCKET:localhost:5555");
    EXPECT_EQ(options.frames, 7u);
    EXPECT_EQ(options.serializer, clientlite::FrameSerializer::GPU);
    EXPECT_EQ(options.waitMs, 500) << "the test's own arguments come after the harness's";
    EXPECT_FALSE(qvtest::ParseClientArguments({"--no-such-option"}, options));
}

}  // namespace
