// Test support for the program with its device window (-r) on the test's virtual display, against the stand-in
// server, and for the client stand-in that sends it frames: the window tests, the frame-intake end-to-end tests and
// bench_frame_intake start them the same way through these helpers.
//
//   class MyTest : public mockqvx::testing::WindowedProgramTest {
//       ProgramRunner::Options ProgramOptions() override {
//           return WindowedProgramOptions(MOCKQVX_PROGRAM_PATH, WriteHomeFile("m.json", GraphicsViewManifest(...)));
//       }
//   };
//   TEST_F(MyTest, ...) { ProgramRunner client(ClientProcess(CLIENTLITE_PATH, {"--frames", "10"})); ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "tools/clientlite/ClientOptions.h"
#include "tools/clientlite/FrameClient.h"
#include "tools/clientlite/FramePattern.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace mockqvx::testing {

// Ceilings for a loaded machine (a sanitizer build beside other work), never expectations.
inline constexpr int kProgramStartMs = 90000;
inline constexpr int kProgramEndMs = 20000;

// What the program shows once its devices run.
inline constexpr const char* kProgramPrompt = "Enter Command (type help for command list): ";

// A manifest of the graphics view device alone with its contract and frame-buffer channels, updating at
// `updateHertz`; a contract frame time-out above 0 is set as its "ContractFrameTimeoutMs".
std::string GraphicsViewManifest(const std::string& applicationName, int updateHertz,
                                 uint64_t contractFrameTimeoutMs = 0);

// Writes the text into a file of that name in the private HOME; its path.
std::string WriteHomeFile(const std::string& name, const std::string& text);

// The program (the mock headset or its test host) with its window and the manifest, and the extra environment;
// without the server variables, so that it finds the stand-in server through the registry of the private HOME.
ProgramRunner::Options WindowedProgramOptions(const std::string& program, const std::string& manifest,
                                              std::vector<std::string> environment = {});

// The first window named "MockQVX" on the display, waited for up to the time; empty when none shows.
std::string FindProgramWindow(int timeoutMs = 10000);

// A screenshot of the window as a PNG file (the tool gets a minute); false when it could not be taken.
bool Screenshot(const std::string& window, const std::string& path);

// The client stand-in's command line against the server: the address and a generous wait for answers, then the
// given arguments (which may override both).
std::vector<std::string> ClientArguments(const std::string& serverAddress, const std::vector<std::string>& arguments);
// ClientArguments as a clientlite child process.
ProgramRunner::Options ClientProcess(const std::string& clientlitePath, const std::string& serverAddress,
                                     const std::vector<std::string>& arguments);
// The same command line parsed as clientlite parses it, for a client run in this process; false on a usage error.
bool ParseClientArguments(const std::vector<std::string>& arguments, clientlite::ClientOptions& options);

// The summary on a clientlite's last line ("frames=N contracts=A..B timed_out=N waited=N resent=N failed=N
// rate_hz=R"); nothing when the output has none.
std::optional<clientlite::ClientSummary> ParseClientSummary(const std::string& output);

// The tags the window shows now, left eye and right eye (nothing for an eye without one), read from a screenshot
// saved under the name in the private HOME. A screenshot that could not be taken or read (the tool is slow on a
// loaded machine) gives nothing, and says why in *error.
std::pair<std::optional<clientlite::EyeTag>, std::optional<clientlite::EyeTag>> ShownTags(const std::string& window,
                                                                                          const std::string& name,
                                                                                          std::string* error);

// Skipped without a display; the stand-in server runs.
class ServerAndDisplayTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The client stand-in as a child process against the stand-in server.
    ProgramRunner::Options Client(const std::string& clientlitePath, const std::vector<std::string>& arguments) const {
        return ClientProcess(clientlitePath, server_->Addresses().address, arguments);
    }

    std::unique_ptr<dovlite::testing::DovliteFixture> server_;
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

}  // namespace mockqvx::testing
