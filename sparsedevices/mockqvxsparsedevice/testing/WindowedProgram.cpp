#include "sparsedevices/mockqvxsparsedevice/testing/WindowedProgram.h"

#include <utility>

namespace qvtest {

namespace {

// How every user of the client stand-in reads the end of its run.
void ExpectClientEndedWithSummary(const ClientResult& result) {
    ASSERT_TRUE(result.ended) << "the client did not end in time\n" << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    ASSERT_TRUE(result.summary.has_value()) << "no summary\n" << result.output;
}

}  // namespace

void ServerAndDisplayTest::SetUp() {
    if (!HasDisplay())
        GTEST_SKIP() << "needs a display (run through tools/testing/with-xvfb.sh)";
    std::string error;
    server_ = StartServer(&error);
    ASSERT_TRUE(server_) << error;
}

void ServerAndDisplayTest::RunClientAndReadSummary(ProgramRunner::Options options, ClientResult& result) {
    result = RunClientToEnd(std::move(options));
    ExpectClientEndedWithSummary(result);
}

void ServerAndDisplayTest::InterruptClientAndReadSummary(ProgramRunner& client, ClientResult& result) {
    result = InterruptClient(client);
    ExpectClientEndedWithSummary(result);
}

void WindowedProgramTest::SetUp() {
    ServerAndDisplayTest::SetUp();
    // A skip or fatal failure in the base only returns from the base SetUp, so it is tested here
    // before a program is started.
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string error;
    program_ = StartWindowedProgram(ProgramOptions(), &window_, &error);
    ASSERT_TRUE(program_) << error;
}

void WindowedProgramTest::TearDown() {
    if (program_)
        QuitProgram(*program_);
}

}  // namespace qvtest
