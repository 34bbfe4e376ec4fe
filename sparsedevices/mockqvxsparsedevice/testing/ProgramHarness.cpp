/*
 * Builds the manifest and command lines for the child processes, starts and ends them through
 * ProgramRunner, and turns what they print or draw into values a caller can compare. A windowed
 * run goes from manifest text to a file in the private HOME, to options naming that file, to a
 * start that waits for the prompt and then for the window. A client run goes from options to a
 * finished or interrupted process, whose collected output is then searched for its summary line.
 * Tags take another path: a screenshot is saved, loaded and read one half at a time.
 */
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/TestEnvironment.h"
#include "tools/clientlite/PngImage.h"

namespace qvtest {

// The text is joined as it stands, without JSON escaping, so applicationName must hold no quotes
// or backslashes.
std::string GraphicsViewManifest(const std::string& applicationName, int updateHertz, uint64_t contractFrameTimeoutMs) {
    // The setting brings its own leading comma, so the object stays valid JSON either way: 500
    // appends ', "ContractFrameTimeoutMs": 500' after the last channel, 0 appends nothing.
    const std::string timeout =
        contractFrameTimeoutMs > 0 ? ", \"ContractFrameTimeoutMs\": " + std::to_string(contractFrameTimeoutMs) : "";
    return R"({
  "ApplicationName": ")" +
           applicationName + R"(",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "GraphicsViewSparseDevice",
    "DeviceType": "GraphicsView",
    "UpdateHertz": )" +
           std::to_string(updateHertz) + R"(,
    "ProducerChannels": ["GraphicsContract"],
    "ObserverChannels": ["FrameBuffer"],
    "CustomChannels": [
      {"ChannelName": "GraphicsContract", "ChannelType": "Graphics Contract"},
      {"ChannelName": "FrameBuffer", "ChannelType": "Shared Buffer Data"}
    ],
    "ConfigurationSettings": {"GraphicsContractChannel": "GraphicsContract", "FrameBufferChannel": "FrameBuffer")" +
           timeout + R"(}
  }]
})";
}

// A second call with the same name replaces the first text, so programs that run at once need
// names of their own.
std::string WriteHomeFile(const std::string& name, const std::string& text) {
    const std::string path = qvtest::PrivateHome() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // child process is given the path.
    std::ofstream(path) << text;
    return path;
}

std::vector<std::string> WindowedProgramArguments(const std::string& manifest) {
    return {"-m", manifest, "-r"};
}

ProgramRunner::Options WindowedProgramOptions(const std::string& program, const std::string& manifest,
                                              std::vector<std::string> environment) {
    ProgramRunner::Options options;
    options.program = program;
    options.arguments = WindowedProgramArguments(manifest);
    options.environment = std::move(environment);
    // A caller may have set QV_DOV_ADDRESS in its own process, as the probe does for its hostile
    // client; the program must not pick that up.
    options.unset = {"QV_DEBUG_DOV", "QV_DOV_ADDRESS", "QV_DOV_NAME", "QV_DOV_DATA"};
    return options;
}

// The result has one entry more than the words, so argc comes from words.size(): two words give
// three pointers. Adding or changing words afterwards can leave the pointers dangling.
std::vector<char*> ArgumentPointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Only the variable's presence counts; no connection to the display is tried.
bool HasDisplay() {
    return std::getenv("DISPLAY") != nullptr;
}

std::unique_ptr<qvtest::DovliteFixture> StartServer(std::string* error) {
    auto server = std::make_unique<qvtest::DovliteFixture>();
    std::string why;
    if (!server->Start(&why)) {
        if (error != nullptr)
            *error = "the stand-in server did not start: " + why;
        return nullptr;
    }
    return server;
}

std::unique_ptr<ProgramRunner> StartWindowedProgram(ProgramRunner::Options options, std::string* window,
                                                    std::string* error) {
    auto program = std::make_unique<ProgramRunner>(std::move(options));
    std::string why;
    if (!program->Start(&why)) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    }
    // The window is looked for only once the prompt has shown, and an empty reason after both
    // steps means success. Unlike error, window must not be null.
    if (!program->WaitForOutput(kProgramPrompt, kProgramStartMs))
        why = "the program's devices did not start in time";
    else if ((*window = FindProgramWindow()).empty())
        why = "the program's window did not show";
    if (why.empty())
        return program;
    // The runner is destroyed when this returns null, so its output is copied into the message
    // first.
    if (error != nullptr)
        *error = why + "\n" + program->Output();
    // Told to quit, as a test's end would; killed by the runner when it does not.
    QuitProgram(*program);
    return nullptr;
}

bool QuitProgram(ProgramRunner& program, int timeoutMs) {
    // A program that has already ended counts as quit, whatever its exit code.
    if (!program.IsRunning())
        return true;
    program.WriteInput("q\n");
    return program.Wait(timeoutMs);
}

std::string FindProgramWindow(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches at least once, even with a time-out of 0. The deadline is checked only between
    // searches, so a slow search can overrun it.
    do {
        const std::string found = qvtest::RunTool({"xdotool", "search", "--name", "^MockQVX$"}).output;
        // One id stands on each line: "123\n456\n" gives "123". Without a line break, find returns
        // npos and substr keeps the whole text.
        const std::string first = found.substr(0, found.find('\n'));
        if (!first.empty())
            return first;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

bool Screenshot(const std::string& window, const std::string& path) {
    return qvtest::RunTool({"import", "-window", window, path}, 60).exitCode == 0;
}

std::vector<std::string> ClientArguments(const std::string& serverAddress, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--server", serverAddress, "--wait-ms", "60000"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

ProgramRunner::Options ClientProcess(const std::string& clientlitePath, const std::string& serverAddress,
                                     const std::vector<std::string>& arguments) {
    ProgramRunner::Options options;
    options.program = clientlitePath;
    options.arguments = ClientArguments(serverAddress, arguments);
    options.unset = {"QV_DOV_ADDRESS", "QV_DOV_NAME"};
    return options;
}

bool ParseClientArguments(const std::vector<std::string>& arguments, clientlite::ClientOptions& options) {
    // The parser expects the program's name in the first place, as main() gets it.
    std::vector<std::string> words = {"clientlite"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = ArgumentPointers(words);
    return clientlite::ParseClientOptions(static_cast<int>(words.size()), argv.data(), options) ==
           clientlite::ParseOutcome::Run;
}

std::optional<clientlite::ClientSummary> ParseClientSummary(const std::string& output) {
    // Static, so the pattern is compiled once. The first match anywhere in the output is taken, so
    // log lines around it do no harm.
    static const std::regex line(
        R"(frames=(\d+) contracts=(\d+)\.\.(\d+) timed_out=(\d+) waited=(\d+) resent=(\d+) failed=(\d+) rate_hz=(\S+) serializer=(\w+))");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return std::nullopt;
    clientlite::ClientSummary summary;
    // The groups hold digits only, so stoull can throw only on overflow. "contracts=5..304" fills
    // groups 2 and 3 with 5 and 304.
    summary.frames = std::stoull(match[1]);
    summary.firstContract = std::stoull(match[2]);
    summary.lastContract = std::stoull(match[3]);
    summary.timedOut = std::stoull(match[4]);
    summary.waited = std::stoull(match[5]);
    summary.resent = std::stoull(match[6]);
    summary.failed = std::stoull(match[7]);
    summary.rateHz = std::strtod(match[8].str().c_str(), nullptr);
    summary.serializer = match[9];
    return summary;
}

// Here error must not be null: both failure paths write to it.
std::pair<std::optional<clientlite::EyeTag>, std::optional<clientlite::EyeTag>> ShownTags(const std::string& window,
                                                                                          const std::string& name,
                                                                                          std::string* error) {
    const std::string shot = qvtest::PrivateHome() + "/" + name + ".png";
    if (!Screenshot(window, shot)) {
        *error = "no screenshot of window " + window;
        return {};
    }
    clientlite::LayeredImage image;
    if (!clientlite::LoadPng(shot, image, *error))
        return {};
    // The eyes lie side by side. An odd width loses its last column: 1281 gives 640 for each eye.
    const uint32_t eyeWidth = image.width / 2;
    const size_t stride = size_t{image.width} * 4;
    // Both reads step by the whole image's stride, which skips the other eye's half. At a width of
    // 1280 the stride is 5120 bytes and the right eye starts 2560 bytes into each row.
    return {clientlite::ReadEyeTag(image.bytes.data(), eyeWidth, image.height, stride),
            clientlite::ReadEyeTag(image.bytes.data() + size_t{eyeWidth} * 4, eyeWidth, image.height, stride)};
}

namespace {

// Call it after the wait, since the summary comes at the end of the output. The fields are
// independent: a run that did not end in time can still carry a summary.
ClientResult ResultOf(ProgramRunner& client, bool ended) {
    ClientResult result;
    result.ended = ended;
    result.exitCode = client.ExitCode();
    result.output = client.Output();
    result.summary = ParseClientSummary(result.output);
    return result;
}

}  // namespace

ClientResult RunClientToEnd(ProgramRunner::Options options, int timeoutMs) {
    ProgramRunner client(std::move(options));
    std::string error;
    if (!client.Start(&error)) {
        // A failed start keeps the defaults (not ended, exit code -1, no summary), with the reason
        // in place of the output.
        ClientResult result;
        result.output = error;
        return result;
    }
    return ResultOf(client, client.Finish(timeoutMs));
}

ClientResult InterruptClient(ProgramRunner& client, int timeoutMs) {
    client.Signal(SIGINT);
    return ResultOf(client, client.Wait(timeoutMs));
}

}  // namespace qvtest
