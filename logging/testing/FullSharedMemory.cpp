/*
 * Runs a command in a child process under unshare, with a small, filled tmpfs over /dev/shm, and
 * returns its output and wait status. The parent builds the argument list, forks, reads one pipe
 * for both output streams until its writers are gone, and then reaps the child. The script prints
 * a marker line once the filesystem is full. That marker tells a failed set-up, reported through
 * whyNot, from a command that was started.
 */
#include "logging/testing/FullSharedMemory.h"

#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {
namespace {

// Must equal the text the script echoes; otherwise every run counts as a failed set-up.
constexpr const char* kReady = "qvtest: /dev/shm is full";

// Mounts the small tmpfs, fills it, says so, then runs the command under a time-out.
constexpr const char* kScript =
    "mount -t tmpfs -o size=64k qvtest-full /dev/shm || exit 125\n"
    "cat /dev/zero > /dev/shm/fill 2>/dev/null\n"
    "echo 'qvtest: /dev/shm is full'\n"
    "exec timeout -s KILL \"$0\" \"$@\"\n";

}  // namespace

std::optional<ProgramRun> RunWithFullSharedMemory(const std::vector<std::string>& command, std::string& whyNot,
                                                  int timeoutSeconds) {
    if (geteuid() != 0) {
        whyNot = "mounting a tmpfs on /dev/shm in a namespace of its own needs root";
        return std::nullopt;
    }
    // sh -c takes the argument after the script as $0, so the time-out lands there and the command
    // in "$@": 30 with {"prog", "-x"} runs timeout -s KILL 30 prog -x. Private propagation keeps
    // the mount out of the parent's namespace.
    std::vector<std::string> arguments = {"unshare", "-m", "--propagation", "private",
                                          "sh",      "-c", kScript,         std::to_string(timeoutSeconds)};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<char*> argv;
    // argv points into these strings, so arguments must not change or go away before execvp.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        whyNot = "no pipe";
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which must
        // not run or be written twice.
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the output. After a failed
    // fork this close makes the loop end at once.
    close(pipeEnds[1]);
    ProgramRun run;
    char buffer[4096];
    ssize_t count;
    // The pipe is drained before waitpid, because a child that fills it would block and never
    // exit.
    while ((count = read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            run.output.append(buffer, static_cast<size_t>(count));
        }
    }
    close(pipeEnds[0]);
    if (pid < 0 || waitpid(pid, &run.status, 0) != pid) {
        whyNot = "could not run unshare";
        return std::nullopt;
    }
    const size_t ready = run.output.find(kReady);
    if (ready == std::string::npos) {
        whyNot = "no namespace with a full /dev/shm: " + run.output;
        return std::nullopt;
    }
    // Drops everything up to the marker and its line end, 24 + 1 characters when the marker comes
    // first, so that only the output after it remains.
    run.output.erase(0, ready + std::string(kReady).size() + 1);
    return run;
}

}  // namespace qvtest
