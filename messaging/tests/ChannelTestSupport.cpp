/*
 * Gives channel tests a server, a child process, an event pair, a raw subscriber and a temporary
 * environment variable to work against. The responder takes decoded request frames from its
 * router, matches the protobuf type name, and creates or looks up blocks in a map whose entries
 * own the shared objects. One mutex guards that map, the request log and the refusal flag, since
 * tests call in directly as well. The child process is spawned on two pipes, and its output passes
 * through a buffer that is cut into lines. Finishing or killing it collects its exit status, so no
 * zombie is left behind.
 */
#include "messaging/tests/ChannelTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dov.pb.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "shared/utils/SocketUtils.h"
#include "vdsrequests.pb.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the child the
// current environment, including values set by a live ScopedEnvironment.
extern char** environ;

namespace messagingtest {

namespace {

// Uses the same three-frame layout that Answer reads: an empty frame, the full type name, then the
// payload. Partial serialization skips the required-field check, so a message with unset fields
// can still be sent.
Frames AnswerWith(const google::protobuf::MessageLite& message) {
    return {"", message.GetTypeName(), message.SerializePartialAsString()};
}

Frames ErrorAnswer(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    return AnswerWith(error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

SharedMemoryResponder::SharedMemoryResponder() {
    // The handler captures this, so the object must stay at one address. The router is made in the
    // constructor body, when the mutex and the map already exist for the first request.
    router = std::make_unique<ScriptedRouter>([this](const Frames& request) { return Answer(request); });
}

SharedMemoryResponder::~SharedMemoryResponder() {
    router.reset();  // no request is answered while the blocks go
    // Taken only after the reset. Answer locks this same non-recursive mutex, so holding it during
    // the router's shutdown could block a handler that the shutdown waits for.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : blocks) {
        for (auto& memory : entry.second.memories) {
            memory->Close();
        }
        entry.second.generation->Close();
        entry.second.mutex->Close();
    }
    blocks.clear();
}

void SharedMemoryResponder::RefuseSecondCreate(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex);
    refuseSecondCreate = refuse;
}

// An unknown name is ignored without notice, so the block must be made first. Find and Get
// requests report the configuration until a Clear removes it or a Set replaces it.
void SharedMemoryResponder::MakePortable(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return;
    }
    qv::dov::PortableSharedMemoryConfiguration configuration;
    configuration.set_version(1);
    configuration.mutable_transmission()->set_value(1);
    configuration.mutable_transmission()->set_flag(true);
    found->second.configuration = configuration;
}

bool SharedMemoryResponder::MakeBlock(const std::string& name, uint64_t size, bool resizable) {
    std::lock_guard<std::mutex> lock(mutex);
    return MakeBlockLocked(name, size, resizable) != nullptr;
}

bool SharedMemoryResponder::SetGeneration(const std::string& name, uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return false;
    }
    void* view = found->second.generation->Attach(SharedMemory::ReadWrite);
    if (view == nullptr) {
        return false;
    }
    // Copies exactly the 8 bytes that MakeBlockLocked reserved for the counter, in the machine's
    // own byte order.
    std::memcpy(view, &value, sizeof(value));
    found->second.generation->Detach();
    return true;
}

// An empty result means an unknown block or a failed attach, which keeps both apart from a counter
// that is really 0.
std::optional<uint64_t> SharedMemoryResponder::GetGeneration(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return std::nullopt;
    }
    const void* view = found->second.generation->Attach(SharedMemory::Read);
    if (view == nullptr) {
        return std::nullopt;
    }
    uint64_t value = 0;
    std::memcpy(&value, view, sizeof(value));
    found->second.generation->Detach();
    return value;
}

bool SharedMemoryResponder::HasBlock(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks.count(name) != 0;
}

// Returns a copy made under the lock, so a test can walk it while new requests are being logged.
std::vector<std::string> SharedMemoryResponder::RequestTypes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requestTypes;
}

size_t SharedMemoryResponder::CountRequests(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const std::string& seen : requestTypes) {
        count += seen == type ? 1 : 0;
    }
    return count;
}

// Makes the next data memory under a fresh name: block "a" starts with "a.data.1" and its first
// resize gives "a.data.2". Earlier memories stay in the list. No bytes are copied from the old
// memory to the new one.
bool SharedMemoryResponder::MakeMemoryRevision(const std::string& name, Block& block, uint64_t size) {
    const std::string memoryName = name + ".data." + std::to_string(block.revision + 1);
    auto memory = SharedMemory::Make(memoryName, size, block.resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE);
    if (!memory->Create()) {
        return false;
    }
    // The block changes only after Create has succeeded, so a failed resize leaves its name, size
    // and revision as they were.
    ++block.revision;
    block.memoryName = memoryName;
    block.size = size;
    block.memories.push_back(memory);
    return true;
}

// The caller must hold the mutex, also while it uses the returned pointer. The block is built in a
// local and enters the map only when data memory, counter and named mutex all exist, so lookups
// never see a half-made one.
SharedMemoryResponder::Block* SharedMemoryResponder::MakeBlockLocked(const std::string& name, uint64_t size,
                                                                     bool resizable) {
    Block block;
    block.resizable = resizable;
    block.generationName = name + ".generation";
    block.mutexName = name + ".mutex";
    block.generation = SharedMemory::Make(block.generationName, 8, SharedMemory::PAGEFILE);
    block.mutex = std::make_unique<SharedMutex>(block.mutexName);
    if (!MakeMemoryRevision(name, block, size) || !block.generation->Create() || !block.mutex->Create()) {
        return nullptr;
    }
    // Map nodes do not move, so the pointer survives later insertions and ends only with its
    // entry.
    return &(blocks[name] = std::move(block));
}

// Dispatches on the type name, and every path returns an answer, so a client is not left waiting
// on a bad request. Requests with fewer than three frames are refused before they are logged.
Frames SharedMemoryResponder::Answer(const Frames& request) {
    if (request.size() < 3) {
        return ErrorAnswer("malformed request");
    }
    const std::string& type = request[1];
    const std::string& payload = request[2];
    // Held for the whole request, which is why the branches call MakeBlockLocked; MakeBlock would
    // lock the same mutex again.
    std::lock_guard<std::mutex> lock(mutex);
    // Logged before parsing and dispatch, so refused, unparsable and unknown requests count too.
    requestTypes.push_back(type);

    if (type == qv::dov::CreateServerSharedMemory::default_instance().GetTypeName()) {
        qv::dov::CreateServerSharedMemory create;
        if (!create.ParseFromString(payload)) {
            return ErrorAnswer("bad CreateServerSharedMemory");
        }
        Block* block = nullptr;
        if (auto found = blocks.find(create.name()); found != blocks.end()) {
            if (refuseSecondCreate) {
                return ErrorAnswer("shared memory " + create.name() + " already exists");
            }
            // The held block wins over the requested values: if it was made with size 100, a
            // second Create asking for 200 is answered with size 100.
            block = &found->second;
        } else {
            block = MakeBlockLocked(create.name(), create.size(), create.resizable());
        }
        if (block == nullptr) {
            return ErrorAnswer("could not create shared memory " + create.name());
        }
        qv::dov::CreateServerSharedMemory::Reply reply;
        reply.set_memory_name(block->memoryName);
        reply.set_generation_name(block->generationName);
        reply.set_mutex_name(block->mutexName);
        reply.set_size(block->size);
        reply.set_resizable(block->resizable);
        return AnswerWith(reply);
    }

    if (type == qv::dov::FindServerSharedMemory::default_instance().GetTypeName()) {
        qv::dov::FindServerSharedMemory find;
        if (!find.ParseFromString(payload)) {
            return ErrorAnswer("bad FindServerSharedMemory");
        }
        qv::dov::FindServerSharedMemory::Reply reply;
        auto found = blocks.find(find.name());
        // An unknown name is a normal answer here, with found false, empty names and size 0, not
        // an error.
        reply.set_found(found != blocks.end());
        reply.set_memory_name(found != blocks.end() ? found->second.memoryName : "");
        reply.set_generation_name(found != blocks.end() ? found->second.generationName : "");
        reply.set_mutex_name(found != blocks.end() ? found->second.mutexName : "");
        reply.set_size(found != blocks.end() ? found->second.size : 0);
        reply.set_resizable(found != blocks.end() && found->second.resizable);
        // Either the configuration or the not-portable mark is set, never both. An unknown block
        // is also marked not portable.
        if (found != blocks.end() && found->second.configuration) {
            reply.mutable_portable_configuration()->CopyFrom(*found->second.configuration);
        } else {
            reply.set_not_portable(true);
        }
        return AnswerWith(reply);
    }

    if (type == qv::dov::ResizeServerSharedMemory::default_instance().GetTypeName()) {
        qv::dov::ResizeServerSharedMemory resize;
        if (!resize.ParseFromString(payload)) {
            return ErrorAnswer("bad ResizeServerSharedMemory");
        }
        auto found = blocks.find(resize.name());
        if (found == blocks.end()) {
            return ErrorAnswer("no shared memory " + resize.name());
        }
        if (!found->second.resizable) {
            return ErrorAnswer("shared memory " + resize.name() + " is not resizable");
        }
        // Adds a revision even when the size is unchanged. Counter and mutex keep their names and
        // the counter is not touched, so the client learns the new memory name from this reply.
        if (!MakeMemoryRevision(resize.name(), found->second, resize.size())) {
            return ErrorAnswer("could not resize shared memory " + resize.name());
        }
        qv::dov::ResizeServerSharedMemory::Reply reply;
        reply.set_memory_name(found->second.memoryName);
        reply.set_generation_name(found->second.generationName);
        reply.set_mutex_name(found->second.mutexName);
        reply.set_size(found->second.size);
        return AnswerWith(reply);
    }

    if (type == qv::dov::SetPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
        qv::dov::SetPortableSharedMemoryConfiguration set;
        if (!set.ParseFromString(payload)) {
            return ErrorAnswer("bad SetPortableSharedMemoryConfiguration");
        }
        auto found = blocks.find(set.name());
        if (found == blocks.end()) {
            return ErrorAnswer("no shared memory " + set.name());
        }
        found->second.configuration = set.configuration();
        return AnswerWith(qv::dov::SetPortableSharedMemoryConfiguration::Reply());
    }

    if (type == qv::dov::ClearPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
        qv::dov::ClearPortableSharedMemoryConfiguration clear;
        if (!clear.ParseFromString(payload)) {
            return ErrorAnswer("bad ClearPortableSharedMemoryConfiguration");
        }
        // Clearing an unknown name succeeds, whereas Set answers it with an error.
        if (auto found = blocks.find(clear.name()); found != blocks.end()) {
            found->second.configuration.reset();
        }
        return AnswerWith(qv::dov::ClearPortableSharedMemoryConfiguration::Reply());
    }

    if (type == qv::dov::GetPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
        qv::dov::GetPortableSharedMemoryConfiguration get;
        if (!get.ParseFromString(payload)) {
            return ErrorAnswer("bad GetPortableSharedMemoryConfiguration");
        }
        auto found = blocks.find(get.name());
        if (found == blocks.end() || !found->second.configuration) {
            return AnswerWith(qv::dov::GetPortableSharedMemoryConfiguration::NotPortable());
        }
        qv::dov::GetPortableSharedMemoryConfiguration::Reply reply;
        reply.mutable_configuration()->CopyFrom(*found->second.configuration);
        return AnswerWith(reply);
    }

    return ErrorAnswer("Command [ " + type + " ] is not implemented.");
}

// ---------------------------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold
    // a write end of its own input and never see it end. The dup2 copies on 0 and 1 do not carry
    // the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the program, and
    // the list must not be empty.
    const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If the parent kept the write end of the output pipe,
    // ReadLine would never see the end of output.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return;
    }
    pid = child;
    input = toChild[1];
    output = fromChild[0];
}

ChildProcess::~ChildProcess() {
    if (pid > 0) {
        Kill();
    }
    if (input >= 0) {
        close(input);
    }
    if (output >= 0) {
        close(output);
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (input < 0) {
        return false;
    }
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        // A pipe may accept only part of the text, so the loop goes on from the first unwritten
        // byte, and an interrupted call is repeated.
        const ssize_t rc = write(input, text.data() + written, text.size() - written);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        written += static_cast<size_t>(rc);
    }
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t end;
        // With "log\nOK 5\nre" buffered and the prefix "OK ", this drops "log", returns "5" and
        // keeps "re" for the next call. Skipped lines are gone for later calls with another
        // prefix.
        while ((end = buffered.find('\n')) != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line.substr(prefix.size());
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked after the buffer, so a complete line already read is returned even with a zero
        // timeout.
        if (output < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        pollfd item{output, POLLIN, 0};
        const int ready = poll(&item, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t got = read(output, chunk, sizeof(chunk));
        if (got <= 0) {
            close(output);
            output = -1;
            // The next pass finds no full line and stops at the closed output. A last piece
            // without a newline is not returned.
            continue;
        }
        buffered.append(chunk, static_cast<size_t>(got));
    }
}

void ChildProcess::Kill() {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the killed child is collected, repeating the call when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once collected, the number may be reused by another process, so it is forgotten and a
    // further Kill does nothing. The pipes stay open, so remaining output can still be read.
    pid = -1;
}

int ChildProcess::Finish(std::chrono::milliseconds timeout) {
    if (pid <= 0) {
        return -1;
    }
    if (input >= 0) {
        // End of input tells a child that reads to the end to exit by itself. Its output is not
        // drained here, so a child blocked on a full pipe runs into the timeout.
        close(input);
        input = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            // Death by a signal also gives -1, so only 0 and above are real exit codes.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    return -1;
}

LoopbackEventPair MakeLoopbackEventPair(AMessageContext* context, bool listenerBinds) {
    LoopbackEventPair pair;
    unsigned port = 0;
    if (!GetEphemeralPort(port)) {
        return pair;
    }
    const MessageAddress address = SocketAddress(static_cast<int>(port));
    AMessagePipeProvider* provider = context->GetPipeProvider();
    // The two calls get opposite flags: with listenerBinds true the listener gets 0 and the sender
    // 1, otherwise the reverse. The listener is made first in both cases.
    pair.listener = provider->GetEventListener(address, "", listenerBinds ? 0 : 1);
    pair.sender = provider->GetEventSender(address, "", listenerBinds ? 1 : 0);
    return pair;
}

std::string ChannelsHelperPath() {
    return QV_CHANNELS_HELPER_PATH;
}

// ---------------------------------------------------------------------------------------------------------------

RawSubscriber::RawSubscriber() : socket(context, zmq::socket_type::sub) {
    // A SUB socket drops everything until it has a subscription, so this comes before the bind
    // lets a publisher connect.
    socket.set(zmq::sockopt::subscribe, "");
    port = BindLoopback(socket);
}

ScopedEnvironment::ScopedEnvironment(const std::string& name_, const std::string& value) : name(name_) {
    if (const char* old = std::getenv(name.c_str())) {
        // Copied at once, because the setenv below may invalidate the pointer from getenv. No
        // previous value means the variable was unset, which differs from set but empty.
        previous = old;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

// Objects for the same variable must end in reverse order of creation, as nested scopes do, or an
// older value is put back too late.
ScopedEnvironment::~ScopedEnvironment() {
    if (previous) {
        setenv(name.c_str(), previous->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace messagingtest
