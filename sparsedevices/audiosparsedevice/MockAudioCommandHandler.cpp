/*
 * Drives a PortAudio output stream that plays the buffers an AudioSparseDevice has queued.
 * Initialize must succeed before Update can open a stream; Update then acts as a watchdog, leaving
 * an active stream alone and replacing an inactive one. Sound takes a separate path: PortAudio
 * calls audio_callback on its own thread, which pulls from the device's ring and never touches the
 * handler's own fields. PortAudio results pass through LogPaError, whose memory is shared by the
 * whole process, and MapPaErrorToResult turns them into the codes the hooks return.
 */
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "audio.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "sparsedevices/audiosparsedevice/AudioLibraryMessages.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"

namespace {

// The PortAudio call sites, each with the last error it returned (for the whole process).
enum CallSite { kInitializeSite, kCloseInactiveSite, kOpenSite, kStartSite, kCloseAtStopSite, kTerminateSite, kSites };
// Zero-initialized, which equals paNoError, so the first failure at a site counts as a change and
// is logged.
std::atomic<PaError> g_lastError[kSites] = {};
std::atomic<bool> g_toldNoOutputDevice{false};

void LogPaError(CallSite site, PaError error, const PortAudioCalls& pa) {
    // The exchange runs for successes too; storing paNoError is what re-arms the log for the next
    // failure.
    const PaError previous = g_lastError[site].exchange(error);
    if (error != paNoError && error != previous) {
        const char* text = pa.getErrorText ? pa.getErrorText(error) : nullptr;
        // PortAudio errors are negative, so the cast prints their two's complement:
        // paInvalidDevice, -9996, appears as 0xFFFFD8F4.
        QV_LOG_ERROR("Audio error 0x%X: %s", static_cast<unsigned>(error), text != nullptr ? text : "");
    }
}

}  // namespace

PortAudioCalls PortAudioCalls::System() {
    PortAudioCalls calls;
    calls.initialize = &Pa_Initialize;
    calls.terminate = &Pa_Terminate;
    calls.openDefaultStream = &Pa_OpenDefaultStream;
    calls.startStream = &Pa_StartStream;
    calls.closeStream = &Pa_CloseStream;
    calls.isStreamActive = &Pa_IsStreamActive;
    calls.getErrorText = &Pa_GetErrorText;
    return calls;
}

int32_t MapPaErrorToResult(PaError error) {
    switch (error) {
        case paNoError:
            return 0;
        case paNotInitialized:
        case paUnanticipatedHostError:
        case paInvalidDevice:
        case paBadIODeviceCombination:
        case paDeviceUnavailable:
        case paStreamIsStopped:
            return 7;
        case paInvalidChannelCount:
            // The top bit is set, so this and the other 0x9E11 codes are negative as int32_t,
            // while 4 to 7 are positive: test a result against 0, not its sign.
            return static_cast<int32_t>(0x9E110006u);
        case paInvalidSampleRate:
            return static_cast<int32_t>(0x9E110002u);
        case paInvalidFlag:
        case paNullCallback:
        case paBadStreamPtr:
        case paBadBufferPtr:
            return 5;
        case paSampleFormatNotSupported:
            return static_cast<int32_t>(0x9E110005u);
        case paInsufficientMemory:
            return 6;
        case paBufferTooBig:
        case paBufferTooSmall:
            return static_cast<int32_t>(0x9E110007u);
        default:
            return 4;
    }
}

// At 50 updates per second this gives 960 frames, or 3840 bytes; at 90 it gives 533, dropping the
// third of a frame.
unsigned long FramesPerBuffer(float updateHertz) {
    return static_cast<unsigned long>(static_cast<float>(MockAudioCommandHandler::kSampleRate) / updateHertz);
}

int audio_callback(const void*, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* userData) {
    auto* device = static_cast<AudioSparseDevice*>(userData);
    auto* out = static_cast<uint8_t*>(output);
    const size_t outputBytes = static_cast<size_t>(frameCount) * MockAudioCommandHandler::kBytesPerFrame;
    // Checked before the pop, so a call without an output area uses up no queued buffer.
    if (out == nullptr) {
        return paContinue;
    }
    AudioSparseDevice::AudioBuffer buffer;
    if (device != nullptr && device->TryPopAudioBuffer(buffer)) {
        if (buffer.size() != outputBytes) {
            QV_LOG_ERROR_LIMITED("Buffer was only %zu bytes", buffer.size());
        }
        // With 3840 bytes wanted, a 3000-byte buffer is followed by 840 zero bytes, and a
        // 4000-byte one loses its last 160.
        const size_t copied = std::min(buffer.size(), outputBytes);
        if (copied > 0) {  // an empty buffer has no data pointer, and memcpy takes none even for 0 bytes
            std::memcpy(out, buffer.data(), copied);
        }
        std::memset(out + copied, 0, outputBytes - copied);
    } else {
        std::memset(out, 0, outputBytes);
    }
    // Continuing through silence keeps the stream active; otherwise Update would find it inactive
    // and reopen it.
    return paContinue;
}

MockAudioCommandHandler::MockAudioCommandHandler() : MockAudioCommandHandler(PortAudioCalls::System()) {}

MockAudioCommandHandler::MockAudioCommandHandler(PortAudioCalls calls) : pa_(std::move(calls)) {}

MockAudioCommandHandler::~MockAudioCommandHandler() {
    StopOutput();
    // Each successful start is ended, whether or not a stream was ever open: the device closes its stream before
    // this runs.
    for (; initializedCount_ > 0; --initializedCount_) {
        LogPaError(kTerminateSite, pa_.terminate(), pa_);
    }
}

int32_t MockAudioCommandHandler::Initialize() {
    // Comes first so that what the audio libraries print while PortAudio starts already goes to
    // the log.
    RouteAudioLibraryMessages();
    const PaError error = pa_.initialize();
    LogPaError(kInitializeSite, error, pa_);
    if (error == paNoError) {
        ++initializedCount_;
    }
    return MapPaErrorToResult(error);
}

int32_t MockAudioCommandHandler::Update() {
    // PortAudio answers 1 for active, 0 for inactive and a negative error, so a failed query also
    // leads to replacement.
    if (stream_ != nullptr && pa_.isStreamActive(stream_) <= 0) {
        const PaError error = pa_.closeStream(stream_);
        LogPaError(kCloseInactiveSite, error, pa_);
        if (error != paNoError) {
            return MapPaErrorToResult(error);  // the handle stays: the next tick tries again
        }
        stream_ = nullptr;
    }
    if (stream_ != nullptr) {
        return 0;
    }
    if (GetDevice() == nullptr) {
        return MapPaErrorToResult(paBadStreamPtr);
    }
    PaStream* opened = nullptr;
    // The buffer size is fixed here, so a changed update rate takes effect only when a new stream
    // is opened.
    PaError error = pa_.openDefaultStream(&opened, 0, kChannels, paInt16, kSampleRate,
                                          FramesPerBuffer(GetDevice()->GetUpdateHertz()), &audio_callback, GetDevice());
    LogPaError(kOpenSite, error, pa_);
    const bool noDevice = error == paInvalidDevice || error == paDeviceUnavailable || error == paUnanticipatedHostError;
    // The exchange is reached only for a missing device, so other errors don't use up the single
    // warning.
    if (noDevice && !g_toldNoOutputDevice.exchange(true)) {
        // Once per process, beside the error line above: what it means for a user without a sound card.
        QV_LOG_WARNING("No audio output device is available: the audio device runs on and plays into silence");
    }
    if (error == paNoError) {
        // A stream that opened but did not start stays: the next tick finds it inactive and replaces it.
        stream_ = opened;
        error = pa_.startStream(stream_);
        LogPaError(kStartSite, error, pa_);
        if (error == paNoError) {
            return 0;
        }
    }
    return MapPaErrorToResult(error);
}

// May be called repeatedly: after the first close the handle is null, so the destructor's call
// does nothing.
void MockAudioCommandHandler::StopOutput() {
    if (stream_ == nullptr) {
        return;
    }
    // Closing an active stream stops it first; once the call returns, the callback no longer runs.
    LogPaError(kCloseAtStopSite, pa_.closeStream(stream_), pa_);
    stream_ = nullptr;
}

bool MockAudioCommandHandler::OnQVAudioInitializeContext(const AMessage& request) {
    QV_LOG_VERBOSE("MockAudioCommandHandler::OnQVAudioInitializeContext");
    qv::sd::QVAudioInitializeContext decoded;
    DecodeLeniently(request, decoded);
    qv::sd::QVAudioInitializeContext_Reply reply;
    reply.set_result(0);
    reply.set_context_value(1.0f);
    return SendReply(reply);
}
