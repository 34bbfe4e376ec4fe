// The data items that channels carry: a channel event wrapped for the producer's keeping and the observer's queue,
// and the announcement of a write into a shared-buffer channel's shared memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/message_lite.h>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"

// One item of channel data; always held by std::shared_ptr, so one item may sit in several places at once.
class IData {
public:
    virtual ~IData() = default;

    // A new message with the item's content; the caller owns it.
    virtual google::protobuf::MessageLite* ToMessage() const = 0;
    // The channel type name of the item ("Transform", "Shared Buffer Data", ...).
    virtual std::string GetDataTypeName() const = 0;
    virtual std::string ToString() const { return GetDataTypeName(); }
};

namespace channel_data_detail {
// The channel type name bound to an event's full type name; empty for an event of no channel type.
std::string DataTypeNameOfEvent(const std::string& eventTypeName);
}  // namespace channel_data_detail

// An item holding one channel event. Producers default-construct it and fill `event` in place.
template <class T>
class ProtoMessageDataTemplate : public IData {
public:
    ProtoMessageDataTemplate() = default;
    explicit ProtoMessageDataTemplate(const T& source) { event.CopyFrom(source); }

    google::protobuf::MessageLite* ToMessage() const override {
        T* copy = new T();
        copy->CopyFrom(event);
        return copy;
    }

    std::string GetDataTypeName() const override {
        static const std::string name = channel_data_detail::DataTypeNameOfEvent(T::default_instance().GetTypeName());
        return name;
    }

    T event;
};

// Base of items whose payload lives in shared memory. The buffer is owned by the item; nothing in the system fills
// it, the payload stays in the shared block.
class ISharedMemoryData : public IData {
public:
    ISharedMemoryData() = default;
    ISharedMemoryData(const ISharedMemoryData&) = delete;
    ISharedMemoryData& operator=(const ISharedMemoryData&) = delete;
    ~ISharedMemoryData() override {
        std::free(dataBuffer);
        dataBuffer = nullptr;
        dataSize = 0;
    }

    uint64_t dataSize = 0;
    void* dataBuffer = nullptr;
};

// The announcement of one completed write into a shared-buffer channel's block.
class SharedBufferDataChannelData : public ISharedMemoryData {
public:
    SharedBufferDataChannelData() = default;
    explicit SharedBufferDataChannelData(const qv::ch::SharedBufferChannelDataUpdatedEvent& event);

    // Always sets all five fields of the event.
    google::protobuf::MessageLite* ToMessage() const override;
    std::string GetDataTypeName() const override;

    std::string serverMemoryId;
    qv::bd::BufferDescriptor descriptor;
    uint64_t generation = 0;
    uint64_t updatedOffset = 0;
    uint64_t updatedSize = 0;
};
