// The display road end to end: the stand-in server, the program with its window (-r) on a virtual display of its
// own, and the client stand-in as three processes. A frame tagged with its contract id shows in the window (each eye
// its own pattern, the id readable from the pixels), the next contract follows with the next id; a frame with a
// wrong id is ignored and its contract times out; 300 frames at 60 Hz arrive with none lost.
//
// The client's sRGB-encoded colours show unchanged in the window, by either serializer; with the program's default
// manifest the overlay (with its input panel) leaves both eyes' contract ids in sight.
//
// The same with the frames shared as GPU memory (clientlite --serializer gpu), received by the program's test host,
// which reads every frame back and checks the contract id in its texels (CheckedFrameSource.h): the frames show in
// the window; 300 frames arrive, none stale, the receiver importing the client's memory once per size; GPU sharing
// switched off makes the client fall back to the default serializer with one warning, and the program refuse such
// frames.
#include <chrono>
#include <png.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"
#include "sparsedevices/mockqvxsparsedevice/testing/WindowedProgram.h"
#include "tools/clientlite/PngImage.h"

namespace {

using qvtest::ClientResult;
using qvtest::ProgramRunner;

constexpr int kEndMs = qvtest::kProgramEndMs;
constexpr int kClientMs = qvtest::kClientRunMs;

// The graphics view device alone, so that the window's overlay covers no part of the eyes' middle rows. Contracts
// that ask for the frame interval 0 wait up to a minute for their frame: the first frames (the channel's block made,
// the device's surfaces made) take long on a loaded machine, and that is no loss.
std::string GraphicsOnlyManifest() {
    return qvtest::GraphicsViewManifest("FrameIntakeApp", 120, 60000);
}

// How often the part occurs in the text.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A run in which every contract from the first brought its frame: none timed out, none sent again.
void ExpectEveryFrameArrived(const ClientResult& result, uint64_t frames) {
    const clientlite::ClientSummary& summary = *result.summary;
    EXPECT_EQ(summary.frames, frames) << result.output;
    EXPECT_EQ(summary.firstContract, 1u) << result.output;
    EXPECT_EQ(summary.lastContract, frames) << result.output;
    EXPECT_EQ(summary.timedOut, 0u) << result.output;
    EXPECT_EQ(summary.resent, 0u) << result.output;
}

class FrameIntakeTest : public qvtest::WindowedProgramTest {
protected:
    ProgramRunner::Options ProgramOptions() override {
        return qvtest::WindowedProgramOptions(
            MOCKQVX_PROGRAM_PATH, qvtest::WriteHomeFile("frame-intake-manifest.json", GraphicsOnlyManifest()));
    }

    // Quits the program and gives what it wrote.
    std::string QuitProgram() {
        EXPECT_TRUE(qvtest::QuitProgram(*program_)) << program_->Output();
        return program_->Output();
    }

    // Takes screenshots until the window shows a tagged frame (both eyes, one id) and then a later one; the first id
    // shown, 0 when none was. A screenshot the tool could not take in time (a loaded machine) shows nothing; the
    // next one is taken.
    uint32_t WaitForTaggedFramesInTheWindow(ProgramRunner& client) {
        uint32_t firstShown = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
        for (int shot = 0; std::chrono::steady_clock::now() < deadline; ++shot) {
            std::string error;
            const auto [left, right] = qvtest::ShownTags(window_, "shot-" + std::to_string(shot), &error);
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

    // The client stand-in with the arguments against the stand-in server.
    ProgramRunner::Options Clientlite(const std::vector<std::string>& arguments) const {
        return Client(CLIENTLITE_PATH, arguments);
    }
};

TEST_F(FrameIntakeTest, FramesShowInTheWindowWithTheirContractIdAndContractsFollowOneAnother) {
    ProgramRunner client(Clientlite({"--rate", "10", "--interval-ms", "0"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;

    // Each eye shows its own pattern, tagged with one contract id; later, a later contract's frame.
    const uint32_t firstShown = WaitForTaggedFramesInTheWindow(client);
    ASSERT_GT(firstShown, 0u) << "no tagged frame in the window\n" << client.Output() << program_->Output();
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(InterruptClientAndReadSummary(client, result));
    const clientlite::ClientSummary& summary = *result.summary;
    // Every frame ended its contract: the ids follow one another from 1, none timed out.
    EXPECT_EQ(summary.firstContract, 1u) << result.output;
    EXPECT_EQ(summary.lastContract, summary.frames) << result.output;
    EXPECT_GT(summary.lastContract, firstShown) << result.output;
    EXPECT_EQ(summary.timedOut, 0u) << result.output;
    EXPECT_EQ(summary.failed, 0u) << result.output;
    EXPECT_EQ(program_->Output().find("Frame timeout"), std::string::npos) << program_->Output();
}

TEST_F(FrameIntakeTest, AFrameWithAWrongIdIsIgnoredAndItsContractTimesOut) {
    // A short contract time-out (5 x 20 ms): the device waits in vain for contract 1's frame.
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(RunClientAndReadSummary(
        Clientlite({"--frames", "2", "--rate", "50", "--interval-ms", "20", "--tag-offset", "1000"}), result));
    const clientlite::ClientSummary& summary = *result.summary;
    EXPECT_EQ(summary.frames, 2u);
    EXPECT_EQ(summary.firstContract, 1u);
    EXPECT_EQ(summary.lastContract, 2u) << "contract 2 starts only once contract 1 has timed out";
    EXPECT_EQ(summary.timedOut, 1u) << result.output;
    EXPECT_TRUE(program_->WaitForOutput("Frame timeout 1", kEndMs)) << program_->Output();
}

TEST_F(FrameIntakeTest, ThreeHundredFramesAtSixtyHertzArriveWithNoneLost) {
    // The contracts ask for the device's full time-out (frame interval 0): on a loaded machine a frame may take
    // longer than five intervals to arrive, which is no loss.
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(RunClientAndReadSummary(
        Clientlite({"--frames", "300", "--rate", "60", "--interval-ms", "0", "--depth", "--quiet"}), result));
    ExpectEveryFrameArrived(result, 300);
    EXPECT_EQ(result.summary->failed, 0u) << result.output;
    EXPECT_EQ(program_->Output().find("Frame timeout"), std::string::npos) << program_->Output();
}

// A second client on the device takes its graphics client over (the device has one, and a CreateClient starts its
// count of contracts again): the first notices that the device's contracts are no longer its own, says so once and
// ends with code 1 and a summary of its own contracts, leaving the graphics client to the second, which runs to its
// end past the one contract the first left unanswered.
TEST_F(FrameIntakeTest, ASecondClientTakesTheDeviceOverAndTheFirstEndsSayingSo) {
    ProgramRunner first(Clientlite({"--rate", "30", "--seconds", "600"}));
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;
    ASSERT_GT(WaitForTaggedFramesInTheWindow(first), 0u) << first.Output() << program_->Output();

    // The second asks for the device's full time-out (frame interval 0), so that on a loaded machine only the
    // contract the first client leaves unanswered (which times out after five of the first's intervals) times out.
    ClientResult second;
    ASSERT_NO_FATAL_FAILURE(
        RunClientAndReadSummary(Clientlite({"--frames", "30", "--rate", "30", "--interval-ms", "0"}), second));
    EXPECT_EQ(second.summary->frames, 30u) << second.output;
    EXPECT_LE(second.summary->timedOut, 1u) << "at most the first client's last contract\n" << second.output;

    ASSERT_TRUE(first.Wait(kEndMs)) << "the first client runs on\n" << first.Output();
    EXPECT_EQ(first.ExitCode(), 1) << first.Output();
    EXPECT_EQ(CountOf(first.Output(), "another client has taken over the contracts of GraphicsViewSparseDevice"), 1u)
        << first.Output();
    const auto summary = qvtest::ParseClientSummary(first.Output());
    ASSERT_TRUE(summary) << first.Output();
    EXPECT_EQ(summary->firstContract, 1u) << first.Output();
    EXPECT_EQ(summary->lastContract, summary->frames) << "its own contracts, one after another\n" << first.Output();
}

// A picture in two colours, grey 64 in its left half and dark green (0, 128, 0) in its right: the client's pictures
// are sRGB-encoded, and one encoding too many would show them as 137 and (0, 188, 0).
class ClientColourTest : public FrameIntakeTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string WritePicture() {
        const std::string path = qvtest::PrivateHome() + "/two-colours.png";
        const std::vector<uint8_t> texels = {64, 64, 64, 255, 0, 128, 0, 255};
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 2;
        image.height = 1;
        image.format = PNG_FORMAT_RGBA;
        EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, texels.data(), 0, nullptr), 0) << image.message;
        return path;
    }

    // The colours the window shows in the middle of the right eye's left and right halves, away from the contract id
    // strip ("" without a screenshot).
    std::string ShownColours(const std::string& name) {
        const std::string shot = qvtest::PrivateHome() + "/" + name + ".png";
        clientlite::LayeredImage image;
        std::string error;
        if (!qvtest::Screenshot(window_, shot) || !clientlite::LoadPng(shot, image, error))
            return "";
        auto at = [&image](uint32_t x, uint32_t y) {
            const uint8_t* texel = image.bytes.data() + (size_t{y} * image.width + x) * 4;
            return std::to_string(texel[0]) + "," + std::to_string(texel[1]) + "," + std::to_string(texel[2]);
        };
        return at(image.width * 5 / 8, image.height / 8) + " " + at(image.width * 7 / 8, image.height / 8);
    }
};

TEST_P(ClientColourTest, APicturesColoursShowUnchangedInTheWindow) {
    ProgramRunner client(Clientlite(
        {"--serializer", GetParam(), "--image", WritePicture(), "--rate", "10", "--interval-ms", "0", "--quiet"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    // The window is black until the first frame shows.
    std::string shown;
    const bool framed = qvtest::WaitFor(
        [&] {
            shown = ShownColours("colours");
            return !shown.empty() && shown != "0,0,0 0,0,0";
        },
        std::chrono::milliseconds(kClientMs));
    EXPECT_TRUE(framed) << "no frame in the window\n" << client.Output() << program_->Output();
    EXPECT_EQ(shown, "64,64,64 0,128,0");
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(InterruptClientAndReadSummary(client, result));
    EXPECT_EQ(result.summary->serializer, GetParam()) << result.output;
}

INSTANTIATE_TEST_SUITE_P(BySerializer, ClientColourTest, ::testing::Values("default", "gpu"));

// The program's default manifest: the overlay shows the input panel below the head-pose panel, over the left part
// of the left eye at the window's default size.
class OverlaidFrameTest : public FrameIntakeTest {
protected:
    ProgramRunner::Options ProgramOptions() override {
        return qvtest::WindowedProgramOptions(MOCKQVX_PROGRAM_PATH, DEFAULT_MANIFEST_PATH);
    }
};

TEST_F(OverlaidFrameTest, TheOverlayLeavesBothEyesContractIdsInSight) {
    ProgramRunner client(Clientlite({"--rate", "10", "--interval-ms", "0"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    EXPECT_GT(WaitForTaggedFramesInTheWindow(client), 0u) << "no contract id in both eyes\n"
                                                          << client.Output() << program_->Output();
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(InterruptClientAndReadSummary(client, result));
}

// The program's test host, which checks every frame it receives against the contract it answers.
class GpuFrameIntakeTest : public FrameIntakeTest {
protected:
    ProgramRunner::Options ProgramOptions() override {
        ProgramRunner::Options options = FrameIntakeTest::ProgramOptions();
        options.program = MOCKQVX_TEST_HOST_PATH;
        options.environment.push_back("MOCKQVX_TEST_CHECK_FRAMES=1");
        options.unset.push_back(kSharingSwitch);
        if (programSharingOff_)
            options.environment.push_back(std::string(kSharingSwitch) + "=1");
        return options;
    }

    static constexpr const char* kSharingSwitch = "QV_REMOTE_DISABLE_GPU_SHARING";
    static constexpr const char* kFallbackWarning =
        "Unable to initialize GPU serializer, fallback to Default serializer";
    bool programSharingOff_ = false;
};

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
    ProgramRunner client(Clientlite({"--serializer", "gpu", "--rate", "10", "--interval-ms", "0"}));
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    ASSERT_GT(WaitForTaggedFramesInTheWindow(client), 0u) << "no tagged frame in the window\n"
                                                          << client.Output() << program_->Output();
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(InterruptClientAndReadSummary(client, result));
    const clientlite::ClientSummary& summary = *result.summary;
    EXPECT_EQ(summary.serializer, "gpu") << result.output;
    EXPECT_EQ(result.output.find(kFallbackWarning), std::string::npos) << result.output;
    EXPECT_EQ(summary.timedOut, 0u) << result.output;
    const std::string output = QuitProgram();
    EXPECT_EQ(output.find("Frame timeout"), std::string::npos) << output;
    ExpectFramesChecked(output, summary.frames);
}

TEST_F(GpuFrameIntakeTest, ThreeHundredFramesArriveExactAndTheReceiverImportsOncePerSize) {
    // Two sizes change places after every 100 frames: the receiver imports the client's new memory at each change
    // and reuses its import in between, so a few surfaces carry the 300 frames (three, one per run of a size; on a
    // loaded machine a pause of over a second lets the resource expire, or a semaphore wait time out, and the next
    // frame is imported anew: 23 surfaces under ThreadSanitizer at load 29). The ceiling still tells reuse (ten
    // frames or more per import on average) from an import every frame or every few frames.
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(
        RunClientAndReadSummary(Clientlite({"--serializer", "gpu", "--frames", "300", "--rate", "60", "--interval-ms",
                                            "0", "--depth", "--resize-every", "100", "--quiet"}),
                                result));
    ExpectEveryFrameArrived(result, 300);
    EXPECT_EQ(result.summary->serializer, "gpu") << result.output;
    const std::string output = QuitProgram();
    EXPECT_EQ(output.find("Frame timeout"), std::string::npos) << output;
    const std::smatch check = ExpectFramesChecked(output, 300);
    ASSERT_FALSE(check.empty());
    EXPECT_GE(std::stoi(check[3]), 3) << output;
    EXPECT_LE(std::stoi(check[3]), 30) << "an import for every few frames\n" << output;
    EXPECT_EQ(check[4], "1280x960x2 1120x840x2 1280x960x2") << output;
}

TEST_F(GpuFrameIntakeTest, WithSharingSwitchedOffTheClientFallsBackToTheDefaultSerializerWithOneWarning) {
    ProgramRunner::Options options =
        Clientlite({"--serializer", "gpu", "--frames", "20", "--rate", "30", "--interval-ms", "0"});
    options.environment.push_back(std::string(kSharingSwitch) + "=1");
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(RunClientAndReadSummary(options, result));
    const clientlite::ClientSummary& summary = *result.summary;
    EXPECT_EQ(summary.frames, 20u);
    EXPECT_EQ(summary.timedOut, 0u) << result.output;
    EXPECT_EQ(summary.serializer, "default") << result.output;
    EXPECT_EQ(CountOf(result.output, kFallbackWarning), 1u) << result.output;
    const std::string output = QuitProgram();
    ExpectFramesChecked(output, 20);
}

class GpuFramesRefusedTest : public GpuFrameIntakeTest {
protected:
    GpuFramesRefusedTest() { programSharingOff_ = true; }
};

TEST_F(GpuFramesRefusedTest, AProgramWithSharingSwitchedOffRefusesFramesSharedAsGpuMemory) {
    // A short contract time-out (5 x 20 ms): the device waits in vain for contract 1's frame.
    ClientResult result;
    ASSERT_NO_FATAL_FAILURE(RunClientAndReadSummary(
        Clientlite({"--serializer", "gpu", "--frames", "2", "--rate", "50", "--interval-ms", "20"}), result));
    EXPECT_EQ(result.summary->serializer, "gpu") << result.output;
    EXPECT_GE(result.summary->timedOut, 1u) << result.output;
    EXPECT_TRUE(program_->WaitForOutput("Frame timeout 1", kEndMs)) << program_->Output();
    const std::string output = QuitProgram();
    EXPECT_NE(output.find("Unable to find serializer"), std::string::npos) << output;
    EXPECT_NE(output.find("Frame check: 0 frames"), std::string::npos) << output;
}

}  // namespace
