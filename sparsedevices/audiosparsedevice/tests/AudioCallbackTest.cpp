// The audio path without any audio library: the device's ring filled by the test, the stream callback called with a
// fake output buffer, the channel-mapping rule and the drop rule, the error-code table and the buffer sizes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"
#include "vdsevents.pb.h"

namespace {

// At 10 updates a second a buffer holds 48000 / 10 = 4800 frames, and with two 16-bit channels a
// frame is 4 bytes, so the matching byte count is 4800 * 4 = 19200.
constexpr unsigned long kFramesAt10Hz = 4800;
constexpr size_t kBytesAt10Hz = 19200;

// A device that was never initialised: its ring, connected flag and callback work without a server.
class AudioPathTest : public ::testing::Test {
protected:
    // The device takes ownership of the handler passed as a raw pointer. The tests here call
    // neither Initialize nor Update on it, so no stream is ever opened.
    AudioPathTest() : device(std::make_unique<AudioSparseDevice>(new AudioCommandHandler())) {}

    // Calls the callback as the stream does, on an output buffer first filled with 0xEE, and returns that buffer.
    std::vector<uint8_t> Play(unsigned long frames = kFramesAt10Hz) {
        // A byte the callback leaves unwritten stays 0xEE, which is neither silence nor one of the
        // constant fill values the tests queue, so a gap in the output fails the comparison.
        std::vector<uint8_t> output(frames * 4, 0xEE);
        // The device travels as the callback's user data. Every call must answer paContinue, also
        // with an empty ring or while disconnected, because any other answer makes PortAudio end
        // the stream.
        EXPECT_EQ(audio_callback(nullptr, output.data(), frames, nullptr, 0, device.get()), paContinue);
        return output;
    }

    static std::string Bytes(size_t size, uint8_t value) { return std::string(size, static_cast<char>(value)); }
    // The range is half open, so from == to is true without reading a byte. The padding cases rely
    // on this when nothing was played (0 to 0) or nothing was padded (19200 to 19200). The caller
    // keeps to within the vector's size.
    static bool AllEqual(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint8_t value) {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != value)
                return false;
        }
        return true;
    }

    qv::dov::ChannelMappingChangedEvent Mapping(const std::string& channel, const std::vector<std::string>& devices) {
        qv::dov::ChannelMappingChangedEvent event;
        event.set_channel_name(channel);
        for (const std::string& name : devices)
            event.add_device_names(name);
        return event;
    }

    // Applies the mapping rule directly, with the status channel and the device name the rule
    // compares against. The device ends up connected when the event is for that channel and its
    // list contains that device name, among others or alone.
    void Map(const std::string& channel, const std::vector<std::string>& devices) {
        device->ApplyChannelMapping(Mapping(channel, devices), "AudioOutputStatus", "AudioSparseDevice");
    }

    std::unique_ptr<AudioSparseDevice> device;
};

TEST_F(AudioPathTest, ABufferOfTheStreamsLengthPlaysAsItIsWithoutALog) {
    std::string samples(kBytesAt10Hz, '\0');
    // The cast keeps the low byte, so byte 36 is 253 and byte 37 is 260 - 256 = 4. As 7 is odd,
    // the pattern runs through all 256 values before it repeats, and a shifted or swapped byte
    // shows up.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(device->QueueAudioBuffer(samples));
    qvtest::LogCapture log;
    const std::vector<uint8_t> output = Play();
    EXPECT_EQ(std::string(output.begin(), output.end()), samples);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

// A buffer of another length plays what it holds, padded with silence or cut at the output's length, and is logged.
TEST_F(AudioPathTest, AShortBufferIsPaddedAndALongOneCutBothLogged) {
    struct Case {
        size_t size;
        size_t played;
    };
    // One byte short (19199) checks the padding of a single byte, and one frame over (19204)
    // checks the cut. A queued buffer of 0 bytes still counts as a buffer: it plays as silence and
    // is logged. Each pass plays what it queued, so the next starts with an empty ring.
    for (const Case& c :
         {Case{kBytesAt10Hz - 1, kBytesAt10Hz - 1}, Case{100, 100}, Case{0, 0}, Case{kBytesAt10Hz + 4, kBytesAt10Hz}}) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(device->QueueAudioBuffer(Bytes(c.size, 0x5A)));
        qvtest::LogCapture log;
        const std::vector<uint8_t> output = Play();
        EXPECT_TRUE(AllEqual(output, 0, c.played, 0x5A));
        EXPECT_TRUE(AllEqual(output, c.played, output.size(), 0x00));
        // The logged number is the queued size, also for the overlong buffer, whose line reads
        // 19204 bytes.
        EXPECT_EQ(log.Count(kLogLevelError, "Buffer was only " + std::to_string(c.size) + " bytes"), 1) << log.Dump();
    }
}

TEST_F(AudioPathTest, AnEmptyRingPlaysSilence) {
    const std::vector<uint8_t> output = Play(47);
    EXPECT_EQ(output.size(), 188u);
    EXPECT_TRUE(AllEqual(output, 0, output.size(), 0x00));
    EXPECT_EQ(audio_callback(nullptr, nullptr, 47, nullptr, 0, device.get()), paContinue) << "no output: nothing";
}

// Disconnected, the callback keeps taking buffers from the ring but plays silence; connected again, sound resumes.
TEST_F(AudioPathTest, DisconnectedTheRingDrainsInSilenceUntilReconnected) {
    EXPECT_TRUE(device->IsConnected()) << "connected from the start";
    // Tags start at 1 because 0 is what silence looks like.
    for (uint8_t tag = 1; tag <= 4; ++tag)
        ASSERT_TRUE(device->QueueAudioBuffer(Bytes(kBytesAt10Hz, tag)));
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 1));

    qvtest::LogCapture log;
    Map("AudioOutputStatus", {"SomeOtherDevice"});
    EXPECT_FALSE(device->IsConnected());
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Audio Disconnected!")) << log.Dump();
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 0));  // buffer 2, consumed silently
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 0));  // buffer 3

    Map("AudioOutputStatus", {"Speakers", "AudioSparseDevice"});
    EXPECT_TRUE(device->IsConnected());
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Audio Connected!")) << log.Dump();
    // Tag 4 here proves that each of the two silent calls took exactly one buffer. Had they left
    // the ring alone, tag 2 would play now, late by the time spent disconnected.
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 4)) << "buffers 2 and 3 were used up while disconnected";
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 0)) << "and nothing is left";
}

TEST_F(AudioPathTest, MappingChangesOfOtherChannelsChangeNothing) {
    qvtest::LogCapture log;
    Map("HeadTransform", {});
    EXPECT_TRUE(device->IsConnected());
    Map("AudioOutputStatus", {});
    EXPECT_FALSE(device->IsConnected()) << "a status channel mapped to no device is disconnected";
    // The device is disconnected at this point, so naming it on another channel, or on the status
    // channel spelled in lower case, would show as a reconnection if the channel name were not
    // compared exactly.
    Map("HeadTransform", {"AudioSparseDevice"});
    Map("audiooutputstatus", {"AudioSparseDevice"});
    EXPECT_FALSE(device->IsConnected());
    EXPECT_EQ(log.CountExactly("Audio Connected!"), 0);
    EXPECT_EQ(log.CountExactly("Audio Disconnected!"), 1);
}

// With no consumer, eight buffers wait and the ninth is dropped, counted and logged; the queued ones stay.
TEST_F(AudioPathTest, AFullRingDropsTheNewestBufferAndCountsEveryDrop) {
    qvtest::LogCapture log;
    for (uint8_t tag = 1; tag <= 8; ++tag)
        EXPECT_TRUE(device->QueueAudioBuffer(Bytes(kBytesAt10Hz, tag)));
    EXPECT_EQ(log.CountMentions("Dropping"), 0);
    EXPECT_FALSE(device->QueueAudioBuffer(Bytes(kBytesAt10Hz, 9)));
    EXPECT_EQ(device->GetDroppedBuffers(), 1u);
    // The size in this line is the number of buffers waiting, not a length in bytes.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Dropping audio buffer; size=8; dropped buffers: 1")) << log.Dump();
    EXPECT_FALSE(device->QueueAudioBuffer(Bytes(kBytesAt10Hz, 10)));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Dropping audio buffer; size=8; dropped buffers: 2")) << log.Dump();

    // Playing returns tags 1 to 8 in the order they were queued; 9 and 10 were refused and never
    // appear.
    for (uint8_t tag = 1; tag <= 8; ++tag)
        EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, tag)) << int(tag);
    EXPECT_TRUE(AllEqual(Play(), 0, kBytesAt10Hz, 0));
    EXPECT_TRUE(device->QueueAudioBuffer(Bytes(kBytesAt10Hz, 11))) << "room again once played";
    // The count runs on for the device's life here: making room and queuing again does not reset
    // it.
    EXPECT_EQ(device->GetDroppedBuffers(), 2u);
}

TEST(AudioErrors, PortAudioErrorsMapToResultCodes) {
    struct Row {
        PaError error;
        // Unsigned, since a code such as 0x9E110006 lies above the largest int32_t, 0x7FFFFFFF.
        uint32_t result;
    };
    // Several errors share a result, and values that are no PortAudio error, such as 1 and -1, get
    // the general 4, so an unknown code is not taken for success.
    const Row table[] = {
        {paNoError, 0},
        {paNotInitialized, 7},
        {paUnanticipatedHostError, 7},
        {paInvalidDevice, 7},
        {paBadIODeviceCombination, 7},
        {paDeviceUnavailable, 7},
        {paStreamIsStopped, 7},
        {paInvalidChannelCount, 0x9E110006},
        {paInvalidSampleRate, 0x9E110002},
        {paInvalidFlag, 5},
        {paNullCallback, 5},
        {paBadStreamPtr, 5},
        {-9972, 5},  // paBadBufferPtr
        {paSampleFormatNotSupported, 0x9E110005},
        {paInsufficientMemory, 6},
        {paBufferTooBig, 0x9E110007},
        {paBufferTooSmall, 0x9E110007},
        {-9987, 4},  // paTimedOut
        {paInternalError, 4},
        {paStreamIsNotStopped, 4},
        {paCanNotReadFromAnOutputOnlyStream, 4},
        {1, 4},
        {-1, 4},
    };
    for (const Row& row : table) {
        EXPECT_EQ(static_cast<uint32_t>(MapPaErrorToResult(row.error)), row.result) << row.error;
    }
}

// The sample rate divided by the update rate is cut, not rounded: 48000 / 1001 is about 47.95 and
// gives 47, and 48000 / 7 is about 6857.14 and gives 6857.
TEST(AudioErrors, FramesPerBufferFollowTheUpdateRateTruncated) {
    EXPECT_EQ(FramesPerBuffer(10.0f), 4800u);
    EXPECT_EQ(FramesPerBuffer(30.0f), 1600u);
    EXPECT_EQ(FramesPerBuffer(1001.0f), 47u);
    EXPECT_EQ(FramesPerBuffer(1.0f), 48000u);
    EXPECT_EQ(FramesPerBuffer(60.0f), 800u);
    EXPECT_EQ(FramesPerBuffer(7.0f), 6857u);
}

}  // namespace
