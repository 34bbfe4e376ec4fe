/*
 * Runs a child program through posix_spawn and follows it to its end by polling. Start creates a
 * scratch directory under the private home, builds the arguments and environment, and spawns the
 * child with a pipe as input and a file as output. WriteInput and Signal act on the live child,
 * while Output and WaitForOutput read the file. Wait is where the child is reaped: it stores the
 * exit code or signal and sets pid_ back to -1, which the other methods take as "not running".
 */
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramRunner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "tools/dovlite/testing/DovliteFixture.h"

extern char** environ;

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// "PATH=/a=b" gives "PATH"; an entry without '=' is returned whole, because find then yields npos.
std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

ProgramRunner::ProgramRunner(Options options) : options_(std::move(options)) {}

// The source gives up its pid and descriptor, so its destructor neither kills the child nor closes
// the pipe. A moved-from string may keep its text, hence the explicit clear: otherwise the source
// could delete the directory now owned here.
ProgramRunner::ProgramRunner(ProgramRunner&& other) noexcept
    : options_(std::move(other.options_)),
      directory_(std::move(other.directory_)),
      pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      exitCode_(other.exitCode_),
      termSignal_(other.termSignal_) {
    other.directory_.clear();
}

ProgramRunner::~ProgramRunner() {
    // The guard matters because kill(-1, ...) would signal every process it may reach. The child
    // is reaped before its directory is removed, so it is no longer writing there.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait(5000);
    }
    CloseInput();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool ProgramRunner::Start(std::string* error) {
    const std::string& home = qvtest::PrivateHome();
    std::string pattern = home + "/program-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        if (error != nullptr)
            *error = "mkdtemp failed";
        return false;
    }
    directory_ = pattern;

    std::vector<std::string> arguments{options_.program};
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector is complete, since growing it could move the
    // strings. posix_spawn does not search PATH, so options_.program must be a usable path.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = NameOf(*entry);
        // Inherited entries that are set again below are left out, so that the child doesn't see
        // two values for one name. USERPROFILE is dropped without a replacement.
        const bool replaced = name == "HOME" || name == "USERPROFILE" ||
                              std::find(options_.unset.begin(), options_.unset.end(), name) != options_.unset.end() ||
                              std::any_of(options_.environment.begin(), options_.environment.end(),
                                          [&](const std::string& extra) { return NameOf(extra) == name; });
        if (!replaced)
            environment.push_back(*entry);
    }
    environment.push_back("HOME=" + home);
    environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeEnds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise never see end of
    // file on its own input. The dup2 copy on standard input stays open across the exec.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        if (error != nullptr)
            *error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    const std::string outputPath = directory_ + "/output.txt";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with the signals of a shell: none blocked, default actions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals stay ignored across an exec, so without this a child would inherit the
    // SIGPIPE setting that WriteInput makes.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    input_ = pipeEnds[1];
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn and must not reach kill. The write end stays
        // in input_ until CloseInput or the destructor closes it.
        pid_ = -1;
        if (error != nullptr)
            *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return false;
    }
    exitCode_ = -1;
    termSignal_ = 0;
    return true;
}

bool ProgramRunner::WriteInput(const std::string& text) {
    if (input_ < 0)
        return false;
    // A program that ended closes the pipe; that must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ProgramRunner::CloseInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool ProgramRunner::Signal(int signalNumber) {
    return pid_ > 0 && kill(pid_, signalNumber) == 0;
}

bool ProgramRunner::Wait(int timeoutMs) {
    if (pid_ <= 0)
        return true;
    const auto deadline = Clock::now() + qvtest::ScaledWait(std::chrono::milliseconds(timeoutMs));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // ECHILD means that no status can be had any more: the child counts as ended, with -1 and
        // 0. Otherwise exit(3) gives 3 and 0, and a SIGKILL gives -1 and 9.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            exitCode_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            termSignal_ = done == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ProgramRunner::IsRunning() {
    // A child found ended is reaped here, so this call can also set the exit code and signal.
    return pid_ > 0 && !Wait(0);
}

std::string ProgramRunner::Output() const {
    std::ifstream stream(directory_ + "/output.txt");
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool ProgramRunner::WaitForOutput(const std::string& text, int timeoutMs) const {
    const auto deadline = Clock::now() + qvtest::ScaledWait(std::chrono::milliseconds(timeoutMs));
    for (;;) {
        if (Output().find(text) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ProgramRunner::Finish(int timeoutMs) {
    // End of file on its input lets a program that reads until then finish by itself. After a
    // SIGKILL the second Wait reaps it and records the signal.
    CloseInput();
    if (Wait(timeoutMs))
        return true;
    Signal(SIGKILL);
    Wait(5000);
    return false;
}

ProgramRunner ProgramRunner::RunToEnd(Options options, int timeoutMs) {
    ProgramRunner runner(std::move(options));
    if (runner.Start())
        runner.Finish(timeoutMs);
    return runner;
}

}  // namespace qvtest
