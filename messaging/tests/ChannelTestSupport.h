// Fixtures of the channel tests and the channel benchmark: a stand-in for the server's shared-memory requests, a
// child process driven line by line, and a raw subscriber for published events.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"

namespace messagingtest {

// Answers the shared-memory requests of the server protocol on a raw ROUTER, and makes, names and keeps the
// objects of every block as the server does: data memory (file-backed when resizable), 8-byte generation memory
// and named mutex. Anything else is answered with qv.dov.Error.
class SharedMemoryResponder {
public:
    SharedMemoryResponder();
    ~SharedMemoryResponder();

    MessageAddress Address() const { return router->Address(); }
    // "SOCKET:127.0.0.1:<port>", for QV_DOV_ADDRESS.
    std::string AddressText() const { return Address().ToString(); }

    // A Create for a name the responder already holds is answered with qv.dov.Error (true) or with the held block.
    void RefuseSecondCreate(bool refuse);
    // Keeps a portable configuration for the block, as if an earlier Set had arrived.
    void MakePortable(const std::string& name);
    // Makes a block without a request, as another client of the server would.
    bool MakeBlock(const std::string& name, uint64_t size, bool resizable);
    // Sets a block's counter directly (the server's starting value).
    bool SetGeneration(const std::string& name, uint64_t value);
    std::optional<uint64_t> GetGeneration(const std::string& name);
    bool HasBlock(const std::string& name);
    // Types of every request received, in order.
    std::vector<std::string> RequestTypes() const;
    size_t CountRequests(const std::string& type) const;

private:
    struct Block {
        std::string memoryName;
        std::string generationName;
        std::string mutexName;
        uint64_t size = 0;
        bool resizable = false;
        int revision = 0;
        std::optional<qv::dov::PortableSharedMemoryConfiguration> configuration;
        std::vector<std::shared_ptr<SharedMemory>> memories;  // every revision stays while the responder lives
        std::shared_ptr<SharedMemory> generation;
        std::unique_ptr<SharedMutex> mutex;
    };

    Frames Answer(const Frames& request);
    // Under the mutex.
    Block* MakeBlockLocked(const std::string& name, uint64_t size, bool resizable);
    bool MakeMemoryRevision(const std::string& name, Block& block, uint64_t size);

    mutable std::mutex mutex;
    std::map<std::string, Block> blocks;
    std::vector<std::string> requestTypes;
    bool refuseSecondCreate = false;
    std::unique_ptr<ScriptedRouter> router;
};

// A child process with its standard input and output on pipes; lines go in and come out one at a time.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    int Pid() const { return pid; }
    bool WriteLine(const std::string& line);
    // The next output line that starts with the prefix (other lines are skipped), without the prefix; nothing
    // when none comes in time or the output ends.
    std::optional<std::string> ReadLine(const std::string& prefix, std::chrono::milliseconds timeout);
    // SIGKILL, then collects the child.
    void Kill();
    // Closes its input and waits; the exit code, or -1 when it had to be killed.
    int Finish(std::chrono::milliseconds timeout);

private:
    int pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
};

// An event sender and an event listener of one context on the same free loopback port, one binding and the other
// connecting; both null when no port could be had.
struct LoopbackEventPair {
    AMessagePipeEventSender* sender = nullptr;
    AMessagePipeEventListener* listener = nullptr;
};
LoopbackEventPair MakeLoopbackEventPair(AMessageContext* context, bool listenerBinds);

// Path of the helper program that the two-process tests drive.
std::string ChannelsHelperPath();

// A raw SUB bound on 127.0.0.1 that receives everything.
struct RawSubscriber {
    RawSubscriber();
    MessageAddress Address() const { return SocketAddress(port); }
    bool Receive(Frames& frames, std::chrono::milliseconds timeout) { return RecvFrames(socket, frames, timeout); }

    zmq::context_t context;
    zmq::socket_t socket;
    int port = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::string& name, const std::string& value);
    ~ScopedEnvironment();

private:
    std::string name;
    std::optional<std::string> previous;
};

}  // namespace messagingtest
