// The PortAudio output of the audio handler against a scripted PortAudio: starting, opening and restarting the
// stream, the error codes and the rule that logs each call site's error once per change, the context request's
// handler table, and the order in which the device and the handler let go of the stream.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"

namespace {

// PortAudio as a script: each function answers from its queue of errors (success when empty) and the calls are
// recorded in order.
struct FakePortAudio {
    std::map<std::string, std::deque<PaError>> errors;
    std::vector<std::string> calls;
    std::vector<unsigned long> openedFrames;
    PaStreamCallback* callback = nullptr;
    void* userData = nullptr;
    int nextStream = 1;
    PaStream* openStream = nullptr;
    int active = 1;  // what isStreamActive answers
    std::function<void()> onClose;

    PaError Next(const std::string& name) {
        calls.push_back(name);
        auto& queue = errors[name];
        if (queue.empty())
            return paNoError;
        const PaError error = queue.front();
        queue.pop_front();
        return error;
    }

    PortAudioCalls Calls() {
        PortAudioCalls result;
        result.initialize = [this]() { return Next("initialize"); };
        result.terminate = [this]() { return Next("terminate"); };
        result.openDefaultStream = [this](PaStream** stream, int inputs, int outputs, PaSampleFormat format,
                                          double rate, unsigned long frames, PaStreamCallback* cb, void* user) {
            EXPECT_EQ(inputs, 0);
            EXPECT_EQ(outputs, 2);
            EXPECT_EQ(format, paInt16);
            EXPECT_EQ(rate, 48000.0);
            const PaError error = Next("open");
            if (error == paNoError) {
                *stream = reinterpret_cast<PaStream*>(static_cast<intptr_t>(nextStream++));
                openStream = *stream;
                openedFrames.push_back(frames);
                callback = cb;
                userData = user;
            }
            return error;
        };
        result.startStream = [this](PaStream* stream) {
            EXPECT_EQ(stream, openStream);
            return Next("start");
        };
        result.closeStream = [this](PaStream* stream) {
            EXPECT_EQ(stream, openStream);
            if (onClose)
                onClose();
            const PaError error = Next("close");
            if (error == paNoError)
                openStream = nullptr;
            return error;
        };
        result.isStreamActive = [this](PaStream*) {
            calls.push_back("active?");
            return active;
        };
        result.getErrorText = [](PaError error) { return error == paInvalidDevice ? "Invalid device" : "Other"; };
        return result;
    }
};

// The handler on a device that was never initialised (its update rate set by the test), both owned by the test.
class HandlerTest : public ::testing::Test {
protected:
    HandlerTest() {
        handler = new MockAudioCommandHandler(fake.Calls());
        device = std::make_unique<AudioSparseDevice>(handler);
        device->SetUpdateHertz(10.0f);
    }

    int AudioErrorLines(const qvtest::LogCapture& log) const { return log.CountMentions("Audio error 0x"); }

    FakePortAudio fake;
    MockAudioCommandHandler* handler = nullptr;  // owned by the device
    std::unique_ptr<AudioSparseDevice> device;
};

TEST_F(HandlerTest, InitializeStartsPortAudioAndTheFirstUpdateOpensAndStartsTheStream) {
    EXPECT_EQ(handler->Initialize(), 0);
    EXPECT_EQ(handler->Update(), 0);
    EXPECT_TRUE(handler->HasStream());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"initialize", "open", "start"}));
    EXPECT_EQ(fake.openedFrames, std::vector<unsigned long>{4800});
    EXPECT_EQ(fake.callback, &audio_callback);
    EXPECT_EQ(fake.userData, device.get());

    // An active stream is left alone.
    fake.calls.clear();
    EXPECT_EQ(handler->Update(), 0);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"active?"});
}

TEST_F(HandlerTest, AFailedStartOfPortAudioIsItsResultCode) {
    ASSERT_EQ(handler->Initialize(), 0);  // the call site's memory is the process's: start from a success
    fake.errors["initialize"] = {paInsufficientMemory, paInsufficientMemory};
    qvtest::LogCapture log;
    EXPECT_EQ(handler->Initialize(), 6);
    EXPECT_EQ(handler->Initialize(), 6);
    EXPECT_EQ(log.Count(kLogLevelError, "Audio error 0xFFFFD8F8: Other"), 1) << log.Dump();
}

// An open that fails on every tick is logged once and answered 7 every time; a success in between logs the next
// failure again.
TEST_F(HandlerTest, AnErrorRepeatedOnEveryTickIsLoggedOncePerChange) {
    // A success at the open first: the memory of this call site is the process's.
    ASSERT_EQ(handler->Update(), 0);
    fake.active = 0;
    qvtest::LogCapture log;
    fake.errors["open"] = {paInvalidDevice,     paInvalidDevice, paInvalidDevice, paDeviceUnavailable,
                           paDeviceUnavailable, paNoError,       paInvalidDevice};
    for (int tick = 0; tick < 5; ++tick) {
        EXPECT_EQ(handler->Update(), 7) << tick;
        EXPECT_FALSE(handler->HasStream());
    }
    EXPECT_EQ(log.Count(kLogLevelError, "Audio error 0xFFFFD8F4: Invalid device"), 1) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelError, "Audio error 0xFFFFD8FF: Other"), 1) << log.Dump();
    EXPECT_EQ(AudioErrorLines(log), 2);
    EXPECT_EQ(handler->Update(), 0);  // opened and started
    fake.active = 0;
    EXPECT_EQ(handler->Update(), 7);  // closed, and the new open fails
    EXPECT_EQ(AudioErrorLines(log), 3) << log.Dump();
}

// A stream PortAudio reports inactive (stopped, finished or failing) is closed and a new one opened and started in
// the same update, sized for the device's current rate.
TEST_F(HandlerTest, AnInactiveStreamIsClosedAndReopenedAtTheCurrentRate) {
    ASSERT_EQ(handler->Update(), 0);
    device->SetUpdateHertz(30.0f);
    for (int answer : {0, -9988}) {
        fake.active = answer;
        fake.calls.clear();
        EXPECT_EQ(handler->Update(), 0);
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"active?", "close", "open", "start"}));
        fake.active = 1;
    }
    EXPECT_EQ(fake.openedFrames, (std::vector<unsigned long>{4800, 1600, 1600}));
}

// Above the sample rate a buffer would hold no frame: such a rate is refused with one line and the stream keeps
// the device's previous rate; the sample rate itself gives buffers of one frame.
TEST_F(HandlerTest, AnUpdateRateAboveTheSampleRateIsRefused) {
    qvtest::LogCapture log;
    for (const float rate : {48000.5f, 1.0e6f}) {
        EXPECT_FALSE(device->SetUpdateHertz(rate)) << rate;
    }
    EXPECT_EQ(log.CountMentions("Refused the update rate"), 2) << log.Dump();
    EXPECT_EQ(device->GetUpdateHertz(), 10.0f);
    ASSERT_EQ(handler->Update(), 0);
    EXPECT_TRUE(device->SetUpdateHertz(48000.0f));
    fake.active = 0;
    ASSERT_EQ(handler->Update(), 0);
    EXPECT_EQ(fake.openedFrames, (std::vector<unsigned long>{4800, 1}));
    EXPECT_EQ(log.CountMentions("Audio error"), 0) << log.Dump();
}

TEST_F(HandlerTest, AStreamThatDoesNotCloseIsKeptAndClosedAgainNextTick) {
    ASSERT_EQ(handler->Update(), 0);
    fake.active = 0;
    fake.errors["close"] = {paUnanticipatedHostError};
    fake.calls.clear();
    EXPECT_EQ(handler->Update(), 7);
    EXPECT_TRUE(handler->HasStream());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"active?", "close"}));
    EXPECT_EQ(handler->Update(), 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"active?", "close", "active?", "close", "open", "start"}));
}

// A stream that opened but did not start stays open; the next update finds it inactive and replaces it.
TEST_F(HandlerTest, AStreamThatDidNotStartIsReplacedNextTick) {
    fake.errors["start"] = {paInvalidSampleRate};
    fake.active = 0;
    EXPECT_EQ(static_cast<uint32_t>(handler->Update()), 0x9E110002u);
    EXPECT_TRUE(handler->HasStream());
    fake.calls.clear();
    EXPECT_EQ(handler->Update(), 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"active?", "close", "open", "start"}));
}

// The device lets go of the stream first thing in its destructor, while its ring still exists; the handler, deleted
// after it, finds no stream and ends PortAudio once for each successful start.
TEST_F(HandlerTest, TheDeviceClosesTheStreamBeforeItGoesAndTheHandlerEndsPortAudio) {
    ASSERT_EQ(handler->Initialize(), 0);
    fake.errors["initialize"] = {paInternalError};
    ASSERT_EQ(handler->Initialize(), 4);
    ASSERT_EQ(handler->Initialize(), 0);
    ASSERT_EQ(handler->Update(), 0);
    ASSERT_TRUE(device->QueueAudioBuffer(std::string(19200, 'x')));
    AudioSparseDevice* const seen = device.get();
    bool ringReadableAtClose = false;
    fake.onClose = [&]() {
        // What a callback running during the close would do: the device must still be whole.
        std::vector<uint8_t> output(19200);
        audio_callback(nullptr, output.data(), 4800, nullptr, 0, seen);
        ringReadableAtClose = output[0] == 'x';
    };
    fake.calls.clear();
    device.reset();
    EXPECT_TRUE(ringReadableAtClose);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"close", "terminate", "terminate"}));
}

TEST_F(HandlerTest, WithoutAStreamNothingIsClosedAndAnUnstartedPortAudioIsNotEnded) {
    fake.errors["initialize"] = {paInternalError};
    ASSERT_EQ(handler->Initialize(), 4);
    device.reset();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"initialize"}));
}

TEST(AudioHandlers, TheBaseHandlerRoutesTheContextRequestAndItsHooksAnswer8) {
    auto* handler = new AudioCommandHandler();
    AudioSparseDevice device(handler);
    ASparseDeviceCommandHandler::SupportedCommands supported;
    handler->RegisterHandlers(supported);
    ASSERT_EQ(supported.size(), 1u);
    EXPECT_EQ(supported.at("qv.sd.QVAudioInitializeContext"), ASparseDeviceCommandHandler::kDeviceHandlerKey);
    EXPECT_TRUE(handler->HasHandler("qv.sd.QVAudioInitializeContext"));
    EXPECT_EQ(handler->Initialize(), 8);
    EXPECT_EQ(handler->Update(), 8);
}

}  // namespace
