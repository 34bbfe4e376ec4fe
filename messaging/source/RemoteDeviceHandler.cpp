/*
 * Keeps one connected SocketServerClient per serial in the clients map, which owns them.
 * ConnectRemoteClient() adds an entry only once the connection and the version check have both
 * succeeded, so the lookups see no half-open client. The pointers handed out are borrowed: they
 * dangle once DisconnectRemoteClient(), DisconnectAll() or the destructor drops the entry.
 */
#include "messaging/include/RemoteDeviceHandler.h"

#include "logging/Logger.h"
#include "messaging/include/SocketServerClient.h"
#include "messaging/source/ZMQMessageContext.h"

RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() {
    DisconnectAll();
}

SocketServerClient* RemoteDeviceHandler::ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                                             int port, unsigned minimumLevel, std::string& error) {
    error.clear();
    // The client is built on the ZMQ context, so another kind of AMessageContext cannot serve
    // here; the cast gives null for it.
    auto* zmqContext = dynamic_cast<ZMQMessageContext*>(context);
    CHECK(zmqContext != nullptr);
    const auto existing = clients.find(serial);
    if (existing != clients.end()) {
        // A serial has one connection at a time: the same port gives back the existing client,
        // another port is refused until the old one is disconnected.
        if (existing->second->GetServerPort() == port) {
            QV_LOG_INFO("Remote client already connected");
            return existing->second.get();
        }
        error = "Remote client already connected at port " + std::to_string(existing->second->GetServerPort());
        return nullptr;
    }
    auto client = std::make_unique<SocketServerClient>(*zmqContext->GetZMQContext(), serial, port);
    if (!client->Connect()) {
        error = "Remote client is not available";
        return nullptr;
    }
    // CheckVersion() gets error to fill in; on failure the local unique_ptr destroys the client.
    if (!client->CheckVersion(minimumLevel, error))
        return nullptr;
    SocketServerClient* connected = client.get();
    clients[serial] = std::move(client);
    return connected;
}

bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) {
    return clients.erase(serial) > 0;
}

SocketServerClient* RemoteDeviceHandler::GetRemoteClient(const std::string& serial) const {
    const auto found = clients.find(serial);
    return found == clients.end() ? nullptr : found->second.get();
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClientBySerial(const std::string& serial) const {
    // Compares the serial the client itself reports, not the map key, hence the linear search.
    for (const auto& [key, client] : clients) {
        if (client->GetSerial() == serial)
            return client.get();
    }
    return nullptr;
}

void RemoteDeviceHandler::DisconnectAll() {
    clients.clear();
}
