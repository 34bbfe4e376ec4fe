// The only place where ZeroMQ sockets are made: hands out, reuses and disposes of the pipes of one context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <zmq.hpp>

#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/source/TransportProviders.h"

class ZMQMessagePipeRequestReply;
class ZMQMessagePipeEventSender;
class ZMQMessagePipeEventListener;

enum class PipeKind : int { RequestReplyServer = 0, RequestReplyClient = 1, EventSender = 2, EventListener = 3 };

// Where a pipe is kept: the logical address asked for, the identity, and for request/reply clients the thread
// that asked (a client pipe belongs to one thread; other kinds leave it default).
struct PipeKey {
    MessageAddress address;
    std::string identity;
    std::thread::id thread;

    bool operator==(const PipeKey& other) const {
        return address == other.address && identity == other.identity && thread == other.thread;
    }
};

struct PipeKeyHash {
    size_t operator()(const PipeKey& key) const;
};

struct PipeInfo {
    PipeKey key;
    PipeKind kind = PipeKind::RequestReplyServer;
};

class ZMQMessagePipeProvider : public AMessagePipeProvider {
public:
    explicit ZMQMessagePipeProvider(AMessageContext* context);
    ~ZMQMessagePipeProvider() override;

    void Cleanup() override;
    AMessageContext* GetContext() const override { return context; }
    RemoteDeviceHandler* GetRemoteDeviceHandler() override { return remoteDeviceHandler; }
    MessageAddress Resolve(const MessageAddress& logicalAddress, bool retry) override;

    AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                    const std::string& identity) override;
    AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                    const std::string& identity) override;
    AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                            int connect) override;
    AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& identity,
                                                int connect) override;

    void DisposePipe(AMessagePipe* pipe) override;
    void MarkPipesClosing() override;

    // Resolution helpers.
    std::shared_ptr<TransportProvider> GetTransportProvider(const MessageAddress& address);
    // The ZeroMQ endpoint text of a concrete address; empty when no transport serves it.
    std::string GetEndpoint(const MessageAddress& concreteAddress);
    // Splits "host:port" at the last ':'; no ':' means the default server port, an empty host "localhost".
    static bool ParseHostPort(const std::string& text, std::string& host, int32_t& port);

    // Connects, or binds; binds go to the loopback interface only (these sockets take unauthenticated requests),
    // and a bind to another host is refused.
    void BindOrConnect(zmq::socket_t& socket, const MessageAddress& concreteAddress, int connect);

private:
    template <class Pipe>
    using SocketCreator =
        std::function<Pipe*(const MessageAddress& concreteAddress, std::unique_ptr<zmq::socket_t>& socketSlot)>;

    // Up to five tries; every try after the first resolves afresh.
    template <class Pipe>
    Pipe* ResolveAddressAndCreatePipe(const char* kindText, const MessageAddress& logicalAddress,
                                      const SocketCreator<Pipe>& creator);
    template <class Map>
    void DeletePipeFromMap(Map& map, const PipeKey& key);
    template <class Pipe>
    void Keep(std::unordered_map<PipeKey, Pipe*, PipeKeyHash>& map, const PipeKey& key, Pipe* pipe, PipeKind kind);
    zmq::context_t& ZMQContext() const;

    // Recursive: Cleanup disposes of pipes through the public operation.
    mutable std::recursive_mutex mutex;
    AMessageContext* context;
    std::map<std::pair<std::string, int>, std::shared_ptr<TransportProvider>> transportProviders;
    std::unordered_map<PipeKey, ZMQMessagePipeRequestReply*, PipeKeyHash> reqRepServers;
    std::unordered_map<PipeKey, ZMQMessagePipeRequestReply*, PipeKeyHash> reqRepClients;
    std::unordered_map<PipeKey, ZMQMessagePipeEventSender*, PipeKeyHash> eventSenders;
    std::unordered_map<PipeKey, ZMQMessagePipeEventListener*, PipeKeyHash> eventListeners;
    std::unordered_map<AMessagePipe*, PipeInfo> reverseMap;
    RemoteDeviceHandler* remoteDeviceHandler;
};
