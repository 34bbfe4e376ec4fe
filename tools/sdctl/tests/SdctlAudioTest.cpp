// What `sdctl audio` publishes: its command line, WAV files (one made by sox, and broken or foreign ones), the
// tone and the buffers of one device update each.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/Process.h"
#include "tools/sdctl/SdctlAudio.h"

namespace sdctl {
namespace {

// The index counts samples, not frames, so in stereo data frame f has its left sample at 2f and
// its right one at 2f + 1. Each byte goes through uint8_t first, because a plain char of 0x80 or
// more may be negative and would fill the upper bits: bytes FF 7F must give 32767, not -1.
int16_t Sample(const std::string& bytes, size_t index) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * index]) |
                                static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * index + 1])) << 8);
}

// Writes the low `bytes` bytes, lowest first, whatever the host's byte order: Le(48000, 4) gives
// 80 BB 00 00. `bytes` must be at most 4, as a 32-bit value can't be shifted by 32 or more.
std::string Le(uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A WAV file of the given format holding the samples.
std::string Wav(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits, const std::string& samples) {
    // The byte rate and frame size are derived from the arguments, so they stay consistent with
    // them: 2 channels of 16 bits at 48000 Hz give 192000 bytes a second and 4 bytes a frame.
    const std::string fmt = Le(format, 2) + Le(channels, 2) + Le(rate, 4) + Le(rate * channels * bits / 8, 4) +
                            Le(channels * bits / 8, 2) + Le(bits, 2);
    // The LIST chunk has an odd length on purpose: its size field says 3, and the pad byte after
    // "abc" is not counted. A reader that forgets the pad looks for "data" one byte too early.
    const std::string chunks = "fmt " + Le(16, 4) + fmt + "LIST" + Le(3, 4) + "abc" + std::string(1, '\0') + "data" +
                               Le(static_cast<uint32_t>(samples.size()), 4) + samples;
    // The RIFF size leaves out its own first eight bytes: with 16 bytes of samples the chunks take
    // 60, the field says 64 and the file has 72.
    return "RIFF" + Le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

TEST(SdctlAudio, CommandLines) {
    AudioCommand command;
    std::string error;
    ASSERT_TRUE(ParseAudioCommand({"tone", "440"}, command, error)) << error;
    EXPECT_EQ(command.toneHz, 440.0);
    EXPECT_EQ(command.seconds, 1.0);
    EXPECT_EQ(command.amplitude, 0.5);
    EXPECT_EQ(command.channel, "AudioData");
    EXPECT_EQ(command.updateHertz, 50.0f);

    // Options stand before the subcommand, and the tone's words are frequency, seconds and
    // amplitude in that order. An amplitude of 1 is still accepted, while the list below has 2
    // refused.
    AudioCommand other;
    ASSERT_TRUE(ParseAudioCommand({"--channel", "Music", "--hz", "10", "tone", "1000", "0.25", "1"}, other, error));
    EXPECT_EQ(other.channel, "Music");
    EXPECT_EQ(other.updateHertz, 10.0f);
    EXPECT_EQ(other.seconds, 0.25);
    EXPECT_EQ(other.amplitude, 1.0);

    AudioCommand wav;
    ASSERT_TRUE(ParseAudioCommand({"wav", "/tmp/a.wav"}, wav, error));
    EXPECT_EQ(wav.wavPath, "/tmp/a.wav");

    const std::vector<std::vector<std::string>> refused = {
        {},
        {"tone"},
        {"tone", "0"},
        {"tone", "30000"},
        {"tone", "nan"},
        {"tone", "440", "-1"},
        {"tone", "440", "1", "2"},
        {"tone", "440", "1", "0.5", "extra"},
        {"wav"},
        {"wav", "a", "b"},
        {"--hz", "0", "tone", "440"},
        {"--hz", "x", "tone", "440"},
        {"--volume", "1", "tone", "440"},
        {"play", "x"},
    };
    for (const auto& words : refused) {
        AudioCommand ignored;
        EXPECT_FALSE(ParseAudioCommand(words, ignored, error)) << ::testing::PrintToString(words);
        EXPECT_FALSE(error.empty());
    }
}

TEST(SdctlAudio, BuffersHoldOneDeviceUpdateAndTheLastIsFilledWithSilence) {
    // A stereo frame of 16-bit samples takes 4 bytes, so 10 updates a second need 48000 / 10 =
    // 4800 frames, or 19200 bytes.
    EXPECT_EQ(AudioBufferBytes(10.0f), 19200u);
    EXPECT_EQ(AudioBufferBytes(50.0f), 3840u);
    // The rounding is to whole frames: 48000 / 1001 is 47.95, so 47 frames or 188 bytes. Rounding
    // the byte count instead would give 191 and split a frame.
    EXPECT_EQ(AudioBufferBytes(1001.0f), 188u);
    const std::vector<std::string> buffers = SplitIntoBuffers(std::string(10, 'a'), 4);
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[0], "aaaa");
    // The explicit length keeps the two zero bytes, which a plain literal would lose.
    EXPECT_EQ(buffers[2], std::string("aa\0\0", 4));
    EXPECT_TRUE(SplitIntoBuffers("", 4).empty());
}

TEST(SdctlAudio, AToneIsASineOnBothChannels) {
    const std::string tone = MakeTone(1000.0, 0.01, 0.5);
    // 0.01 s at 48000 Hz is 480 frames, exactly ten periods of 48 frames each.
    ASSERT_EQ(tone.size(), 480u * 4);
    int16_t peak = 0;
    for (size_t frame = 0; frame < 480; ++frame) {
        const int16_t left = Sample(tone, 2 * frame);
        EXPECT_EQ(left, Sample(tone, 2 * frame + 1));
        // 16383.5 is half of 32767, and the tolerance of 1 leaves open whether samples are rounded
        // or truncated.
        EXPECT_NEAR(left, 16383.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0), 1.0);
        peak = std::max<int16_t>(peak, left);
    }
    EXPECT_EQ(Sample(tone, 0), 0);
    // The sine reaches its top at frame 12, a quarter of a period, so the peak must be there in
    // full.
    EXPECT_GE(peak, 16383);
}

TEST(SdctlAudio, AWavFileMadeBySoxGivesItsSamples) {
    qvtest::TempDir directory;
    const std::string path = directory.Path() + "tone.wav";
    const ProcessResult made =
        ProcessFactory({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", "0.1", "sine", "440"})
            .CaptureOutput()
            .Run();
    // Needs sox on the machine; without it the test fails here instead of being skipped.
    ASSERT_EQ(made.code, 0) << made.stderrText;
    std::string samples;
    std::string error;
    ASSERT_TRUE(ReadWavSamples(qvtest::ReadFile(path), samples, error)) << error;
    ASSERT_EQ(samples.size(), 4800u * 4);
    int16_t peak = 0;
    for (size_t i = 0; i < samples.size() / 2; ++i)
        peak = std::max<int16_t>(peak, Sample(samples, i));
    EXPECT_GT(peak, 20000) << "sox's sine is at full scale";
}

TEST(SdctlAudio, WavFilesOfAnotherFormatOrBrokenAreRefused) {
    const std::string samples(16, 'x');
    std::string out;
    std::string error;
    // The intact file has to pass first, so that a refusal below can be put down to the one thing
    // changed.
    ASSERT_TRUE(ReadWavSamples(Wav(1, 2, 48000, 16, samples), out, error)) << error;
    EXPECT_EQ(out, samples) << "the chunk between format and data is skipped";
    // A data chunk whose declared size runs past the end (a writer that never came back to it) gives what is there,
    // in whole frames.
    std::string open = Wav(1, 2, 48000, 16, samples + "yy");
    // Overwrites the four size bytes after the "data" tag. Of the 18 bytes present 16 are kept,
    // since "yy" is only half a frame.
    open.replace(open.find("data") + 4, 4, Le(0xFFFFFFFF, 4));
    ASSERT_TRUE(ReadWavSamples(open, out, error)) << error;
    EXPECT_EQ(out, samples);

    struct Case {
        std::string bytes;
        std::string error;
    };
    // The cut lengths follow from the layout: the format chunk's body covers bytes 20 to 35, so 30
    // leaves ten of its 16 bytes, and 36 ends right after it, before LIST and data.
    const std::vector<Case> cases = {
        {"", "not a WAV file"},
        {"RIFF\x04\0\0\0WAVX", "not a WAV file"},
        {Wav(1, 1, 48000, 16, samples), "1 channels"},
        {Wav(1, 2, 44100, 16, samples), "44100 Hz"},
        {Wav(1, 2, 48000, 24, samples), "24 bits"},
        {Wav(3, 2, 48000, 16, samples), "format 3"},
        {Wav(1, 2, 48000, 16, samples).substr(0, 30), "format chunk is too short"},
        {Wav(1, 2, 48000, 16, samples).substr(0, 36), "no data chunk"},
        {std::string("RIFF\x04\0\0\0WAVE", 12) + "data" + Le(4, 4) + "abcd", "before its format chunk"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ReadWavSamples(c.bytes, out, error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace sdctl
