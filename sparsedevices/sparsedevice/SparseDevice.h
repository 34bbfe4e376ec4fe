// The base of every sparse device: registration with the server, channels, the paced update pass, requests
// dispatched by type name to command handlers, queued sparse-device events and statistics.
//
// A device lives on its host thread: construction, Init, every Update, request and event handling, channels and
// destruction happen there. Other threads may only queue events (QueueEvent), raise the post-init request, read
// the stopping flags and the update rate, and suspend or resume the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sparsedevices/sparsedevice/ASparseDevice.h"
#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"
#include "sparsedevices/sparsedevice/IEventSender.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/StatsCollector.h"

class AMessagePipeEventListener;
class AMessagePipeEventSender;
class AMessagePipeProvider;
class Channel;
class ChannelFactory;
class ChannelProducer;
class EventDispatcher;
class SparseDeviceApplication;

namespace google::protobuf {
class MessageLite;
}
namespace qv::dov {
class GetChannelMappings_Reply;
class GetDeviceInfo_Reply;
class GetDeviceInfos_Reply;
}  // namespace qv::dov

class SparseDevice : public ASparseDevice {
public:
    // A sparse-device event waiting to be sent to the server.
    struct PendingEvent {
        std::string typeName;
        std::string payload;  // the serialized message
    };

    // The peer whose unregistration perception devices pass on to their handler (ForwardPerceptionShimUnregistered).
    static constexpr const char* kPerceptionShimDeviceName = "PerceptionShimSparseDevice";

    // Time-outs of the exchanges with the server.
    static constexpr int64_t kServerTimeoutMs = 15000;
    static constexpr int64_t kServerStoppingUnregisterTimeoutMs = 1;
    static constexpr int64_t kChannelMappingTimeoutMs = 2000;
    static constexpr int kChannelMappingTries = 5;
    static constexpr int64_t kKeepAliveIntervalNs = 250'000'000;
    static constexpr int64_t kStatsIntervalNs = 5'000'000'000;
    static constexpr float kDefaultUpdateHertz = 10.0f;
    // A failed re-initialisation is tried again no sooner than this.
    static constexpr int64_t kReinitRetryIntervalNs = 1'000'000'000;

    explicit SparseDevice(SparseDeviceType type);
    ~SparseDevice() override;

    // ---- ASparseDevice
    bool Update() override;
    void UpdateMessageFilter() override;
    void ClearChannels() override;

    // ---- Life cycle (initialisation, registration, shutdown)
    virtual bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application);
    bool SetupComms();
    bool SendRegisterDeviceMessage(AMessagePipeProvider* provider);
    bool FinishInitialization();
    bool SendRegisterDeviceChannelsMessage(bool automap);
    bool SendReportSparseDeviceInitialized();
    virtual void Uninit();
    bool OnServerStopping(const AMessage* event);
    bool OnDeviceUnregisteredEvent(const AMessage* event);
    // Decodes an event of the server's event listener (through the device's own context before there is one);
    // false when there is no event or it does not decode.
    bool DecodeServerEvent(const AMessage* event, google::protobuf::MessageLite& message) const;
    void RequestShutdown(bool exitApplication);

    // ---- Update pass and events
    virtual bool ProcessMessages();
    virtual bool ProcessEvents();
    // Any thread. An event that lacks a required field is refused with an error line, nothing queued.
    virtual void QueueEvent(const google::protobuf::MessageLite& message);
    bool SendKeepAlive();
    bool DistributeEvents();
    bool SendSparseDeviceEvents();
    void ConditionallySendStatsUpdate();
    void OnConfigurationSettingChanged(const std::string& name);
    // Queues a user message (the first number is its value, the second its id) and sends the queue at once.
    bool SendUserMessage(int32_t category, const std::string& text, uint64_t value, uint64_t messageId);
    bool CancelUserMessage(uint64_t messageId);

    // ---- Hooks of the device classes
    virtual void OnConfigurationUpdated() {}
    virtual bool OnPostInit() { return true; }
    virtual bool OnUpdate() { return true; }
    // The fastest update rate the device can work at; SetUpdateHertz refuses a faster one.
    virtual float GetMaximumUpdateHertz() const { return std::numeric_limits<float>::max(); }
    // Called from the application's thread; they only write the suspended flag.
    virtual bool OnSuspend();
    virtual bool OnResume();
    virtual void OnPeerDeviceUnregistered(const std::string& deviceName);

    // ---- Channels
    Channel* FindProducerChannel(const std::string& name) const;
    Channel* FindObserverChannel(const std::string& name) const;
    Channel* MakeProducerChannel(const std::string& name);
    Channel* MakeObserverChannel(const std::string& name);
    Channel* MakeProducerChannel(const std::string& name, const std::string& type);
    Channel* MakeObserverChannel(const std::string& name, const std::string& type);
    Channel* MakeProducerChannelFromProperty(const std::string& property);
    Channel* MakeProducerChannelFromProperty(const std::string& property, const std::string& type);
    Channel* MakeObserverChannelFromProperty(const std::string& property);
    Channel* MakeObserverChannelFromProperty(const std::string& property, const std::string& type);
    Channel* GetProducerChannelForProperty(const std::string& property);
    Channel* GetObserverChannelForProperty(const std::string& property);
    // The channel that the configuration property names, as the class the device expects it to be: null when there
    // is none or it is of another class.
    template <class ChannelClass>
    ChannelClass* ProducerForProperty(const std::string& property) {
        return dynamic_cast<ChannelClass*>(GetProducerChannelForProperty(property));
    }
    template <class ChannelClass>
    ChannelClass* ObserverForProperty(const std::string& property) {
        return dynamic_cast<ChannelClass*>(GetObserverChannelForProperty(property));
    }
    // Takes ownership; a duplicate name keeps the registered channel (a different new object is deleted).
    Channel* RegisterChannel(ChannelObserver* channel);
    Channel* RegisterChannel(ChannelProducer* channel);
    // Takes the channel out and deletes it; a channel the device does not hold is deleted all the same.
    bool UnregisterChannel(ChannelObserver* channel);
    bool UnregisterChannel(ChannelProducer* channel);
    bool SendRegisterDeviceChannelMessage(Channel* channel, bool automap);
    bool SendUnregisterDeviceChannelMessage(Channel* channel);
    bool UpdateKnownChannels();
    bool AddChannelProducersFromSelf(const std::vector<std::string>& channelNames);
    bool AddChannelProducerFromSelf(const std::string& channelName);
    const std::map<std::string, Channel*>& GetProducerChannels() const { return producerChannels_; }
    const std::map<std::string, Channel*>& GetObserverChannels() const { return observerChannels_; }
    ChannelFactory* GetChannelFactory() const { return channelFactory_; }

    // ---- Server queries
    std::vector<std::string> FindChannelsOfType(const std::string& type, bool flag);
    std::vector<std::string> FindDevicesOfType(SparseDeviceType type);
    std::vector<std::string> FindDeviceChannels(const std::string& deviceName, bool observers,
                                                const std::string& filter);
    bool GetDeviceInfo(const std::string& deviceName, qv::dov::GetDeviceInfo_Reply& reply);
    bool GetDeviceInfos(qv::dov::GetDeviceInfos_Reply& reply);
    std::string GetChannelProviderDeviceName(const std::string& channelName);
    std::string GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                       const std::vector<std::string>& priorities);
    AMessagePipeRequestReply* GetChannelProviderDeviceRequestReplyPipe(const std::string& channelName,
                                                                       const std::vector<std::string>& priorities,
                                                                       const std::string& identity);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& identity);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                   const std::string& addressText,
                                                                   const std::string& identity);

    // ---- Accessors
    float GetUpdateHertz() const { return updateHertz_.load(); }
    // Below 1 becomes 1. A rate that is no number (NaN), infinite or above GetMaximumUpdateHertz is refused with
    // one warning: false, the rate stays.
    bool SetUpdateHertz(float rate);
    void RequestPostInit() { postInitRequested_.store(true); }
    ManifestProcessor::ManifestData& GetManifestData() { return manifestEntry_; }
    void SetAutomaticStatsCollection(bool enable) { automaticStats_ = enable; }
    bool GetAutomaticStatsCollection() const { return automaticStats_; }
    void RequestApplicationUpdate();
    StatsCollector& GetStatsCollector() { return stats_; }
    SparseDeviceState GetState() const { return state_.load(); }
    bool IsStopping() const { return stopping_.load(); }
    bool IsServerStopping() const { return serverStopping_.load(); }
    bool IsSuspended() const { return suspended_.load(); }
    SparseDeviceApplication* GetApplication() const { return application_; }
    std::shared_ptr<IEventSender> GetEventSender() const { return eventSender_; }
    EventDispatcher* GetEventDispatcher() const { return eventDispatcher_.get(); }
    AMessagePipeRequestReply* GetServerClient() const { return serverClient_; }
    AMessagePipeEventListener* GetServerEventListener() const { return serverEventListener_; }
    AMessagePipeEventListener* GetDataEventListener() const { return dataEventListener_; }
    AMessagePipeEventSender* GetDataEventSender() const { return dataEventSender_; }
    uint64_t GetEventsProcessed() const { return eventsProcessed_; }
    const ASparseDeviceCommandHandler::SupportedCommands& GetSupportedCommands() const { return supportedCommands_; }
    // The device takes ownership; a handler already under the key is deleted.
    void SetCommandHandler(int32_t key, ASparseDeviceCommandHandler* handler);
    ASparseDeviceCommandHandler* GetCommandHandler(int32_t key) const;
    // Events waiting for the next pass (a copy, taken under the event lock).
    std::vector<PendingEvent> GetPendingEvents() const;

protected:
    // Sends one request over the server client and waits for the reply (or, with a third message, for either).
    template <class Request, class Reply>
    bool ServerRequest(const Request& request, Reply& reply, int64_t timeoutMs = kServerTimeoutMs);
    template <class Request, class Reply, class Third>
    bool ServerRequest(const Request& request, Reply& reply, Third& third, int64_t timeoutMs = kServerTimeoutMs);
    // For the OnPeerDeviceUnregistered of perception devices: a peer named exactly like the perception shim (no
    // prefix, no longer name) reaches OnPerceptionShimUnregistered of the handler under key 1; others do nothing.
    void ForwardPerceptionShimUnregistered(const std::string& deviceName);
    // The pass of a device in state 0: re-initialise from its own manifest copy.
    bool Reinitialise();
    std::string ConfigurationText(const std::string& property);
    int64_t PeriodNs() const;

    std::map<std::string, Channel*> producerChannels_;
    std::map<std::string, Channel*> observerChannels_;
    ChannelFactory* channelFactory_ = nullptr;
    ManifestProcessor::ManifestData manifestEntry_;
    std::string applicationName_;
    std::string applicationLabel_;
    bool noAutoMapping_ = false;
    AMessagePipeRequestReply* serverClient_ = nullptr;
    AMessagePipeEventListener* serverEventListener_ = nullptr;
    AMessagePipeEventListener* dataEventListener_ = nullptr;
    AMessagePipeEventSender* dataEventSender_ = nullptr;
    uint64_t eventsProcessed_ = 0;
    std::unique_ptr<EventDispatcher> eventDispatcher_;
    ASparseDeviceCommandHandler::SupportedCommands supportedCommands_;
    std::map<int32_t, std::unique_ptr<ASparseDeviceCommandHandler>> commandHandlers_;
    StatsCollector stats_;
    std::vector<PendingEvent> pendingEvents_;
    mutable std::mutex eventMutex_;
    std::atomic<float> updateHertz_{kDefaultUpdateHertz};
    int64_t nextUpdateTimeNs_ = 0;
    int64_t lastStatsTimeNs_ = 0;
    int64_t lastHelloTimeNs_ = 0;
    int64_t nextReinitTimeNs_ = 0;
    bool automaticStats_ = false;
    std::atomic<bool> suspended_{false};
    std::atomic<bool> postInitRequested_{false};
    std::atomic<bool> postInitAfterReinit_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serverStopping_{false};
    std::atomic<SparseDeviceState> state_{SparseDeviceState::Uninitialised};
    std::shared_ptr<IEventSender> eventSender_;
    SparseDeviceApplication* application_ = nullptr;
    // The change callback is registered on the device's own manifest copy once; a re-initialisation from that
    // copy must not add a second one.
    bool configurationCallbackRegistered_ = false;

private:
    // Unregistration for either role and its map (the observers' one also refreshes the message filter after it):
    // true when the channel was registered there and is now removed and deleted.
    bool RemoveChannel(std::map<std::string, Channel*>& channels, Channel* channel, int32_t role);
    // Takes back a registration that the start could not finish, so that no dead device stays registered.
    void WithdrawRegistration();
    // The server's channel mappings, asked with retries; false after the last failed try.
    bool FetchChannelMappings(const std::string& channelName, qv::dov::GetChannelMappings_Reply& reply);
};
