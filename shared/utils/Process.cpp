/*
 * Follows, waits for and kills processes through a process descriptor (pidfd) where one can be
 * had, and through the process id otherwise. Wait first learns that the process has ended, then
 * reads its status with waitid and hands it to Finalize, which stores the result and collects the
 * captured output. Kill sends the signal and ends in the same Wait. An object that started its
 * child must reap it, in Wait or in Release; other objects leave the status in place. The static
 * functions find processes by reading /proc.
 */
#include "shared/utils/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/ProcessRunState.h"
#include "shared/utils/StringUtils.h"

namespace {

// The descriptor stays tied to this one process, even if the system gives the id to another later.
// On -1 the callers fall back to the id.
int OpenProcessDescriptor(pid_t pid) {
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int SendKill(int handle, pid_t pid) {
    if (handle >= 0) {
        return syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0 ? 0 : errno;
    }
    // kill() takes 0 and negative ids as process groups, so they must not reach it.
    if (pid <= 0) {
        return ESRCH;
    }
    return kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// The monotonic clock keeps deadlines in place when the system time is changed.
int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The file name of a process's program: the target of /proc/<pid>/exe, else its command name.
std::string ProgramName(const std::string& procDirectory) {
    char target[PATH_MAX];
    const ssize_t length = readlink((procDirectory + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<size_t>(length));
        // Linux adds this ending to the link target when the program file has been removed or
        // replaced while running.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        // Without a '/', rfind gives npos, and adding 1 wraps to 0: the whole text is kept.
        return path.substr(path.rfind('/') + 1);
    }
    // Reached when the link cannot be read, as for kernel threads. The kernel cuts this name to 15
    // characters, so a longer wanted name does not match it.
    std::ifstream comm(procDirectory + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A process that has ended but was not reaped yet is not running.
bool HasEnded(const std::string& procDirectory) {
    std::ifstream statFile(procDirectory + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The command name stands in parentheses and may hold some itself, so the last ')' is the one
    // that ends it. In "12 (a) b) Z 1" the state is two characters further on: 'Z'. An unreadable
    // or short line counts as ended.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return true;
    }
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// The name to look for: its file-name part in lower case, without a ".exe" ending.
std::string ReduceName(const char* name) {
    std::string reduced = name;
    const size_t separator = reduced.find_last_of("/\\");
    if (separator != std::string::npos) {
        reduced = reduced.substr(separator + 1);
    }
    reduced = ToLower(reduced);
    const std::string exe = ".exe";
    // "C:\Tools\App.EXE" ends up as "app". A name that is just ".exe" is kept, since cutting it
    // would leave nothing.
    if (reduced.size() > exe.size() && reduced.compare(reduced.size() - exe.size(), exe.size(), exe) == 0) {
        reduced.resize(reduced.size() - exe.size());
    }
    return reduced;
}

}  // namespace

Process::Process(int32_t pid_) : pid(pid_) {
    if (pid > 0) {
        handle = OpenProcessDescriptor(pid);
    }
}

Process::Process(int handle_, int32_t pid_) : pid(pid_), handle(handle_) {}

// Used for a child that ProcessFactory started; this is the constructor that makes the object
// responsible for reaping.
Process::Process(int32_t pid_, int handle_, std::unique_ptr<ProcessRunState> runState_)
    : pid(pid_), handle(handle_), reapsChild(true), runState(std::move(runState_)) {}

// The source is left with pid 0, no descriptor and no duty to reap, so its destructor neither
// closes the descriptor nor waits for the child.
Process::Process(Process&& other) noexcept
    : pid(std::exchange(other.pid, 0)),
      handle(std::exchange(other.handle, -1)),
      killed(other.killed),
      reapsChild(std::exchange(other.reapsChild, false)),
      runState(std::move(other.runState)),
      finalResult(std::move(other.finalResult)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Must come before the members are overwritten, or the old descriptor would leak and the
        // old child would not be reaped.
        Release();
        pid = std::exchange(other.pid, 0);
        handle = std::exchange(other.handle, -1);
        killed = other.killed;
        reapsChild = std::exchange(other.reapsChild, false);
        runState = std::move(other.runState);
        finalResult = std::move(other.finalResult);
    }
    return *this;
}

Process::~Process() {
    Release();
}

void Process::Release() {
    runState.reset();
    // A stored result means that the wait is over. The id may belong to another child by now, so
    // it must not be waited for again.
    if (reapsChild && !finalResult && pid > 0) {
        // Reap the child if it has ended; if it still runs, reap it when it ends, so that no zombie stays behind.
        siginfo_t info = {};
        const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        // With WNOHANG, success and a si_pid still at zero mean that the child is running. That is
        // why info is cleared first.
        if (rc == 0 && info.si_pid == 0) {
            const pid_t child = pid;
            // The thread gets a copy of the id because it may outlive this object.
            std::thread([child] {
                siginfo_t ended = {};
                while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED) != 0 && errno == EINTR) {
                }
            }).detach();
        }
    }
    if (handle >= 0) {
        close(handle);
        handle = -1;
    }
    finalResult.reset();
    pid = 0;
    reapsChild = false;
}

ProcessResult Process::WithPid(ProcessResult result) const {
    result.pid = pid;
    return result;
}

// Blocks until the process has ended or the time ran out (false, error 0) or the wait failed (false, error set).
bool Process::WaitUntilEnded(uint64_t milliseconds, int& error) {
    error = 0;
    // Without a descriptor an endless wait is left to the blocking waitid in Wait, which saves
    // polling every 2 ms.
    if (milliseconds == kWaitForever) {
        if (handle < 0) {
            return true;  // waitid() below blocks
        }
    }
    // Very long times, kWaitForever among them, become "no deadline", as adding them to the
    // current time could overflow.
    const int64_t deadline = (milliseconds >= static_cast<uint64_t>(INT64_MAX / 2))
                                 ? INT64_MAX
                                 : NowMs() + static_cast<int64_t>(milliseconds);
    for (;;) {
        const int64_t remaining = deadline == INT64_MAX ? INT_MAX : deadline - NowMs();
        // poll takes an int, so a longer wait is done in slices of at most INT_MAX milliseconds,
        // with the remaining time worked out anew each round.
        const int timeout = remaining <= 0 ? 0 : static_cast<int>(std::min<int64_t>(remaining, INT_MAX));
        if (handle >= 0) {
            pollfd fd = {handle, POLLIN, 0};
            const int ready = poll(&fd, 1, timeout);
            if (ready > 0) {
                return true;
            }
            // After an interrupted poll the loop goes on with the time that is left.
            if (ready < 0 && errno != EINTR) {
                error = errno;
                return false;
            }
        } else {
            // No process descriptor: look without reaping, then sleep a little.
            siginfo_t info = {};
            // WNOWAIT leaves the status to be collected by the waitid in Wait.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                error = errno;
                return false;
            }
            if (info.si_pid != 0) {
                return true;
            }
            if (timeout > 0) {
                const timespec pause = {0, 2 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        // Tested after the look at the process, so a wait of 0 ms still checks once.
        if (timeout == 0) {
            return false;
        }
    }
}

// Results given back through WithPid are not stored, so a later call asks again; those from
// Finalize are permanent.
ProcessResult Process::Wait(uint64_t milliseconds) {
    if (finalResult) {
        return *finalResult;
    }
    if (pid <= 0) {
        return WithPid(ProcessResult(ProcessStatus::Error, kUnreadableStatus));
    }
    int error = 0;
    if (!WaitUntilEnded(milliseconds, error)) {
        if (error != 0) {
            return WithPid(ProcessResult(ProcessStatus::Error, error == EBADF ? kUnreadableStatus : error));
        }
        return WithPid(ProcessResult(ProcessStatus::Running, 0));
    }
    siginfo_t info = {};
    int rc;
    do {
        // With a descriptor the end has been seen already, so WNOHANG avoids blocking; without one
        // this call may be the actual wait. An object that did not start the child adds WNOWAIT,
        // which leaves the status for the one that did.
        rc = waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | (handle >= 0 ? WNOHANG : 0) | (reapsChild ? 0 : WNOWAIT));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Not a child of this process (or reaped elsewhere): it has ended, but its status cannot be read.
        if (handle >= 0) {
            close(handle);
            handle = -1;
        }
        return Finalize(ProcessResult(ProcessStatus::Error, kUnreadableStatus));
    }
    // Possible with WNOHANG when there is no status to collect yet. The descriptor is kept for the
    // next call.
    if (info.si_pid == 0) {
        return WithPid(ProcessResult(ProcessStatus::Running, 0));
    }
    if (handle >= 0) {
        close(handle);
        handle = -1;
    }
    if (info.si_code == CLD_EXITED) {
        return Finalize(ProcessResult(ProcessStatus::Exited, info.si_status));
    }
    // SIGKILL sent by this object is reported as Exited with -1. The same signal from elsewhere is
    // Crashed with code 9.
    if (killed && info.si_status == SIGKILL) {
        return Finalize(ProcessResult(ProcessStatus::Exited, -1));
    }
    return Finalize(ProcessResult(ProcessStatus::Crashed, info.si_status));
}

// The argument must not refer to the stored result, which is deleted before the argument is read.
const ProcessResult& Process::Finalize(const ProcessResult& result) {
    finalResult.reset();
    QV_LOG_VERBOSE("The result of finalizing pid %d is %d / 0x%x", pid, static_cast<int>(result.status),
                   static_cast<unsigned>(result.code));
    finalResult = std::make_unique<ProcessResult>(result);
    finalResult->pid = pid;
    if (runState) {
        // The readers have to be stopped before their texts are taken, so that the output is
        // complete and no longer changing.
        runState->Stop();
        finalResult->stdoutText = runState->GetStdoutText();
        finalResult->stderrText = runState->GetStderrText();
        runState.reset();
    }
    return *finalResult;
}

ProcessResult Process::Kill() {
    if (finalResult) {
        return *finalResult;
    }
    int error = SendKill(handle, pid);
    // Other errors may come from the descriptor itself, so it is replaced if the process can be
    // opened again, and the signal is sent a second time.
    if (error != 0 && error != ESRCH && error != EPERM && handle >= 0 && pid > 0) {
        const int reopened = OpenProcessDescriptor(pid);
        if (reopened >= 0) {
            close(handle);
            handle = reopened;
        }
        error = SendKill(handle, pid);
    }
    if (error == 0) {
        killed = true;
    } else if (error != ESRCH) {
        // Waiting for a process that we may not kill would never end.
        QV_LOG_ERROR("Failed to terminate process %u: %s", static_cast<unsigned>(pid), FormatErrorCode(error).c_str());
        return WithPid(ProcessResult(ProcessStatus::Running, error));
    }
    return Wait(kWaitForever);
}

// Without a descriptor the answer is false, even if the process still runs. The descriptor becomes
// readable when the process ends, so a poll that finds nothing means running.
bool Process::IsRunning() const {
    if (finalResult || handle < 0) {
        return false;
    }
    pollfd fd = {handle, POLLIN, 0};
    return poll(&fd, 1, 0) == 0;
}

FILE* Process::GetInputFileDescriptor() {
    if (!runState) {
        return nullptr;
    }
    const int fd = runState->TakeInput();
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "w");
    if (stream == nullptr) {
        // Saved first because close may overwrite errno. Without a stream nobody else owns the
        // descriptor, so it is closed here.
        const int error = errno;
        close(fd);
        QV_LOG_ERROR("Failed to map input to file: %s", std::strerror(error));
    }
    return stream;
}

std::vector<int32_t> Process::FindRunningProcesses(const char* name) {
    std::vector<int32_t> pids;
    DIR* directory = opendir("/proc");
    if (directory == nullptr) {
        QV_LOG_ERROR("Failed to run Process32First: %s", FormatErrorCode(errno).c_str());
        return pids;
    }
    const std::string wanted = name ? ReduceName(name) : std::string();
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Keeps entries that are a number throughout: "123" passes, "self" and "12a" do not.
        if (end == entry->d_name || *end != '\0' || id <= 0 || id > INT32_MAX) {
            continue;
        }
        // Like a process that cannot be opened for waiting and terminating, one we may not signal is skipped.
        if (kill(static_cast<pid_t>(id), 0) != 0) {
            continue;
        }
        const std::string procDirectory = std::string("/proc/") + entry->d_name;
        if (name != nullptr && ToLower(ProgramName(procDirectory)) != wanted) {
            continue;
        }
        if (!HasEnded(procDirectory)) {
            pids.push_back(static_cast<int32_t>(id));
        }
    }
    closedir(directory);
    return pids;
}

bool Process::IsRunning(const char* name) {
    return !FindRunningProcesses(name).empty();
}

bool Process::IsAlive(int64_t pid) {
    // A larger id would be cut by the cast to pid_t and could name a different process.
    if (pid <= 0 || pid > INT32_MAX) {
        return false;
    }
    // EPERM proves that the process exists but belongs to someone else.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    return !HasEnded("/proc/" + std::to_string(pid));
}

// Processes are handled in turn, and Kill waits for one to end before the next is signalled. The
// return value says that some were found, not that they could be killed.
bool Process::KillAll(const char* name) {
    const std::vector<int32_t> pids = FindRunningProcesses(name);
    for (int32_t id : pids) {
        Process(id).Kill();
    }
    return !pids.empty();
}
