#include "messaging/source/TransportProviders.h"

#include "shared/utils/SocketUtils.h"

ZMQLoopbackAddressProvider::ZMQLoopbackAddressProvider(const std::string& prefix)
    : prefix(prefix.empty() ? "_" : prefix) {}

MessageAddress ZMQLoopbackAddressProvider::Resolve(const std::string& name, bool /*retry*/) {
    return MessageAddress(MessageAddress::LOOPBACK, name.empty() ? prefix : prefix + "." + name);
}

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, int32_t port)
    : hostPrefix((host.empty() ? std::string("localhost") : host) + ":"), basePort(port) {
    ports[std::string()] = basePort;
}

MessageAddress ZMQSocketAddressProvider::Resolve(const std::string& name, bool retry) {
    auto found = ports.find(name);
    // The empty name stands for the concrete address itself: a retry keeps its port, since a peer waits there.
    const bool drawPort = found == ports.end() || (retry && !name.empty());
    int32_t port = 0;
    if (drawPort) {
        unsigned chosen = 0;
        if (!GetEphemeralPort(chosen)) {
            return MessageAddress();
        }
        port = static_cast<int32_t>(chosen);
        ports[name] = port;
    } else {
        port = found->second;
    }
    return MessageAddress(MessageAddress::SOCKET, hostPrefix + std::to_string(port));
}
