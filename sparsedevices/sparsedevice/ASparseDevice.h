// The abstract sparse device: identity, server id, the readers its update pass polls and the messaging objects
// that every device needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sparsedevices/sparsedevice/SparseDeviceType.h"

class AChannelMessage;
class AMessage;
class AMessageContext;
class AMessageManager;
class AMessagePipeRequestReply;
class AMessageReader;
class ChannelObserver;

// A message received by a poll, with the reader it came from. The holder deletes the message.
using ReceivedMessage = std::pair<AMessageReader*, AMessage*>;

class ASparseDevice {
public:
    explicit ASparseDevice(SparseDeviceType type);
    virtual ~ASparseDevice();
    ASparseDevice(const ASparseDevice&) = delete;
    ASparseDevice& operator=(const ASparseDevice&) = delete;

    virtual bool Start();
    virtual bool Stop();
    virtual bool Update() = 0;
    // Resets the polled readers and the set of message types not reported as unconsumed.
    virtual void UpdateMessageFilter();
    // Takes out of `messages` the entries meant for the channel, in order, and returns them.
    virtual std::vector<AChannelMessage*> FilterChannelMessages(ChannelObserver* channel,
                                                                std::vector<ReceivedMessage>& messages);
    virtual void ClearChannels() = 0;

    int32_t GetDeviceId() const { return deviceId_.load(); }
    const SparseDeviceDescriptor* GetDescriptor() const { return descriptor_.get(); }
    const std::string& GetDeviceName() const { return descriptor_->name; }
    const std::string& GetDeviceLabel() const { return descriptor_->label; }
    SparseDeviceType GetDeviceType() const { return descriptor_->type; }
    bool IsStarted() const { return started_; }
    int64_t GetCreationTimeNs() const { return creationTimeNs_; }
    AMessageContext* GetMessageContext() const { return messageContext_; }
    AMessagePipeRequestReply* GetRequestServer() const { return requestServer_; }
    const std::vector<AMessageReader*>& GetReaders() const { return readers_; }

protected:
    // Set by (re)registration on the device thread, read from any thread (handlers of other threads name it).
    std::atomic<int32_t> deviceId_{0};
    std::vector<AMessageReader*> readers_;
    std::unique_ptr<SparseDeviceDescriptor> descriptor_;
    std::string hostText_;
    AMessageManager* messageManager_ = nullptr;
    AMessageContext* messageContext_ = nullptr;
    AMessagePipeRequestReply* requestServer_ = nullptr;
    bool started_ = false;
    int64_t creationTimeNs_ = 0;
    std::unordered_set<std::string> messageFilter_;
};
