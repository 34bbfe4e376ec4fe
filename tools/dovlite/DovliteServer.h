// The stand-in virtual device server: one thread, one poll loop over raw ZeroMQ sockets.
//
//   request   ROUTER  the server address: requests of applications, devices and tools
//   events    PUB     server events (qv.dov.*): device registered/unregistered, device events, server stopping
//   heartbeat PUB     qv.dov.ServerHeartbeat every heartbeat period
//   broadcast PUB     every channel event that a device publishes, relayed unchanged
//   memory    SUB     bound; takes qv.dov.SharedMemoryModifiedEvent from shared-memory writers
//   keymouse  ROUTER  the stand-in PeripheralKeyMouseSparseDevice
//   control   ROUTER  text commands (also read from standard input)
//   one SUB per device, connected to the address the device binds its data publisher on
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <json/value.h>
#include <zmq.hpp>

#include "descriptors.pb.h"
#include "shared/utils/UniqueFd.h"
#include "tools/dovlite/DovliteOptions.h"
#include "tools/dovlite/FaultTable.h"
#include "tools/dovlite/SharedMemoryService.h"
#include "tools/dovlite/TraceLog.h"
#include "tools/dovlite/wire/WireFormat.h"
#include "vdsrequests.pb.h"

namespace dovlite {

namespace wire = qv::wire;

constexpr const char* kKeyMouseDeviceName = "PeripheralKeyMouseSparseDevice";
constexpr size_t kKeyMouseInputsKept = 1000;

// Whole multipart messages without waiting; false (a failed send logged) when nothing or not all of it went.
bool ReceiveAll(zmq::socket_t& socket, std::vector<std::string>& frames);
bool SendAll(zmq::socket_t& socket, const std::vector<std::string>& frames);

class DovliteServer {
public:
    explicit DovliteServer(DovliteOptions options);
    ~DovliteServer();
    DovliteServer(const DovliteServer&) = delete;
    DovliteServer& operator=(const DovliteServer&) = delete;

    // Binds every socket, enters the registry and writes the ready file. False with a log line on failure.
    bool Start();
    // Serves until a stop (command, KillServer or the wake-up descriptor), then stops cleanly: notifies the devices
    // and serves on until each has answered or unregistered and their applications and all their devices have
    // unregistered (or the stop time-out has passed), announces the stop and leaves the registry.
    void Run();
    // A descriptor whose readability ends Run (the signal thread writes to it).
    void SetStopDescriptor(int fd) { stopFd = fd; }

    // Runs one control command and gives its answer text (exposed for the control socket and standard input).
    std::string RunCommand(const std::string& line);

private:
    using Clock = std::chrono::steady_clock;

    struct Outgoing {
        std::string type;
        std::string payload;
    };

    struct DeviceChannel {
        std::string name;
        int role = 0;  // qv.ch.ChannelRole
        int32_t id = 0;
    };

    struct DeviceRecord {
        int32_t id = 0;
        std::string name;
        std::string label;
        std::string type;
        uint32_t applicationId = 0;
        uint32_t shimApplicationId = 0;
        std::string requestAddress;
        bool initialized = false;
        std::vector<DeviceChannel> channels;
        std::string stats;  // serialized qv.st.StatsCollection of the last update
        bool hasStats = false;
    };

    struct ChannelRecord {
        int32_t id = 0;
        std::string name;
        std::string type;
        std::string defaultProducer;
        bool resizable = false;
        bool userVisible = true;
    };

    struct ApplicationRecord {
        uint32_t id = 0;
        std::string name;
        std::string label;
        int64_t processId = 0;
        bool initialized = false;
    };

    // An application built against the SDK, as it registered itself.
    struct SdkApplicationRecord {
        std::string name;
        int64_t processId = 0;
        std::string connection;  // the routing id of the request connection it registered over
    };

    // The SUB that takes a device's channel events; kept per device name, so a device that registers again
    // (after a prune) gets the same address and its publisher is reused.
    struct DataListener {
        std::string address;
        qv::UniqueFd heldPort;  // bound, not listening: the address's port stays free for the device alone
        std::unique_ptr<zmq::socket_t> socket;
        uint64_t relayed = 0;
        // The SDK application that asked over its request connection for this address of its own (0: a device's,
        // or asked without a registration on that connection); the listener goes when the application unregisters
        // or its process is gone.
        uint32_t owner = 0;
    };

    // A NotifyServerStopping sent at the stop, on a REQ socket of its own, until the device answers or unregisters.
    struct StopNotice {
        std::string device;
        int32_t deviceId = 0;
        std::unique_ptr<zmq::socket_t> socket;
    };

    struct DelayedReply {
        Clock::time_point due;
        zmq::socket_t* socket;
        std::string socketName;
        std::vector<std::string> envelope;
        Outgoing answer;
        bool shortFrames = false;
    };

    // Sockets.
    bool BindLoopback(zmq::socket_t& socket, int port, std::string& address);
    void OnRouterMessage(zmq::socket_t& socket, const std::string& socketName);
    void SendAnswer(zmq::socket_t& socket, const std::string& socketName, const std::vector<std::string>& envelope,
                    const Outgoing& answer, bool shortFrames);
    void PublishEvent(zmq::socket_t& socket, const std::string& socketName, const google::protobuf::MessageLite& event);
    void OnDataEvent(const std::string& deviceName, DataListener& listener);
    void OnMemoryEvent();
    void OnControlMessage();
    void OnStdin();
    void SendHeartbeat();
    void FlushDelayedReplies();
    // The stop (DovliteStop.cpp): the notices go out, the loop serves on until StopSettled, then Shutdown.
    void BeginStop();
    bool StopSettled();
    void OnStopNoticeAnswer(size_t index);
    std::vector<std::string> DevicesOfNotifiedApplications() const;
    void Shutdown();
    // False (with the reason logged) while a running process holds the registry entry of this server's name.
    bool RegistryNameIsFree();
    // A ready file left at the path by a server that no longer runs (crashed or stopped) would tell whoever waits for
    // it that this one is ready, with the old addresses, while the registry may still hold the old entry: it goes
    // first, and this server's is written once the registry holds this one.
    void RemoveStaleReadyFile();
    bool WriteReadyFile();

    // Requests of the server socket, routed by type name through the table of Routes (DovliteRequests.cpp); the
    // answer is what goes back (the fault, if any, is applied by the caller).
    using Route = std::function<Outgoing(DovliteServer& server, const wire::WireMessage& request, bool zeroId)>;
    class RequestTable;
    static const std::map<std::string, Route>& Routes();
    Outgoing HandleRequest(const wire::WireMessage& request, bool zeroId);
    Outgoing HandleKeyMouse(const wire::WireMessage& request);
    // Empty when requests of the fault's type (its first word, or what comes before the first ':') pass through this
    // server; else a warning that the fault never applies (requests to devices go straight to the device).
    static std::string FaultWarning(const std::string& typeWord);

    // One member per request type. zeroId: the zero-id fault, a registration answered with id 0 and not kept.
    Outgoing OnRegisterDeviceApplication(const qv::dov::RegisterDeviceApplication& request, bool zeroId);
    Outgoing OnReportDeviceApplicationInitialized(const qv::dov::ReportDeviceApplicationInitialized& request);
    Outgoing OnUnregisterDeviceApplication(const qv::dov::UnregisterDeviceApplication& request);
    Outgoing OnGetDeviceApplicationInfos();
    Outgoing OnRegisterQVSDKApplication(const qv::dov::RegisterQVSDKApplication& request);
    Outgoing OnUnregisterQVSDKApplication(const qv::dov::UnregisterQVSDKApplication& request);
    Outgoing OnGetQVSDKApplicationInfos();
    Outgoing OnRegisterSparseDevice(const qv::dov::RegisterSparseDevice& request, bool zeroId);
    Outgoing OnCreateServerDataEventListenerAddress(const qv::dov::CreateServerDataEventListenerAddress& request);
    Outgoing OnRegisterSparseDeviceChannels(const qv::dov::RegisterSparseDeviceChannels& request);
    Outgoing OnReportSparseDeviceInitialized(const qv::dov::ReportSparseDeviceInitialized& request);
    Outgoing OnUnregisterSparseDevice(const qv::dov::UnregisterSparseDevice& request);
    Outgoing OnUnregisterSparseDeviceChannels(const qv::dov::UnregisterSparseDeviceChannels& request);
    Outgoing OnSparseDeviceStatsUpdate(const qv::dov::SparseDeviceStatsUpdate& request);
    Outgoing OnSendSparseDeviceEvent(const qv::dov::SendSparseDeviceEvent& request);
    Outgoing OnGetDeviceStats(const qv::dov::GetDeviceStats& request);
    Outgoing OnEnableAutomaticStatsCollection(const qv::dov::EnableAutomaticStatsCollection& request);
    Outgoing OnGetServerEventAddress();
    Outgoing OnGetServerDataEventBroadcastAddress();
    Outgoing OnGetServerHeartbeatEventAddress();
    Outgoing OnGetDeviceRequestReplyAddress(const qv::dov::GetDeviceRequestReplyAddress& request);
    Outgoing OnGetChannelInfos();
    Outgoing OnGetDeviceInfos();
    Outgoing OnGetDeviceInfo(const qv::dov::GetDeviceInfo& request);
    Outgoing OnGetDevicesOfType(const qv::dov::GetDevicesOfType& request);
    Outgoing OnGetChannelsOfType(const qv::dov::GetChannelsOfType& request);
    Outgoing OnGetChannelMappings();
    Outgoing OnAddChannelMappings(const qv::dov::AddChannelMappings& request);
    Outgoing OnRemoveChannelMappings(const qv::dov::RemoveChannelMappings& request);
    Outgoing OnClearChannelMappings();
    Outgoing OnPruneDevice(const qv::dov::PruneDevice& request);
    Outgoing OnCreateServerSharedMemory(const qv::dov::CreateServerSharedMemory& request);
    Outgoing OnFindServerSharedMemory(const qv::dov::FindServerSharedMemory& request);
    Outgoing OnResizeServerSharedMemory(const qv::dov::ResizeServerSharedMemory& request);
    Outgoing OnDeleteServerSharedMemory(const qv::dov::DeleteServerSharedMemory& request);
    Outgoing OnSetPortableSharedMemoryConfiguration(const qv::dov::SetPortableSharedMemoryConfiguration& request);
    Outgoing OnClearPortableSharedMemoryConfiguration(const qv::dov::ClearPortableSharedMemoryConfiguration& request);
    Outgoing OnGetPortableSharedMemoryConfiguration(const qv::dov::GetPortableSharedMemoryConfiguration& request);
    Outgoing OnPing();
    Outgoing OnGetVersion();
    Outgoing OnGetProtocolVersion();
    Outgoing OnGetDataPath();
    Outgoing OnKillServer();

    static Outgoing Answer(const google::protobuf::MessageLite& message);
    static Outgoing Error(const std::string& text);
    static Outgoing TypedError(const std::string& requestType, const std::string& text);
    static Outgoing TypedError(const google::protobuf::MessageLite& request, const std::string& text);
    // The answer of an injected typed-error fault.
    static Outgoing InjectedTypedError(const wire::WireMessage& request, const std::string& text);

    DeviceRecord* FindDevice(int32_t id);
    DeviceRecord* FindDeviceByName(const std::string& name);
    static void FillDeviceInfo(const DeviceRecord& device, qv::dov::DeviceInfo* info);
    int32_t ChannelIdFor(const qv::descriptors::data::ChannelDescription& description);
    // Who holds the device's name, when it is another registered application whose process still runs ("" when
    // a registration by applicationId may replace it).
    std::string LiveHolder(const DeviceRecord& device, uint32_t applicationId) const;
    bool Prune(const std::string& deviceName);
    // Publishes a ChannelMappingChangedEvent naming the devices the channel is mapped to now (the control command
    // "mapping-changed"); the server's own mapping table is left as it is.
    void AnnounceMappingChange(const std::string& channelName, const std::vector<std::string>& deviceNames);
    void ForgetDevice(const DeviceRecord& device);
    std::string OpenDataListener(const std::string& deviceName, uint32_t owner = 0);
    // Closes the data listeners of that SDK application, each noted in the trace with the reason.
    void CloseClientListeners(uint32_t sdkApplicationId, const std::string& reason);
    // Closes those whose SDK application's process is gone (a client killed or ended without unregistering).
    void CloseListenersOfGoneClients();

    Json::Value StatusJson();
    Json::Value DevicesJson();

    DovliteOptions options;
    TraceLog trace;
    FaultTable faults;
    SharedMemoryService memory;

    zmq::context_t context;
    zmq::socket_t requestSocket;
    zmq::socket_t eventSocket;
    zmq::socket_t heartbeatSocket;
    zmq::socket_t broadcastSocket;
    zmq::socket_t memorySocket;
    zmq::socket_t keyMouseSocket;
    zmq::socket_t controlSocket;

    std::string address;
    std::string eventAddress;
    std::string heartbeatAddress;
    std::string broadcastAddress;
    std::string memoryAddress;
    std::string keyMouseAddress;
    std::string controlEndpoint;
    bool registered = false;

    std::map<int32_t, DeviceRecord> devices;
    std::map<std::string, DataListener> dataListeners;
    std::map<std::string, ChannelRecord> channels;
    std::vector<std::pair<std::string, std::string>> mappings;  // (device, channel)
    std::map<uint32_t, ApplicationRecord> applications;
    std::map<uint32_t, SdkApplicationRecord> sdkApplications;
    std::deque<Json::Value> keyMouseInputs;  // the latest inputs, at most kKeyMouseInputsKept
    uint64_t keyMouseInputCount = 0;
    std::deque<DelayedReply> delayed;
    std::string requestConnection;  // the routing id of the request being answered
    Clock::time_point nextGoneClientCheck;

    int32_t nextDeviceId = 1;
    uint32_t nextApplicationId = 1;
    uint32_t nextSdkApplicationId = 1;
    int32_t nextChannelId = 1;
    uint64_t nextClientListener = 1;
    uint64_t heartbeatCount = 0;
    Clock::time_point nextHeartbeat;
    bool heartbeatOn = true;
    bool autoStats = false;
    bool stopRequested = false;
    bool stopping = false;
    Clock::time_point stopDeadline;
    std::vector<StopNotice> stopNotices;
    std::set<uint32_t> stopApplications;      // the applications of the notified devices, until they unregister
    std::set<uint32_t> notifiedApplications;  // the same, kept for the stop: their devices are waited for
    bool stdinOpen = true;
    std::string stdinBuffer;
    int stopFd = -1;
};

}  // namespace dovlite
