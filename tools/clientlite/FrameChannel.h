// The producer side of the graphics view device's frame-buffer channel, as a client application holds it: a data
// address of its own at the server (which relays what it publishes there), the channel's shared-memory block, and
// one frame-buffer package per frame written into the block and announced on the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"

class AMessageContext;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class ChannelFactory;
class SharedBufferChannelProducerTemplate;

namespace clientlite {

class GraphicsClientSession;

// The size of the channel's block: what the graphics view device's link asks of its observer (eight 1280 x 960
// RGBA frames); a smaller block is refused there.
constexpr uint64_t kFrameBufferCapacity = 0x2580000;

class FrameChannel {
public:
    FrameChannel();
    ~FrameChannel();
    FrameChannel(const FrameChannel&) = delete;
    FrameChannel& operator=(const FrameChannel&) = delete;

    // Opens the data address, declares the client the channel's producer and waits (up to waitMs) until what it
    // publishes comes back through the server's broadcast, so that no announcement is lost to a connection still
    // being made. False with the reason in `error`.
    bool Open(GraphicsClientSession& session, const std::string& channelName, int waitMs, std::string& error);
    // Writes the entries as the next package into the channel's block and announces it.
    bool Send(const qv::graphics::ResourceSharingService::Package& entries, std::string& error);

    uint64_t PackagesSent() const { return packageCounter; }
    // When the last package was written, right before its announcement (for measurements).
    std::chrono::steady_clock::time_point LastWritten() const { return lastWritten; }

private:
    bool WaitUntilRelayed(GraphicsClientSession& session, int waitMs, std::string& error);

    AMessageContext* context = nullptr;
    AMessagePipeEventSender* sender = nullptr;
    std::unique_ptr<ChannelFactory> factory;
    std::unique_ptr<SharedBufferChannelProducerTemplate> producer;
    uint64_t packageCounter = 0;
    std::chrono::steady_clock::time_point lastWritten;
};

}  // namespace clientlite
