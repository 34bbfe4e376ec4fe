// What lets a user or the system stop a device application: the process-wide application list, the exit
// signals, the console input thread with its commands, and the terminator that ends a shutdown that hangs.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "sparsedevices/sparsedevice/ExitSignals.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceMuleBase.h"

namespace {

// Never destroyed: the signal thread may still look at the list while the process exits.
std::mutex& ApplicationListMutex() {
    // Only the pointer is static and the mutex sits on the heap, so no destructor runs at exit.
    // The language makes the first initialisation thread-safe: two threads that call this at once
    // get the same mutex.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The vector has no lock of its own, so hold ApplicationListMutex() for as long as the list or a
// pointer taken from it is in use. The pointers do not own the applications.
std::vector<SparseDeviceApplication*>& ApplicationList() {
    static auto* list = new std::vector<SparseDeviceApplication*>;
    return *list;
}

constexpr std::chrono::milliseconds kTerminatorExitPoll{100};
constexpr std::chrono::milliseconds kTerminatorStopPoll{10};
// Terminator() spends this twice, so a shutdown that hangs gets about 2 s after the exit request
// is noticed, and noticing it can take up to 100 ms more.
constexpr std::chrono::seconds kTerminatorGrace{1};
constexpr int kConsolePollMs = 100;

// Reads standard input line by line without blocking past an exit request: the thread waits for input in short
// polls and looks at the exit flag in between, so that it can be joined.
class ConsoleLineReader {
public:
    enum class Result { Line, EndOfFile, ExitRequested };

    // Buffered text comes first, then end of file, then the exit flag, and only then a new poll.
    // If one read brings "help\nquit\n", two calls return the two lines without polling again.
    template <class ExitCheck>
    Result ReadLine(std::string& line, ExitCheck exitRequested) {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return Result::Line;
            }
            if (endOfFile_) {
                if (buffer_.empty()) {
                    return Result::EndOfFile;
                }
                // Text after the last newline still counts as a line: input ending in "quit"
                // without a newline yields "quit" here, and the next call returns EndOfFile.
                line.swap(buffer_);
                buffer_.clear();
                return Result::Line;
            }
            if (exitRequested()) {
                return Result::ExitRequested;
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&input, 1, kConsolePollMs);
            if (ready < 0) {
                if (errno != EINTR) {
                    endOfFile_ = true;
                }
                continue;
            }
            if (ready == 0) {
                continue;
            }
            // poll reports a descriptor that is not open through revents, not as a failure, and
            // does so at once. It is treated as the end of the input.
            if ((input.revents & POLLNVAL) != 0) {
                endOfFile_ = true;
                continue;
            }
            char chunk[4096];
            // After poll reports input, read returns what is there rather than waiting for 4096
            // bytes. A longer line gathers in buffer_ over several rounds.
            const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
            if (count > 0) {
                buffer_.append(chunk, static_cast<size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                endOfFile_ = true;
            }
        }
    }

    bool AtEndOfFile() const { return endOfFile_ && buffer_.empty(); }

private:
    std::string buffer_;
    bool endOfFile_ = false;
};

}  // namespace

SparseDeviceApplication::SparseDeviceApplication() : mainThread_(std::this_thread::get_id()) {
    ExitSignals::Prepare();
    std::lock_guard<std::mutex> lock(ApplicationListMutex());
    ApplicationList().push_back(this);
}

// The order matters. The exit request comes first because the threads' loops wait for it. Leaving
// the list next keeps RequestAllExit() from reaching a dying object. The joins come after the lock
// is released: the input thread may be inside RequestAllExit() waiting for that mutex, and joining
// it under the lock would deadlock.
SparseDeviceApplication::~SparseDeviceApplication() {
    RequestExit();
    {
        std::lock_guard<std::mutex> lock(ApplicationListMutex());
        std::vector<SparseDeviceApplication*>& list = ApplicationList();
        std::erase(list, this);
    }
    ShutdownThreads();
}

// Holding the lock through the loop keeps the pointers valid, since a destructor needs the same
// mutex to take its application off the list. This sets flags and waits for no thread, so the
// input thread can call it too.
void SparseDeviceApplication::RequestAllExit() {
    std::lock_guard<std::mutex> lock(ApplicationListMutex());
    for (SparseDeviceApplication* application : ApplicationList()) {
        application->exitRequested_.exchange(true);
        application->updateRequested_.exchange(true);
    }
}

void SparseDeviceApplication::ShutdownThreads() {
    StopAll();
    // A thread cannot join itself: std::thread::join would throw, so a call made on the input
    // thread skips this.
    if (inputThread_.joinable() && inputThread_.get_id() != std::this_thread::get_id()) {
        inputThread_.join();
    }
    // The terminator stays in its first loop until an exit is requested, so this join needs that
    // request to have been made.
    if (terminatorThread_.joinable()) {
        terminatorThread_.join();
    }
}

void SparseDeviceApplication::HookSignals() {
    ExitSignals::Hook();
    // Assigning to a std::thread that is still joinable ends the process, so a second call must
    // not start another terminator.
    if (terminatorEnabled_ && !terminatorThread_.joinable()) {
        terminatorThread_ = std::thread([this] { Terminator(); });
    }
}

void SparseDeviceApplication::Terminator() {
    SetCurrentThreadName("Terminator");
    std::unique_lock<std::mutex> lock(terminatorMutex_);
    while (!IsExitRequested()) {
        terminatorWake_.wait_for(lock, kTerminatorExitPoll);
    }
    const auto graceEnd = std::chrono::steady_clock::now() + kTerminatorGrace;
    while (std::chrono::steady_clock::now() < graceEnd) {
        if (IsStopped()) {
            return;
        }
        terminatorWake_.wait_for(lock, kTerminatorStopPoll);
    }
    // The predicate is tested once more when the time runs out, so the result is the latest state
    // of IsStopped().
    if (terminatorWake_.wait_for(lock, kTerminatorGrace, [this] { return IsStopped(); })) {
        return;
    }
    QV_LOG_WARNING("%s: device application did not shut down cleanly!", GetApplicationData().applicationLabel.c_str());
    // A stop that completed while the warning was written is not cut off.
    if (IsStopped()) {
        return;
    }
    // _exit runs no exit handlers or static destructors, which could hang as well, and does not
    // flush stdio. The buffered output is therefore written out first.
    std::fflush(nullptr);
    _exit(1);
}

void SparseDeviceApplication::StartInputThread() {
    if (IsInteractiveConsole() && !inputThread_.joinable()) {
        inputThread_ = std::thread([this] { ProcessInputThread(); });
    }
}

void SparseDeviceApplication::ProcessInputThread() {
    SetCurrentThreadName("Console input");
    if (!OnInputThreadStart()) {
        QV_LOG_ERROR("Failed to handle start of input thread");
        RequestAllExit();
    }
    ConsoleLineReader reader;
    while (!IsExitRequested() && !reader.AtEndOfFile()) {
        std::fputs("Enter Command (type help for command list): ", stdout);
        // The prompt has no newline, so a line-buffered terminal would not show it without the
        // flush.
        std::fflush(stdout);
        std::string line;
        const ConsoleLineReader::Result result = reader.ReadLine(line, [this] { return IsExitRequested(); });
        if (result != ConsoleLineReader::Result::Line) {
            break;
        }
        if (!HandleInputCommand(line)) {
            QV_LOG_ERROR("Failed to process input thread, invalid sparse device input command");
        }
    }
    QV_LOG_VERBOSE("Terminating process input thread");
}

// Commands must match exactly, including case: "Quit" or "quit " returns false, which the input
// thread logs before it prompts again.
bool SparseDeviceApplication::HandleInputCommand(const std::string& line) {
    if (line.empty()) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        return true;
    }
    if (line == "help" || line == "h") {
        PrintHelp();
        return true;
    }
    if (line == "quit" || line == "q") {
        RequestAllExit();
        return true;
    }
    return false;
}

void SparseDeviceApplication::PrintHelp() {
    std::fputs(std::string(80, '-').c_str(), stdout);
    std::fputs(
        "\n"
        "Sparse Device Input Commands:\n"
        "h | help - this screen\n"
        "q | quit - shuts the device down and unregisters it from the DOV\n",
        stdout);
    std::fflush(stdout);
}
