// A test's child process that takes orders on its standard input and answers on its output with lines that begin
// "result " (other lines are skipped): the sharing peers of the GPU tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// Killed (if still running) when it goes.
class AnsweringProcess {
public:
    // Starts the program with the arguments and this process's environment.
    AnsweringProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~AnsweringProcess();
    AnsweringProcess(const AnsweringProcess&) = delete;
    AnsweringProcess& operator=(const AnsweringProcess&) = delete;

    // The next answer without its "result "; "" once the output has ended.
    std::string Answer();
    // One line to its standard input; false when it cannot be written.
    bool Send(const std::string& line);
    // The write end of its standard input (-1 when it did not start), for writers of their own.
    int InputFd() const { return input_; }
    void Kill();
    // The raw wait status.
    int Wait();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string buffered_;
};

}  // namespace qvtest
