/*
 * Gives tests a HOME of their own under one temporary root, names that do not collide, and helper
 * processes driven through pipes. A TestHome creates its directory in the root that Root() builds
 * on first use and records the prefix of the shared-memory names in use there; the root's
 * destructor unlinks the objects that match and removes the tree. A Peer reads its child's output
 * through one buffer that ReadLine and WaitForLine share, and once Wait has collected the child,
 * its pid is no longer signalled.
 */
#include "shared/utils/tests/ipc/IpcTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "shared/utils/NamedObject.h"
#include "shared/utils/Paths.h"

extern char** environ;

namespace qvtest {
namespace {

// The temporary root of this test process, removed at its exit together with the shared-memory objects of the names
// the tests used (an object outlives its holders only when a test failed half-way).
class TempRoot {
public:
    TempRoot() {
        char pattern[] = "/tmp/qv_ipc_tests_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array;
        // after a failure path stays empty and the destructor removes no tree.
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~TempRoot() {
        // A child forked without exec that exits leaves the root to the test process.
        if (getpid() != owner) {
            return;
        }
        for (const std::string& prefix : objectPrefixes) {
            if (DIR* directory = opendir("/dev/shm")) {
                while (const dirent* entry = readdir(directory)) {
                    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                        // Directory entries carry no leading '/', but the name given to shm_unlink
                        // does.
                        shm_unlink(("/" + std::string(entry->d_name)).c_str());
                    }
                }
                closedir(directory);
            }
        }
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
    void RememberObjectPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& known : objectPrefixes) {
            if (known == prefix) {
                return;
            }
        }
        objectPrefixes.push_back(prefix);
    }

    std::string path;

private:
    // Taken at construction: a forked child inherits this value while its own getpid() differs,
    // which the destructor relies on.
    const pid_t owner = getpid();
    std::mutex mutex;
    std::vector<std::string> objectPrefixes;
};

TempRoot& Root() {
    static TempRoot root;
    return root;
}

std::string StripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns give 5250. The monotonic clock keeps deadlines steady when the wall
    // clock is set.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TestHome::TestHome() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = info ? std::string(info->test_suite_name()) + "." + info->name() : "home";
    for (char& c : leaf) {
        // Names of parameterized tests contain '/', which would ask for a subdirectory that does
        // not exist.
        if (c == '/') {
            c = '_';
        }
    }
    path = Root().path + "/" + leaf;
    mkdir(path.c_str(), 0700);
    setenv("HOME", path.c_str(), 1);
    path = StripTrailingSlash(GetUserHomeDirectory());
    setenv("HOME", path.c_str(), 1);
    const std::string sample = qv::ipc::MakeSharedObjectName('m', "x");
    // Skips the first character and the last three: of a 20-character name, the 16 from index 1 on
    // remain.
    Root().RememberObjectPrefix(sample.substr(1, sample.size() - 4));  // "qv.<uid>.<hash>."
}

std::string TestHome::UserDirectory() const {
    return GetUserDataDirectory();
}

std::string UniqueName(const std::string& base) {
    static int counter = 0;
    return base + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

Peer::Peer(const std::string& program, const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec covers all four ends; the copies that dup2 makes as 0 and 1 lack the flag and
    // stay open. A child that kept the write end of its own input would never see that input end.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        // The pointers lead into the strings of all, which must not change until posix_spawn has
        // returned.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the child's write end, read could not report the end of the output.
    close(toChild[0]);
    close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
    // posix_spawn returns the error number. pid stays -1, so Kill and Wait do nothing.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
        return;
    }
    pid = child;
}

Peer::~Peer() {
    CloseInput();
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
        Wait();
    }
    if (output >= 0) {
        close(output);
    }
}

std::string Peer::ReadLine(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const size_t lineEnd = buffered.find('\n');
        if (lineEnd != std::string::npos) {
            std::string line = buffered.substr(0, lineEnd);
            buffered.erase(0, lineEnd + 1);
            return line;
        }
        const int64_t remaining = deadline - NowMs();
        if (output < 0 || ended || remaining <= 0) {
            return std::string();
        }
        pollfd fd = {output, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check.
        if (poll(&fd, 1, static_cast<int>(remaining)) <= 0) {
            continue;
        }
        char chunk[512];
        const ssize_t got = read(output, chunk, sizeof chunk);
        // Text after the last line end stays in buffered and is not returned.
        if (got <= 0) {
            ended = true;
            return std::string();
        }
        buffered.append(chunk, static_cast<size_t>(got));
    }
}

bool Peer::WaitForLine(const std::string& text, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!ended && NowMs() < deadline) {
        if (ReadLine(static_cast<int>(deadline - NowMs())) == text) {
            return true;
        }
    }
    return false;
}

void Peer::Send(const std::string& line) {
    const std::string text = line + "\n";
    if (input >= 0) {
        // Writing to a child that has exited then fails with EPIPE instead of ending the test
        // process; the setting stays for the whole process.
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] const ssize_t ignored = write(input, text.data(), text.size());
    }
}

void Peer::CloseInput() {
    if (input >= 0) {
        close(input);
        input = -1;
    }
}

void Peer::Kill(int signalNumber) {
    // After Wait the pid may belong to another process.
    if (pid > 0 && !reaped) {
        kill(pid, signalNumber);
    }
}

int Peer::Wait() {
    if (pid <= 0 || reaped) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
}

std::string PeerProgram() {
    return QV_IPC_PEER_PATH;
}

std::string ChildHelperProgram() {
    return QV_CHILD_HELPER_PATH;
}

std::string RegistryToolProgram() {
    return QV_REGISTRY_TOOL_PATH;
}

}  // namespace qvtest
