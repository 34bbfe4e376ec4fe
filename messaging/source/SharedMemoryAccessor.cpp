// The accessor's life with the server: creating, finding, resizing and configuring a block, and opening its three
// objects. Locking and generations: SharedMemoryLocking.cpp.
#include "messaging/include/SharedMemoryAccessor.h"

#include "dov.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "vdsrequests.pb.h"

// Opens nothing yet: the block is found or created on first use, through Exists() or Create(). The
// registry lookup is only needed for the address to which the write unlock sends its modification
// events; without an event sender, locking and the channel still work but no such event goes out.
SharedMemoryAccessor::SharedMemoryAccessor(AMessagePipeRequestReply* pipe, const std::string& name_, bool resizable_)
    : requestReplyPipe(pipe), name(name_), resizable(resizable_) {
    if (pipe == nullptr) {
        return;
    }
    AMessageContext* context = pipe->GetContext();
    ServerDescriptor server;
    if (context != nullptr && ServerRegistry::GetDefaultRegistry().FindServerByAddress(
                                  context->GetAddress(), server, kRegistryLockTimeoutMs, nullptr)) {
        eventSender = context->GetPipeProvider()->GetEventSender(server.memoryEventAddress, std::string(), 1);
    } else {
        QV_LOG_WARNING("Did not find server for shared memory event sending!");
    }
}

// Attaches to a block whose names are already known, without a server pipe. The result of Init()
// is not reported here; Exists() tells whether the block is usable.
SharedMemoryAccessor::SharedMemoryAccessor(const std::string& name_, const std::string& memoryName, uint64_t size,
                                           const std::string& generationName, const std::string& mutexName,
                                           bool resizable_)
    : name(name_), resizable(resizable_) {
    Init(memoryName, size, generationName, mutexName);
}

// The lock must go back before CloseObjects() closes the mutex. The plain unlock is used, so a
// write still in progress is neither counted nor announced.
SharedMemoryAccessor::~SharedMemoryAccessor() {
    if (locked) {
        Unlock();
    }
    if (initialized) {
        CloseObjects();
    }
    generation.reset();
    memory.reset();
}

// Closes the objects but keeps the pointers, so the names and the size stay readable.
void SharedMemoryAccessor::CloseObjects() {
    if (generation) {
        generation->Close();
    }
    if (memory) {
        memory->Close();
    }
    mutex.Close();
    initialized = false;
}

std::string SharedMemoryAccessor::GetMemoryName() const {
    return memory ? memory->GetName() : std::string();
}

std::string SharedMemoryAccessor::GetGenerationName() const {
    return generation ? generation->GetName() : std::string();
}

// Opens the mutex, the data memory and the generation counter, in that order. A failure closes
// what was opened before it and leaves initialized false, so a half-open set is not taken for a
// usable one. Empty names are refused before anything is touched, which leaves the current objects
// and lock as they were.
bool SharedMemoryAccessor::Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                const std::string& mutexName) {
    if (memoryName.empty() || generationName.empty() || mutexName.empty()) {
        QV_LOG_ERROR("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names");
        return false;
    }
    if (locked) {
        // Reopening drops the objects under a held lock: give the lock back first.
        Unlock();
    }

    mutex = SharedMutex(mutexName);
    if (!mutex.Open()) {
        initialized = false;
        return false;
    }

    // The objects only open what the server made. Each open checks that the object is there, belongs to this user
    // and is at least as large as named, so that no access through a mapping can fall outside the object.
    const int memoryType = resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE;
    // Reuses the object when it describes the very same file-backed block. Reset() drops memory
    // beforehand, so this applies only when Init() runs without it, as from Exists().
    const bool keepMemory = resizable && memory && memory->GetType() == SharedMemory::FILE &&
                            memory->GetName() == memoryName && memory->GetSize() == size;
    if (keepMemory) {
        memory->Close();
    } else {
        memory = SharedMemory::Make(memoryName, size, memoryType);
    }
    if (!memory->Open()) {
        mutex.Close();
        initialized = false;
        return false;
    }

    // The counter has a fixed size, so unlike the data memory its name alone decides whether the
    // object can be reused.
    if (generation && generation->GetName() != generationName) {
        generation->Close();
        generation.reset();
    }
    if (generation) {
        generation->Close();
    } else {
        generation = SharedMemory::Make(generationName, kGenerationBytes, SharedMemory::PAGEFILE);
    }
    if (!generation->Open()) {
        memory->Close();
        mutex.Close();
        initialized = false;
        return false;
    }

    initialized = true;
    return true;
}

// More than a query: with a pipe but no open block it asks the server through Reset(), and may
// wait for the answer. Without a pipe it can only reopen the objects it already knows.
bool SharedMemoryAccessor::Exists() {
    if (name.empty()) {
        return false;
    }
    if (requestReplyPipe != nullptr) {
        if (memory && generation && initialized) {
            return true;
        }
        return Reset();
    }
    if (!initialized && memory && generation) {
        return Init(memory->GetName(), memory->GetSize(), generation->GetName(), mutex.GetName());
    }
    if (memory && generation && !memory->GetName().empty() && !generation->GetName().empty()) {
        return true;
    }
    QV_LOG_ERROR("Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided");
    return false;
}

// Sends no request while a memory object is present, so a resize made by another process shows
// only after a Reset(). Returns 0 when no block can be found.
uint64_t SharedMemoryAccessor::GetSize() {
    if (!memory && !Exists()) {
        return 0;
    }
    return memory ? memory->GetSize() : 0;
}

// Asks the server for a block and opens what the reply names. Both the send and the receive wait
// without limit. Success does not promise the requested size, since an existing block of this name
// is taken over as it is; callers compare GetSize() afterwards.
bool SharedMemoryAccessor::Create(uint64_t size, const qv::dov::PortableSharedMemoryConfiguration* configuration) {
    if (requestReplyPipe == nullptr) {
        return false;
    }
    qv::dov::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(resizable);
    if (!MessageUtils::Send(requestReplyPipe, request, kWaitForever, nullptr)) {
        QV_LOG_ERROR("Failed to create shared memory");
        return false;
    }
    qv::dov::CreateServerSharedMemory::Reply reply;
    qv::dov::Error error;
    if (!MessageUtils::ReceiveOneOf(requestReplyPipe, reply, error, kWaitForever, nullptr)) {
        QV_LOG_ERROR("Failed to create shared memory");
        return false;
    }
    // IsInitialized() is protobuf's test that the required fields are set; here it tells an Error
    // answer from a normal reply.
    if (error.IsInitialized()) {
        // The server refuses a second block of one name: use the one it already holds.
        if (Reset()) {
            // The block found may carry a configuration from earlier, so a null one is sent on as
            // well, to clear it.
            return SetConfiguration(configuration);
        }
        QV_LOG_ERROR("Failed to create shared memory: %s", PeerText(error.message()).c_str());
        return false;
    }
    // The server has the last word on resizable. It must be stored before Init(), which chooses
    // between a file and a pagefile object by it.
    resizable = reply.resizable();
    if (configuration != nullptr) {
        SetConfiguration(configuration);
    } else {
        // Only the local flag is set, with no request to the server. While it is false, readers do
        // not wait for a generation and the write unlock sends no modification event.
        portable = false;
    }
    return Init(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Looks the block up by name and reopens it under the names and size the server gives now. If the
// request fails or the block is not found, the objects already open stay as they are.
bool SharedMemoryAccessor::Reset() {
    if (requestReplyPipe == nullptr) {
        QV_LOG_WARNING("Failed to discover shared memory");
        return false;
    }
    qv::dov::FindServerSharedMemory request;
    request.set_name(name);
    if (!MessageUtils::Send(requestReplyPipe, request, kWaitForever, nullptr)) {
        QV_LOG_WARNING("Failed to discover shared memory");
        return false;
    }
    qv::dov::FindServerSharedMemory::Reply reply;
    if (!MessageUtils::Receive(requestReplyPipe, reply, kWaitForever, nullptr)) {
        QV_LOG_WARNING("Failed to discover shared memory");
        return false;
    }
    // Not logged, as a block that has not been created yet is an ordinary answer.
    if (!reply.found()) {
        return false;
    }
    // Both flags are refreshed before reopening, because another process may have created or
    // configured the block.
    resizable = reply.resizable();
    portable = reply.has_portable_configuration();
    return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Drops both objects so that Init() has to make new ones and no mapping of the old block is kept.
// Pointers obtained from Lock() are invalid afterwards, and a held lock is given back.
bool SharedMemoryAccessor::Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                 const std::string& mutexName) {
    if (locked) {
        Unlock();
    }
    if (generation) {
        QV_LOG_VERBOSE("Closing shared memory generation object and clearing shared ptr");
        generation->Close();
        generation.reset();
    }
    if (memory) {
        QV_LOG_VERBOSE("Closing shared memory object and clearing shared ptr");
        memory->Close();
        memory.reset();
    }
    initialized = false;
    return Init(memoryName, size, generationName, mutexName);
}

// Has the server resize the block, then reopens it. A lock held before the call is gone after a
// successful resize, so callers must lock again and fetch a new pointer.
bool SharedMemoryAccessor::Resize(uint64_t newSize) {
    if (!resizable) {
        QV_LOG_ERROR("Shared memory buffer %s is not resizable", name.c_str());
        return false;
    }
    if (requestReplyPipe == nullptr) {
        return false;
    }
    if (!Exists()) {
        QV_LOG_INFO("Shared memory %s did not exist, so Resize() will call Create() instead", name.c_str());
        // The block created here is non-portable, since no configuration is passed.
        return Create(newSize, nullptr);
    }
    QV_LOG_VERBOSE("Asking DOV to resize shared memory buffer for %s to %llu", name.c_str(),
                   static_cast<unsigned long long>(newSize));
    qv::dov::ResizeServerSharedMemory request;
    request.set_name(name);
    request.set_size(newSize);
    qv::dov::ResizeServerSharedMemory::Reply reply;
    qv::dov::Error error;
    if (!MessageUtils::SendReceive(requestReplyPipe, request, reply, error, kServerRequestTimeoutMs, nullptr)) {
        QV_LOG_ERROR("Failed to resize shared memory (comms error)");
        return false;
    }
    if (error.IsInitialized()) {
        QV_LOG_ERROR("Failed to resize shared memory for %s to %llu: %s", name.c_str(),
                     static_cast<unsigned long long>(newSize), PeerText(error.message()).c_str());
        return false;
    }
    // The names and size come from the reply, not from newSize or the old objects, so a block that
    // the server has replaced or sized differently is opened correctly.
    return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// A configuration makes the block portable, null makes it non-portable. The local flag changes
// only after the server has answered, so a failed request leaves it at its last known value.
bool SharedMemoryAccessor::SetConfiguration(const qv::dov::PortableSharedMemoryConfiguration* configuration) {
    if (requestReplyPipe == nullptr) {
        return false;
    }
    if (configuration != nullptr) {
        QV_LOG_INFO("Marking shared memory '%s' as portable", name.c_str());
        qv::dov::SetPortableSharedMemoryConfiguration request;
        request.set_name(name);
        request.mutable_configuration()->CopyFrom(*configuration);
        qv::dov::SetPortableSharedMemoryConfiguration::Reply reply;
        if (!MessageUtils::SendReceive(requestReplyPipe, request, reply, kServerRequestTimeoutMs, nullptr)) {
            return false;
        }
        portable = true;
        return true;
    }
    QV_LOG_INFO("Marking shared memory '%s' as non-portable", name.c_str());
    qv::dov::ClearPortableSharedMemoryConfiguration request;
    request.set_name(name);
    qv::dov::ClearPortableSharedMemoryConfiguration::Reply reply;
    if (!MessageUtils::SendReceive(requestReplyPipe, request, reply, kServerRequestTimeoutMs, nullptr)) {
        return false;
    }
    portable = false;
    return true;
}

// Returns whether the block is portable and refreshes the local flag on the way. Without a pipe,
// or when the request fails, it returns the last known flag and leaves configuration untouched, so
// true alone does not prove that configuration was filled.
bool SharedMemoryAccessor::GetConfiguration(qv::dov::PortableSharedMemoryConfiguration& configuration) {
    if (requestReplyPipe == nullptr) {
        return portable;
    }
    QV_LOG_INFO("Fetching portable configuration for shared memory '%s'", name.c_str());
    qv::dov::GetPortableSharedMemoryConfiguration request;
    request.set_name(name);
    qv::dov::GetPortableSharedMemoryConfiguration::Reply reply;
    qv::dov::GetPortableSharedMemoryConfiguration::NotPortable notPortable;
    if (!MessageUtils::SendReceive(requestReplyPipe, request, reply, notPortable, kServerRequestTimeoutMs, nullptr)) {
        QV_LOG_ERROR("Failed to fetch portable configuration for '%s'", name.c_str());
        return portable;
    }
    if (reply.has_configuration()) {
        configuration.CopyFrom(reply.configuration());
        portable = true;
    } else {
        // Cleared so that a caller who reuses the message does not keep settings from an earlier
        // call.
        configuration.Clear();
        portable = false;
    }
    return portable;
}
