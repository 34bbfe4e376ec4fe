/*
 * Hands out ZeroMQ pipes for logical addresses and keeps them for reuse. A Get call looks up its
 * key under the mutex; on a miss it resolves the address to a concrete one, opens a socket, binds
 * or connects it, wraps it in a pipe and records that pipe in two maps. The map of its kind
 * answers the next Get call with the same key, and the reverse map lets DisposePipe find the entry
 * from the bare pointer. The provider owns the pipes it returns, so callers give them back through
 * DisposePipe instead of deleting them; Cleanup disposes of whatever is left.
 */
#include "messaging/source/ZMQMessagePipeProvider.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>

#include "logging/Logger.h"
#include "messaging/include/RemoteDeviceHandler.h"
#include "messaging/source/ZMQMessageContext.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"

namespace {

constexpr int32_t kDefaultServerPort = 17975;
constexpr int kCreateTries = 5;
// These two become the sockets' own time-outs. They govern calls that ask for no limit of their
// own, and a pipe puts them back after a call that had one.
constexpr int kServerSendTimeoutMs = 60000;
constexpr int kClientReceiveTimeoutMs = 60000;
// Peers are not trusted with the process's memory: ZeroMQ refuses a larger request frame and closes the
// connection that sent it.
constexpr int64_t kMaxRequestBytes = int64_t{64} << 20;

// A bind that must not happen at all: retrying it would not help.
struct BindRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "localhost" binds the loopback interface; any other host must be a loopback IPv4 address itself.
std::string LoopbackBindEndpoint(const std::string& endpoint) {
    static const std::string tcpScheme = "tcp://";
    if (endpoint.compare(0, tcpScheme.size(), tcpScheme) != 0) {
        return endpoint;  // in-process endpoints reach no network
    }
    const size_t colon = endpoint.rfind(':');
    const size_t hostEnd = colon == std::string::npos || colon < tcpScheme.size() ? endpoint.size() : colon;
    std::string host = endpoint.substr(tcpScheme.size(), hostEnd - tcpScheme.size());
    if (host == "localhost") {
        // inet_pton below reads dotted numbers only and would reject the name.
        host = "127.0.0.1";
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
        QV_LOG_ERROR("Refusing to bind %s: request servers and publishers bind to the loopback interface only",
                     endpoint.c_str());
        throw BindRefused(endpoint);
    }
    return tcpScheme + host + endpoint.substr(hostEnd);
}

// Reads a port the way atoi does (blanks, a sign, digits up to the first other character), without its overflow.
int32_t ReadPort(const std::string& text) {
    // strtol sets errno on overflow but does not clear it, so a value left by an earlier call
    // would look like a failure here.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Where long has 64 bits, 4294967297 fits in it, but the cast below would narrow it to port 1;
    // this check gives 0 instead. Text without digits gives 0 as well, and ParseHostPort rejects
    // 0.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// Mixes in the same three fields that PipeKey's operator== compares, so equal keys hash alike; a
// field added to one must be added to the other. For kinds that leave the thread at its default,
// that part is the same in each key and adds no distinction.
size_t PipeKeyHash::operator()(const PipeKey& key) const {
    size_t hash = MessageAddressHash()(key.address);
    hash ^= std::hash<std::string>()(key.identity) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    hash ^= std::hash<std::thread::id>()(key.thread) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

// The context is borrowed and must outlive the provider; the device handler is owned and deleted
// in the destructor.
ZMQMessagePipeProvider::ZMQMessagePipeProvider(AMessageContext* context)
    : context(context), remoteDeviceHandler(new RemoteDeviceHandler()) {}

ZMQMessagePipeProvider::~ZMQMessagePipeProvider() {
    // Has to come before the delete, because Cleanup still calls DisconnectAll on the handler.
    ZMQMessagePipeProvider::Cleanup();
    delete remoteDeviceHandler;
    remoteDeviceHandler = nullptr;
}

// The cast is unchecked, so the provider must have been built with a ZMQMessageContext. The
// sockets made here all belong to this one ZeroMQ context, which in-process endpoints need in
// order to find each other.
zmq::context_t& ZMQMessagePipeProvider::ZMQContext() const {
    return *static_cast<ZMQMessageContext*>(context)->GetZMQContext();
}

// ---------------------------------------------------------------------------------------------------------------
// Resolution

bool ZMQMessagePipeProvider::ParseHostPort(const std::string& text, std::string& host, int32_t& port) {
    // This is already the answer for text without a colon. After a bad port it stays the whole
    // text while port is 0, so callers must go by the return value.
    host = text;
    port = 0;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        port = kDefaultServerPort;
    } else {
        // "box:8080" gives "box" and 8080, and ":8080" gives an empty host that is filled in
        // below. "box:" leaves no digits, reads as 0 and is rejected.
        port = ReadPort(text.substr(colon + 1));
        // Addresses come from peers too: a port outside the TCP range could never be bound or reached.
        if (port <= 0 || port > 65535) {
            QV_LOG_ERROR("Invalid port in %s", PeerText(text).c_str());
            port = 0;
            return false;
        }
        host = text.substr(0, colon);
    }
    if (host.empty()) {
        host = "localhost";
    }
    return true;
}

// Providers are cached by endpoint and kind. The query is not part of the key, so addresses that
// differ only in their query share a provider and pass the query to its Resolve. Null means an
// unsupported kind or an unparsable socket address; that outcome is not cached, so the next call
// tries again.
std::shared_ptr<TransportProvider> ZMQMessagePipeProvider::GetTransportProvider(const MessageAddress& address) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto key = std::make_pair(address.endpoint, address.kind);
    auto found = transportProviders.find(key);
    if (found != transportProviders.end()) {
        return found->second;
    }
    std::shared_ptr<TransportProvider> provider;
    switch (address.kind) {
        case MessageAddress::LOOPBACK:
            provider = std::make_shared<ZMQLoopbackAddressProvider>(address.endpoint);
            break;
        case MessageAddress::SOCKET: {
            std::string host;
            int32_t port = 0;
            if (!ParseHostPort(address.endpoint, host, port)) {
                return nullptr;
            }
            provider = std::make_shared<ZMQSocketAddressProvider>(host, port);
            break;
        }
        default:
            return nullptr;
    }
    transportProviders[key] = provider;
    return provider;
}

// With no provider the result is a default-constructed address, and the creation loop gives up
// when the kind is NONE. The retry flag goes on to the provider, which the loop uses to ask for a
// fresh answer after a failed try.
MessageAddress ZMQMessagePipeProvider::Resolve(const MessageAddress& logicalAddress, bool retry) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::shared_ptr<TransportProvider> provider = GetTransportProvider(logicalAddress);
    if (!provider) {
        return MessageAddress();
    }
    MessageAddress concrete = provider->Resolve(logicalAddress.query, retry);
    QV_LOG_VERBOSE("Resolved address for %s is %s", PeerText(logicalAddress.ToString()).c_str(),
                   PeerText(concrete.ToString()).c_str());
    return concrete;
}

std::string ZMQMessagePipeProvider::GetEndpoint(const MessageAddress& concreteAddress) {
    if (!GetTransportProvider(concreteAddress)) {
        return std::string();
    }
    std::string endpoint = concreteAddress.kind == MessageAddress::LOOPBACK ? "inproc://" : "tcp://";
    endpoint += concreteAddress.endpoint;
    if (!concreteAddress.query.empty()) {
        endpoint += "?" + concreteAddress.query;
    }
    return endpoint;
}

// Zero binds and any other value connects. Both ZeroMQ errors and a refused bind leave as
// exceptions; the creation loop catches the two kinds, but a direct caller has to handle them
// itself.
void ZMQMessagePipeProvider::BindOrConnect(zmq::socket_t& socket, const MessageAddress& concreteAddress, int connect) {
    const std::string endpoint = GetEndpoint(concreteAddress);
    if (connect != 0) {
        socket.connect(endpoint);
    } else {
        socket.bind(LoopbackBindEndpoint(endpoint));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Making pipes

template <class Pipe>
Pipe* ZMQMessagePipeProvider::ResolveAddressAndCreatePipe(const char* kindText, const MessageAddress& logicalAddress,
                                                          const SocketCreator<Pipe>& creator) {
    // Attempts run from 0 to 4 with no pause between them, and only attempt 0 accepts an address
    // resolved earlier. The creator must put its socket in the slot as soon as it exists and
    // release the slot once a pipe owns it, so that an exception in between still closes the
    // socket.
    for (unsigned attempt = 0; attempt < kCreateTries; ++attempt) {
        const MessageAddress concrete = Resolve(logicalAddress, attempt != 0);
        if (concrete.kind == MessageAddress::NONE) {
            return nullptr;
        }
        std::unique_ptr<zmq::socket_t> socketSlot;
        try {
            return creator(concrete, socketSlot);
        } catch (const BindRefused&) {
            return nullptr;
        } catch (const zmq::error_t& error) {
            socketSlot.reset();  // closes the half-made socket
            QV_LOG_VERBOSE("failed to create %s socket for %s (%s) #%u: %s", kindText,
                           PeerText(logicalAddress.ToString()).c_str(), PeerText(concrete.ToString()).c_str(), attempt,
                           error.what());
        }
    }
    QV_LOG_ERROR("Failed to create %s socket for %s after %u tries", kindText,
                 PeerText(logicalAddress.ToString()).c_str(), static_cast<unsigned>(kCreateTries));
    return nullptr;
}

template <class Pipe>
void ZMQMessagePipeProvider::Keep(std::unordered_map<PipeKey, Pipe*, PipeKeyHash>& map, const PipeKey& key, Pipe* pipe,
                                  PipeKind kind) {
    // Both maps must change together under the caller's lock, or DisposePipe could not find the
    // pipe. The cast matters because a pipe has two base classes: the reverse map needs the
    // AMessagePipe address that callers will later hand back.
    map[key] = pipe;
    reverseMap[static_cast<AMessagePipe*>(pipe)] = PipeInfo{key, kind};
}

// The default thread id in the key makes one server pipe serve callers on all threads. The key
// holds the logical address, so a repeated call returns the same pipe without resolving again. A
// failure returns null and stores nothing.
AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyServer(const MessageAddress& address,
                                                                        const std::string& identity) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const PipeKey key{address, identity, std::thread::id()};
    if (auto found = reqRepServers.find(key); found != reqRepServers.end()) {
        return found->second;
    }
    const SocketCreator<ZMQMessagePipeRequestReply> creator = [&](const MessageAddress& concrete,
                                                                  std::unique_ptr<zmq::socket_t>& slot) {
        // A ROUTER that keeps each request's envelope itself (see ZMQMessagePipeRequestReply).
        slot = std::make_unique<zmq::socket_t>(ZMQContext(), zmq::socket_type::router);
        QV_LOG_TRACE("NEW Router ZMQ_SOCKET = %p, Local Identity = %s", static_cast<void*>(slot.get()),
                     identity.c_str());
        // ZeroMQ applies this limit to endpoints bound afterwards, so it has to precede the bind.
        slot->set(zmq::sockopt::maxmsgsize, kMaxRequestBytes);
        BindOrConnect(*slot, concrete, 0);
        // Must be set before the pipe is built, because the pipe's constructor reads the time-outs
        // that it will later restore.
        slot->set(zmq::sockopt::sndtimeo, kServerSendTimeoutMs);
        QV_LOG_VERBOSE("Request server %s refuses request frames over %lld MiB (the sender's connection is closed)",
                       concrete.ToString().c_str(), static_cast<long long>(kMaxRequestBytes >> 20));
        auto* pipe = new ZMQMessagePipeRequestReply(context, concrete, slot.get(), identity, true);
        // The pipe was told that it owns the socket, so the slot must let go or the socket would
        // be deleted twice.
        slot.release();
        // SendNext puts this in the identity frame of each message, where the receiving pipe reads
        // it back as the sender.
        pipe->senderIdentity = ServerRegistry::DefaultRegistryName().label;
        Keep(reqRepServers, key, pipe, PipeKind::RequestReplyServer);
        return pipe;
    };
    return ResolveAddressAndCreatePipe("request/reply server", address, creator);
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyClient(const MessageAddress& address,
                                                                        const std::string& identity) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A REQ socket alternates strictly between sending and receiving, so two threads sharing one
    // would break into each other's exchange. With the thread in the key, each gets a pipe of its
    // own.
    const PipeKey key{address, identity, std::this_thread::get_id()};
    if (auto found = reqRepClients.find(key); found != reqRepClients.end()) {
        return found->second;
    }
    const SocketCreator<ZMQMessagePipeRequestReply> creator = [&](const MessageAddress& concrete,
                                                                  std::unique_ptr<zmq::socket_t>& slot) {
        // The same recipe reopens the socket when a reply is lost.
        zmq::context_t* zmqContext = &ZMQContext();
        const std::string endpoint = GetEndpoint(concrete);
        // Captures by value because the pipe keeps this function after the call has returned. A
        // reopened socket goes to the same concrete endpoint, without resolving again, and the
        // ZeroMQ context must outlive the pipe.
        ZMQMessagePipeRequestReply::SocketFactory makeSocket = [zmqContext, endpoint]() {
            auto socket = std::make_unique<zmq::socket_t>(*zmqContext, zmq::socket_type::req);
            socket->connect(endpoint);
            socket->set(zmq::sockopt::rcvtimeo, kClientReceiveTimeoutMs);
            return socket;
        };
        slot = makeSocket();
        QV_LOG_TRACE("NEW Req ZMQ_SOCKET = %p, Local Identity = %s", static_cast<void*>(slot.get()), identity.c_str());
        auto* pipe = new ZMQMessagePipeRequestReply(context, concrete, slot.get(), identity, true, makeSocket);
        slot.release();
        pipe->senderIdentity = ServerRegistry::DefaultRegistryName().label;
        Keep(reqRepClients, key, pipe, PipeKind::RequestReplyClient);
        return pipe;
    };
    return ResolveAddressAndCreatePipe("request/reply client", address, creator);
}

// The connect argument is not part of the key: a pipe that already exists is returned as it was
// first opened, bound or connected.
AMessagePipeEventSender* ZMQMessagePipeProvider::GetEventSender(const MessageAddress& address,
                                                                const std::string& identity, int connect) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const PipeKey key{address, identity, std::thread::id()};
    if (auto found = eventSenders.find(key); found != eventSenders.end()) {
        return found->second;
    }
    const SocketCreator<ZMQMessagePipeEventSender> creator = [&](const MessageAddress& concrete,
                                                                 std::unique_ptr<zmq::socket_t>& slot) {
        slot = std::make_unique<zmq::socket_t>(ZMQContext(), zmq::socket_type::pub);
        QV_LOG_TRACE("NEW Pub ZMQ_SOCKET = %p", static_cast<void*>(slot.get()));
        // ZeroMQ uses the routing id for connections made afterwards, so it is set before the bind
        // or connect.
        slot->set(zmq::sockopt::routing_id, concrete.ToString());
        BindOrConnect(*slot, concrete, connect);
        auto* pipe = new ZMQMessagePipeEventSender(context, concrete, slot.get(), true);
        slot.release();
        Keep(eventSenders, key, pipe, PipeKind::EventSender);
        return pipe;
    };
    return ResolveAddressAndCreatePipe("event server", address, creator);
}

// Works like GetEventSender with a SUB socket. The new pipe delivers nothing until Subscribe has
// been called on it.
AMessagePipeEventListener* ZMQMessagePipeProvider::GetEventListener(const MessageAddress& address,
                                                                    const std::string& identity, int connect) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const PipeKey key{address, identity, std::thread::id()};
    if (auto found = eventListeners.find(key); found != eventListeners.end()) {
        return found->second;
    }
    const SocketCreator<ZMQMessagePipeEventListener> creator = [&](const MessageAddress& concrete,
                                                                   std::unique_ptr<zmq::socket_t>& slot) {
        slot = std::make_unique<zmq::socket_t>(ZMQContext(), zmq::socket_type::sub);
        QV_LOG_TRACE("NEW Sub ZMQ_SOCKET = %p", static_cast<void*>(slot.get()));
        slot->set(zmq::sockopt::routing_id, concrete.ToString());
        BindOrConnect(*slot, concrete, connect);
        auto* pipe = new ZMQMessagePipeEventListener(context, concrete, slot.get(), true);
        slot.release();
        Keep(eventListeners, key, pipe, PipeKind::EventListener);
        return pipe;
    };
    return ResolveAddressAndCreatePipe("event listener", address, creator);
}

// ---------------------------------------------------------------------------------------------------------------
// Disposal

template <class Map>
void ZMQMessagePipeProvider::DeletePipeFromMap(Map& map, const PipeKey& key) {
    auto found = map.find(key);
    if (found == map.end()) {
        QV_LOG_ERROR("Can't find the message pipe");
        return;
    }
    QV_LOG_VERBOSE("Deleting the pipe %p (%s)", static_cast<void*>(found->second),
                   found->second->GetAddress().ToString().c_str());
    // Deletes through the map's concrete pipe type; the pipe's destructor closes the socket it
    // owns.
    delete found->second;
    map.erase(found);
}

// A null pointer or one already disposed of is not in the reverse map, so it only logs a warning.
// After a successful call the pointer is dead, and the next Get call with the same key makes a new
// pipe.
void ZMQMessagePipeProvider::DisposePipe(AMessagePipe* pipe) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto found = reverseMap.find(pipe);
    if (found == reverseMap.end()) {
        QV_LOG_WARNING("Can't find the message pipe in the reverse map");
        return;
    }
    const PipeInfo info = found->second;
    switch (info.kind) {
        case PipeKind::RequestReplyServer:
            DeletePipeFromMap(reqRepServers, info.key);
            break;
        case PipeKind::RequestReplyClient:
            DeletePipeFromMap(reqRepClients, info.key);
            break;
        case PipeKind::EventSender:
            DeletePipeFromMap(eventSenders, info.key);
            break;
        case PipeKind::EventListener:
            DeletePipeFromMap(eventListeners, info.key);
            break;
    }
    reverseMap.erase(pipe);
}

// The loop ends because DisposePipe erases the reverse entry even when the forward map lacks the
// key; such a mismatch shows up in the check after it.
void ZMQMessagePipeProvider::Cleanup() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    while (!reverseMap.empty()) {
        DisposePipe(reverseMap.begin()->first);
    }
    if (!reqRepServers.empty() || !reqRepClients.empty() || !eventSenders.empty() || !eventListeners.empty()) {
        QV_LOG_ERROR(
            "Maps are not empty, something is not right..        reqRepServers(%lu),         "
            "reqRepClients(%lu),         eventSenders(%lu),         eventListeners(%lu) ",
            static_cast<unsigned long>(reqRepServers.size()), static_cast<unsigned long>(reqRepClients.size()),
            static_cast<unsigned long>(eventSenders.size()), static_cast<unsigned long>(eventListeners.size()));
    }
    transportProviders.clear();
    if (remoteDeviceHandler != nullptr) {
        remoteDeviceHandler->DisconnectAll();
    }
}

// Only sets the mark: pipes stay in their maps until they are disposed of. Once marked, a pipe
// returns from SendNext and ReceiveNext at entry, without touching its socket.
void ZMQMessagePipeProvider::MarkPipesClosing() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto& entry : reqRepServers) {
        entry.second->MarkClosing();
    }
    for (auto& entry : reqRepClients) {
        entry.second->MarkClosing();
    }
    for (auto& entry : eventSenders) {
        entry.second->MarkClosing();
    }
    for (auto& entry : eventListeners) {
        entry.second->MarkClosing();
    }
}
