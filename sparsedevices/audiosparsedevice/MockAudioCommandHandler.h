// The audio handler the program uses: its hooks drive a PortAudio output stream on the host's default output
// device (48 kHz, 2 interleaved channels of 16-bit samples, one buffer per device tick), and the stream's callback
// plays the buffers the device queued.
//
// Every PortAudio call site remembers the last error it returned, for the whole process: an error is logged when
// it differs from the remembered one, so an error repeated on every tick is logged once, and a success in between
// makes the next failure log again.
#pragma once

#include <cstdint>
#include <functional>
#include <portaudio.h>

#include "sparsedevices/audiosparsedevice/AudioCommandHandler.h"

// The PortAudio functions the handler calls; the system's by default, others in tests.
struct PortAudioCalls {
    std::function<PaError()> initialize;
    std::function<PaError()> terminate;
    std::function<PaError(PaStream** stream, int inputChannels, int outputChannels, PaSampleFormat format,
                          double sampleRate, unsigned long framesPerBuffer, PaStreamCallback* callback, void* userData)>
        openDefaultStream;
    std::function<PaError(PaStream*)> startStream;
    std::function<PaError(PaStream*)> closeStream;
    std::function<PaError(PaStream*)> isStreamActive;
    std::function<const char*(PaError)> getErrorText;

    static PortAudioCalls System();
};

class MockAudioCommandHandler : public AudioCommandHandler {
public:
    static constexpr double kSampleRate = 48000.0;
    static constexpr int kChannels = 2;
    static constexpr size_t kBytesPerFrame = 4;  // 2 channels of 16 bits

    MockAudioCommandHandler();
    explicit MockAudioCommandHandler(PortAudioCalls calls);
    // Closes a stream still open, then ends PortAudio once for every start that succeeded.
    ~MockAudioCommandHandler() override;

    // Starts PortAudio.
    int32_t Initialize() override;
    // Keeps the output stream running: a stream PortAudio reports inactive is closed, and a new one opened and
    // started (with the device's current update rate).
    int32_t Update() override;
    void StopOutput() override;
    // Replies result 0 and value 1.0.
    bool OnQVAudioInitializeContext(const AMessage& request) override;

    bool HasStream() const { return stream_ != nullptr; }

private:
    PortAudioCalls pa_;
    PaStream* stream_ = nullptr;
    int initializedCount_ = 0;  // successful starts of PortAudio not yet ended
};

// The stream's callback (user data: the AudioSparseDevice): plays one queued buffer, cut or padded with silence to
// the frame count, or silence when none is to be played. Always asks the stream to continue.
int audio_callback(const void* input, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo* timeInfo,
                   PaStreamCallbackFlags statusFlags, void* userData);

// The SDK result code of a PortAudio error.
int32_t MapPaErrorToResult(PaError error);

// Frames per buffer of the stream at a device update rate: 48000 / rate, truncated toward zero.
unsigned long FramesPerBuffer(float updateHertz);
