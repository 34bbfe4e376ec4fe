// The held ports of the remote-link tests: while a test holds a port, no other socket gets it from the system, yet
// the stand-in tool's listener binds it. Shown in a network namespace of its own whose ephemeral range has six ports,
// so that the system would hand out the held port as soon as the others are taken if the hold did not keep it.
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/tests/remote/RemoteTestSupport.h"
#include "shared/utils/SocketUtils.h"
#include "tools/qvdb-standin/PortRelay.h"

using remotetest::BringUpLoopback;
using remotetest::LoopbackSocket;

namespace {

constexpr int kNoNamespace = 77;
constexpr const char* kPortRange = "40000 40005";

bool NarrowPortRange() {
    const int fd = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, kPortRange, std::strlen(kPortRange)) == static_cast<ssize_t>(std::strlen(kPortRange));
    if (fd >= 0)
        close(fd);
    return written;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : -1;
}

// Takes every port the system hands out until it has none left: by binds to port 0 (bound) or by connections to the
// listener's port. Empty when the held port stayed out of them and the range ran out; else what went wrong.
std::string TakeEveryPort(int heldPort, int listenerPort, std::vector<int>& taken) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        taken.push_back(fd);
        const sockaddr_in address = LoopbackAddress(listenerPort > 0 ? listenerPort : 0);
        const bool got = listenerPort > 0
                             ? connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                             : bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (!got)
            return "";
        if (LocalPort(fd) == heldPort)
            return std::string(listenerPort > 0 ? "an outgoing connection" : "a bind to port 0") +
                   " got the held port " + std::to_string(heldPort);
    }
    return "the range of " + std::string(kPortRange) + " did not run out";
}

// Runs in the child, inside its own network namespace.
std::string CheckHeldPort() {
    if (!BringUpLoopback() || !NarrowPortRange())
        return "cannot set up the namespace's loopback interface and port range";
    const LoopbackSocket held(false);
    const LoopbackSocket listener(true);
    std::vector<int> taken;
    std::string failure = TakeEveryPort(held.Port(), 0, taken);
    for (const int fd : taken)
        close(fd);
    taken.clear();
    if (failure.empty())
        failure = TakeEveryPort(held.Port(), listener.Port(), taken);
    for (const int fd : taken)
        close(fd);
    if (!failure.empty())
        return failure;
    const int toolListener = qvdb_standin::ListenOnLoopback(held.Port());
    if (toolListener < 0)
        return "the stand-in tool's listener cannot bind the held port: " + std::string(std::strerror(errno));
    close(toolListener);
    return "";
}

}  // namespace

TEST(HeldPorts, NoOtherSocketGetsAHeldPortButTheToolsListenerBindsIt) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(kNoNamespace);
        std::string failure;
        try {
            failure = CheckHeldPort();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        (void)!write(report[1], failure.data(), failure.size());
        _exit(failure.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            failure.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace)
        GTEST_SKIP() << "no network namespace of its own can be made here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << failure;
    EXPECT_EQ(failure, "");
}
