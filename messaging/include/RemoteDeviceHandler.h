// The remote-device link's clients of headset-side socket servers, one per device serial. Each pipe provider owns
// one handler; its clients' sockets live in the provider's ZeroMQ context, so they are closed before it ends.
#pragma once

#include <map>
#include <memory>
#include <string>

class SocketServerClient;

class RemoteDeviceHandler {
public:
    RemoteDeviceHandler() = default;
    virtual ~RemoteDeviceHandler();

    RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
    RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

    // Drops every client (each closes its socket) and empties the map.
    void DisconnectAll();

protected:
    // Held by shared pointer so that this header needs only the client's name.
    std::map<std::string, std::shared_ptr<SocketServerClient>> clients;
};
