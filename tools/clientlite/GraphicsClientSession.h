// The client stand-in's conversation with the server and the graphics view device, through the project's messaging
// layer: it registers as a client application, finds the graphics view device, creates a graphics client on it,
// starts contracts and ends it all again. Every failure comes back as a text that says what the peer answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "dov.pb.h"
#include "graphics.pb.h"
#include "shared/utils/MessageAddress.h"

class AMessageContext;
class AMessagePipeRequestReply;

namespace clientlite {

// "20 s", "0.5 s": a wait of that many milliseconds in the client's notes.
std::string SecondsText(int milliseconds);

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

// Every wait for an answer looks for it in short slices: a stop request or the end of the run ends the wait at once,
// and after each second without an answer it says what it waits for and checks that the peer is still there (the
// device registered with the server, the server answering and, when found in the registry, registered), so that a
// peer gone ends the wait too.
class GraphicsClientSession {
public:
    using Clock = std::chrono::steady_clock;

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
    // Whether the server still answers (and, found in the registry, is still registered there) and the device is
    // still registered with it; false with the reason.
    bool PeersStillThere(std::string& error);
    // DestroyClient and UnregisterQVSDKApplication, each given at most a second and skipped towards a peer found
    // gone; also done by the destructor.
    void Close();
    // The device's graphics client is another client's now (its CreateClient replaced this one's): Close leaves it.
    void LeaveClient() { clientCreated = false; }

    // A stop request (the flag becoming true) or the end of the run ends every wait of the session except those of
    // Close.
    void StopOn(const std::atomic<bool>* flag) { stop = flag; }
    void EndAt(Clock::time_point end) { runEnd = end; }
    // Whether waits are over: stop requested or the end of the run reached.
    bool StopRequested() const;

    AMessageContext* Context() const { return context; }
    AMessagePipeRequestReply* ServerPipe() const { return serverPipe; }
    const std::string& DeviceName() const { return deviceName; }

private:
    template <class Request, class Reply>
    bool Exchange(AMessagePipeRequestReply* pipe, const std::string& peer, const Request& request, Reply& reply,
                  std::string& error);
    // Waits for the answer to the request just sent, until `timeoutMs` has passed.
    bool AwaitAnswer(AMessagePipeRequestReply* pipe, const std::string& peer, const std::string& requestType,
                     google::protobuf::MessageLite& reply, qv::dov::Error& refusal, int timeoutMs, std::string& error);
    // `askServer`: also ask the server whether the device is still registered (not while a request to the server
    // itself is waiting: a second one would replace it).
    bool PeersStillThere(bool askServer, std::string& error);
    bool ServerStillRegistered() const;
    bool FindDevice(std::string& error);

    SessionSettings settings;
    AMessageContext* context = nullptr;
    MessageAddress serverAddress;
    AMessagePipeRequestReply* serverPipe = nullptr;
    AMessagePipeRequestReply* devicePipe = nullptr;
    std::string deviceName;
    uint32_t applicationId = 0;
    bool clientCreated = false;
    const std::atomic<bool>* stop = nullptr;
    Clock::time_point runEnd = Clock::time_point::max();
    bool closing = false;        // waits of Close: not cut by the stop request, each at most kCloseWaitMs
    bool checkingPeers = false;  // the check's own request waits without checking again
    bool serverGone = false;
    bool deviceGone = false;
};

}  // namespace clientlite
