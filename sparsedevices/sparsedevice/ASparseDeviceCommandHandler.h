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
//
// A handler fills its table in RegisterHandlers, one line per request type, naming the type and the member that
// serves it:
//
//     void HeadposeCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
//         RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
//         on.Lenient<qv::sd::HeadposeSetMode>(&HeadposeCommandHandler::OnHeadposeSetMode);
//         ...
//     }
//
// The member's signature says what it needs:
//   on.Lenient<X>(&H::OnX)    with  void OnX(const X& request, X::Reply& reply);
//       the request decoded leniently (below); the member fills the reply, the table sends it with no time-out
//       and returns the send result;
//   on.Lenient<X>(&H::OnX)    with  bool OnX(const X& request);
//       the request decoded leniently; the member answers on the reply pipe itself (an error, a reply with a
//       time-out, an action after the reply) and returns what the dispatch returns;
//   on.Undecoded<X>(&H::OnX)  with  bool OnX(const AMessage& message);
//       the transport message as it came, not decoded: requests answered "not implemented", and requests whose
//       payload is never read.
// A virtual member is called through the virtual call, so a derived handler's override is what runs.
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

    // Lenient decoding, the one rule for every request of a device: the result is not tested. A payload that does
    // not parse, or lacks a required field, leaves the request at its defaults or partly filled, and the handler
    // acts on what was parsed and answers: a field the peer did not send (or sent with an unknown enum value)
    // reads as its default.
    void DecodeLeniently(const AMessage& request, google::protobuf::MessageLite& message) const {
        static_cast<void>(Decode(request, message));
    }

    // Sends a reply on the reply pipe with no time-out; true when it went out.
    bool SendReply(const google::protobuf::MessageLite& reply) const;

    // The rows of a handler's table (see the top of this file). Derived is the handler class whose members serve.
    template <class Derived>
    class RequestTable {
    public:
        RequestTable(Derived& handler, SupportedCommands& supportedCommands, int32_t key)
            : handler_(handler), supportedCommands_(supportedCommands), key_(key) {}

        template <class Request>
        void Lenient(void (Derived::*member)(const Request&, typename Request::Reply&)) {
            Derived* handler = &handler_;
            Register<Request>([handler, member](const AMessage& message) {
                Request request;
                handler->DecodeLeniently(message, request);
                typename Request::Reply reply;
                (handler->*member)(request, reply);
                return handler->SendReply(reply);
            });
        }

        template <class Request>
        void Lenient(bool (Derived::*member)(const Request&)) {
            Derived* handler = &handler_;
            Register<Request>([handler, member](const AMessage& message) {
                Request request;
                handler->DecodeLeniently(message, request);
                return (handler->*member)(request);
            });
        }

        template <class Request>
        void Undecoded(bool (Derived::*member)(const AMessage&)) {
            Derived* handler = &handler_;
            Register<Request>([handler, member](const AMessage& message) { return (handler->*member)(message); });
        }

    private:
        template <class Request>
        void Register(Handler handler) {
            static_cast<ASparseDeviceCommandHandler&>(handler_).RegisterHandler<Request>(supportedCommands_, key_,
                                                                                         std::move(handler));
        }

        Derived& handler_;
        SupportedCommands& supportedCommands_;
        int32_t key_;
    };

private:
    std::map<std::string, Handler> handlers_;        // ordered by byte-wise comparison of the names
    AMessageContext* messageContext_ = nullptr;      // belongs to the messaging layer
    AMessagePipeRequestReply* replyPipe_ = nullptr;  // belongs to the device
    SparseDevice* device_ = nullptr;
};
