// The observer of a "Shared Buffer Data" channel: queues the write announcements like any typed observer and owns
// an accessor of the same block, reopened when a reader needs a size outside the block's band.
//
// A reader takes the newest announcement (PopNewestData), asks GetAccessorWithSizeCheck for the size it needs,
// locks the accessor for reading at the announced generation, reads the announced range and unlocks.
#pragma once

#include <cstdint>

#include "channels.pb.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"

class AMessagePipeRequestReply;

class SharedBufferChannelObserverTemplate
    : public ChannelObserverTemplate<qv::ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData> {
public:
    SharedBufferChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                                        ChannelDescriptor* channelDescriptor);

    // The observer's own server pipe: never the producer's, so the two sides of a channel never share a socket.
    AMessagePipeRequestReply* CreateServerPipe();
    // The accessor when the block exists and holds at least the size; null (logged) otherwise.
    SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t size);

    SharedMemoryAccessor accessor;
};
