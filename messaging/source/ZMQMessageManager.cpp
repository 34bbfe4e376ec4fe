#include "messaging/source/ZMQMessageManager.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/Logger.h"
#include "messaging/source/ZMQMessageContext.h"
#include "shared/utils/ServerRegistry.h"

namespace {
constexpr int kDefaultServerPort = 17975;
constexpr uint64_t kRegistryTimeoutMs = 5000;
constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;
}  // namespace

AMessageManager* GetMessageManager() {
    // Never destroyed: at exit the manager only forgets its contexts, so keeping it alive is the same and leaves
    // whatever is still open reachable.
    static ZMQMessageManager* const manager = new ZMQMessageManager();
    return manager;
}

MessageAddress ZMQMessageManager::GetDefaultLocalAddress() const {
    return MessageAddress(MessageAddress::LOOPBACK, "default");
}

MessageAddress ZMQMessageManager::GetDefaultServerAddress() const {
    return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(kDefaultServerPort));
}

MessageAddress ZMQMessageManager::GetEmptyAddress() const {
    return MessageAddress();
}

MessageAddress ZMQMessageManager::GetServerAddress() {
    // QV_DOV_ADDRESS: address text, or a bare port on the local host.
    const MessageAddress userAddress = ServerRegistry::GetUserServerAddress();
    if (userAddress.kind != MessageAddress::NONE) {
        return userAddress;
    }

    ServerRegistry& registry = ServerRegistry::DefaultRegistryName();
    // QV_DOV_NAME picks a registered server exactly as the registry's own lookup does, so the application's start
    // check and its devices talk to the same server.
    const char* name = std::getenv("QV_DOV_NAME");
    if (name != nullptr && name[0] != '\0') {
        ServerDescriptor found;
        if (registry.FindServerByName(name, found, kRegistryTimeoutMs, nullptr)) {
            return found.address;
        }
        QV_LOG_ERROR("No running Corvane server named '%s'", name);
        return GetEmptyAddress();
    }

    std::vector<ServerDescriptor> servers;
    if (registry.GetServers(servers, kRegistryTimeoutMs, nullptr)) {
        if (servers.size() == 1) {
            return servers.front().address;
        }
        if (servers.size() > 1) {
            QV_LOG_WARNING("More than one DOV is running: set QV_DOV_ADDRESS to select one");
        }
    }
    return GetDefaultServerAddress();
}

AMessageContext* ZMQMessageManager::FindContext(const MessageAddress& address) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto found = contexts.find(address);
    return found == contexts.end() ? nullptr : found->second;
}

AMessageContext* ZMQMessageManager::CreateContext(const MessageAddress& address) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (AMessageContext* existing = FindContext(address)) {
        return existing;
    }
    if (zmqContext == nullptr) {
        auto fresh = std::make_unique<zmq::context_t>();
        fresh->set(zmq::ctxopt::io_threads, kIoThreads);
        fresh->set(zmq::ctxopt::max_sockets, kMaxSockets);
        zmqContext = fresh.release();
    }
    auto* context = new ZMQMessageContext(address, zmqContext);
    contexts[address] = context;
    return context;
}

void ZMQMessageManager::Shutdown() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Pipes first: terminating the ZeroMQ context waits for every socket made in it.
    for (auto& entry : contexts) {
        delete entry.second;
    }
    contexts.clear();
    if (zmqContext != nullptr) {
        zmqContext->close();
        delete zmqContext;
        zmqContext = nullptr;
    }
}
