/*
 * Runs a child program with its standard input and output on two pipes and picks the answers out
 * of its output. The constructor keeps this process's end of each pipe: Send writes to one, Answer
 * reads the other through a buffer that lasts between calls. The process id is positive only while
 * there is a child to reap, so Kill and Wait may be called in any order and more than once.
 */
#include "graphicsdriverinterface/gl/testing/AnsweringProcess.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvtest {

AnsweringProcess::AnsweringProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int output[2];
    int input[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(input, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must not change from here until the spawn.
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 do not inherit close-on-exec, so the child keeps just these two
    // ends, as its standard streams.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here too; while this process held the write end of the output,
    // Answer would never see the end of it.
    close(output[1]);
    close(input[0]);
    output_ = output[0];
    input_ = input[1];
}

AnsweringProcess::~AnsweringProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
    if (output_ >= 0) {
        close(output_);
    }
    if (input_ >= 0) {
        close(input_);
    }
}

bool AnsweringProcess::Send(const std::string& line) {
    const std::string text = line + "\n";
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string AnsweringProcess::Answer() {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            const std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            // A read may bring part of a line or several lines. Only whole lines are taken from
            // the buffer: "result ready" gives "ready", other lines are dropped and the search
            // goes on.
            if (line.rfind("result ", 0) == 0) {
                return line.substr(7);
            }
            continue;
        }
        char chunk[4096];
        const ssize_t got = output_ >= 0 ? read(output_, chunk, sizeof chunk) : 0;
        if (got <= 0) {
            return "";
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

void AnsweringProcess::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
    }
}

int AnsweringProcess::Wait() {
    int status = 0;
    if (pid_ > 0) {
        waitpid(pid_, &status, 0);
        // Forgetting the id after reaping keeps a later Kill or the destructor from signalling a
        // process that has since been given the same number. A second Wait returns 0.
        pid_ = -1;
    }
    return status;
}

}  // namespace qvtest
