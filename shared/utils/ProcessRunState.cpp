/*
 * Collects a child's output on background threads while the parent goes on. The constructor starts
 * one reader per captured stream, and each reader appends to its own string, so the two need no
 * lock between them. Stop sets a flag, writes to a wake-up pipe shared by both readers and joins
 * them; the destructor stops first and closes descriptors afterwards.
 */
#include "shared/utils/ProcessRunState.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"

namespace {

constexpr size_t kReadChunk = 1024;

}  // namespace

ProcessRunState::ProcessRunState(int inputFd, int stdoutFd, int stderrFd) : input(inputFd) {
    if (stdoutFd < 0 && stderrFd < 0) {
        return;
    }
    int wake[2];
    // Must come before the threads start, since they read wakeRead. If it fails, the readers look
    // at the stop flag every 100 ms instead.
    if (pipe2(wake, O_CLOEXEC) == 0) {
        wakeRead = wake[0];
        wakeWrite = wake[1];
    }
    if (stdoutFd >= 0) {
        stdoutReader = std::thread([this, stdoutFd] { MonitorStandardStream(stdoutFd, stdoutText); });
    }
    if (stderrFd >= 0) {
        stderrReader = std::thread([this, stderrFd] { MonitorStandardStream(stderrFd, stderrText); });
    }
}

ProcessRunState::~ProcessRunState() {
    Stop();
    if (input >= 0) {
        close(input);
    }
    if (wakeRead >= 0) {
        close(wakeRead);
    }
    if (wakeWrite >= 0) {
        close(wakeWrite);
    }
}

void ProcessRunState::Stop() {
    // The exchange sends the byte once, and the joinable tests let Stop run again from the
    // destructor. No reader consumes the byte, so it wakes both.
    if (!stop.exchange(true) && wakeWrite >= 0) {
        const char byte = 1;
        while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (stdoutReader.joinable()) {
        stdoutReader.join();
    }
    if (stderrReader.joinable()) {
        stderrReader.join();
    }
}

int ProcessRunState::TakeInput() {
    const int fd = input;
    input = -1;
    return fd;
}

void ProcessRunState::MonitorStandardStream(int fd, std::string& text) {
    char buffer[kReadChunk];
    for (;;) {
        // Until stopped, sleep in poll() until data, the end of the pipe or the wake-up comes. Once stopped, take
        // what is waiting without blocking and leave when nothing is.
        const bool stopping = stop.load();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const nfds_t count = (stopping || wakeRead < 0) ? 1 : 2;
        const int ready = poll(fds, count, stopping ? 0 : (wakeRead < 0 ? 100 : -1));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_LOG_ERROR("error reading stdout/stderr: %s", FormatErrorCode(errno).c_str());
            break;
        }
        // Any event counts, not just POLLIN: a hang-up must reach read() too, whose 0 ends the
        // loop.
        if (fds[0].revents != 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                break;  // every writer has closed the pipe
            }
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            QV_LOG_ERROR("error reading stdout/stderr: %s", FormatErrorCode(errno).c_str());
            break;
        }
        if (stopping) {
            break;
        }
    }
    close(fd);
}
