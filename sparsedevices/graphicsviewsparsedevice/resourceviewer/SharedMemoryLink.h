// The link "dov": packages of serialized resources through the shared-buffer channels of a hosted sparse device.
// Receive reads the newest frame-buffer package a client application wrote into one of the device's observer
// channels; Send writes a package into the device's producer channels. The layout is the frame-buffer package's
// (FrameBufferPackage.h), which client applications write the same way.
//
// Where the work runs (the mode): 0 on the calling thread; 1 posted to the device's host thread and waited for; 2
// (Send only; Receive then waits as in 1) posted without waiting, the entries' bytes copied first so that the caller's
// buffers may go away, the pending sends collected as they finish and all waited for by Shutdown. In mode 0, the
// program's, the link is used from the device's own thread (inside the resource viewer's Sync).
//
// A read waits for the channel's mutex at most the device's frame time-out (T::GetContractFrameTimeoutInUseMs): a
// peer that holds it longer makes the read skip the package, which the next Receive tries again unless a newer one
// was announced meanwhile. A refused package is logged as an error, except a stale one: its block was written again
// after the announcement (the block's generation moved past the announced one), which is no peer's fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"
#include "resourcesharingservice/resourcesharingservicelib/Link.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace qv::graphics::ResourceSharingService {

// The name of the shared-memory link, the first part of its addresses ("dov:FrameBuffer").
inline const std::string kSharedMemoryLinkName = "dov";

template <class T>
class SharedMemoryLink : public Link {
public:
    enum Mode : int32_t { kCallingThread = 0, kDeviceThread = 1, kDeviceThreadDeferred = 2 };

    SharedMemoryLink(SparseDeviceMule<T>* host, int32_t mode, uint64_t capacity)
        : host_(host), capacity_(capacity), mode_(mode) {}
    // A deferred send still queued on the device thread refers to this link: it is waited for.
    ~SharedMemoryLink() override { WaitForPendingSends(); }

    [[nodiscard]] bool Init() override {
        packageCounter_ = 0;
        return true;
    }
    bool Shutdown() override {
        WaitForPendingSends();
        return true;
    }
    const std::string& GetName() const override { return kSharedMemoryLinkName; }

    // The target is a producer channel of the device; empty: every producer channel.
    bool Send(const std::string& target, const Package* entries) override {
        if (entries == nullptr) {
            return false;
        }
        switch (mode_) {
            case kCallingThread:
                return SendBody(target, *entries);
            case kDeviceThread:
                return host_->Async([this, &target, entries] { return SendBody(target, *entries); }).get();
            case kDeviceThreadDeferred:
                return SendDeferred(target, *entries);
            default:
                return false;
        }
    }

    // The source is an observer channel of the device; empty: every observer channel. The entries' bytes lie in
    // this link's copy of the channel's package, valid until the next Receive from that channel.
    bool Receive(const std::string& source, Package* entries) override {
        if (entries == nullptr) {
            return false;
        }
        switch (mode_) {
            case kCallingThread:
                return ReceiveBody(source, *entries);
            case kDeviceThread:
            case kDeviceThreadDeferred:
                return host_->Async([this, &source, entries] { return ReceiveBody(source, *entries); }).get();
            default:
                return false;
        }
    }

    uint64_t GetCapacity() const { return capacity_; }

private:
    // A send posted without waiting, with its own copy of the entries and their bytes.
    struct PendingSend {
        std::future<bool> done;
        std::shared_ptr<std::vector<SerializedResource>> entries;
        std::shared_ptr<std::vector<uint8_t>> bytes;
    };

    bool SendDeferred(const std::string& target, const std::vector<SerializedResource>& entries) {
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        const uint64_t total = PackageBlockSize(entries);
        if (total == 0) {
            return false;
        }
        bytes->resize(total - kPackageIdBytes);
        auto copies = std::make_shared<std::vector<SerializedResource>>(entries);
        uint64_t offset = 0;
        for (SerializedResource& copy : *copies) {
            if (copy.size > 0 && copy.data != nullptr) {
                std::memcpy(bytes->data() + offset, copy.data, copy.size);
            }
            copy.data = copy.data != nullptr ? bytes->data() + offset : nullptr;
            offset += copy.size;
        }
        std::future<bool> done = host_->Async([this, target, copies] { return SendBody(target, *copies); });
        pending_.push_back(PendingSend{std::move(done), copies, bytes});
        pending_.remove_if(
            [](PendingSend& send) { return send.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return true;
    }

    void WaitForPendingSends() {
        for (PendingSend& send : pending_) {
            if (send.done.valid()) {
                send.done.wait();
            }
        }
        pending_.clear();
    }

    bool SendBody(const std::string& target, const std::vector<SerializedResource>& entries) {
        std::shared_ptr<T> device = host_->GetTypedDevice().lock();
        if (!device) {
            return false;
        }
        for (const auto& [name, channel] : device->GetProducerChannels()) {
            (void)channel;
            if (!target.empty() && name != target) {
                continue;
            }
            const char* channelName = name.c_str();
            packageCounter_ += 1;
            const uint64_t packageId = packageCounter_;
            const uint64_t blockSize = PackageBlockSize(entries);
            auto* producer = dynamic_cast<SharedBufferChannelProducerTemplate*>(device->MakeProducerChannel(name));
            if (producer == nullptr) {
                QV_LOG_ERROR("[%s]: Unable to create producer channel", channelName);
                return false;
            }
            qv::bd::BufferDescriptor descriptor;
            descriptor.set_buffersize(capacity_);
            MonitoredSharedMemoryLock lock(producer, &descriptor, SharedMemoryAccessor::kWaitForever, nullptr);
            if (blockSize == 0 || capacity_ < blockSize) {
                QV_LOG_ERROR("[%s]: Unable to resize shared memory", channelName);
                return false;  // released unchanged
            }
            if (lock.memory == nullptr || lock.accessor == nullptr) {
                QV_LOG_ERROR("[%s]: SharedMemoryAccessor lock failed.", channelName);
                return false;
            }
            const uint64_t blockBytes = std::min(capacity_, lock.accessor->GetSize());
            if (!WritePackage(packageId, entries, capacity_, static_cast<uint8_t*>(lock.memory), blockBytes,
                              descriptor)) {
                QV_LOG_ERROR("[%s]: Unable to resize shared memory", channelName);
                return false;
            }
            lock.offset = 0;
            lock.size = blockSize;
            lock.modified = true;  // released announcing the package
        }
        return true;
    }

    bool ReceiveBody(const std::string& source, std::vector<SerializedResource>& entries) {
        std::shared_ptr<T> device = host_->GetTypedDevice().lock();
        if (!device) {
            QV_LOG_ERROR("Device is nullptr");
            return false;
        }
        bool result = false;
        for (const auto& [name, channel] : device->GetObserverChannels()) {
            (void)channel;
            if (!source.empty() && name != source) {
                continue;
            }
            const char* channelName = name.c_str();
            auto* observer = dynamic_cast<SharedBufferChannelObserverTemplate*>(device->MakeObserverChannel(name));
            if (observer == nullptr) {
                QV_LOG_ERROR("[%s]: Unable to create observer channel", channelName);
                return false;
            }
            std::shared_ptr<IData> newest = observer->PopNewestData();
            observer->ClearData();
            // A package whose lock was not had last time is read now, unless a newer one replaced it.
            std::shared_ptr<IData>& lockedOut = lockedOut_[name];
            const bool retry = newest == nullptr && lockedOut != nullptr;
            if (retry) {
                newest = std::move(lockedOut);
            }
            lockedOut.reset();
            auto* announced = dynamic_cast<SharedBufferDataChannelData*>(newest.get());
            if (announced == nullptr) {
                continue;
            }
            const qv::bd::BufferDescriptor descriptor = announced->descriptor;
            if (!descriptor.has_frame_buffer()) {
                QV_LOG_ERROR_LIMITED("[%s]: BufferDescriptor doesn't contain framebuffer descriptor.", channelName);
                return false;
            }
            if (!descriptor.frame_buffer().has_resource_package()) {
                QV_LOG_ERROR_LIMITED("[%s]: FrameBufferDescriptor doesn't contain resource package.", channelName);
                return false;
            }
            SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(capacity_);
            if (accessor == nullptr) {
                QV_LOG_ERROR("[%s]: Failed to retrieve accessor for frame buffer observer", channelName);
                return false;
            }
            // A peer holding the channel's mutex must not stall the device: the wait ends with a frame's time-out,
            // and the package is tried again on the next receive.
            const int64_t timeoutMs = ReadTimeoutMs(*device);
            bool timedOut = false;
            void* memory = accessor->Lock(SharedMemory::Read, announced->generation, nullptr, timeoutMs, &timedOut);
            if (memory == nullptr && timedOut) {
                if (!retry) {
                    QV_LOG_WARNING_LIMITED(
                        "[%s]: Frame buffer not locked within %lld ms; package left for the next update", channelName,
                        static_cast<long long>(timeoutMs));
                }
                lockedOut = std::move(newest);
                continue;
            }
            if (memory == nullptr) {
                QV_LOG_ERROR("[%s]: Failed to aquire lock for frame buffer", channelName);
                return false;
            }
            PackageReadInfo info;
            const PackageStatus status = ReadPackage(descriptor, static_cast<const uint8_t*>(memory),
                                                     accessor->GetSize(), receiveBuffers_[name], entries, info);
            // A block not written again since the announcement holds the package as announced: a package id missing
            // at the end of its size then means that the size is wrong, not that the package is stale.
            const bool writtenSince = status != PackageStatus::kStaleBlock || announced->generation == 0 ||
                                      accessor->Generation() != announced->generation;
            accessor->Unlock();
            if (!ReportRefused(channelName, status, writtenSince, info, accessor->GetSize())) {
                return false;
            }
            result = true;
        }
        return result;
    }

    // How long a read waits for the channel's mutex: the device's frame time-out.
    static int64_t ReadTimeoutMs(const T& device) {
        return static_cast<int64_t>(
            std::min<uint64_t>(device.GetContractFrameTimeoutInUseMs(), SharedMemoryAccessor::kWaitForever));
    }

    // Logs why a package was refused; true when it was not. A stale block (one written again since the announcement)
    // is no fault of the writer's.
    static bool ReportRefused(const char* channelName, PackageStatus status, bool writtenSince,
                              const PackageReadInfo& info, uint64_t blockBytes) {
        switch (status) {
            case PackageStatus::kOk:
                return true;
            case PackageStatus::kStaleBlock:
                if (!writtenSince) {
                    QV_LOG_ERROR_LIMITED(
                        "[%s]: Frame buffer size %llu does not end with link id (%llu), received (%llu).", channelName,
                        static_cast<unsigned long long>(info.blockSize),
                        static_cast<unsigned long long>(info.packageId),
                        static_cast<unsigned long long>(info.storedId));
                    return false;
                }
                QV_LOG_VERBOSE("[%s]: Expected link id (%llu), received (%llu).", channelName,
                               static_cast<unsigned long long>(info.packageId),
                               static_cast<unsigned long long>(info.storedId));
                return false;
            case PackageStatus::kBadBlockSize:
                QV_LOG_ERROR_LIMITED("[%s]: Frame buffer size %llu does not fit the shared memory of %llu bytes.",
                                     channelName, static_cast<unsigned long long>(info.blockSize),
                                     static_cast<unsigned long long>(blockBytes));
                return false;
            case PackageStatus::kEntryOutOfBlock:
                QV_LOG_ERROR_LIMITED("[%s]: Resource package entries run past the frame buffer of %llu bytes.",
                                     channelName, static_cast<unsigned long long>(info.blockSize));
                return false;
            case PackageStatus::kNotFrameBuffer:
            case PackageStatus::kNoResourcePackage:
                break;  // checked before the memory was locked
        }
        return false;
    }

    SparseDeviceMule<T>* host_;  // not owned
    uint64_t packageCounter_ = 0;
    uint64_t capacity_;
    std::map<std::string, std::vector<uint8_t>> receiveBuffers_;
    // Per channel, the announced package whose lock timed out, read on the next receive.
    std::map<std::string, std::shared_ptr<IData>> lockedOut_;
    int32_t mode_;
    std::list<PendingSend> pending_;
};

}  // namespace qv::graphics::ResourceSharingService
