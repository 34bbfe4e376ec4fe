// The base of every device's request handlers: a table from request type name to handler function, the pipe on
// which replies go back, the owning device and a message context to decode requests with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

class AMessage;
class AMessageContext;
class AMessagePipeRequestReply;
class SparseDevice;

namespace google::protobuf {
class MessageLite;
}

// Which handler object of a device serves a request type.
using SupportedCommandsMap = std::unordered_map<std::string, int32_t>;

inline constexpr int32_t kCommonCommandHandlerKey = 0;
inline constexpr int32_t kDeviceCommandHandlerKey = 1;

class ASparseDeviceCommandHandler {
public:
    using CommandFunction = std::function<bool(AMessage*)>;

    ASparseDeviceCommandHandler();
    virtual ~ASparseDeviceCommandHandler();
    ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
    ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;

    virtual void SetDevice(SparseDevice* device) { device_ = device; }
    // Fills both this handler's table and the device's routing map for every request type it serves.
    virtual void RegisterHandlers(SupportedCommandsMap& supportedCommands) = 0;
    // Called by perception devices when the perception shim device unregisters.
    virtual void OnPerceptionShimUnregistered() {}

    // Calls the function bound to the request's type; a type without one is answered with an error. True when
    // the request was handled and its answer sent.
    bool HandleCommand(AMessage* message);
    // Answers "Command [ <name> ] is not implemented." without logging; true when the answer went out.
    bool NotImplemented(const std::string& commandName);

    void SetReplyPipe(AMessagePipeRequestReply* pipe) { replyPipe_ = pipe; }
    AMessagePipeRequestReply* GetReplyPipe() const { return replyPipe_; }
    SparseDevice* GetDevice() const { return device_; }
    AMessageContext* GetMessageContext() const { return messageContext_; }
    const std::map<std::string, CommandFunction>& GetHandlerTable() const { return handlers_; }

protected:
    // Routes the request type of Request to key and binds function to it.
    template <class Request>
    void RegisterHandler(SupportedCommandsMap& supportedCommands, int32_t key, CommandFunction function) {
        RegisterHandler(supportedCommands, key, Request().GetTypeName(), std::move(function));
    }
    void RegisterHandler(SupportedCommandsMap& supportedCommands, int32_t key, const std::string& typeName,
                         CommandFunction function);
    // Parses the request's payload; the result is advisory, handlers act on whatever the parse left.
    bool Decode(AMessage* message, google::protobuf::MessageLite& request) const;
    // Sends a reply on the reply pipe without time-out.
    bool Reply(const google::protobuf::MessageLite& reply) const;

    std::map<std::string, CommandFunction> handlers_;
    AMessageContext* messageContext_ = nullptr;
    AMessagePipeRequestReply* replyPipe_ = nullptr;
    SparseDevice* device_ = nullptr;
};
