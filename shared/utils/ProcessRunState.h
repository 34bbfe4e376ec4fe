#pragma once

#include <atomic>
#include <string>
#include <thread>

// The parent's side of a running child: the write end of its input pipe and, when its output is captured, one
// reader thread per output pipe. Readers block in poll() and end at the end of their pipe, or when stopped once
// everything waiting in the pipe has been read (a grandchild that keeps the pipe open cannot hold them).
class ProcessRunState {
public:
    // Takes ownership of the descriptors; -1 for a pipe that is not there.
    ProcessRunState(int inputFd, int stdoutFd, int stderrFd);
    ~ProcessRunState();
    ProcessRunState(const ProcessRunState&) = delete;
    ProcessRunState& operator=(const ProcessRunState&) = delete;

    // Sets the stop flag, wakes the readers and joins them. Only after this are the texts complete.
    void Stop();
    const std::string& GetStdoutText() const { return stdoutText; }
    const std::string& GetStderrText() const { return stderrText; }

    // Hands over the write end of the input pipe (-1 when there is none or it was handed over already).
    int TakeInput();

private:
    void MonitorStandardStream(int fd, std::string& text);

    std::atomic<bool> stop{false};
    int input = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string stdoutText;
    std::string stderrText;
    std::thread stdoutReader;
    std::thread stderrReader;
};
