// The display road end to end: the stand-in server, the program with its window (-r) on a virtual display of its
// own, and the client stand-in as three processes. A frame tagged with its contract id shows in the window (each eye
// its own pattern, the id readable from the pixels), the next contract follows with the next id; a frame with a
// wrong id is ignored and its contract times out; 300 frames at 60 Hz arrive with none lost.
//
// The same with the frames shared as GPU memory (clientlite --serializer gpu), received by the program's test host,
// which reads every frame back and checks the contract id in its texels (CheckedFrameSource.h): the frames show in
// the window; 300 frames arrive, none stale, the receiver importing the client's memory once per size; GPU sharing
// switched off makes the client fall back to the default serializer with one warning, and the program refuse such
// frames.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "sparsedevices/mockqvxsparsedevice/testing/WindowedProgram.h"
#include "tools/clientlite/FramePattern.h"
#include "tools/clientlite/PngImage.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace {

using dovlite::testing::DovliteFixture;
using mockqvx::testing::ProgramRunner;

const std::string& g_home = qvtest::PrivateHome();

// Ceilings for a loaded machine, never expectations.
constexpr int kStartMs = 90000;
constexpr int kEndMs = 20000;
constexpr int kClientMs = 300000;  // 300 frames through three processes and a software GPU

// The graphics view device alone, so that the window's overlay covers no part of the eyes' middle rows. Contracts
// that ask for the frame interval 0 wait up to a minute for their frame: the first frames (the channel's block made,
// the device's surfaces made) take long on a loaded machine, and that is no loss.
std::string GraphicsOnlyManifest() {
    return mockqvx::testing::GraphicsViewManifest("FrameIntakeApp", 120, 60000);
}

std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(("timeout 60 " + command).c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

struct Summary {
    bool found = false;
    uint64_t frames = 0, first = 0, last = 0, timedOut = 0, waited = 0, resent = 0, failed = 0;
};

// The client's last line: "clientlite: frames=N contracts=A..B timed_out=N waited=N resent=N failed=N rate_hz=R".
Summary ParseSummary(const std::string& output) {
    static const std::regex line(
        R"(frames=(\d+) contracts=(\d+)\.\.(\d+) timed_out=(\d+) waited=(\d+) resent=(\d+) failed=(\d+))");
    Summary summary;
    std::smatch match;
    if (std::regex_search(output, match, line)) {
        summary.found = true;
        summary.frames = std::stoull(match[1]);
        summary.first = std::stoull(match[2]);
        summary.last = std::stoull(match[3]);
        summary.timedOut = std::stoull(match[4]);
        summary.waited = std::stoull(match[5]);
        summary.resent = std::stoull(match[6]);
        summary.failed = std::stoull(match[7]);
    }
    return summary;
}

class FrameIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs a display (run through tools/testing/with-xvfb.sh)";
        server_ = std::make_unique<DovliteFixture>();
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        const std::string manifest = g_home + "/frame-intake-manifest.json";
        std::ofstream(manifest) << GraphicsOnlyManifest();
        ProgramRunner::Options options;
        options.program = MOCKQVX_PROGRAM_PATH;
        options.arguments = {"-m", manifest, "-r"};
        options.unset = {"QV_DEBUG_DOV", "QV_DOV_ADDRESS", "QV_DOV_NAME", "QV_DOV_DATA"};
        ConfigureProgram(options);
        program_ = std::make_unique<ProgramRunner>(options);
        ASSERT_TRUE(program_->Start(&error)) << error;
        ASSERT_TRUE(program_->WaitForOutput("Enter Command (type help for command list): ", kStartMs))
            << program_->Output();
        for (int attempt = 0; attempt < 100 && window_.empty(); ++attempt) {
            window_ = Shell("xdotool search --name '^MockQVX$' 2>/dev/null | head -n 1");
            if (window_.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(window_.empty()) << program_->Output();
    }

    void TearDown() override {
        if (program_ && program_->IsRunning()) {
            program_->WriteInput("q\n");
            program_->Wait(kEndMs);
        }
    }

    // What a fixture of its own changes in the program's start.
    virtual void ConfigureProgram(ProgramRunner::Options& /*options*/) {}

    // Quits the program and gives what it wrote.
    std::string QuitProgram() {
        program_->WriteInput("q\n");
        EXPECT_TRUE(program_->Wait(kEndMs)) << program_->Output();
        return program_->Output();
    }

    // Takes screenshots until the window shows a tagged frame (both eyes, one id) and then a later one; the first id
    // shown, 0 when none was.
    uint32_t WaitForTaggedFramesInTheWindow(ProgramRunner& client) {
        uint32_t firstShown = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
        for (int shot = 0; std::chrono::steady_clock::now() < deadline; ++shot) {
            const auto [left, right] = ShownTags("shot-" + std::to_string(shot));
            if (left && right && left->id == right->id && left->id > 0) {
                EXPECT_EQ(left->eye, 0u);
                EXPECT_EQ(right->eye, 1u);
                if (firstShown == 0) {
                    firstShown = left->id;
                } else if (left->id > firstShown) {
                    break;
                }
            }
            if (!client.IsRunning()) {
                ADD_FAILURE() << client.Output() << program_->Output();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return firstShown;
    }

    ProgramRunner::Options Client(std::vector<std::string> arguments) const {
        ProgramRunner::Options options;
        options.program = CLIENTLITE_PATH;
        options.arguments = {"--server", server_->Addresses().address, "--wait-ms", "60000"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.unset = {"QV_DOV_ADDRESS", "QV_DOV_NAME"};
        return options;
    }

    // The tags the window shows now, left eye and right eye; nothing for an eye without one.
    std::pair<std::optional<clientlite::EyeTag>, std::optional<clientlite::EyeTag>> ShownTags(const std::string& name) {
        const std::string shot = g_home + "/" + name + ".png";
        Shell("import -window " + window_ + " '" + shot + "'");
        clientlite::LayeredImage image;
        std::string error;
        // A screenshot the tool could not take in time (a loaded machine) shows nothing; the caller takes another.
        if (!clientlite::LoadPng(shot, image, error))
            return {};
        const uint32_t eyeWidth = image.width / 2;
        const size_t stride = size_t{image.width} * 4;
        return {clientlite::ReadEyeTag(image.bytes.data(), eyeWidth, image.height, stride),
                clientlite::ReadEyeTag(image.bytes.data() + size_t{eyeWidth} * 4, eyeWidth, image.height, stride)};
    }

    std::unique_ptr<DovliteFixture> server_;
    std::unique_ptr<ProgramRunner> program_;
    std::string window_;
};

TEST_F(FrameIntakeTest, FramesShowInTheWindowWithTheirContractIdAndContractsFollowOneAnother) {
    ProgramRunner client(Client({"--rate", "10", "--interval-ms", "0"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;

    // Each eye shows its own pattern, tagged with one contract id; later, a later contract's frame.
    const uint32_t firstShown = WaitForTaggedFramesInTheWindow(client);
    ASSERT_GT(firstShown, 0u) << "no tagged frame in the window\n" << client.Output() << program_->Output();
    client.Signal(SIGINT);
    ASSERT_TRUE(client.Wait(kEndMs)) << client.Output();
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    // Every frame ended its contract: the ids follow one another from 1, none timed out.
    EXPECT_EQ(summary.first, 1u) << client.Output();
    EXPECT_EQ(summary.last, summary.frames) << client.Output();
    EXPECT_GT(summary.last, firstShown) << client.Output();
    EXPECT_EQ(summary.timedOut, 0u) << client.Output();
    EXPECT_EQ(summary.failed, 0u) << client.Output();
    EXPECT_EQ(program_->Output().find("Frame timeout"), std::string::npos) << program_->Output();
}

TEST_F(FrameIntakeTest, AFrameWithAWrongIdIsIgnoredAndItsContractTimesOut) {
    // A short contract time-out (5 x 20 ms): the device waits in vain for contract 1's frame.
    ProgramRunner client = ProgramRunner::RunToEnd(
        Client({"--frames", "2", "--rate", "50", "--interval-ms", "20", "--tag-offset", "1000"}), kClientMs);
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_EQ(summary.frames, 2u);
    EXPECT_EQ(summary.first, 1u);
    EXPECT_EQ(summary.last, 2u) << "contract 2 starts only once contract 1 has timed out";
    EXPECT_EQ(summary.timedOut, 1u) << client.Output();
    EXPECT_TRUE(program_->WaitForOutput("Frame timeout 1", kEndMs)) << program_->Output();
}

TEST_F(FrameIntakeTest, ThreeHundredFramesAtSixtyHertzArriveWithNoneLost) {
    // The contracts ask for the device's full time-out (frame interval 0): on a loaded machine a frame may take
    // longer than five intervals to arrive, which is no loss.
    ProgramRunner client = ProgramRunner::RunToEnd(
        Client({"--frames", "300", "--rate", "60", "--interval-ms", "0", "--depth", "--quiet"}), kClientMs);
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_EQ(summary.frames, 300u);
    EXPECT_EQ(summary.first, 1u);
    EXPECT_EQ(summary.last, 300u);
    EXPECT_EQ(summary.timedOut, 0u) << client.Output();
    EXPECT_EQ(summary.resent, 0u) << client.Output();
    EXPECT_EQ(summary.failed, 0u) << client.Output();
    EXPECT_EQ(program_->Output().find("Frame timeout"), std::string::npos) << program_->Output();
}

// The program's test host, which checks every frame it receives against the contract it answers.
class GpuFrameIntakeTest : public FrameIntakeTest {
protected:
    void ConfigureProgram(ProgramRunner::Options& options) override {
        options.program = MOCKQVX_TEST_HOST_PATH;
        options.environment.push_back("MOCKQVX_TEST_CHECK_FRAMES=1");
        options.unset.push_back(kSharingSwitch);
        if (programSharingOff_)
            options.environment.push_back(std::string(kSharingSwitch) + "=1");
    }

    static constexpr const char* kSharingSwitch = "QV_REMOTE_DISABLE_GPU_SHARING";
    static constexpr const char* kFallbackWarning =
        "Unable to initialize GPU serializer, fallback to Default serializer";
    bool programSharingOff_ = false;
};

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The program's frame check at its end: every frame it took showed its own contract. The client counts a frame when
// it sends it and ends without waiting for the last one to be taken, so the program, told to quit then, may not have
// taken the last; every earlier one it had, as each next contract started only once its frame was consumed.
// Returns the check's fields (frames, stale, surfaces, shapes); they refer to the output.
std::smatch ExpectFramesChecked(const std::string& output, uint64_t sent) {
    std::smatch check;
    const bool found = std::regex_search(
        output, check, std::regex(R"(Frame check: (\d+) frames, (\d+) stale, (\d+) surfaces, shapes (.*))"));
    EXPECT_TRUE(found) << output;
    if (!found)
        return check;
    const uint64_t checked = std::stoull(check[1]);
    EXPECT_TRUE(checked == sent || checked + 1 == sent) << "sent " << sent << "\n" << output;
    EXPECT_EQ(check[2], "0") << output;
    return check;
}

TEST_F(GpuFrameIntakeTest, FramesSharedAsGpuMemoryShowInTheWindow) {
    ProgramRunner client(Client({"--serializer", "gpu", "--rate", "10", "--interval-ms", "0"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    ASSERT_GT(WaitForTaggedFramesInTheWindow(client), 0u) << "no tagged frame in the window\n"
                                                          << client.Output() << program_->Output();
    client.Signal(SIGINT);
    ASSERT_TRUE(client.Wait(kEndMs)) << client.Output();
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_NE(client.Output().find("serializer=gpu"), std::string::npos) << client.Output();
    EXPECT_EQ(client.Output().find(kFallbackWarning), std::string::npos) << client.Output();
    EXPECT_EQ(summary.timedOut, 0u) << client.Output();
    const std::string output = QuitProgram();
    EXPECT_EQ(output.find("Frame timeout"), std::string::npos) << output;
    ExpectFramesChecked(output, summary.frames);
}

TEST_F(GpuFrameIntakeTest, ThreeHundredFramesArriveExactAndTheReceiverImportsOncePerSize) {
    // Two sizes change places after every 100 frames: the receiver imports the client's new memory at each change
    // and reuses its import in between, so a few surfaces carry the 300 frames (three, one per run of a size; on a
    // loaded machine a pause of over a second lets the resource expire, or a semaphore wait time out, and the next
    // frame is imported anew).
    ProgramRunner client =
        ProgramRunner::RunToEnd(Client({"--serializer", "gpu", "--frames", "300", "--rate", "60", "--interval-ms", "0",
                                        "--depth", "--resize-every", "100", "--quiet"}),
                                kClientMs);
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_EQ(summary.frames, 300u);
    EXPECT_EQ(summary.first, 1u);
    EXPECT_EQ(summary.last, 300u);
    EXPECT_EQ(summary.timedOut, 0u) << client.Output();
    EXPECT_EQ(summary.resent, 0u) << client.Output();
    EXPECT_NE(client.Output().find("serializer=gpu"), std::string::npos) << client.Output();
    const std::string output = QuitProgram();
    EXPECT_EQ(output.find("Frame timeout"), std::string::npos) << output;
    const std::smatch check = ExpectFramesChecked(output, 300);
    ASSERT_FALSE(check.empty());
    EXPECT_GE(std::stoi(check[3]), 3) << output;
    EXPECT_LE(std::stoi(check[3]), 10) << "an import for every few frames\n" << output;
    EXPECT_EQ(check[4], "1280x960x2 1120x840x2 1280x960x2") << output;
}

TEST_F(GpuFrameIntakeTest, WithSharingSwitchedOffTheClientFallsBackToTheDefaultSerializerWithOneWarning) {
    ProgramRunner::Options options =
        Client({"--serializer", "gpu", "--frames", "20", "--rate", "30", "--interval-ms", "0"});
    options.environment.push_back(std::string(kSharingSwitch) + "=1");
    ProgramRunner client = ProgramRunner::RunToEnd(options, kClientMs);
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_EQ(summary.frames, 20u);
    EXPECT_EQ(summary.timedOut, 0u) << client.Output();
    EXPECT_NE(client.Output().find("serializer=default"), std::string::npos) << client.Output();
    EXPECT_EQ(CountOf(client.Output(), kFallbackWarning), 1u) << client.Output();
    const std::string output = QuitProgram();
    ExpectFramesChecked(output, 20);
}

class GpuFramesRefusedTest : public GpuFrameIntakeTest {
protected:
    GpuFramesRefusedTest() { programSharingOff_ = true; }
};

TEST_F(GpuFramesRefusedTest, AProgramWithSharingSwitchedOffRefusesFramesSharedAsGpuMemory) {
    // A short contract time-out (5 x 20 ms): the device waits in vain for contract 1's frame.
    ProgramRunner client = ProgramRunner::RunToEnd(
        Client({"--serializer", "gpu", "--frames", "2", "--rate", "50", "--interval-ms", "20"}), kClientMs);
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    const Summary summary = ParseSummary(client.Output());
    ASSERT_TRUE(summary.found) << client.Output();
    EXPECT_NE(client.Output().find("serializer=gpu"), std::string::npos) << client.Output();
    EXPECT_GE(summary.timedOut, 1u) << client.Output();
    EXPECT_TRUE(program_->WaitForOutput("Frame timeout 1", kEndMs)) << program_->Output();
    const std::string output = QuitProgram();
    EXPECT_NE(output.find("Unable to find serializer"), std::string::npos) << output;
    EXPECT_NE(output.find("Frame check: 0 frames"), std::string::npos) << output;
}

}  // namespace
