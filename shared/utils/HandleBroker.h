// Names for file descriptors that another process may import: GPU memory, semaphores and plane textures cross a
// process as 64-bit tokens, never as raw descriptor numbers. token = (pid << 32) | a serial of the exporting
// process (from 1, never reused).
//
// The exporter registers one descriptor per exported object and keeps it until it releases the token. Inside the
// exporting process a token resolves locally; another process asks the exporter's broker: a Unix-domain socket
// "handles.<pid>" in the per-user runtime directory (0700), served by one thread. A client connects, the broker
// checks the peer's credentials (same user only), reads one token and answers with a copy of the descriptor
// (SCM_RIGHTS), or with a refusal for a token it did not issue or has released; one request per connection, each
// bounded in time. The socket is removed when the process exits normally.
//
// A child forked without exec starts with a broker of its own: the parent's registrations, socket and serving thread
// stay the parent's (the child neither stops that thread nor removes that socket when it exits), and the child's
// first registration serves on a socket of its pid.
//
// Every Acquire yields a new descriptor of the caller's own (close-on-exec): an import that succeeds consumes it,
// one that fails closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>

#include "shared/utils/RecentSet.h"
#include "shared/utils/UniqueFd.h"

namespace qv::ipc {

using HandleToken = uint64_t;

// The broker's rule for a peer: the same user as this process.
bool IsPeerAllowed(uid_t peerUid);

class HandleBroker {
public:
    // Bound on each step of a request (connecting, sending, receiving), on both sides.
    static constexpr std::chrono::milliseconds kRequestTimeout{1000};
    // How long a client waits for the answer.
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};
    // Tokens whose broker did not answer in time are refused at once from then on, so that a silent peer costs one
    // wait, not one per import; the most recent ones are remembered.
    static constexpr size_t kBarredTokenLimit = 256;

    // The broker of this process (made on first use, never destroyed; it stops serving at exit).
    static HandleBroker& Instance();

    // Takes the descriptor and names it; the broker starts serving on the first registration. 0, after an error
    // record, when the descriptor is not valid or the serials are used up. When the socket cannot be made the
    // token still resolves inside this process (an error record says so).
    HandleToken Register(UniqueFd fd);
    // Closes the registered descriptor; the token is refused from then on. False when it is not one of ours or was
    // released already.
    bool Release(HandleToken token);
    // A new descriptor of the object the token names: locally for tokens of this process, else from the exporting
    // process's broker. Not valid, after an error record, when the token is refused or cannot be reached, or was
    // barred (its broker did not answer within the bounds).
    UniqueFd Acquire(HandleToken token);

    // The process that issued the token.
    static pid_t TokenProcess(HandleToken token) { return static_cast<pid_t>(token >> 32); }
    // The socket path of a process's broker (empty when the runtime directory cannot be had).
    static std::string SocketPathOf(pid_t pid);
    // Descriptors registered and not released.
    size_t RegisteredCount() const;
    // Copies of the token's descriptor handed to other processes while it is registered (0 once released).
    uint64_t ServedCount(HandleToken token) const;
    // Stops serving and removes the socket; registrations stay and resolve locally. Called at exit.
    void Shutdown();

private:
    HandleBroker() = default;
    bool StartServing();  // with mutex_ held
    // The fork handlers: the mutex is held across the fork, so that the child gets the broker in a settled state.
    static void BeforeFork();
    static void InParentAfterFork();
    static void InChildAfterFork();
    void Serve();
    void ServeOne(int connection);
    UniqueFd AcquireLocal(HandleToken token);
    UniqueFd AcquireRemote(HandleToken token);
    UniqueFd AskBroker(HandleToken token, bool& silent);
    bool IsBarred(HandleToken token) const;
    void Bar(HandleToken token);

    mutable std::mutex mutex_;
    std::unordered_map<HandleToken, UniqueFd> registered_;
    std::unordered_map<HandleToken, uint64_t> served_;
    RecentSet<HandleToken> barred_{kBarredTokenLimit};
    uint32_t lastSerial_ = 0;
    bool serving_ = false;
    bool serveFailed_ = false;
    std::string socketPath_;
    UniqueFd listener_;
    UniqueFd wake_;  // an eventfd that ends the serving thread
    std::thread thread_;
};

}  // namespace qv::ipc
