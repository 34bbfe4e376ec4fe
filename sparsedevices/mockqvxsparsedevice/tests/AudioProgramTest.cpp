// The audio device in the program itself, from its default manifest, against the stand-in server, its output
// taken through ALSA's file plugin: a tone that the control client publishes as a client application is played,
// the server's mapping events switch between silence and sound, and a quit while the stream plays is clean.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "logging/testing/Wait.h"
#include "shared/utils/Process.h"
#include "sparsedevices/audiosparsedevice/testing/AlsaCapture.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "tools/sdctl/SdctlAudio.h"

namespace {

using qvtest::AlsaCapture;
using qvtest::DovliteFixture;
using qvtest::Occurrences;

constexpr int kStartMs = 40000;
constexpr float kManifestHertz = 50.0f;  // the audio device's rate in the default manifest

class AudioProgramTest : public qvtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_TRUE(capture.Ready()) << capture.Error();
        // The capture's ALSA configuration reaches the program through its environment.
        program.emplace(ProcessFactory({MOCKQVX_PROGRAM_PATH, "-x", "-V4", "--logfile", logPath, "--no-logfile-buffer",
                                        "-m", DEFAULT_MANIFEST_PATH})
                            .CaptureOutput()
                            .PipeInput()
                            .Spawn());
        ASSERT_TRUE(harness.Server().WaitForTrace(DovliteFixture::Received("qv.dov.ReportDeviceApplicationInitialized"),
                                                  kStartMs));
        ASSERT_TRUE(capture.WaitForSize(1)) << "the program's stream plays (silence) into the capture";
    }

    void TearDown() override {
        if (program && program->IsRunning()) {
            program->Kill();
        }
    }

    // Publishes a tone through sdctl as a client would (it returns once the last buffer is sent) and gives the
    // buffers it was cut into: 443 Hz repeats itself only after a whole second, so no
    // stretch of a shorter tone occurs twice in it.
    std::vector<std::string> PublishTone(double seconds, double amplitude) {
        const qvtest::SdctlResult published =
            harness.Sdctl({"audio", "tone", "443", std::to_string(seconds), std::to_string(amplitude)});
        EXPECT_EQ(published.exitCode, 0) << published.out << published.err;
        return sdctl::SplitIntoBuffers(sdctl::MakeTone(443.0, seconds, amplitude),
                                       sdctl::AudioBufferBytes(kManifestHertz));
    }

    // Waits until the stream has played that many buffers beyond what is captured now.
    void PlayOnFor(size_t buffers) {
        ASSERT_TRUE(capture.WaitForSize(capture.Size() + buffers * sdctl::AudioBufferBytes(kManifestHertz)));
    }

    // Announces the status channel's mapping until the program's log shows that the device followed it.
    void MapStatusChannel(const std::string& devices, const std::string& logLine) {
        const size_t seen = Mentions(logLine);
        ASSERT_TRUE(qvtest::WaitFor([&] {
            EXPECT_EQ(harness.Server().Command("mapping-changed AudioOutputStatus" + devices), "ok");
            return qvtest::WaitFor([&] { return Mentions(logLine) > seen; }, std::chrono::milliseconds(300));
        })) << logLine;
    }

    size_t Mentions(const std::string& text) const {
        const std::string log = qvtest::ReadFile(logPath);
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }

    // How many of the buffers the capture holds from `from` on, each at most once and in their order.
    size_t PlayedInOrder(const std::vector<std::string>& buffers, size_t from) {
        const std::string played = capture.Bytes();
        size_t found = 0;
        size_t position = from;
        for (const std::string& buffer : buffers) {
            const size_t at = played.find(buffer, position);
            EXPECT_LE(Occurrences(played.substr(from), buffer), 1u) << "buffer " << (&buffer - &buffers[0]);
            if (at != std::string::npos) {
                ++found;
                position = at + buffer.size();
            }
        }
        return found;
    }

    AlsaCapture capture;
    qvtest::TempDir directory;
    const std::string logPath = directory.Path() + "program.log";
    std::optional<Process> program;
};

TEST_F(AudioProgramTest, AToneIsPlayedAndMappingEventsSwitchSilenceAndSound) {
    // Played: the buffers come out in order (a loaded machine may drop one when the ring overflows; it is logged).
    const size_t start = capture.Size();
    const std::vector<std::string> tone = PublishTone(0.5, 0.5);
    PlayOnFor(30);
    EXPECT_GE(PlayedInOrder(tone, start), tone.size() * 3 / 4) << "of " << tone.size();

    // Disconnected: the buffers are taken from the ring, but only silence is played (its samples, of their own
    // amplitude, never reach the capture).
    MapStatusChannel(" Speakers", "Audio Disconnected!");
    const std::vector<std::string> mutedTone = PublishTone(0.3, 0.25);
    PlayOnFor(30);
    EXPECT_EQ(PlayedInOrder(mutedTone, start), 0u);

    // Connected again: sound.
    MapStatusChannel(" Speakers AudioSparseDevice", "Audio Connected!");
    const size_t unmuted = capture.Size();
    const std::vector<std::string> loudTone = PublishTone(0.3, 0.75);
    PlayOnFor(30);
    EXPECT_GE(PlayedInOrder(loudTone, unmuted), loudTone.size() * 3 / 4) << "of " << loudTone.size();
    EXPECT_EQ(PlayedInOrder(mutedTone, unmuted), 0u) << "the muted buffers were used up while disconnected";

    // A quit while the stream plays: the device closes it on the way out.
    FILE* input = program->GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    std::fputs("q\n", input);
    std::fclose(input);
    const ProcessResult result = program->Wait(static_cast<uint64_t>(qvtest::ScaledWaitMs(20000)));
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(qvtest::WaitFor([&] { return capture.WriterClosed(); }));
    EXPECT_EQ(Mentions("Audio error"), 0u);
    EXPECT_EQ(Mentions("Buffer was only"), 0u);
}

}  // namespace
