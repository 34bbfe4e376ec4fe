/*
 * Issues tokens for descriptors and turns a token back into a fresh descriptor, by duplicating it
 * in this process or by asking another process over a Unix-domain socket. Register stores the
 * descriptor and starts the serving thread when needed; Serve takes connections one by one, and
 * ServeOne answers from the table that Register and Release change. Acquire picks the local or the
 * remote path by the process id in the token. One mutex guards the tables and flags; it is not
 * held while a client waits for another broker or while Shutdown joins the thread.
 */
#include "shared/utils/HandleBroker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/Paths.h"

namespace qv::ipc {

namespace {

// A status byte goes with the answer because SCM_RIGHTS on a stream socket needs at least one byte
// of ordinary data to travel with.
constexpr char kGranted = 'Y';
constexpr char kRefused = 'N';

// Whole seconds are split off because tv_usec must stay below one million: 1500 ms becomes 1 s and
// 500000 us.
timeval ToTimeval(std::chrono::milliseconds duration) {
    timeval value{};
    value.tv_sec = duration.count() / 1000;
    value.tv_usec = (duration.count() % 1000) * 1000;
    return value;
}

// Only the receive bound varies, as a client waits longer for its answer than the broker waits for
// a token. The send bound also limits connect, which on a Unix-domain socket blocks while the
// listener's backlog is full.
void SetTimeouts(int socketFd, std::chrono::milliseconds receive) {
    const timeval sending = ToTimeval(HandleBroker::kRequestTimeout);
    const timeval receiving = ToTimeval(receive);
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &receiving, sizeof receiving);
    setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &sending, sizeof sending);
}

// sun_path has a fixed size, 108 bytes on Linux, and must hold the terminating zero too, so 107
// characters fit and 108 are refused. SocketPathOf returns an empty path on failure, which is
// refused here as well.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        QV_LOG_ERROR("Handle broker socket path is unusable: %s", path.c_str());
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel supplies these credentials, not the peer. On the connecting side they describe the
// process that called listen, which lets AskBroker compare its pid with the one in the token.
bool PeerCredentials(int socketFd, ucred& credentials) {
    socklen_t length = sizeof credentials;
    return getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials;
}

// Reads exactly `size` bytes; false at the end of the stream, on a time-out or an error.
bool ReadExactly(int socketFd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        // recv may deliver only part of the data, so the loop goes on from where it stopped. Zero
        // means that the peer closed its end; a time-out arrives as -1 with EAGAIN.
        const ssize_t got = recv(socketFd, bytes + done, size - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

void StopAtExit() {
    HandleBroker::Instance().Shutdown();
}

}  // namespace

// Compares effective users and makes no exception for root. Both ends apply the rule: ServeOne to
// its clients, AskBroker to the broker it reached.
bool IsPeerAllowed(uid_t peerUid) {
    return peerUid == geteuid();
}

HandleBroker& HandleBroker::Instance() {
    // Never destroyed: users may still release tokens while static objects go; the socket goes at exit.
    static HandleBroker* broker = [] {
        auto* made = new HandleBroker();
        std::atexit(StopAtExit);
        pthread_atfork(BeforeFork, InParentAfterFork, InChildAfterFork);
        return made;
    }();
    return *broker;
}

// Waits until no other thread holds the mutex. Otherwise a fork at the wrong moment would leave it
// locked for good in the child, where the thread that holds it does not exist.
void HandleBroker::BeforeFork() {
    Instance().mutex_.lock();
}

void HandleBroker::InParentAfterFork() {
    Instance().mutex_.unlock();
}

// Runs with the mutex that BeforeFork locked. thread_ is built anew in place because assigning to
// or destroying a joinable std::thread ends the program. lastSerial_ may go on counting, since the
// child's tokens carry another pid.
void HandleBroker::InChildAfterFork() {
    HandleBroker& broker = Instance();
    // Only the forking thread came along: the serving thread is the parent's, so its handle is dropped without a
    // join; the socket and the wake-up event are the parent's too (closing the child's copies leaves them to it).
    new (&broker.thread_) std::thread();
    // With serving_ false, the Shutdown that also runs at the child's exit returns at once and
    // leaves the parent's socket file alone. Clearing serveFailed_ lets the child try to serve
    // even if the parent could not.
    broker.serving_ = false;
    broker.serveFailed_ = false;
    broker.socketPath_.clear();
    broker.listener_.Reset();
    broker.wake_.Reset();
    // The parent's tokens name the parent: the child reaches them through the parent's broker like any process.
    broker.registered_.clear();
    broker.served_.clear();
    broker.mutex_.unlock();
}

HandleToken HandleBroker::Register(UniqueFd fd) {
    if (!fd.Valid()) {
        QV_LOG_ERROR("Refusing to register an invalid descriptor");
        return 0;
    }
    std::lock_guard lock(mutex_);
    // Counting past the largest 32-bit value would wrap to 0 and then repeat tokens that may still
    // be in use.
    if (lastSerial_ == UINT32_MAX) {
        QV_LOG_ERROR("No handle tokens left in this process");
        return 0;
    }
    // The lock is held here, so two first registrations cannot both start a thread. A failed start
    // is remembered, and later registrations do not repeat the attempt.
    if (!serving_ && !serveFailed_ && !StartServing()) {
        serveFailed_ = true;
        QV_LOG_ERROR("Handle broker cannot serve other processes: tokens resolve inside this process only");
    }
    // The serial is raised before use, so it starts at 1 and no token equals 0, the failure value.
    // For pid 1234 the first token is 0x4d200000001: 1234 is 0x4d2 in the upper half, 1 in the
    // lower.
    const HandleToken token = (static_cast<HandleToken>(static_cast<uint32_t>(getpid())) << 32) | ++lastSerial_;
    registered_.emplace(token, std::move(fd));
    return token;
}

bool HandleBroker::Release(HandleToken token) {
    // Declared outside the locked block, so the descriptor is closed after the mutex is released
    // and a slow close holds up no other thread.
    UniqueFd closing;
    {
        std::lock_guard lock(mutex_);
        const auto entry = registered_.find(token);
        if (entry == registered_.end()) {
            return false;
        }
        closing = std::move(entry->second);
        registered_.erase(entry);
        served_.erase(token);
    }
    return true;
}

size_t HandleBroker::RegisteredCount() const {
    std::lock_guard lock(mutex_);
    return registered_.size();
}

uint64_t HandleBroker::ServedCount(HandleToken token) const {
    std::lock_guard lock(mutex_);
    const auto entry = served_.find(token);
    return entry == served_.end() ? 0 : entry->second;
}

UniqueFd HandleBroker::Acquire(HandleToken token) {
    if (token == 0) {
        QV_LOG_ERROR("Invalid handle token 0");
        return {};
    }
    if (TokenProcess(token) == getpid()) {
        return AcquireLocal(token);
    }
    return AcquireRemote(token);
}

UniqueFd HandleBroker::AcquireLocal(HandleToken token) {
    std::lock_guard lock(mutex_);
    const auto entry = registered_.find(token);
    if (entry == registered_.end()) {
        QV_LOG_ERROR("Handle token 0x%llx was not issued here or was released", static_cast<unsigned long long>(token));
        return {};
    }
    // Duplicated under the lock, so that a Release on another thread cannot close the original
    // first. F_DUPFD_CLOEXEC sets close-on-exec in the same step, leaving no gap in which a fork
    // and exec could inherit the copy.
    UniqueFd copy(fcntl(entry->second.Get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid()) {
        QV_LOG_ERROR("Failed to duplicate the descriptor of token 0x%llx: %s", static_cast<unsigned long long>(token),
                     std::strerror(errno));
    }
    return copy;
}

bool HandleBroker::IsBarred(HandleToken token) const {
    std::lock_guard lock(mutex_);
    return barred_.Contains(token);
}

void HandleBroker::Bar(HandleToken token) {
    std::lock_guard lock(mutex_);
    barred_.Add(token);
}

// The mutex is taken only inside IsBarred and Bar, not across AskBroker, which can block for
// seconds and would stall Register, Release and ServeOne. Only silence bars a token; after a
// refusal the next Acquire asks again.
UniqueFd HandleBroker::AcquireRemote(HandleToken token) {
    const auto tokenText = static_cast<unsigned long long>(token);
    if (IsBarred(token)) {
        QV_LOG_ERROR("Handle token 0x%llx is barred: its broker did not answer", tokenText);
        return {};
    }
    bool silent = false;
    UniqueFd received = AskBroker(token, silent);
    if (silent) {
        QV_LOG_ERROR("Handle broker of process %d did not answer for token 0x%llx within %lld ms: the token is barred",
                     static_cast<int>(TokenProcess(token)), tokenText, static_cast<long long>(kAnswerTimeout.count()));
        Bar(token);
    }
    return received;
}

// Makes one connection for one token. silent becomes true only where a time-out ended a step; it
// must come in as false, because several early returns leave it untouched.
UniqueFd HandleBroker::AskBroker(HandleToken token, bool& silent) {
    const auto tokenText = static_cast<unsigned long long>(token);
    const pid_t exporter = TokenProcess(token);
    sockaddr_un address{};
    if (exporter <= 0 || !MakeAddress(SocketPathOf(exporter), address)) {
        QV_LOG_ERROR("Handle token 0x%llx names no process", tokenText);
        return {};
    }
    UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.Valid()) {
        QV_LOG_ERROR("Failed to create a socket: %s", std::strerror(errno));
        return {};
    }
    // The broker serves one connection at a time, each for one bounded request: the answer may wait behind a few.
    SetTimeouts(connection.Get(), HandleBroker::kAnswerTimeout);
    if (connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        silent = errno == EAGAIN;  // its backlog stayed full for the whole bound
        QV_LOG_ERROR("No handle broker of process %d for token 0x%llx: %s", static_cast<int>(exporter), tokenText,
                     std::strerror(errno));
        return {};
    }
    ucred credentials{};
    // The same user is not enough: the pid must match the token too, so that another process found
    // at that path is turned away before the token is sent.
    if (!PeerCredentials(connection.Get(), credentials) || !IsPeerAllowed(credentials.uid) ||
        credentials.pid != exporter) {
        QV_LOG_ERROR("Handle broker for token 0x%llx is not process %d of this user", tokenText,
                     static_cast<int>(exporter));
        return {};
    }
    // The token travels as raw bytes, which works because both ends run on one machine.
    // MSG_NOSIGNAL turns a broker that hung up into an error return instead of a SIGPIPE.
    if (send(connection.Get(), &token, sizeof token, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof token)) {
        silent = errno == EAGAIN || errno == EWOULDBLOCK;
        QV_LOG_ERROR("Failed to send handle token 0x%llx: %s", tokenText, std::strerror(errno));
        return {};
    }
    char status = 0;
    iovec part{&status, 1};
    // One descriptor is expected, but there is room for four, so that extra ones arrive and are
    // closed below. More than fit set MSG_CTRUNC, which fails the request.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(connection.Get(), &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // A broker that closes without answering gives 0, not -1, and so counts as a refusal rather
    // than as silence.
    silent = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // Every descriptor that came along is ours to close, whatever the answer says.
    UniqueFd received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The header's length is taken off first: on 64-bit Linux one descriptor has a cmsg_len of
        // 20, less 16, divided by 4, which is 1.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            UniqueFd owned(fd);
            if (!received.Valid()) {
                received = std::move(owned);
            }
        }
    }
    if (got != 1 || status != kGranted || !received.Valid() || (message.msg_flags & MSG_CTRUNC) != 0) {
        if (!silent) {
            QV_LOG_ERROR("Handle broker of process %d refused token 0x%llx", static_cast<int>(exporter), tokenText);
        }
        return {};
    }
    return received;
}

std::string HandleBroker::SocketPathOf(pid_t pid) {
    if (const int error = PrepareUserRuntimeDirectory(); error != 0) {
        QV_LOG_ERROR("Failed to prepare the runtime directory %s: %s", GetUserRuntimeDirectory().c_str(),
                     std::strerror(error));
        return {};
    }
    return GetUserRuntimeDirectory() + "handles." + std::to_string(pid);
}

// Runs inside Register with the mutex held. serving_ is set only once the thread exists, so a
// false return leaves no thread to join.
bool HandleBroker::StartServing() {
    socketPath_ = SocketPathOf(getpid());
    sockaddr_un address{};
    if (!MakeAddress(socketPath_, address)) {
        return false;
    }
    // Non-blocking, so that accept4 returns at once if the client left between poll and accept,
    // and the thread goes back to watching wake_.
    listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_.Valid() || !wake_.Valid()) {
        QV_LOG_ERROR("Failed to create the handle broker socket: %s", std::strerror(errno));
        return false;
    }
    // A socket left by an earlier process of the same pid that did not exit normally.
    unlink(socketPath_.c_str());
    // The order matters: bind creates the file, chmod narrows it to this user, and only listen
    // lets clients connect.
    if (bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socketPath_.c_str(), 0600) != 0 || listen(listener_.Get(), 16) != 0) {
        QV_LOG_ERROR("Failed to serve handles on %s: %s", socketPath_.c_str(), std::strerror(errno));
        unlink(socketPath_.c_str());
        listener_.Reset();
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    serving_ = true;
    return true;
}

void HandleBroker::Serve() {
    for (;;) {
        pollfd waits[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_LOG_ERROR("Handle broker stops: %s", std::strerror(errno));
            return;
        }
        // Checked before the listener, so clients still in the backlog do not delay Shutdown.
        if (waits[1].revents != 0) {
            return;
        }
        UniqueFd connection(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.Valid()) {
            ServeOne(connection.Get());
        }
    }
}

void HandleBroker::ServeOne(int connection) {
    // accept4 leaves the connection blocking; each step below is bounded by the time-outs.
    SetTimeouts(connection, kRequestTimeout);
    ucred credentials{};
    if (!PeerCredentials(connection, credentials) || !IsPeerAllowed(credentials.uid)) {
        QV_LOG_WARNING("Handle broker refuses a request of user %u", static_cast<unsigned>(credentials.uid));
        return;
    }
    // Read before the mutex is taken, so a client that is slow to send does not block Register,
    // Release or Acquire.
    HandleToken token = 0;
    if (!ReadExactly(connection, &token, sizeof token)) {
        QV_LOG_WARNING("Handle broker got no token from process %d", static_cast<int>(credentials.pid));
        return;
    }
    char status = kRefused;
    iovec part{&status, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The descriptor is sent under the mutex, so that a concurrent Release cannot close it meanwhile.
    std::lock_guard lock(mutex_);
    const auto entry = registered_.find(token);
    if (entry != registered_.end()) {
        status = kGranted;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = entry->second.Get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    } else {
        QV_LOG_WARNING("Handle broker refuses token 0x%llx of process %d: not issued or released",
                       static_cast<unsigned long long>(token), static_cast<int>(credentials.pid));
    }
    if (sendmsg(connection, &message, MSG_NOSIGNAL) != 1) {
        QV_LOG_WARNING("Handle broker failed to answer process %d: %s", static_cast<int>(credentials.pid),
                       std::strerror(errno));
    } else if (status == kGranted) {
        // Counted only after the answer went out. The lock is still held, so Release cannot remove
        // the token in between and leave a stray count behind.
        ++served_[token];
    }
}

// Signals the thread under the lock, joins it without the lock, then cleans up. ServeOne takes the
// mutex, so joining with it held could deadlock; the descriptors are closed after the join because
// Serve polls them until it ends.
void HandleBroker::Shutdown() {
    std::thread serving;
    {
        std::lock_guard lock(mutex_);
        if (!serving_) {
            return;
        }
        serving_ = false;
        // An eventfd takes eight-byte writes; a non-zero value makes it readable, which ends the
        // poll in Serve.
        const uint64_t one = 1;
        if (write(wake_.Get(), &one, sizeof one) != sizeof one) {
            QV_LOG_ERROR("Failed to stop the handle broker: %s", std::strerror(errno));
        }
        serving = std::move(thread_);
    }
    if (serving.joinable()) {
        serving.join();
    }
    std::lock_guard lock(mutex_);
    unlink(socketPath_.c_str());
    listener_.Reset();
    wake_.Reset();
    // With both flags false, a later Register starts serving again on a new socket.
    serveFailed_ = false;
}

}  // namespace qv::ipc
