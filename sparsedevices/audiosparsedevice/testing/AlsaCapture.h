// Captures what the audio output plays, without a sound card: while an AlsaCapture lives, ALSA_CONFIG_PATH (of this
// process and of the children it starts) names a private ALSA configuration whose default device is ALSA's file
// plugin over its null device, writing the raw samples into a FIFO that a reader thread drains.
//
// The null device keeps no time, so the reader is the stream's clock: it takes the samples at the pace of 48 kHz
// stereo 16-bit (times `speed`), and the stream's callbacks follow it. A speed of 0 reads as fast as the stream
// writes. The capture must outlive the stream that writes into it (its end closes the FIFO; a writer left then
// would get SIGPIPE): stop the device or the program first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/testing/TestEnvironment.h"

namespace qvtest {

class AlsaCapture {
public:
    static constexpr double kBytesPerSecond = 48000.0 * 4;

    explicit AlsaCapture(double speed = 1.0);
    ~AlsaCapture();
    AlsaCapture(const AlsaCapture&) = delete;
    AlsaCapture& operator=(const AlsaCapture&) = delete;

    // False (with the reason in Error()) when the FIFO or the configuration could not be made.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& ConfigPath() const { return configPath_; }

    // Everything captured so far, and its size.
    std::string Bytes() const;
    size_t Size() const;
    // Waits until at least that many bytes were captured; false at the time-out.
    bool WaitForSize(size_t bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
    // True once a writer has written and then closed the FIFO (the stream and its device are closed).
    bool WriterClosed() const { return writerClosed_.load(); }

private:
    void Read(int fd);

    double speed_;
    std::string error_;
    std::string directory_;
    std::string fifoPath_;
    std::string configPath_;
    std::optional<qvtest::ScopedEnv> alsaConfig_;
    mutable std::mutex mutex_;
    std::string captured_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> writerClosed_{false};
    std::thread reader_;
};

// How often it occurs (without overlaps).
size_t Occurrences(const std::string& captured, const std::string& bytes);

}  // namespace qvtest
