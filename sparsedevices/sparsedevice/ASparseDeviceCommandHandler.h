#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace google::protobuf {
class MessageLite;
}

class AMessage;
class AMessageContext;
class AMessagePipeRequestReply;
class SparseDevice;

// The common base of command handlers: it binds request type names to handler functions and answers on the
// device's reply pipe. A device keeps its handlers under integer keys (0 the common handler, 1 the device's own)
// and routes each request by type name to a key, then to HandleCommand of that handler.
class ASparseDeviceCommandHandler {
public:
    using Handler = std::function<bool(const AMessage& request)>;
    // The device's table from request type name to handler key.
    using SupportedCommands = std::unordered_map<std::string, int32_t>;

    static constexpr int32_t kCommonHandlerKey = 0;
    static constexpr int32_t kDeviceHandlerKey = 1;

    // Creates the message context of the server's address, through which handlers decode requests.
    ASparseDeviceCommandHandler();
    ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
    ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;
    virtual ~ASparseDeviceCommandHandler();

    virtual void SetDevice(SparseDevice* device);
    // Fills the handler's own table and the device's supported-commands map, in the handler's own order.
    virtual void RegisterHandlers(SupportedCommands& supportedCommands) = 0;
    // Called by perception devices when the device "PerceptionShimSparseDevice" unregisters.
    virtual void OnPerceptionShimUnregistered() {}

    // Calls the handler bound to the request's type name. Without one, answers with an error naming the type
    // and returns whether that answer went out.
    bool HandleCommand(const AMessage& request);
    // Answers "Command [ <name> ] is not implemented." without logging; true when the answer went out.
    bool NotImplemented(const std::string& commandName);

    void SetReplyPipe(AMessagePipeRequestReply* pipe) { replyPipe_ = pipe; }
    AMessagePipeRequestReply* GetReplyPipe() const { return replyPipe_; }
    SparseDevice* GetDevice() const { return device_; }
    AMessageContext* GetMessageContext() const { return messageContext_; }
    // Decoding through another context, for requests that arrive over another transport (and for tests).
    void SetMessageContext(AMessageContext* context) { messageContext_ = context; }
    bool HasHandler(const std::string& typeName) const { return handlers_.count(typeName) != 0; }

protected:
    // Binds the request type Request (its protobuf type name) to handler under key: a second registration of the
    // same type replaces the first and leaves one routing entry.
    template <class Request>
    void RegisterHandler(SupportedCommands& supportedCommands, int32_t key, Handler handler) {
        const std::string typeName = Request().GetTypeName();
        supportedCommands[typeName] = key;
        handlers_[typeName] = std::move(handler);
    }

    // Parses a request's payload into its message; false when the type differs or the payload does not parse
    // (what parsed stays in the message).
    bool Decode(const AMessage& request, google::protobuf::MessageLite& message) const;

private:
    std::map<std::string, Handler> handlers_;        // ordered by byte-wise comparison of the names
    AMessageContext* messageContext_ = nullptr;      // belongs to the messaging layer
    AMessagePipeRequestReply* replyPipe_ = nullptr;  // belongs to the device
    SparseDevice* device_ = nullptr;
};
