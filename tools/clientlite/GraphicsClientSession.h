// The client stand-in's conversation with the server and the graphics view device, through the project's messaging
// layer: it registers as a client application, finds the graphics view device, creates a graphics client on it,
// starts contracts and ends it all again. Every failure comes back as a text that says what the peer answered.
#pragma once

#include <cstdint>
#include <string>

#include "graphics.pb.h"

class AMessageContext;
class AMessagePipeRequestReply;

namespace clientlite {

struct SessionSettings {
    std::string applicationName = "clientlite";
    std::string deviceName;  // empty: the first device of type GraphicsView
    int waitForDeviceMs = 20000;
    int requestTimeoutMs = 10000;
    uint32_t graphicsFlags = 2;  // upright images
};

struct Contract {
    int returnCode = 0;  // qv.sd.StartNewContract.ReturnCode
    int32_t result = 0;  // QVResult
    uint64_t id = 0;
};

class GraphicsClientSession {
public:
    explicit GraphicsClientSession(SessionSettings settings);
    // Destroys the graphics client and unregisters, as far as that was done.
    ~GraphicsClientSession();
    GraphicsClientSession(const GraphicsClientSession&) = delete;
    GraphicsClientSession& operator=(const GraphicsClientSession&) = delete;

    // Finds the server (QV_DOV_ADDRESS, QV_DOV_NAME or the server registry), registers the client application and
    // waits for the graphics view device. False with the reason in `error`.
    bool Connect(std::string& error);
    // CreateClient on the device; false unless it answers result 0.
    bool CreateClient(std::string& error);
    // StartNewContract with the frame interval; false when no reply came (an answered failure is a contract with
    // return code 4).
    bool StartContract(uint64_t frameIntervalMs, Contract& contract, std::string& error);
    // The server's id of a channel (0 when it does not know the channel).
    int32_t ChannelId(const std::string& channelName, std::string& error);
    // A data address of this client's own, where the server listens for the channel events it publishes.
    bool DataAddress(std::string& address, std::string& error);
    // Where the server relays every channel event.
    bool BroadcastAddress(std::string& address, std::string& error);
    // Declares this application the producer of the channel.
    bool MapChannel(const std::string& channelName, std::string& error);
    // DestroyClient and UnregisterQVSDKApplication; also done by the destructor.
    void Close();

    AMessageContext* Context() const { return context; }
    AMessagePipeRequestReply* ServerPipe() const { return serverPipe; }
    const std::string& DeviceName() const { return deviceName; }

private:
    template <class Request, class Reply>
    bool Exchange(AMessagePipeRequestReply* pipe, const std::string& peer, const Request& request, Reply& reply,
                  std::string& error);
    bool FindDevice(std::string& error);

    SessionSettings settings;
    AMessageContext* context = nullptr;
    AMessagePipeRequestReply* serverPipe = nullptr;
    AMessagePipeRequestReply* devicePipe = nullptr;
    std::string deviceName;
    uint32_t applicationId = 0;
    bool clientCreated = false;
};

}  // namespace clientlite
