// The other process of the inter-process tests and of the benchmark. One command per run (see Usage); it reports
// on standard output, one line per step, and takes further orders as lines on standard input.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/utils/HandleBroker.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"
#include "shared/utils/SocketUtils.h"

namespace {

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

bool Obtain(SharedMutex& mutex, const std::string& how) {
    return how == "open" ? mutex.Open() : mutex.Create();
}

// Holds the lock; "release" unlocks, "lock" locks again; the end of the input closes and leaves.
int MutexHold(const std::string& name, const std::string& how) {
    SharedMutex mutex(name);
    if (!Obtain(mutex, how) || !mutex.Lock()) {
        Say("failed");
        return 1;
    }
    Say("locked");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") {
            Say(mutex.Unlock() ? "released" : "failed");
        } else if (line == "lock") {
            Say(mutex.Lock() ? "locked" : "failed");
        }
    }
    return 0;
}

// Keeps the mutex open without locking it; "close" closes it; the end of the input leaves.
int MutexOpen(const std::string& name, const std::string& how) {
    SharedMutex mutex(name);
    if (!Obtain(mutex, how)) {
        Say("failed");
        return 1;
    }
    Say("open");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "close") {
            mutex.Close();
            Say("closed");
        }
    }
    return 0;
}

int MutexTry(const std::string& name, uint64_t timeoutMs) {
    SharedMutex mutex(name);
    if (!mutex.Open()) {
        Say("failed");
        return 1;
    }
    bool timedOut = false;
    if (mutex.Lock(timeoutMs, &timedOut)) {
        Say("locked");
        return 0;
    }
    Say(timedOut ? "timeout" : "failed");
    return 0;
}

// Locks and unlocks as fast as it can until its input ends (the other side of the contended benchmark).
int MutexLoop(const std::string& name) {
    SharedMutex mutex(name);
    if (!mutex.Open()) {
        Say("failed");
        return 1;
    }
    std::atomic<bool> done{false};
    std::thread watcher([&done] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        done = true;
    });
    Say("ready");
    while (!done) {
        mutex.Lock();
        mutex.Unlock();
    }
    watcher.join();
    return 0;
}

int ShmWrite(const std::string& name, uint64_t size, int type, const std::string& text) {
    auto memory = SharedMemory::Make(name, size, type);
    if (!memory->Create()) {
        Say("create-failed");
        return 1;
    }
    void* view = memory->Attach(SharedMemory::Write);
    if (view == nullptr || text.size() > size) {
        Say("attach-failed");
        return 1;
    }
    std::memcpy(view, text.data(), text.size());
    memory->Detach();
    Say("written");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int ShmRead(const std::string& name, uint64_t size, int type, size_t length) {
    auto memory = SharedMemory::Make(name, size, type);
    if (!memory->Open()) {
        Say("open-failed");
        return 1;
    }
    const void* view = memory->Attach(SharedMemory::Read);
    if (view == nullptr || length > size) {
        Say("attach-failed");
        return 1;
    }
    Say(std::string(static_cast<const char*>(view), length));
    return 0;
}

// Registers count distinct servers one after the other, keeping the last `window` of them registered, and checks
// every step. A lost update shows as a failed removal or as an entry that is missing or left over at the end.
int RegistryChurn(const std::string& prefix, int count, int window) {
    ServerRegistry& registry = ServerRegistry::DefaultRegistryName();
    int failures = 0;
    auto entry = [&prefix](int i) {
        ServerDescriptor d;
        d.name = prefix + "-" + std::to_string(i);
        d.address = MessageAddress(MessageAddress::IPC, d.name);
        d.heartbeatAddress = MessageAddress(MessageAddress::IPC, d.name + "-hb");
        d.memoryEventAddress = MessageAddress(MessageAddress::IPC, d.name + "-mem");
        d.pid = 4242;
        d.protocol = 1;
        d.minimumProtocol = 1;
        return d;
    };
    for (int i = 0; i < count; ++i) {
        if (!registry.RegisterServer(entry(i), 5000)) {
            ++failures;
        }
        if (i >= window && !registry.RemoveServer(entry(i - window), 5000)) {
            ++failures;
        }
    }
    Say("done " + std::to_string(failures));
    return failures == 0 ? 0 : 1;
}

// GetEphemeralPort when no descriptor can be opened.
int EphemeralWithoutDescriptors() {
    rlimit limit = {3, 3};
    setrlimit(RLIMIT_NOFILE, &limit);
    unsigned port = 12345;
    const bool ok = GetEphemeralPort(port);
    Say("ok=" + std::to_string(ok ? 1 : 0) + " port=" + std::to_string(port));
    return 0;
}

// A memfd holding the text, as the object a token names.
qv::UniqueFd MemoryWithText(const std::string& text) {
    qv::UniqueFd fd(memfd_create("qv-peer", MFD_CLOEXEC));
    if (!fd.Valid() || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return {};
    }
    return fd;
}

// The text of the object a descriptor names, read from its start.
std::string TextOf(int fd) {
    char buffer[256];
    const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Whether every thread of this process but the calling one is blocked in poll (the broker's idle wait), where it
// holds no lock: a thread that was still starting (the sanitizer's allocator lock taken for its stack records) or
// serving at a fork would leave that lock held in the child for good.
bool OtherThreadsArePolling() {
    const std::string self = std::to_string(syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool polling = true;
    while (const dirent* task = readdir(tasks)) {
        const std::string id = task->d_name;
        if (id == "." || id == ".." || id == self) {
            continue;
        }
        std::ifstream call("/proc/self/task/" + id + "/syscall");
        long number = -1;
        polling = polling && (call >> number) && number == SYS_poll;
    }
    closedir(tasks);
    return polling;
}

// A child forked without exec, in this process that has no thread besides its broker's, once that one is idle (so
// that the child depends on no lock another thread held): it registers "the child's", reads the parent's token, says
// "child TOKEN read-parents 1|0" and exits normally (its exit handlers run) once the returned pipe closes.
pid_t ForkChild(qv::ipc::HandleToken parentToken, qv::UniqueFd& toChild) {
    for (int tries = 0; !OtherThreadsArePolling(); ++tries) {
        if (tries == 60000) {
            return -1;
        }
        usleep(1000);
    }
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    qv::UniqueFd childReads(ends[0]);
    toChild.Reset(ends[1]);
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    toChild.Reset();
    auto& broker = qv::ipc::HandleBroker::Instance();
    const qv::ipc::HandleToken own = broker.Register(MemoryWithText("the child's"));
    const qv::UniqueFd parents = broker.Acquire(parentToken);
    const bool readParents = parents.Valid() && TextOf(parents.Get()) == "the parent's";
    Say("child " + std::to_string(own) + " read-parents " + (readParents ? "1" : "0"));
    char end = 0;
    while (read(childReads.Get(), &end, 1) > 0) {
    }
    std::exit(0);
}

// Exports and imports through the handle broker, one order per input line: "export TEXT" (says "token N"),
// "import N" (says "content TEXT" or "refused"), "release N" (says "released 1|0"), "socket" (says its path),
// "fork N" (a child as ForkChild says, given the parent's token N), "end-child" (ends it; says "child-exit STATUS").
// The end of the input exits normally.
int Handles() {
    auto& broker = qv::ipc::HandleBroker::Instance();
    pid_t child = -1;
    qv::UniqueFd toChild;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (verb == "fork") {
            child = ForkChild(std::stoull(argument), toChild);
            if (child < 0) {
                Say("fork failed");
            }
        } else if (verb == "end-child") {
            toChild.Reset();
            int status = -1;
            if (child > 0 && waitpid(child, &status, 0) != child) {
                status = -1;
            }
            Say("child-exit " + std::to_string(status));
        } else if (verb == "export") {
            Say("token " + std::to_string(broker.Register(MemoryWithText(argument))));
        } else if (verb == "import") {
            const qv::UniqueFd fd = broker.Acquire(std::stoull(argument));
            Say(fd.Valid() ? "content " + TextOf(fd.Get()) : "refused");
        } else if (verb == "release") {
            Say(std::string("released ") + (broker.Release(std::stoull(argument)) ? "1" : "0"));
        } else if (verb == "socket") {
            Say("socket " + qv::ipc::HandleBroker::SocketPathOf(getpid()));
        }
    }
    return 0;
}

// Listens where this process's handle broker would and never answers: a broker that hangs. "count" takes every
// pending connection and says "connections N" (all taken so far, held open); the end of the input leaves.
int SilentBroker() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = qv::ipc::HandleBroker::SocketPathOf(getpid());
    qv::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (path.empty() || path.size() >= sizeof address.sun_path || !listener.Valid()) {
        Say("failed");
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 16) != 0) {
        Say("failed");
        return 1;
    }
    Say("listening");
    std::vector<qv::UniqueFd> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "count") {
            for (int connection; (connection = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                held.emplace_back(connection);
            }
            Say("connections " + std::to_string(held.size()));
        }
    }
    unlink(path.c_str());
    return 0;
}

int Usage() {
    std::cerr << "usage: qv_ipc_peer mutex-hold NAME create|open | mutex-open NAME create|open |\n"
                 "       mutex-try NAME MS | mutex-loop NAME | shm-write NAME SIZE TYPE TEXT |\n"
                 "       shm-read NAME SIZE TYPE LENGTH | registry-churn PREFIX COUNT WINDOW | ephemeral-no-fd |\n"
                 "       handles | silent-broker\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage();
    }
    const std::string& command = args[0];
    if (command == "mutex-hold" && args.size() == 3) {
        return MutexHold(args[1], args[2]);
    }
    if (command == "mutex-open" && args.size() == 3) {
        return MutexOpen(args[1], args[2]);
    }
    if (command == "mutex-try" && args.size() == 3) {
        return MutexTry(args[1], std::stoull(args[2]));
    }
    if (command == "mutex-loop" && args.size() == 2) {
        return MutexLoop(args[1]);
    }
    if (command == "shm-write" && args.size() == 5) {
        return ShmWrite(args[1], std::stoull(args[2]), std::stoi(args[3]), args[4]);
    }
    if (command == "shm-read" && args.size() == 5) {
        return ShmRead(args[1], std::stoull(args[2]), std::stoi(args[3]), std::stoul(args[4]));
    }
    if (command == "registry-churn" && args.size() == 4) {
        return RegistryChurn(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (command == "ephemeral-no-fd" && args.size() == 1) {
        return EphemeralWithoutDescriptors();
    }
    if (command == "handles" && args.size() == 1) {
        return Handles();
    }
    if (command == "silent-broker" && args.size() == 1) {
        return SilentBroker();
    }
    return Usage();
}
