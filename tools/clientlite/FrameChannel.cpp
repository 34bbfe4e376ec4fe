/*
 * Publishes frame packages through a shared-memory channel. Open asks the session for the
 * addresses and the channel id, builds the producer through the factory, and then repeats a hello
 * until it comes back through the server's broadcast. Send locks the producer's block, writes one
 * package and lets the release of the lock announce it. Send uses the producer without checking
 * it, so Open must have succeeded first.
 */
#include "tools/clientlite/FrameChannel.h"

#include <chrono>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"
#include "shared/utils/StringUtils.h"
#include "tools/clientlite/GraphicsClientSession.h"

namespace clientlite {

namespace rss = qv::graphics::ResourceSharingService;

namespace {

constexpr const char* kSharedBufferType = "Shared Buffer Data";
// Serves both as the spacing of the hellos and as the longest single receive; a wait of 20000 ms
// thus has room for at most about 200 hellos.
constexpr int kHelloPauseMs = 100;

}  // namespace

FrameChannel::FrameChannel() = default;

// The producer was made by the factory and goes before it. Spelling this out keeps the order even
// if the members are rearranged.
FrameChannel::~FrameChannel() {
    producer.reset();
    factory.reset();
}

bool FrameChannel::Open(GraphicsClientSession& session, const std::string& channelName, int waitMs,
                        std::string& error) {
    context = session.Context();
    std::string address;
    if (!session.DataAddress(address, error))
        return false;
    sender = context->GetPipeProvider()->GetEventSender(MessageAddress::FromString(address), "", 0);
    if (sender == nullptr) {
        error = "cannot publish at the data address " + PeerText(address) + " that the server handed out";
        return false;
    }
    if (!session.MapChannel(channelName, error))
        return false;
    const int32_t channelId = session.ChannelId(channelName, error);
    // ChannelId reports in two ways: a text in error means the request failed, while 0 without a
    // text means the channel is unknown. This test needs error to be empty when Open is called, or
    // an old text would look like a new failure.
    if (!error.empty())
        return false;
    if (channelId == 0) {
        error = "the server knows no channel '" + channelName + "' (does " + session.DeviceName() + " observe it?)";
        return false;
    }
    factory = std::make_unique<ChannelFactory>(context, sender, nullptr);
    ChannelDescriptor* descriptor = factory->CreateChannelDescriptor(channelName, kSharedBufferType, "");
    Channel* channel = factory->CreateChannel(descriptor, qv::ch::ChannelRole_Producer);
    // The cast gives null both for a missing channel and for one of another kind. In the second
    // case the smart pointer did not take the object, so it is deleted by hand below; deleting
    // null does nothing.
    producer.reset(dynamic_cast<SharedBufferChannelProducerTemplate*>(channel));
    if (!producer) {
        delete channel;
        error = "cannot make the producer of the channel '" + channelName + "'";
        return false;
    }
    // Set before WaitUntilRelayed sends the first hello through this producer.
    producer->channelId = channelId;
    return WaitUntilRelayed(session, waitMs, error);
}

// Proves the path out and back by sending hellos and recognising one by the channel's name. A
// single hello would not do, since one sent while a connection is still being made can be lost.
bool FrameChannel::WaitUntilRelayed(GraphicsClientSession& session, int waitMs, std::string& error) {
    std::string broadcast;
    if (!session.BroadcastAddress(broadcast, error))
        return false;
    AMessagePipeEventListener* listener =
        context->GetPipeProvider()->GetEventListener(MessageAddress::FromString(broadcast), "clientlite-relay", 1);
    if (listener == nullptr) {
        error = "cannot listen to the server's broadcast at " + PeerText(broadcast);
        return false;
    }
    // The subscription comes before the first hello so that a quick echo is not missed.
    listener->Subscribe(qv::ch::HelloDataEvent().GetTypeName());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < deadline && !session.StopRequested()) {
        producer->SendHello();
        const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloPauseMs);
        // Other channels' messages may arrive first, so receiving goes on until the pause is over.
        // A receive begun at 90 ms may itself last 100 ms, so one round can take nearly 200 ms. A
        // timeout needs no branch: the null message fails the cast and heard stays false.
        while (!heard && std::chrono::steady_clock::now() < pauseEnd) {
            bool timedOut = false;
            std::unique_ptr<AMessage> message(listener->ReceiveNext(kHelloPauseMs, &timedOut));
            auto* event = dynamic_cast<AChannelMessage*>(message.get());
            heard = event != nullptr && event->GetChannelName() == producer->GetName();
        }
    }
    // Disposed of before the result is examined, so that success, stop and timeout all release the
    // listener.
    context->GetPipeProvider()->DisposePipe(listener);
    if (!heard && session.StopRequested()) {
        error = "stopped while waiting for the server to relay what this client publishes";
        return false;
    }
    if (!heard) {
        error = "what this client publishes did not come back through the server's broadcast within " +
                std::to_string(waitMs) + " ms";
        return false;
    }
    return true;
}

// The entries only point at their pixels, so the images behind them must stay unchanged until this
// returns.
bool FrameChannel::Send(const rss::Package& entries, std::string& error) {
    std::vector<rss::PackageEntry> packed;
    packed.reserve(entries.size());
    for (const rss::SerializedResource& entry : entries)
        packed.push_back({entry.description, entry.data, entry.size});
    // A writer that ended while holding the block's lock leaves it abandoned: the first lock after that fails and
    // frees it. What that writer left half-written does not matter, since this write replaces the whole package, so
    // the lock is taken once more.
    for (int attempt = 1;; ++attempt) {
        // Filled by the package writer below; the lock holds a pointer to it and announces it when released.
        qv::bd::BufferDescriptor descriptor;
        // Declared before the lock and so destroyed after it, which the lock needs because it
        // still uses the descriptor while being released.
        descriptor.set_buffersize(kFrameBufferCapacity);
        bool timedOut = false;
        MonitoredSharedMemoryLock lock(producer.get(), &descriptor, SharedMemoryAccessor::kWaitForever, &timedOut);
        if (lock.memory == nullptr) {
            // Only the abandoned case is retried, and only once; a timeout or a missing accessor
            // fails at once. Continuing destroys this lock and descriptor, so the second attempt
            // starts with fresh ones.
            if (attempt == 1 && !timedOut && lock.accessor != nullptr)
                continue;
            error = "cannot lock the shared memory of the channel '" + producer->GetName() + "'";
            return false;
        }
        if (attempt > 1) {
            QV_LOG_WARNING(
                "The lock of the channel '%s' was abandoned by a writer that ended while holding it: taken "
                "again, the package is written whole",
                producer->GetName().c_str());
        }
        const uint64_t blockBytes = lock.accessor->GetSize();
        // The counter advances only after a successful write, so a refused package leaves no gap:
        // after package 5, a failed 6 is followed by another 6.
        if (!rss::WritePackage(packageCounter + 1, packed, kFrameBufferCapacity, static_cast<uint8_t*>(lock.memory),
                               blockBytes, descriptor)) {
            error = "a package of " + std::to_string(rss::PackageBlockSize(packed)) + " bytes does not fit into the " +
                    std::to_string(blockBytes) + " bytes of the channel '" + producer->GetName() + "'";
            return false;  // released unchanged, nothing announced
        }
        ++packageCounter;
        lastWritten = std::chrono::steady_clock::now();
        lock.offset = 0;
        lock.size = descriptor.frame_buffer().byte_size();
        // This flag makes the release announce the range set above, which happens as the return
        // destroys the lock.
        lock.modified = true;
        return true;
    }
}

}  // namespace clientlite
