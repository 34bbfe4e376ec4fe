#include "tools/qvdb-standin/PortRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/utils/SocketUtils.h"

namespace qvdb_standin {

namespace {

constexpr auto kMaxRelayLife = std::chrono::minutes(10);
constexpr int kStateCheckMs = 500;
constexpr auto kStateFileWait = std::chrono::seconds(30);

int ConnectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool StateFileHolds(const std::string& stateFile, int pid) {
    std::ifstream in(stateFile);
    int recorded = 0;
    return static_cast<bool>(in >> recorded) && recorded == pid;
}

// Writes the whole buffer; false when the peer is gone.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

struct Joined {
    int a;
    int b;
};

[[noreturn]] void ServeRelay(int listener, int targetPort, const std::string& stateFile) {
    const auto deadline = std::chrono::steady_clock::now() + kMaxRelayLife;
    const int self = static_cast<int>(getpid());
    std::vector<Joined> joined;
    std::vector<char> buffer(64 * 1024);
    // The tool writes the state file after the fork (and stops the relay when it cannot): wait for it, long enough
    // for a machine saturated by other work.
    const auto recorded = std::chrono::steady_clock::now() + kStateFileWait;
    while (!StateFileHolds(stateFile, self) && std::chrono::steady_clock::now() < recorded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (std::chrono::steady_clock::now() < deadline && StateFileHolds(stateFile, self)) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Joined& pair : joined) {
            fds.push_back({pair.a, POLLIN, 0});
            fds.push_back({pair.b, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), kStateCheckMs) < 0 && errno != EINTR)
            break;
        // First the pairs that were polled, then a new connection (which joins the next poll).
        std::vector<Joined> open;
        for (size_t i = 0; i < joined.size(); ++i) {
            bool alive = true;
            const pollfd& a = fds[1 + 2 * i];
            const pollfd& b = fds[2 + 2 * i];
            for (const auto& [from, to] : {std::pair{a, joined[i].b}, std::pair{b, joined[i].a}}) {
                if (!alive || (from.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t got = recv(from.fd, buffer.data(), buffer.size(), 0);
                alive = got > 0 && SendAll(to, buffer.data(), static_cast<size_t>(got));
            }
            if (alive) {
                open.push_back(joined[i]);
            } else {
                close(joined[i].a);
                close(joined[i].b);
            }
        }
        if (fds[0].revents & POLLIN) {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                const int target = ConnectToLoopback(targetPort);
                if (target < 0) {
                    close(accepted);  // nothing listens behind the relay: the connection is dropped
                } else {
                    open.push_back({accepted, target});
                }
            }
        }
        joined.swap(open);
    }
    _exit(0);
}

// "name state" from /proc/<pid>/stat ("pid (name) state ..."); empty when the process is gone.
std::string NameAndState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
        return "";
    return line.substr(open + 1, close - open - 1) + " " + line[close + 2];
}

}  // namespace

int ListenOnLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int StartRelay(int listener, int targetPort, const std::string& stateFile) {
    const pid_t pid = fork();
    if (pid != 0)
        return static_cast<int>(pid);
    // The relay: out of the tool's session, with none of the tool's descriptors but the listener (the tool's
    // captured output pipes and its lock must close when the tool ends).
    setsid();
    prctl(PR_SET_NAME, kRelayProcessName);
    const int devNull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(devNull, fd);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != listener)
            close(fd);
    }
    signal(SIGTERM, SIG_DFL);
    ServeRelay(listener, targetPort, stateFile);
}

bool IsRelay(int pid) {
    if (pid <= 0)
        return false;
    const std::string nameAndState = NameAndState(pid);
    // A relay that ended but was not collected yet (state Z) counts as gone.
    return nameAndState.rfind(std::string(kRelayProcessName) + " ", 0) == 0 && nameAndState.back() != 'Z';
}

bool StopRelay(int pid) {
    if (!IsRelay(pid))
        return false;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (IsRelay(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qvdb_standin
