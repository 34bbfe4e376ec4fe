// A scoped write into a shared-buffer channel: locks the producer's block (created or resized for the descriptor's
// buffer size) for writing; on destruction a write that set `modified` raises the generation and is announced,
// anything else is released unchanged.
//
//   MonitoredSharedMemoryLock lock(producer, &descriptor, timeoutMs, &timedOut);
//   if (lock.memory) { write...; lock.offset = 0; lock.size = bytes; lock.modified = true; }
#pragma once

#include <cstdint>
#include <limits>

#include "bufferdescriptors.pb.h"

class SharedBufferChannelProducerTemplate;
class SharedMemoryAccessor;

class MonitoredSharedMemoryLock {
public:
    MonitoredSharedMemoryLock(SharedBufferChannelProducerTemplate* producer, const qv::bd::BufferDescriptor* descriptor,
                              int64_t timeoutMs, bool* timedOut);
    ~MonitoredSharedMemoryLock();
    MonitoredSharedMemoryLock(const MonitoredSharedMemoryLock&) = delete;
    MonitoredSharedMemoryLock& operator=(const MonitoredSharedMemoryLock&) = delete;

    SharedBufferChannelProducerTemplate* producer;
    const qv::bd::BufferDescriptor* descriptor;
    SharedMemoryAccessor* accessor = nullptr;
    // The block mapped for writing, or null.
    void* memory = nullptr;
    uint64_t offset = 0;
    uint64_t size = std::numeric_limits<uint64_t>::max();
    bool modified = false;
};
