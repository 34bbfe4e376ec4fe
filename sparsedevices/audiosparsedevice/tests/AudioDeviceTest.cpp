// The audio device end to end, hosted on its own thread beside the stand-in server: buffers that a client publishes
// on the audio channel reach the ring in order (the test thread plays the audio callback's part), a full ring drops
// the newest, the server's mapping events connect and disconnect the output, the context request through sdctl,
// the start's failures and the once-per-change log of a failing update.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/audiosparsedevice/AudioCommandHandler.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::SdctlResult;
using qvtest::TextField;
using std::chrono::milliseconds;

const std::string kDeviceName = "AudioSparseDevice";
const std::string kDataChannel = "AudioData";
const std::string kStatusChannel = "AudioOutputStatus";

const std::string kChannelProperties = R"(
      "AudioDataChannel": {"Type": "string", "Default": "AudioData"},
      "AudioOutputStatusChannel": {"Type": "string", "Default": "AudioOutputStatus"})";

std::string Manifest(const std::string& properties = kChannelProperties) {
    return R"({
  "ApplicationName": "AudioTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "AudioSparseDevice",
    "DeviceLabel": "Audio",
    "DeviceType": "Audio",
    "UpdateHertz": 50,
    "ProducerChannels": ["AudioOutputStatus"],
    "ObserverChannels": ["AudioData"],
    "CustomChannels": [
      {"ChannelName": "AudioData", "ChannelLabel": "Audio data", "ChannelType": "Audio Buffer Data"},
      {"ChannelName": "AudioOutputStatus", "ChannelLabel": "Audio output status",
       "ChannelType": "Audio Output Status", "DefaultProducer": "AudioSparseDevice"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(}
  }]
})";
}

// A handler without any output: its hooks answer what the test sets, and the context request is the base's.
class ScriptedAudioHandler : public AudioCommandHandler {
public:
    int32_t Initialize() override { return initializeResult.load(); }
    int32_t Update() override {
        updates.fetch_add(1);
        return updateResult.load();
    }

    std::atomic<int32_t> initializeResult{0};
    std::atomic<int32_t> updateResult{0};
    std::atomic<int> updates{0};
};

// PortAudio that always succeeds and never calls back.
PortAudioCalls SilentPortAudio() {
    PortAudioCalls calls;
    calls.initialize = []() { return paNoError; };
    calls.terminate = []() { return paNoError; };
    calls.openDefaultStream = [](PaStream** stream, int, int, PaSampleFormat, double, unsigned long, PaStreamCallback*,
                                 void*) {
        static int token = 0;
        *stream = &token;
        return paNoError;
    };
    calls.startStream = [](PaStream*) { return paNoError; };
    calls.closeStream = [](PaStream*) { return paNoError; };
    calls.isStreamActive = [](PaStream*) { return 1; };
    calls.getErrorText = [](PaError) { return ""; };
    return calls;
}

class AudioDeviceTest : public qvtest::HostedDeviceTest<AudioSparseDevice> {
protected:
    void Start(AudioCommandHandler* handler) {
        ASSERT_TRUE(StartFromManifest(Manifest(), kDeviceName, handler));
        ASSERT_TRUE(harness.WaitForChannel(kStatusChannel));
    }

    // A buffer of 16 bytes whose every byte is the tag.
    static qv::ch::AudioBufferChannelDataEvent Tagged(uint8_t tag) {
        qv::ch::AudioBufferChannelDataEvent event;
        event.set_buffer(std::string(16, static_cast<char>(tag)));
        return event;
    }

    // The test thread is the ring's consumer: the oldest buffer's tag, 0 when none is waiting.
    uint8_t PopTag() {
        AudioSparseDevice::AudioBuffer buffer;
        Device()->TryPopAudioBuffer(buffer);
        return buffer.empty() ? 0 : buffer[0];
    }

    // Publishes until the device has queued one (the server connects the publisher, and the device subscribes, in
    // their own time), then takes every copy that arrives until none has come for half a second (on a loaded
    // machine a copy published earlier can come later than that after the first). Any other buffer fails.
    void ConnectPublisher() {
        ASSERT_TRUE(harness.OpenPublisher());
        ASSERT_TRUE(qvtest::WaitFor([&] {
            harness.Publish(kDataChannel, Tagged(0xFF));
            return qvtest::WaitFor([&] { return PopTag() == 0xFF; }, milliseconds(100));
        }));
        ASSERT_TRUE(qvtest::WaitFor([&] {
            return qvtest::StaysTrueFor(
                [&] {
                    const uint8_t tag = PopTag();
                    EXPECT_TRUE(tag == 0 || tag == 0xFF) << "buffer " << int{tag};
                    return tag == 0;
                },
                milliseconds(500));
        }));
    }

    // Announces the status channel's mapping until the device has followed it.
    void MapStatusChannel(const std::vector<std::string>& devices, bool connected) {
        std::string command = "mapping-changed " + kStatusChannel;
        for (const std::string& device : devices)
            command += " " + device;
        ASSERT_TRUE(qvtest::WaitFor([&] {
            EXPECT_EQ(harness.Server().Command(command), "ok");
            return qvtest::WaitFor([&] { return Device()->IsConnected() == connected; }, milliseconds(200));
        }));
    }
};

TEST_F(AudioDeviceTest, PublishedBuffersQueueInOrderAndAFullRingDropsTheNewest) {
    Start(new ScriptedAudioHandler());
    ConnectPublisher();
    qvtest::LogCapture log;
    for (uint8_t tag = 1; tag <= 9; ++tag)
        harness.Publish(kDataChannel, Tagged(tag));
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Mentions("dropped buffers: 1"); })) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelVerbose, "Dropping audio buffer; size=8; dropped buffers: 1"), 1);
    harness.Publish(kDataChannel, Tagged(10));
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Mentions("dropped buffers: 2"); })) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelVerbose, "Dropping audio buffer; size=8; dropped buffers: 2"), 1);

    std::vector<uint8_t> played;
    for (uint8_t tag = PopTag(); tag != 0; tag = PopTag())
        played.push_back(tag);
    EXPECT_EQ(played, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(host.Async([this] { return Device()->GetDroppedBuffers() == 2; }).get(), true);
}

TEST_F(AudioDeviceTest, TheServersMappingEventsConnectAndDisconnectTheOutput) {
    Start(new ScriptedAudioHandler());
    ConnectPublisher();
    qvtest::LogCapture log;
    EXPECT_TRUE(Device()->IsConnected());
    MapStatusChannel({"Speakers"}, false);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Audio Disconnected!")) << log.Dump();

    // Other channels' mappings change nothing.
    EXPECT_EQ(harness.Server().Command("mapping-changed HeadTransform " + kDeviceName), "ok");
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return !Device()->IsConnected(); }, milliseconds(500)));

    MapStatusChannel({"Speakers", kDeviceName}, true);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Audio Connected!")) << log.Dump();
    harness.Publish(kDataChannel, Tagged(2));
    ASSERT_TRUE(qvtest::WaitFor([&] { return PopTag() == 2; }));
}

TEST_F(AudioDeviceTest, TheContextRequestIsAnsweredByTheMockAndRefusedByTheBase) {
    Start(new MockAudioCommandHandler(SilentPortAudio()));
    const SdctlResult reply = harness.Sdctl({"send", kDeviceName, "qv.sd.QVAudioInitializeContext", ""});
    EXPECT_EQ(reply.exitCode, 0) << reply.out << reply.err;
    EXPECT_EQ(reply.out.substr(0, reply.out.find('\n')), "qv.sd.QVAudioInitializeContext.Reply");
    EXPECT_EQ(TextField(reply.out, "result"), "0");
    EXPECT_EQ(TextField(reply.out, "context_value"), "1");
    host.StopDevice();

    Start(new ScriptedAudioHandler());
    const SdctlResult refused = harness.Sdctl({"send", kDeviceName, "qv.sd.QVAudioInitializeContext", ""});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out.substr(0, refused.out.find('\n')), "qv.dov.Error");
    EXPECT_EQ(TextField(refused.out, "message"), "\"Command [ OnQVAudioInitializeContext ] is not implemented.\"");
}

TEST_F(AudioDeviceTest, TheStartFailsWithoutItsChannelsOrWhenTheOutputDoesNotStart) {
    struct Case {
        std::string properties;
        int32_t initializeResult;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"("AudioOutputStatusChannel": {"Type": "string", "Default": "AudioOutputStatus"})", 0,
         "Failed to find audio data channel property AudioDataChannel"},
        // A data channel of another type is not taken.
        {R"("AudioDataChannel": {"Type": "string", "Default": "AudioOutputStatus"},
            "AudioOutputStatusChannel": {"Type": "string", "Default": "AudioOutputStatus"})",
         0, "Failed to find audio data channel property AudioDataChannel"},
        {R"("AudioDataChannel": {"Type": "string", "Default": "AudioData"})", 0,
         "Failed to find audio output status channel property AudioOutputStatusChannel"},
        {kChannelProperties, 7, "Audio Sparse Device initialization failed with QVResult 0x7"},
        {kChannelProperties, static_cast<int32_t>(0x9E110002u),
         "Audio Sparse Device initialization failed with QVResult 0x9E110002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        qvtest::LogCapture log;
        auto* handler = new ScriptedAudioHandler();
        handler->initializeResult = c.initializeResult;
        ManifestProcessor::ManifestData entry;
        ASSERT_TRUE(qvtest::LoadManifestEntry(Manifest(c.properties), kDeviceName, &entry));
        EXPECT_FALSE(host.StartDevice(entry, nullptr, static_cast<AudioCommandHandler*>(handler)));
        EXPECT_EQ(log.Count(kLogLevelError, c.error), 1) << log.Dump();
    }
}

// A failing update is logged once for as long as it fails with the same result, and again for another result; the
// channel is not read meanwhile.
TEST_F(AudioDeviceTest, AFailingUpdateIsLoggedOncePerResult) {
    auto* handler = new ScriptedAudioHandler();
    Start(handler);
    ConnectPublisher();
    qvtest::LogCapture log;
    auto failFor = [&](int32_t result) {
        handler->updateResult = result;
        const int from = handler->updates.load();
        ASSERT_TRUE(qvtest::WaitFor([&] { return handler->updates.load() >= from + 5; }));
    };
    failFor(0x51);
    harness.Publish(kDataChannel, Tagged(3));
    failFor(0x51);
    EXPECT_EQ(PopTag(), 0) << "nothing read while the update fails";
    failFor(0x52);
    failFor(0x51);
    EXPECT_EQ(log.Count(kLogLevelError, "Audio Sparse Device update failed with QVResult 0x51"), 2) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelError, "Audio Sparse Device update failed with QVResult 0x52"), 1) << log.Dump();
    handler->updateResult = 0;
    ASSERT_TRUE(qvtest::WaitFor([&] { return PopTag() == 3; })) << "read again once the update succeeds";
}

TEST_F(AudioDeviceTest, TheOutputDeviceIsPublishedOnTheStatusChannel) {
    Start(new ScriptedAudioHandler());
    ASSERT_TRUE(host.Async([this] { return Device()->PublishOutputDevice(qv::sd::QVAudioOutputDevice_Value1); }).get());
    BroadcastEvent event;
    ASSERT_TRUE(harness.WaitForEvent(kStatusChannel, &event));
    EXPECT_EQ(event.type, "qv.ch.AudioOutputStatusChannelDataEvent");
    qv::ch::AudioOutputStatusChannelDataEvent status;
    ASSERT_TRUE(event.Decode(status));
    EXPECT_EQ(status.status_case(), qv::ch::AudioOutputStatusChannelDataEvent::kOutputDevice);
    EXPECT_EQ(status.output_device(), qv::sd::QVAudioOutputDevice_Value1);
}

}  // namespace
