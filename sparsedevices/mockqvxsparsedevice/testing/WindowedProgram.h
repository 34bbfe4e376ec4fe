// The gtest layer of the program test harness (the core, without a test framework, is ProgramHarness.h): fixtures
// for the program with its device window (-r) on the test's virtual display against the stand-in server, and the
// client stand-in that sends it frames, asserting on what the core reports. The window tests and the frame-intake
// end-to-end tests use them.
//
//   class MyTest : public qvtest::WindowedProgramTest {
//       ProgramRunner::Options ProgramOptions() override {
//           return WindowedProgramOptions(MOCKQVX_PROGRAM_PATH, WriteHomeFile("m.json", GraphicsViewManifest(...)));
//       }
//   };
//   TEST_F(MyTest, ...) {
//       ClientResult client;
//       ASSERT_NO_FATAL_FAILURE(RunClientAndReadSummary(Client(CLIENTLITE_PATH, {"--frames", "10"}), client));
//       EXPECT_EQ(client.summary->frames, 10u);
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace qvtest {

// Skipped without a display; the stand-in server runs.
class ServerAndDisplayTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The client stand-in as a child process against the stand-in server.
    ProgramRunner::Options Client(const std::string& clientlitePath, const std::vector<std::string>& arguments) const {
        return ClientProcess(clientlitePath, server_->Addresses().address, arguments);
    }

    // Runs the client stand-in of the options to its end and reads its result. The client must end in time (a fatal
    // failure otherwise), with exit code 0 (a failure otherwise) and with its summary (a fatal failure otherwise):
    // call it through ASSERT_NO_FATAL_FAILURE; afterwards result.summary holds the summary.
    static void RunClientAndReadSummary(ProgramRunner::Options options, ClientResult& result);
    // The same for a client that runs until interrupted: interrupts it (SIGINT), then reads its result so.
    static void InterruptClientAndReadSummary(ProgramRunner& client, ClientResult& result);

    std::unique_ptr<qvtest::DovliteFixture> server_;
};

// And the program of ProgramOptions with its window: started, its devices running, its window found; asked to quit at
// the end.
class WindowedProgramTest : public ServerAndDisplayTest {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual ProgramRunner::Options ProgramOptions() = 0;

    std::unique_ptr<ProgramRunner> program_;
    std::string window_;
};

}  // namespace qvtest
