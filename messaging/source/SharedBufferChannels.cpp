/*
 * Joins data channels to a block of shared memory: the bytes stay in the block, and the channel
 * item carries a descriptor, the generation and the changed range. Each side has its own accessor
 * with its own request pipe to the server. The producer creates or resizes the block to fit, while
 * the observer only looks it up. MonitoredSharedMemoryLock ties one write together: it sizes the
 * block, locks it, and on destruction unlocks it, which for a modified block ends in
 * PublishBufferUpdate().
 */
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

namespace {

// A missing descriptor counts as not resizable. This is only the accessor's starting value: the
// server's reply replaces it when the block is created or found.
bool ResizableOf(const ChannelDescriptor* descriptor) {
    return descriptor != nullptr && descriptor->resizable;
}

// The request/reply clients of a channel's two sides are kept apart by identity: the identity never reaches the
// wire, but it keys the provider's pipes, and a request socket must not serve two threads.
constexpr const char* kObserverIdentitySuffix = "/observer";

}  // namespace

AMessagePipeRequestReply* CreateSharedBufferServerPipe(const std::string& identity) {
    AMessageManager* manager = GetMessageManager();
    AMessageContext* context = manager->CreateContext(manager->GetServerAddress());
    // With a null pipe the accessor can still be built, but its server calls, such as Create() and
    // Reset(), then return false.
    if (context == nullptr || context->GetPipeProvider() == nullptr) {
        return nullptr;
    }
    return context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), identity);
}

// ---------------------------------------------------------------------------------------------------------------

SharedBufferChannelProducerTemplate::SharedBufferChannelProducerTemplate(AMessageContext* context,
                                                                         ChannelDescriptor* channelDescriptor)
    : ChannelProducerTemplate(context, channelDescriptor),
      accessor(CreateServerPipe(), GetName(), ResizableOf(channelDescriptor)) {}

// Runs while accessor is being constructed, so it must not touch accessor. A channel named "cam"
// with id 7 gets the identity "cam7"; its observer gets "cam7/observer".
AMessagePipeRequestReply* SharedBufferChannelProducerTemplate::CreateServerPipe() {
    return CreateSharedBufferServerPipe(GetName() + std::to_string(channelId));
}

// Returns the accessor once its block can hold size bytes, or null. It may replace the block, so
// call it before locking: a resize gives back a held lock and drops the old views.
SharedMemoryAccessor* SharedBufferChannelProducerTemplate::GetAccessorWithSizeCheck(uint64_t size) {
    const char* channel = GetName().c_str();
    if (!accessor.Exists()) {
        QV_LOG_INFO("Shared Memory didn't exist for channel %s, attempting to create it", channel);
        // Without a filled-in configuration Create() gets null and treats the block as
        // non-portable.
        const qv::dov::PortableSharedMemoryConfiguration* portable =
            configuration.IsInitialized() ? &configuration : nullptr;
        if (!accessor.Create(size, portable)) {
            QV_LOG_ERROR("SharedBufferChannel %s failed to create shared memory buffer", channel);
            return nullptr;
        }
    }
    // Checked even right after Create(), because the server may already hold a block of this name
    // with another size.
    const uint64_t current = accessor.GetSize();
    if (accessor.IsResizable()) {
        // A resizable block is kept while it is large enough and not more than about twice the
        // need, which avoids a resize for each small change. With current = 1000, sizes 500 to
        // 1000 keep it; 499 shrinks it and 1001 grows it.
        if (current >= size && current / 2 <= size) {
            return &accessor;
        }
        QV_LOG_INFO(
            "Shared Memory requested size for producer channel %s (%llu) is different than cached size (%llu), "
            "requesting resize",
            channel, static_cast<unsigned long long>(size), static_cast<unsigned long long>(current));
        if (accessor.Resize(size)) {
            return &accessor;
        }
        QV_LOG_ERROR("SharedBufferChannel %s failed to resize shared memory buffer", channel);
        return nullptr;
    }
    if (current >= size) {
        return &accessor;
    }
    QV_LOG_ERROR(
        "Shared Memory requested size for producer channel %s is greater than its actual size and shared "
        "memory cannot be resized",
        channel);
    return nullptr;
}

// Called by the accessor's write unlock. A generation of 0 means the counter could not be raised;
// a reader that passes 0 on to Lock() does not wait for a generation.
void SharedBufferChannelProducerTemplate::PublishBufferUpdate(qv::bd::BufferDescriptor bufferDescriptor,
                                                              uint64_t generation, uint64_t offset, uint64_t size) {
    auto item = std::make_shared<SharedBufferDataChannelData>();
    item->serverMemoryId = accessor.GetName();
    item->descriptor.CopyFrom(bufferDescriptor);
    item->generation = generation;
    item->updatedOffset = offset;
    item->updatedSize = size;
    ChannelProducer::PushData(std::move(item));
}

// ---------------------------------------------------------------------------------------------------------------

SharedBufferChannelObserverTemplate::SharedBufferChannelObserverTemplate(AMessageContext* context,
                                                                         AMessagePipeEventListener* listener,
                                                                         ChannelDescriptor* channelDescriptor)
    : ChannelObserverTemplate(context, listener, channelDescriptor),
      accessor(CreateServerPipe(), GetName(), ResizableOf(channelDescriptor)) {}

AMessagePipeRequestReply* SharedBufferChannelObserverTemplate::CreateServerPipe() {
    return CreateSharedBufferServerPipe(GetName() + std::to_string(channelId) + kObserverIdentitySuffix);
}

SharedMemoryAccessor* SharedBufferChannelObserverTemplate::GetAccessorWithSizeCheck(uint64_t size) {
    const char* channel = GetName().c_str();
    // Exists() asks the server when nothing is open yet, so an observer may start before its
    // producer and succeed on a later call.
    if (!accessor.Exists()) {
        QV_LOG_ERROR("SharedBufferChannel %s does not yet exist", channel);
        return nullptr;
    }
    if (accessor.IsResizable()) {
        const uint64_t current = accessor.GetSize();
        // The same bounds as on the producer side, but here a mismatch hints that the producer has
        // resized the block. Reset() fetches the current names and size from the server instead of
        // changing anything.
        if (size > current || size < current / 2) {
            QV_LOG_INFO(
                "Shared Memory requested size for observer channel %s is different than cached size, "
                "requesting reset",
                channel);
            if (!accessor.Reset()) {
                QV_LOG_ERROR("SharedBufferChannel %s failed to find updated shared memory buffer", channel);
                return nullptr;
            }
        }
    }
    // Decides for both kinds of block, after any reset. With a cached size of 1000 and a request
    // for 400, a reset that still finds 1000 bytes is accepted; only a block that is too small is
    // refused.
    if (accessor.GetSize() >= size) {
        return &accessor;
    }
    QV_LOG_ERROR(
        "Shared Memory requested size for observer channel %s is greater than its actual size and shared "
        "memory cannot be resized",
        channel);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------

MonitoredSharedMemoryLock::MonitoredSharedMemoryLock(SharedBufferChannelProducerTemplate* producer_,
                                                     const qv::bd::BufferDescriptor* descriptor_, int64_t timeoutMs,
                                                     bool* timedOut)
    : producer(producer_), descriptor(descriptor_) {
    // Cleared here as well as in Lock(), since Lock() is not reached when there is no accessor.
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // Sizing comes before locking because a resize reopens the block, which would end a lock
    // already taken.
    if (producer != nullptr && descriptor != nullptr) {
        accessor = producer->GetAccessorWithSizeCheck(descriptor->buffersize());
    }
    if (accessor != nullptr) {
        // Write access is needed even if nothing gets changed in the end: the write unlock refuses
        // a block mapped read-only.
        memory = accessor->Lock(SharedMemory::ReadWrite, timeoutMs, timedOut);
    }
    if (memory == nullptr) {
        QV_LOG_ERROR("Did not lock memory for %s", producer != nullptr ? producer->GetName().c_str() : "(no producer)");
    }
}

MonitoredSharedMemoryLock::~MonitoredSharedMemoryLock() {
    // Nothing was locked for this object, so there is nothing to give back.
    if (accessor == nullptr || memory == nullptr) {
        return;
    }
    // The write unlock raises the generation and announces the range; the plain one only frees the
    // mutex, so readers are not told of a write that did not happen. The descriptor is read here
    // through the stored pointer and must therefore outlive this object.
    if (modified) {
        accessor->Unlock(producer, *descriptor, offset, size);
    } else {
        accessor->Unlock();
    }
}
