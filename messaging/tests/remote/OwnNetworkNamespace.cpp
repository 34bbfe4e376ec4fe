// Each process of the remote-link tests runs in a network namespace of its own where one can be made. The code under
// test asks the system for a free host port, gives it up and has the device-bridge tool bind it, as the link is
// designed: a socket of any other process that is bound or connected in between may take the port, and the
// forwarding then fails, as it should. Test programs running beside these on a busy machine made that happen now and
// then; in a namespace of its own a test's ports are taken by its own sockets only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/tests/remote/RemoteTestSupport.h"

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// The user mapped to itself in the user namespace just entered (ids as they were outside: inside they read as the
// overflow id until mapped), so that files and processes stay its own.
bool MapUserToItself(uid_t outsideUid, gid_t outsideGid) {
    const std::string uid = std::to_string(outsideUid);
    const std::string gid = std::to_string(outsideGid);
    return WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", uid + " " + uid + " 1") &&
           WriteProcFile("/proc/self/gid_map", gid + " " + gid + " 1");
}

class OwnNetworkNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        // As root a network namespace alone; otherwise one inside a user namespace of the test's own, which the
        // system grants only to a process with a single thread, as this one is before its first test.
        if (unshare(CLONE_NEWNET) != 0) {
            const int asRoot = errno;
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
                std::fprintf(stderr,
                             "The remote-link tests share the machine's ports (no network namespace of their own: %s, "
                             "%s): a port found free may be taken by another program before the tool binds it.\n",
                             std::strerror(asRoot), std::strerror(errno));
                return;
            }
            ASSERT_TRUE(MapUserToItself(uid, gid))
                << "cannot map the user in its own user namespace: " << std::strerror(errno);
        }
        ASSERT_TRUE(remotetest::BringUpLoopback()) << "cannot bring up the loopback interface of the test's network";
    }
};

[[maybe_unused]] ::testing::Environment* const g_ownNetworkNamespace =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

}  // namespace
