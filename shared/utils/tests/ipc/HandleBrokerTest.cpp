// The handle broker: tokens resolve to descriptors of their own inside the process and, through the exporter's
// socket, in another process of the same user; refused tokens, silent clients and process exit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/TestFiles.h"
#include "logging/testing/Wait.h"
#include "shared/utils/HandleBroker.h"
#include "shared/utils/Paths.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

using qv::UniqueFd;
using qv::ipc::HandleBroker;
using qv::ipc::HandleToken;
using qvtest::Peer;
using qvtest::PeerProgram;

class HandleBrokerTest : public qvtest::IpcTest {};

UniqueFd MemoryWithText(const std::string& text) {
    UniqueFd fd(memfd_create("qv-test", MFD_CLOEXEC));
    EXPECT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
}

std::string TextOf(int fd) {
    char buffer[256];
    const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

ino_t InodeOf(int fd) {
    struct stat status {};
    fstat(fd, &status);
    return status.st_ino;
}

// The peer's answer to "export TEXT": its token.
HandleToken ExportFromPeer(Peer& peer, const std::string& text) {
    peer.Send("export " + text);
    const std::string line = peer.ReadLine();
    EXPECT_EQ(line.rfind("token ", 0), 0u) << line;
    return line.size() > 6 ? std::stoull(line.substr(6)) : 0;
}

TEST_F(HandleBrokerTest, ALocalTokenGivesEachCallerADescriptorOfItsOwn) {
    auto& broker = HandleBroker::Instance();
    UniqueFd memory = MemoryWithText("local texels");
    const ino_t inode = InodeOf(memory.Get());
    const int registeredFd = memory.Get();
    const HandleToken token = broker.Register(std::move(memory));
    ASSERT_NE(token, 0u);
    EXPECT_EQ(HandleBroker::TokenProcess(token), getpid());
    EXPECT_NE(token & 0xFFFFFFFFu, 0u);

    UniqueFd first = broker.Acquire(token);
    UniqueFd second = broker.Acquire(token);
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(first.Get(), registeredFd);
    EXPECT_EQ(InodeOf(first.Get()), inode);
    EXPECT_EQ(TextOf(second.Get()), "local texels");
    EXPECT_NE(fcntl(first.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(broker.ServedCount(token), 0u) << "only copies handed to other processes count";

    // Serials are never reused: the next token differs even after a release.
    EXPECT_TRUE(broker.Release(token));
    EXPECT_FALSE(broker.Release(token));
    qvtest::LogCapture capture;
    EXPECT_FALSE(broker.Acquire(token).Valid());
    const HandleToken next = broker.Register(MemoryWithText("next"));
    EXPECT_GT(next & 0xFFFFFFFFu, token & 0xFFFFFFFFu);
    EXPECT_TRUE(broker.Release(next));
    // The released object itself lives on while a copy is held.
    EXPECT_EQ(TextOf(first.Get()), "local texels");
}

TEST_F(HandleBrokerTest, TokensCrossProcessesBothWays) {
    Peer peer(PeerProgram(), {"handles"});
    const HandleToken peerToken = ExportFromPeer(peer, "from the peer");
    ASSERT_EQ(HandleBroker::TokenProcess(peerToken), peer.Pid());
    UniqueFd imported = HandleBroker::Instance().Acquire(peerToken);
    ASSERT_TRUE(imported.Valid());
    EXPECT_EQ(TextOf(imported.Get()), "from the peer");
    EXPECT_NE(fcntl(imported.Get(), F_GETFD) & FD_CLOEXEC, 0);

    const HandleToken ownToken = HandleBroker::Instance().Register(MemoryWithText("from the test"));
    peer.Send("import " + std::to_string(ownToken));
    EXPECT_EQ(peer.ReadLine(), "content from the test");
    EXPECT_EQ(HandleBroker::Instance().ServedCount(ownToken), 1u);
    peer.Send("import " + std::to_string(ownToken));
    EXPECT_EQ(peer.ReadLine(), "content from the test");
    EXPECT_EQ(HandleBroker::Instance().ServedCount(ownToken), 2u);
    // Released: refused to the peer from then on.
    ASSERT_TRUE(HandleBroker::Instance().Release(ownToken));
    EXPECT_EQ(HandleBroker::Instance().ServedCount(ownToken), 0u);
    peer.Send("import " + std::to_string(ownToken));
    EXPECT_EQ(peer.ReadLine(), "refused");
}

TEST_F(HandleBrokerTest, RefusesTokensItDidNotIssueOrHasReleased) {
    Peer peer(PeerProgram(), {"handles"});
    const HandleToken issued = ExportFromPeer(peer, "x");
    const HandleToken released = ExportFromPeer(peer, "y");
    peer.Send("release " + std::to_string(released));
    ASSERT_EQ(peer.ReadLine(), "released 1");
    const HandleToken peerNeverIssued = (issued & ~HandleToken{0xFFFFFFFFu}) | 0xFFFFFFu;
    const HandleToken ownNeverIssued = (HandleToken{static_cast<uint32_t>(getpid())} << 32) | 0xFFFFFFu;
    // A process of this user that runs no broker: the test's own parent shell, or init as a last resort.
    const HandleToken noBroker = HandleToken{static_cast<uint32_t>(getppid())} << 32 | 1;

    qvtest::LogCapture capture;
    for (const HandleToken token : {HandleToken{0}, peerNeverIssued, released, ownNeverIssued, noBroker}) {
        EXPECT_FALSE(HandleBroker::Instance().Acquire(token).Valid()) << std::hex << token;
    }
    // The broker serves on after refusing.
    UniqueFd still = HandleBroker::Instance().Acquire(issued);
    ASSERT_TRUE(still.Valid());
    EXPECT_EQ(TextOf(still.Get()), "x");
}

TEST_F(HandleBrokerTest, APeerThatSendsNothingOrTooLittleDoesNotStopTheBroker) {
    Peer peer(PeerProgram(), {"handles"});
    const HandleToken token = ExportFromPeer(peer, "served");
    const std::string path = HandleBroker::SocketPathOf(peer.Pid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto connectRaw = [&address] {
        UniqueFd raw(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(raw.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return raw;
    };
    UniqueFd silent = connectRaw();
    UniqueFd shortRequest = connectRaw();
    ASSERT_EQ(send(shortRequest.Get(), "abc", 3, MSG_NOSIGNAL), 3);
    shortRequest.Reset();

    // The silent client holds the broker for one bounded read at most; the request behind it is answered.
    UniqueFd imported = HandleBroker::Instance().Acquire(token);
    ASSERT_TRUE(imported.Valid());
    EXPECT_EQ(TextOf(imported.Get()), "served");
    // The silent client is dropped without an answer.
    char status = 0;
    EXPECT_EQ(recv(silent.Get(), &status, 1, 0), 0);
}

TEST_F(HandleBrokerTest, TheSocketIsPrivateAndGoesWhenTheProcessExits) {
    ASSERT_EQ(PrepareUserRuntimeDirectory(), 0);
    const std::string directory = GetUserRuntimeDirectory();
    struct stat status {};
    ASSERT_EQ(lstat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    Peer peer(PeerProgram(), {"handles"});
    ExportFromPeer(peer, "x");
    peer.Send("socket");
    const std::string path = HandleBroker::SocketPathOf(peer.Pid());
    ASSERT_EQ(peer.ReadLine(), "socket " + path);
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(path.rfind(directory, 0), 0u);

    peer.CloseInput();
    const int wait = peer.Wait();
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), 0);
    EXPECT_NE(lstat(path.c_str(), &status), 0);
}

// The fork happens in a peer process whose only other thread is its idle broker: forked from this test program, whose
// other threads may hold a lock at that moment (the sanitizer's allocator, the logger's), the child could wait on it
// for good.
TEST_F(HandleBrokerTest, AChildForkedWithoutExecServesItsOwnTokensAndLeavesTheParentsBroker) {
#if defined(__SANITIZE_THREAD__)
    // The child of a process with threads starts a serving thread of its own, which ThreadSanitizer cannot follow: it
    // ends such a child at once ("starting new threads after multi-threaded fork is not supported").
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#endif
    auto& broker = HandleBroker::Instance();
    Peer parent(PeerProgram(), {"handles"});
    const HandleToken parentToken = ExportFromPeer(parent, "the parent's");
    ASSERT_NE(parentToken, 0u);
    parent.Send("fork " + std::to_string(parentToken));
    const std::string childLine = parent.ReadLine();
    unsigned long long childToken = 0;
    int readParents = 0;
    ASSERT_EQ(std::sscanf(childLine.c_str(), "child %llu read-parents %d", &childToken, &readParents), 2) << childLine;
    EXPECT_EQ(readParents, 1);
    const pid_t childProcess = HandleBroker::TokenProcess(childToken);
    EXPECT_NE(childProcess, parent.Pid());
    UniqueFd fromChild = broker.Acquire(childToken);
    EXPECT_TRUE(fromChild.Valid());
    EXPECT_EQ(TextOf(fromChild.Get()), "the child's");
    parent.Send("end-child");
    const std::string exitLine = parent.ReadLine();
    int status = -1;
    ASSERT_EQ(std::sscanf(exitLine.c_str(), "child-exit %d", &status), 1) << exitLine;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The child's exit removed its own socket and left the parent's socket and serving thread alone.
    struct stat socketStatus {};
    EXPECT_NE(lstat(HandleBroker::SocketPathOf(childProcess).c_str(), &socketStatus), 0);
    EXPECT_EQ(lstat(HandleBroker::SocketPathOf(parent.Pid()).c_str(), &socketStatus), 0);
    UniqueFd fromParent = broker.Acquire(parentToken);
    EXPECT_TRUE(fromParent.Valid());
    EXPECT_EQ(TextOf(fromParent.Get()), "the parent's");
}

// A broker that takes the connection and never answers costs its bounded wait once: the token is barred, and a later
// import of it fails at once without asking again.
TEST_F(HandleBrokerTest, ATokenWhoseBrokerDidNotAnswerIsBarredAfterOneWait) {
    auto& broker = HandleBroker::Instance();
    Peer silent(PeerProgram(), {"silent-broker"});
    ASSERT_EQ(silent.ReadLine(), "listening");
    const HandleToken token = (static_cast<HandleToken>(silent.Pid()) << 32) | 1;
    qvtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(broker.Acquire(token).Valid());
    EXPECT_GE(std::chrono::steady_clock::now() - start, HandleBroker::kAnswerTimeout);
    EXPECT_TRUE(log.Mentions("did not answer")) << log.Dump();
    EXPECT_FALSE(broker.Acquire(token).Valid());
    EXPECT_FALSE(broker.Acquire(token).Valid());
    EXPECT_EQ(log.CountMentions("is barred: its broker did not answer"), 2) << log.Dump();
    silent.Send("count");
    EXPECT_EQ(silent.ReadLine(), "connections 1");
}

TEST_F(HandleBrokerTest, OnlyPeersOfTheSameUserAreServed) {
    EXPECT_TRUE(qv::ipc::IsPeerAllowed(geteuid()));
    EXPECT_FALSE(qv::ipc::IsPeerAllowed(geteuid() + 1));
    EXPECT_FALSE(qv::ipc::IsPeerAllowed(geteuid() == 0 ? 65534 : 0));
}

TEST_F(HandleBrokerTest, ManyCyclesLeaveNoDescriptorBehind) {
    auto& broker = HandleBroker::Instance();
    Peer peer(PeerProgram(), {"handles"});
    const HandleToken peerToken = ExportFromPeer(peer, "remote");
    // Warm up (the broker's socket and thread, the logger's files) before counting.
    broker.Release(broker.Register(MemoryWithText("warm")));
    broker.Acquire(peerToken);
    const int before = qvtest::OpenDescriptorCount();
    const size_t registeredBefore = broker.RegisteredCount();
    for (int i = 0; i < 1000; ++i) {
        const HandleToken token = broker.Register(MemoryWithText("cycle"));
        UniqueFd copy = broker.Acquire(token);
        ASSERT_TRUE(copy.Valid());
        ASSERT_TRUE(broker.Release(token));
        if (i % 10 == 0) {
            ASSERT_TRUE(broker.Acquire(peerToken).Valid());
        }
    }
    EXPECT_EQ(qvtest::OpenDescriptorCount(), before);
    EXPECT_EQ(broker.RegisteredCount(), registeredBefore);
}

}  // namespace
