// The audio device with the real PortAudio output: through ALSA's file plugin (AlsaCapture) each published buffer
// plays once and in order, the server's mapping events switch between silence and sound, and stopping the device
// while its stream plays is clean (the stream closes before the ring goes: run under AddressSanitizer and
// ThreadSanitizer too); with no sound device at all, the output's failure is logged once and the device runs on.
// The audio libraries' own messages go into the log at verbose level, not to standard error.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/audiosparsedevice/AudioLibraryMessages.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"
#include "sparsedevices/audiosparsedevice/testing/AlsaCapture.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::AlsaCapture;
using qvtest::Occurrences;
using std::chrono::milliseconds;

const std::string kDeviceName = "AudioSparseDevice";
const std::string kDataChannel = "AudioData";
const std::string kStatusChannel = "AudioOutputStatus";

std::string Manifest(int updateHertz) {
    return R"({
  "ApplicationName": "AudioOutputTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "AudioSparseDevice",
    "DeviceType": "Audio",
    "UpdateHertz": )" +
           std::to_string(updateHertz) + R"(,
    "ProducerChannels": ["AudioOutputStatus"],
    "ObserverChannels": ["AudioData"],
    "CustomChannels": [
      {"ChannelName": "AudioData", "ChannelType": "Audio Buffer Data"},
      {"ChannelName": "AudioOutputStatus", "ChannelType": "Audio Output Status",
       "DefaultProducer": "AudioSparseDevice"}
    ],
    "ConfigurationProperties": {
      "AudioDataChannel": {"Type": "string", "Default": "AudioData"},
      "AudioOutputStatusChannel": {"Type": "string", "Default": "AudioOutputStatus"}
    }
  }]
})";
}

// One buffer of the stream at the rate: frames x 2 channels of 16-bit samples, every sample a function of the tag
// and its index, so that no two buffers (and no buffer and silence) share their bytes.
std::string TaggedBuffer(uint8_t tag, int updateHertz) {
    const size_t samples = FramesPerBuffer(static_cast<float>(updateHertz)) * 2;
    std::string bytes(samples * 2, '\0');
    for (size_t i = 0; i < samples; ++i) {
        const uint16_t value = static_cast<uint16_t>(tag * 1000 + i % 997 + 1);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return bytes;
}

qv::ch::AudioBufferChannelDataEvent Event(const std::string& bytes) {
    qv::ch::AudioBufferChannelDataEvent event;
    event.set_buffer(bytes);
    return event;
}

class AudioOutputTest : public qvtest::HostedDeviceTest<AudioSparseDevice> {
protected:
    static constexpr int kHertz = 50;

    void StartDevice() {
        ASSERT_TRUE(capture.Ready()) << capture.Error();
        ASSERT_TRUE(StartFromManifest(Manifest(kHertz), kDeviceName,
                                      static_cast<AudioCommandHandler*>(new MockAudioCommandHandler())));
        ASSERT_TRUE(capture.WaitForSize(1)) << "the stream plays (silence) into the capture";
        ASSERT_TRUE(harness.OpenPublisher());
        // Published until it plays: the server connects the publisher and the device subscribes in their own time.
        const std::string primer = TaggedBuffer(99, kHertz);
        ASSERT_TRUE(qvtest::WaitFor([&] {
            harness.Publish(kDataChannel, Event(primer));
            return qvtest::WaitFor([&] { return Occurrences(capture.Bytes(), primer) > 0; }, milliseconds(200));
        }));
    }

    // Waits until the stream has played the given number of buffers' worth beyond what is captured now: by then
    // whatever was queued before has been taken from the ring.
    void PlayOnFor(size_t buffers) {
        const size_t bufferBytes = FramesPerBuffer(kHertz) * 4;
        ASSERT_TRUE(capture.WaitForSize(capture.Size() + buffers * bufferBytes));
    }

    // Announces the status channel's mapping until the device has followed it.
    void MapStatusChannel(const std::string& devices, bool connected) {
        ASSERT_TRUE(qvtest::WaitFor([&] {
            EXPECT_EQ(harness.Server().Command("mapping-changed " + kStatusChannel + devices), "ok");
            return qvtest::WaitFor([&] { return Device()->IsConnected() == connected; }, milliseconds(200));
        }));
    }

    AlsaCapture capture;
};

TEST_F(AudioOutputTest, EachPublishedBufferPlaysOnceInOrder) {
    StartDevice();
    std::vector<std::string> buffers;
    for (uint8_t tag = 1; tag <= 6; ++tag) {
        buffers.push_back(TaggedBuffer(tag, kHertz));
        harness.Publish(kDataChannel, Event(buffers.back()));
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return Occurrences(capture.Bytes(), buffers.back()) > 0; }));
    PlayOnFor(2);
    const std::string played = capture.Bytes();
    size_t previous = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Occurrences(played, buffers[i]), 1u);
        const size_t at = played.find(buffers[i]);
        EXPECT_GT(at, previous);
        previous = at;
    }
    // The stream plays whole buffers: each lies on a buffer boundary of the capture.
    EXPECT_EQ(previous % buffers[0].size(), 0u);
    // After the last buffer, silence.
    const std::string after = played.substr(previous + buffers[0].size());
    EXPECT_EQ(after.find_first_not_of('\0'), std::string::npos) << "of " << after.size() << " bytes";
}

TEST_F(AudioOutputTest, DisconnectedBuffersPlayAsSilenceAndReconnectedAsSound) {
    StartDevice();
    MapStatusChannel(" Speakers", false);
    const std::string muted = TaggedBuffer(1, kHertz);
    for (int i = 0; i < 3; ++i)
        harness.Publish(kDataChannel, Event(muted));
    // Long enough for them to have been taken from the ring (and more: nothing is left there).
    PlayOnFor(10);
    EXPECT_EQ(Occurrences(capture.Bytes(), muted), 0u);

    MapStatusChannel(" Speakers " + kDeviceName, true);
    const std::string audible = TaggedBuffer(2, kHertz);
    harness.Publish(kDataChannel, Event(audible));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Occurrences(capture.Bytes(), audible) == 1; }));
    EXPECT_EQ(Occurrences(capture.Bytes(), muted), 0u) << "the muted buffers were used up, not kept";
}

// The stream's callback keeps reading the ring while the device stops: the device closes the stream before its
// members go (under AddressSanitizer, a callback after that would be a use after free).
TEST_F(AudioOutputTest, StoppingTheDeviceWhileItsStreamPlaysIsClean) {
    StartDevice();
    for (int round = 0; round < 3; ++round) {
        for (uint8_t tag = 1; tag <= 8; ++tag)
            harness.Publish(kDataChannel, Event(TaggedBuffer(tag, kHertz)));
        PlayOnFor(2);
    }
    qvtest::LogCapture log;
    host.StopDevice();
    EXPECT_TRUE(qvtest::WaitFor([&] { return capture.WriterClosed(); })) << "the stream was closed";
    EXPECT_EQ(log.CountMentions("Audio error"), 0) << log.Dump();
}

// No sound device at all (the test environment's ALSA configuration): the stream cannot open, every update fails
// with 7, and each of the two log lines appears once however many updates fail; the device runs on.
TEST(AudioWithoutDevice, TheOutputFailsWith7LoggedOnceAndTheDeviceRunsOn) {
    qvtest::ServerHarness harness;
    std::string error;
    ASSERT_TRUE(harness.Start(&error)) << error;
    qvtest::LogCapture log;
    SparseDeviceMule<AudioSparseDevice> host;
    ManifestProcessor::ManifestData entry;
    ASSERT_TRUE(qvtest::LoadManifestEntry(Manifest(100), kDeviceName, &entry));
    ASSERT_TRUE(host.StartDevice(entry, nullptr, static_cast<AudioCommandHandler*>(new MockAudioCommandHandler())));
    const std::string updateFailed = "Audio Sparse Device update failed with QVResult 0x7";
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Has(kLogLevelError, updateFailed); })) << log.Dump();
    // A few dozen more updates at 100 per second.
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return log.CountExactly(updateFailed) == 1; }, milliseconds(500)));
    EXPECT_EQ(log.CountMentions("Audio error 0x"), 1) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelWarning,
                        "No audio output device is available: the audio device runs on and plays into silence"),
              1)
        << log.Dump();
    EXPECT_TRUE(host.IsRunning());
    const qvtest::SdctlResult reply = harness.Sdctl({"send", kDeviceName, "qv.sd.QVAudioInitializeContext", ""});
    EXPECT_EQ(reply.exitCode, 0) << reply.out << reply.err;
    host.StopDevice();
}

// A PCM that does not exist and a JACK server that does not run: each library complains, into the log at verbose
// level and not on standard error.
TEST(AudioLibraryMessages, GoIntoTheLogAtVerboseLevel) {
    RouteAudioLibraryMessages();
    qvtest::LogCapture log;
    ::testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, "qv_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0);
    jack_status_t status{};
    jack_client_t* client = jack_client_open("qvtest", JackNoStartServer, &status);
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(opened, 0);
    EXPECT_EQ(client, nullptr);
    if (client != nullptr)
        jack_client_close(client);
    EXPECT_EQ(stderrText, "");
    bool alsa = false;
    bool jack = false;
    for (const qvtest::CapturedRecord& record : log.Records()) {
        alsa = alsa || (record.level == kLogLevelVerbose && record.message.rfind("ALSA ", 0) == 0 &&
                        record.message.find("qv_no_such_pcm") != std::string::npos);
        jack = jack || (record.level == kLogLevelVerbose && record.message.rfind("JACK: ", 0) == 0);
    }
    EXPECT_TRUE(alsa) << log.Dump();
    EXPECT_TRUE(jack) << log.Dump();
}

}  // namespace
