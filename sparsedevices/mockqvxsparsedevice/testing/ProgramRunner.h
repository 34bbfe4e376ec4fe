// Test support: runs the built program as a child process with the test's private HOME, a pipe on its standard
// input and its standard output and error collected in a file. Its time-outs are ceilings that it scales for the
// build (qvtest::ScaledWait).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

class ProgramRunner {
public:
    struct Options {
        std::string program;
        std::vector<std::string> arguments;
        // Extra NAME=VALUE entries; HOME is always the fixture's private one.
        std::vector<std::string> environment;
        // Names taken out of the inherited environment.
        std::vector<std::string> unset;
    };

    explicit ProgramRunner(Options options);
    ~ProgramRunner();
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    bool Start(std::string* error = nullptr);
    // Writes to the program's standard input.
    bool WriteInput(const std::string& text);
    void CloseInput();
    bool Signal(int signalNumber);
    // Waits for the end of the program; false when it still runs after the time-out.
    bool Wait(int timeoutMs);
    bool IsRunning();
    // The process id while it runs (-1 before the start and after the end).
    pid_t Pid() const { return pid_; }
    // The exit code, or -1 while running or after a death by signal (then TermSignal says which).
    int ExitCode() const { return exitCode_; }
    int TermSignal() const { return termSignal_; }
    // Everything the program wrote so far on standard output and error.
    std::string Output() const;
    // Waits until the output contains the text.
    bool WaitForOutput(const std::string& text, int timeoutMs) const;

    // Closes standard input and waits for the end (SIGKILL after the time-out); false when it had to be killed.
    bool Finish(int timeoutMs);
    // Starts and finishes.
    static ProgramRunner RunToEnd(Options options, int timeoutMs);

    ProgramRunner(ProgramRunner&& other) noexcept;

private:
    Options options_;
    std::string directory_;
    pid_t pid_ = -1;
    int input_ = -1;
    int exitCode_ = -1;
    int termSignal_ = 0;
};

}  // namespace qvtest
