// The core of the program test harness, without any test framework: it starts the stand-in server, the program with
// its device window (-r) on the display and the client stand-in that sends it frames, writes the manifest, waits for
// them and reads what they report. Errors come back as return values (with the reason in *error); the gtest fixtures
// of WindowedProgram.h assert on them, and bench_frame_intake uses them as they are.
//
//   std::string error;
//   auto server = qvtest::StartServer(&error);
//   std::string window;
//   auto program = StartWindowedProgram(WindowedProgramOptions(path, WriteHomeFile("m.json",
//   GraphicsViewManifest(...))),
//                                       &window, &error);
//   ClientResult client = RunClientToEnd(ClientProcess(clientlitePath, server->Addresses().address, {...}), ...);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "tools/clientlite/ClientOptions.h"
#include "tools/clientlite/FrameClient.h"
#include "tools/clientlite/FramePattern.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace qvtest {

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

// The program's options for the manifest with its window: "-m <manifest> -r".
std::vector<std::string> WindowedProgramArguments(const std::string& manifest);

// The program (the mock headset or its test host) with its window and the manifest, and the extra environment;
// without the server variables, so that it finds the stand-in server through the registry of the private HOME.
ProgramRunner::Options WindowedProgramOptions(const std::string& program, const std::string& manifest,
                                              std::vector<std::string> environment = {});

// A command line as main() takes it: pointers to the words (which must outlive them), then a null pointer.
std::vector<char*> ArgumentPointers(std::vector<std::string>& words);

// Whether a display is there for the window (DISPLAY set: tools/testing/with-xvfb.sh).
bool HasDisplay();

// The stand-in server as a child process with the private HOME, listening and registered; nothing when it did not
// start, and *error says why.
std::unique_ptr<qvtest::DovliteFixture> StartServer(std::string* error);

// The program of the options started, its devices running (the prompt shown) and its window found (its id in
// *window); nothing when one of them failed in time, and *error says which with what the program wrote.
std::unique_ptr<ProgramRunner> StartWindowedProgram(ProgramRunner::Options options, std::string* window,
                                                    std::string* error);

// Asks a running program to quit ("q") and waits for its end; false when it still runs after the time-out.
bool QuitProgram(ProgramRunner& program, int timeoutMs = kProgramEndMs);

// The first window named "MockQVX" on the display, waited for up to the time; empty when none shows.
std::string FindProgramWindow(int timeoutMs = 10000);

// A screenshot of the window as a PNG file (the tool gets a minute); false when it could not be taken.
bool Screenshot(const std::string& window, const std::string& path);

// The tags the window shows now, left eye and right eye (nothing for an eye without one), read from a screenshot
// saved under the name in the private HOME. A screenshot that could not be taken or read (the tool is slow on a
// loaded machine) gives nothing, and says why in *error.
std::pair<std::optional<clientlite::EyeTag>, std::optional<clientlite::EyeTag>> ShownTags(const std::string& window,
                                                                                          const std::string& name,
                                                                                          std::string* error);

// The client stand-in's command line against the server: the address and a generous wait for answers, then the
// given arguments (which may override both).
std::vector<std::string> ClientArguments(const std::string& serverAddress, const std::vector<std::string>& arguments);
// ClientArguments as a clientlite child process.
ProgramRunner::Options ClientProcess(const std::string& clientlitePath, const std::string& serverAddress,
                                     const std::vector<std::string>& arguments);
// The same command line parsed as clientlite parses it, for a client run in this process; false on a usage error.
bool ParseClientArguments(const std::vector<std::string>& arguments, clientlite::ClientOptions& options);

// The summary on a clientlite's last line ("frames=N contracts=A..B timed_out=N waited=N resent=N failed=N
// rate_hz=R serializer=S"); nothing when the output has none.
std::optional<clientlite::ClientSummary> ParseClientSummary(const std::string& output);

// A ceiling for a client's whole run: 300 frames through three processes and a software GPU on a loaded machine.
inline constexpr int kClientRunMs = 300000;

// How a client stand-in's run ended: whether it ended in time, its exit code, what it wrote and its summary.
struct ClientResult {
    bool ended = false;
    int exitCode = -1;
    std::string output;
    std::optional<clientlite::ClientSummary> summary;
};

// Runs the client stand-in of the options to its end (killed after the time-out) with its standard input closed.
ClientResult RunClientToEnd(ProgramRunner::Options options, int timeoutMs = kClientRunMs);
// Interrupts a running client (SIGINT, as a user's Ctrl+C) and waits for its end, which writes its summary.
ClientResult InterruptClient(ProgramRunner& client, int timeoutMs = kProgramEndMs);

}  // namespace qvtest
