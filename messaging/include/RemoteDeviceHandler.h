// The connections to headset-side socket servers, one client per headset serial. Each pipe provider owns one
// handler and disconnects every client at its clean-up; the clients' sockets live in the provider's ZeroMQ context,
// so they are closed before it ends.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

class AMessageContext;
class SocketServerClient;

class RemoteDeviceHandler {
public:
    RemoteDeviceHandler();
    virtual ~RemoteDeviceHandler();

    RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
    RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

    // The client of that serial, connected to the headset's server port and past the version check (null with a
    // text in error otherwise). The context must be the ZeroMQ message context: any other ends the process. ZeroMQ
    // errors while making or connecting the client are thrown.
    SocketServerClient* ConnectRemoteClient(AMessageContext* context, const std::string& serial, int port,
                                            unsigned minimumLevel, std::string& error);
    // Deletes the client of that serial (its socket closes, its port mappings are removed); false when none.
    bool DisconnectRemoteClient(const std::string& serial);
    SocketServerClient* GetRemoteClient(const std::string& serial) const;
    // The first client, in map order, whose own serial is that one.
    SocketServerClient* FindRemoteClientBySerial(const std::string& serial) const;
    // Deletes every client and empties the map.
    void DisconnectAll();

protected:
    std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients;
};
