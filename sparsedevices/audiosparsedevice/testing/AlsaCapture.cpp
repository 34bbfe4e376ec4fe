#include "sparsedevices/audiosparsedevice/testing/AlsaCapture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

namespace {

// How long the end of a capture keeps draining the FIFO for a writer that has not closed it yet.
constexpr auto kDrainAtEnd = std::chrono::seconds(5);

}  // namespace

AlsaCapture::AlsaCapture(double speed) : speed_(speed) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-alsa-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = std::string("cannot make a directory: ") + std::strerror(errno);
        return;
    }
    directory_ = pattern;
    fifoPath_ = directory_ + "/played.raw";
    configPath_ = directory_ + "/asound.conf";
    if (mkfifo(fifoPath_.c_str(), 0600) != 0) {
        error_ = std::string("cannot make the FIFO: ") + std::strerror(errno);
        return;
    }
    if (FILE* file = std::fopen(configPath_.c_str(), "w")) {
        std::fprintf(file,
                     "# The default device writes what it plays into a FIFO; the null device keeps no time.\n"
                     "pcm.!default { type file; slave.pcm { type null } file \"%s\"; format \"raw\" }\n",
                     fifoPath_.c_str());
        std::fclose(file);
    } else {
        error_ = "cannot write the ALSA configuration";
        return;
    }
    // Open for reading at once (without waiting for a writer), so that a writer's open never blocks.
    const int fd = open(fifoPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("cannot open the FIFO: ") + std::strerror(errno);
        return;
    }
    // The smallest pipe, so that little of what the stream wrote waits between it and the capture.
    fcntl(fd, F_SETPIPE_SZ, 4096);
    alsaConfig_.emplace("ALSA_CONFIG_PATH", configPath_);
    reader_ = std::thread([this, fd]() { Read(fd); });
}

AlsaCapture::~AlsaCapture() {
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    alsaConfig_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

void AlsaCapture::Read(int fd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> drainUntil;
    size_t total = 0;
    bool writerSeen = false;
    char chunk[65536];
    for (;;) {
        if (stop_.load() && !drainUntil) {
            drainUntil = Clock::now() + kDrainAtEnd;
        }
        if (drainUntil && (writerClosed_.load() || !writerSeen || Clock::now() >= *drainUntil)) {
            break;
        }
        size_t allowed = sizeof(chunk);
        if (speed_ > 0 && !drainUntil) {
            // Real time plus a twentieth of a second of slack, so that the stream never waits on a whole period.
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count() + 0.05;
            const double due = seconds * kBytesPerSecond * speed_ - static_cast<double>(total);
            allowed = due <= 0 ? 0 : std::min(sizeof(chunk), static_cast<size_t>(due));
        }
        if (allowed > 0) {
            const ssize_t got = read(fd, chunk, allowed);
            if (got > 0) {
                writerSeen = true;
                writerClosed_.store(false);
                total += static_cast<size_t>(got);
                std::lock_guard<std::mutex> lock(mutex_);
                captured_.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got == 0 && writerSeen) {
                writerClosed_.store(true);  // no writer now; a new stream may open the FIFO again
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
}

std::string AlsaCapture::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
}

size_t AlsaCapture::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_.size();
}

bool AlsaCapture::WaitForSize(size_t bytes, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Size() < bytes) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t Occurrences(const std::string& captured, const std::string& bytes) {
    size_t count = 0;
    for (size_t at = captured.find(bytes); at != std::string::npos; at = captured.find(bytes, at + bytes.size())) {
        ++count;
    }
    return count;
}

}  // namespace qvtest
