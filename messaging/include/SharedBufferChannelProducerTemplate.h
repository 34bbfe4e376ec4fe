// The producer of a "Shared Buffer Data" channel: owns the accessor of the channel's shared-memory block, sizes the
// block on demand and announces every completed write with a SharedBufferChannelDataUpdatedEvent. Writers use it
// through MonitoredSharedMemoryLock.
#pragma once

#include <cstdint>
#include <string>

#include "channels.pb.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "portablesharedmemoryconfiguration.pb.h"

class AMessagePipeRequestReply;

// The request/reply client to the server for a shared-buffer channel's accessor; null when there is none.
AMessagePipeRequestReply* CreateSharedBufferServerPipe(const std::string& identity);

class SharedBufferChannelProducerTemplate
    : public ChannelProducerTemplate<qv::ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData> {
public:
    SharedBufferChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* channelDescriptor);

    // The server pipe of this channel's accessor, under the identity of the channel name and id.
    AMessagePipeRequestReply* CreateServerPipe();
    // The accessor once the block exists and can take the size: a resizable block is resized when the size is
    // above its size or below half of it. Null (logged) when that cannot be had.
    SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t size);
    // Announces a completed write.
    void PublishBufferUpdate(qv::bd::BufferDescriptor bufferDescriptor, uint64_t generation, uint64_t offset,
                             uint64_t size);

    SharedMemoryAccessor accessor;
    // Handed to the block's creation only when complete; nothing fills it, so blocks start non-portable.
    qv::dov::PortableSharedMemoryConfiguration configuration;
};
