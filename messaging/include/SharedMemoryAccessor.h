// One process's handle on a block of bulk channel data that the server keeps in named shared memory: the data
// memory, an 8-byte generation counter and a named mutex, all made and named by the server. The accessor asks the
// server to create, find and resize the block, opens the three objects by the names the server returns, and
// locks, reads and writes them by the block protocol: every access under the mutex, every completed write raising
// the counter by one.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "bufferdescriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"

class AMessagePipeEventSender;
class AMessagePipeRequestReply;
class SharedBufferChannelProducerTemplate;

// Whether [offset, offset + size) lies within `total` bytes, without overflowing for huge values.
constexpr bool IsRangeInside(uint64_t offset, uint64_t size, uint64_t total) {
    return offset <= total && size <= total - offset;
}

class SharedMemoryAccessor {
public:
    static constexpr int64_t kWaitForever = std::numeric_limits<int64_t>::max();
    // "To the end of the memory" in the write unlock.
    static constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();
    static constexpr int64_t kServerRequestTimeoutMs = 15000;
    static constexpr uint64_t kRegistryLockTimeoutMs = 3000;
    static constexpr int64_t kGenerationPollMs = 50;
    // Bytes of the generation memory: one unsigned 64-bit counter, native byte order, at offset 0.
    static constexpr uint64_t kGenerationBytes = 8;

    // Talks to the server over the pipe (may be null); nothing is sent yet. When the server is listed in the
    // server registry, write unlocks of portable blocks also report to its memory-event address.
    SharedMemoryAccessor(AMessagePipeRequestReply* pipe, const std::string& name, bool resizable);
    // Opens a block whose objects are already known; never talks to the server.
    SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                         const std::string& generationName, const std::string& mutexName, bool resizable);
    ~SharedMemoryAccessor();
    SharedMemoryAccessor(const SharedMemoryAccessor&) = delete;
    SharedMemoryAccessor& operator=(const SharedMemoryAccessor&) = delete;

    // Asks the server for the block (or finds the one it already knows) and opens it. The configuration, when
    // given, is announced to the server before the objects are opened.
    bool Create(uint64_t size, const qv::dov::PortableSharedMemoryConfiguration* configuration);
    // Whether the block is open, asking the server for it when needed.
    bool Exists();
    // Opens the mutex, the data memory and the generation memory; each must already exist and be large enough.
    bool Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
              const std::string& mutexName);
    // Size of the data memory, or 0.
    uint64_t GetSize();
    bool Resize(uint64_t newSize);
    // Asks the server for the block's current names and size and reopens it.
    bool Reset();
    // Closes the objects and opens the ones named.
    bool Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
               const std::string& mutexName);
    // With a configuration the block becomes portable, without one it stops being portable.
    bool SetConfiguration(const qv::dov::PortableSharedMemoryConfiguration* configuration);
    // Whether the block is portable; fills the configuration from the server when it is.
    bool GetConfiguration(qv::dov::PortableSharedMemoryConfiguration& configuration);

    // Takes the mutex (once; a second lock only maps again) and returns the data memory mapped with the access,
    // or null.
    void* Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut);
    // For a portable block and a wanted generation above 0, also waits until the counter has reached it, looking
    // every 50 ms without holding the mutex between looks; the whole wait, mutex included, ends with the time-out.
    void* Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t* generationOut, int64_t timeoutMs,
               bool* timedOut);
    // Releases after a read or after a write that changed nothing. True when releasing met an unexpected error.
    bool Unlock();
    // Releases after a write: raises the counter, reports the write to the server (portable blocks) and, after
    // the mutex is free, lets the producer announce it. Size kToEnd means up to the end of the memory. A refused
    // call (read lock, range outside the memory) leaves the accessor locked. True when releasing met an
    // unexpected error.
    bool Unlock(SharedBufferChannelProducerTemplate* producer, const qv::bd::BufferDescriptor& descriptor,
                uint64_t offset, uint64_t size);
    // The counter (0 when not locked); the counter + 1 while locked for writing.
    uint64_t Generation();
    uint64_t NextGeneration();

    const std::string& GetName() const { return name; }
    bool IsResizable() const { return resizable; }
    bool IsPortable() const { return portable; }
    bool IsInitialized() const { return initialized; }
    bool IsLocked() const { return locked; }
    AMessagePipeRequestReply* GetRequestReplyPipe() const { return requestReplyPipe; }
    AMessagePipeEventSender* GetEventSender() const { return eventSender; }
    // Names of the open objects (empty when none).
    std::string GetMemoryName() const;
    std::string GetGenerationName() const;
    const std::string& GetMutexName() const { return mutex.GetName(); }

private:
    // Takes the mutex unless held and maps the data memory; releases a mutex it took when mapping fails.
    void* LockAndMap(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut);
    // Maps the data memory while the mutex is held; gives the mutex back when that fails.
    void* MapWhileHeld(SharedMemory::Access access);
    // The generation memory, mapped once for reading and writing; null when it cannot be mapped.
    void* CounterView();
    bool ReadCounter(uint64_t& value);
    void CloseObjects();

    AMessagePipeRequestReply* requestReplyPipe = nullptr;
    AMessagePipeEventSender* eventSender = nullptr;
    std::string name;
    SharedMutex mutex;
    std::shared_ptr<SharedMemory> memory;
    std::shared_ptr<SharedMemory> generation;
    bool resizable = false;
    bool portable = false;
    bool initialized = false;
    bool locked = false;
};
