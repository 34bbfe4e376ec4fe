// Initialisation, registration with the server, uninitialisation and the reactions to the server's events.
#include "descriptors.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/include/EventDispatcher.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceCommandHandler.h"
#include "sparsedevices/sparsedevice/SparseDeviceServerRequest.h"
#include "vdsevents.pb.h"
#include "vdsrequests.pb.h"

// Brings a device into service with the server and takes it out again. Init copies identity and
// settings from the manifest entry and the application, then SetupComms opens the pipes and
// registers the device, which moves state_ to Registered. Channels are made after that, and
// FinishInitialization reports them to the server and moves state_ to Running. Uninit goes the
// other way, and state_ tells it whether the server still has to be told. Events from the server
// arrive through the dispatcher and change state_ or the stopping flags, which decide how Uninit
// later behaves.
bool SparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // A re-initialisation hands the device its own copy: keep it (and the callback already registered on it).
    if (&entry != &manifestEntry_) {
        // The new entry brings its own configuration object, without this device's callback, so
        // the flag is cleared and the callback is added again further down.
        manifestEntry_ = entry;
        configurationCallbackRegistered_ = false;
    }

    // Cleared before the application is looked at, so an Init without an application registers
    // with both ids at 0 and not with those of an earlier one.
    application_ = nullptr;
    descriptor_->applicationId = 0;
    descriptor_->shimApplicationId = 0;
    if (application != nullptr) {
        application_ = application;
        const ManifestProcessor::ApplicationData& applicationData = application->GetApplicationData();
        applicationName_ = applicationData.applicationName;
        applicationLabel_ = applicationData.applicationLabel;
        noAutoMapping_ = applicationData.noAutoMapping;
        // One of the two ids is filled and the other stays 0. Either the descriptor's type or the
        // manifest's text is enough to count as a shim.
        if (descriptor_->type == SparseDeviceType::Shim || manifestEntry_.deviceType == "Shim") {
            descriptor_->shimApplicationId = application->GetApplicationId();
        } else {
            descriptor_->applicationId = application->GetApplicationId();
        }
    }

    // The host thread may read the descriptor through its host; assign only what changes.
    const std::string& label =
        manifestEntry_.deviceLabel.empty() ? manifestEntry_.deviceName : manifestEntry_.deviceLabel;
    if (descriptor_->name != manifestEntry_.deviceName) {
        descriptor_->name = manifestEntry_.deviceName;
    }
    if (descriptor_->label != label) {
        descriptor_->label = label;
    }

    // A second Init with the same entry must not add the callback again, or one configuration
    // change would be reported twice.
    if (!configurationCallbackRegistered_) {
        manifestEntry_.configuration.AddChangeCallback(
            [this](const std::string& name) { OnConfigurationSettingChanged(name); });
        configurationCallbackRegistered_ = true;
    }

    // Has to follow the descriptor updates above: the name goes into the pipe identities and the
    // request address, and name, label, type and application ids are sent with the registration.
    if (!SetupComms()) {
        QV_LOG_ERROR("Failed to setup communication channels");
        return false;
    }

    // A rate of zero or below in the manifest means none was given, and the current rate is kept.
    if (manifestEntry_.updateHertz > 0.0f) {
        QV_LOG_VERBOSE("Setting update hertz from Device Manifest - %f",
                       static_cast<double>(manifestEntry_.updateHertz));
        SetUpdateHertz(manifestEntry_.updateHertz);
    }

    hostText_ = ServerRegistry::GetDefaultRegistry().label;

    // SetupComms returns true early for a device that is already registered, without building a
    // factory, so its success alone does not prove that one exists.
    if (channelFactory_ == nullptr) {
        return false;
    }
    // The factory owns what it is given; the entry's descriptors stay shared with every other copy of the entry.
    std::vector<ChannelDescriptor*> customChannels;
    customChannels.reserve(manifestEntry_.customChannels.size());
    for (const auto& descriptor : manifestEntry_.customChannels) {
        // Null entries are skipped. The others are copied because the factory takes ownership of
        // raw pointers while the entry holds shared ones.
        if (descriptor) {
            customChannels.push_back(new ChannelDescriptor(*descriptor));
        }
    }
    channelFactory_->AddChannelDescriptors(customChannels);
    // Emptied so that a later Init on this same entry does not hand the factory the same
    // descriptors again.
    manifestEntry_.customChannels.clear();

    for (const std::string& name : manifestEntry_.producerChannels) {
        MakeProducerChannel(name);
    }
    for (const std::string& name : manifestEntry_.observerChannels) {
        MakeObserverChannel(name);
    }

    // Handlers of other types are passed over by the cast, and a handler that already has a device
    // keeps it.
    for (auto& [key, handler] : commandHandlers_) {
        auto* common = dynamic_cast<SparseDeviceCommandHandler*>(handler.get());
        if (common != nullptr && common->GetDevice() == nullptr) {
            common->SetDevice(this);
        }
    }
    return true;
}

// Each step feeds the next: the server's address gives the context, the context gives the pipe
// provider, and the first client is used to ask for the remaining addresses. A device already
// Registered or Running keeps its pipes. On failure state_ is left unchanged, so the device does
// not pass for a registered one.
bool SparseDevice::SetupComms() {
    const SparseDeviceState state = state_.load();
    if (state == SparseDeviceState::Registered || state == SparseDeviceState::Running) {
        return true;
    }

    messageManager_ = GetMessageManager();
    const MessageAddress serverAddress = messageManager_->GetServerAddress();
    QV_LOG_VERBOSE("DOV address is %s", serverAddress.ToString().c_str());
    messageContext_ = messageManager_->CreateContext(serverAddress);
    AMessagePipeProvider* provider = messageContext_->GetPipeProvider();
    const std::string& deviceName = descriptor_->name;

    // Comes before the listeners because their addresses are themselves answers from the server.
    serverClient_ = provider->GetRequestReplyClient(serverAddress, deviceName);
    if (serverClient_ == nullptr) {
        QV_LOG_ERROR("Failed to get request reply client for DOV connection");
        return false;
    }

    qv::dov::GetServerEventAddress eventAddressRequest;
    qv::dov::GetServerEventAddress_Reply eventAddressReply;
    if (!ServerRequest(eventAddressRequest, eventAddressReply)) {
        QV_LOG_ERROR("Failed to get server event address");
        return false;
    }
    const MessageAddress eventAddress = MessageAddress::FromString(eventAddressReply.address());
    serverEventListener_ = provider->GetEventListener(eventAddress, deviceName, 1);
    if (serverEventListener_ == nullptr) {
        QV_LOG_ERROR("Failed to get event listener for address @ %s", PeerText(eventAddressReply.address()).c_str());
        return false;
    }
    serverEventListener_->Subscribe("qv.dov");

    qv::dov::GetServerDataEventBroadcastAddress broadcastRequest;
    qv::dov::GetServerDataEventBroadcastAddress_Reply broadcastReply;
    if (!ServerRequest(broadcastRequest, broadcastReply)) {
        QV_LOG_ERROR("Failed to get server data event broadcast address");
        return false;
    }
    dataEventListener_ =
        provider->GetEventListener(MessageAddress::FromString(broadcastReply.address()), deviceName, 1);
    if (dataEventListener_ == nullptr) {
        QV_LOG_ERROR("Failed to get event listener for address @ %s", PeerText(broadcastReply.address()).c_str());
        return false;
    }

    // The device's own address shares kind and endpoint with the server and differs in the last
    // part: a device named "camera" answers at "sparseDevice.camera".
    const MessageAddress requestAddress(serverAddress.kind, serverAddress.endpoint, "sparseDevice." + deviceName);
    requestServer_ = provider->GetRequestReplyServer(requestAddress, "");
    if (requestServer_ == nullptr) {
        QV_LOG_ERROR("Failed to create device request reply pipe");
        return false;
    }

    // Needs the request pipe, whose address is sent along, and the data event listener, which it
    // checks for. It also fills dataEventSender_, used by the channel factory below.
    if (!SendRegisterDeviceMessage(provider)) {
        return false;
    }

    // Set only once the server has accepted the device, since from here on Uninit sends an
    // unregistration. Each handler gets its reply pipe before it registers what it handles.
    state_.store(SparseDeviceState::Registered);
    for (auto& [key, handler] : commandHandlers_) {
        handler->SetReplyPipe(requestServer_);
        handler->RegisterHandlers(supportedCommands_);
    }

    if (!eventDispatcher_) {
        eventDispatcher_ = std::make_unique<EventDispatcher>(messageContext_);
    }
    // Events are keyed by protobuf's full type name, which starts with the "qv.dov" subscribed to
    // above. The handlers capture this, so the dispatcher must not outlive the device; Uninit
    // drops it.
    eventDispatcher_->AddHandler(qv::dov::DeviceUnregisteredEvent().GetTypeName(),
                                 [this](AMessage* event) { return OnDeviceUnregisteredEvent(event); });
    eventDispatcher_->AddHandler(qv::dov::ServerStoppingEvent().GetTypeName(),
                                 [this](AMessage* event) { return OnServerStopping(event); });

    channelFactory_ = new ChannelFactory(messageContext_, dataEventSender_, dataEventListener_);
    UpdateKnownChannels();
    return true;
}

// Two exchanges in a fixed order: the first yields the device id, the second uses that id to ask
// where data events are to be sent. If anything fails after the id is known, the registration is
// withdrawn, so the server does not go on listing a device whose setup failed.
bool SparseDevice::SendRegisterDeviceMessage(AMessagePipeProvider* provider) {
    if (serverClient_ == nullptr || dataEventListener_ == nullptr) {
        QV_LOG_ERROR(
            "Failed to send register device message, SparseDevice must call Init() before sending "
            "RegisterDevice message");
        return false;
    }
    qv::dov::RegisterSparseDevice request;
    qv::descriptors::data::SparseDeviceDescription* description = request.mutable_description();
    description->set_name(descriptor_->name);
    description->set_label(descriptor_->label);
    description->set_type(SparseDeviceTypeToString(descriptor_->type));
    description->set_application_id(descriptor_->applicationId);
    description->set_shim_application_id(descriptor_->shimApplicationId);
    request.set_request_reply_address(requestServer_ != nullptr ? requestServer_->GetAddress().ToString() : "");
    qv::dov::RegisterSparseDevice_Reply reply;
    if (!ServerRequest(request, reply)) {
        return false;
    }
    deviceId_ = reply.device_id();
    // Id 0 stands for no registration, so a reply carrying it counts as a failure even though the
    // exchange itself succeeded.
    if (deviceId_ == 0) {
        return false;
    }
    automaticStats_ = reply.automatic_stats_collection();

    qv::dov::CreateServerDataEventListenerAddress listenerRequest;
    listenerRequest.set_device_id(deviceId_);
    qv::dov::CreateServerDataEventListenerAddress_Reply listenerReply;
    if (!ServerRequest(listenerRequest, listenerReply)) {
        QV_LOG_ERROR("Failed to get server data event listener address");
        // Must be done here: state_ is not yet Registered, so Uninit would not send the
        // unregistration later.
        WithdrawRegistration();
        return false;
    }
    dataEventSender_ = provider->GetEventSender(MessageAddress::FromString(listenerReply.address()), "", 0);
    if (dataEventSender_ == nullptr) {
        QV_LOG_ERROR("Failed to get data event sender for address @ %s", PeerText(listenerReply.address()).c_str());
        WithdrawRegistration();
        return false;
    }
    return true;
}

// Undoes a registration that was only half completed. A failed exchange is logged and nothing
// more, and the id goes back to 0 either way.
void SparseDevice::WithdrawRegistration() {
    qv::dov::UnregisterSparseDevice request;
    request.set_device_id(deviceId_);
    request.set_device_name(descriptor_->name);
    qv::dov::UnregisterSparseDevice_Reply reply;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to unregister sparse device from Virtual Device Server");
    }
    deviceId_ = 0;
}

// Second half of the start, to be called after Init and once the channels exist, because the
// channels present at this moment are the ones registered. If their registration fails, the state
// stays as it was.
bool SparseDevice::FinishInitialization() {
    // The application's veto wins over the manifest: with noAutoMapping_ true, an entry that asks
    // for automapping still registers with false.
    const bool automap = noAutoMapping_ ? false : manifestEntry_.automapProducerChannels;
    if (!SendRegisterDeviceChannelsMessage(automap)) {
        return false;
    }
    state_.store(SparseDeviceState::Running);
    // The outcome of this report is not examined; the device counts as Running once its channels
    // are registered.
    SendReportSparseDeviceInitialized();
    return true;
}

bool SparseDevice::SendRegisterDeviceChannelsMessage(bool automap) {
    QV_LOG_VERBOSE("channel registration device id %d", deviceId_.load());
    qv::dov::RegisterSparseDeviceChannels request;
    request.set_device_id(deviceId_);
    request.set_automap_producer_channels(automap);
    // Remembers the order in which channels went into the request, because the reply carries bare
    // ids matched by position. With two producers and one observer, ids 0 and 1 of the reply go to
    // the producers and id 2 to the observer.
    std::vector<Channel*> order;
    for (const auto& [name, channel] : producerChannels_) {
        channel->FillChannelDescription(request.add_channels());
        order.push_back(channel);
    }
    for (const auto& [name, channel] : observerChannels_) {
        channel->FillChannelDescription(request.add_channels());
        order.push_back(channel);
    }
    qv::dov::RegisterSparseDeviceChannels_Reply reply;
    if (!ServerRequest(request, reply)) {
        return false;
    }
    // A short reply leaves the channels it does not cover at id 0.
    if (reply.channel_ids_size() < static_cast<int>(order.size())) {
        QV_LOG_WARNING("Channel registration reply carries %d ids for %d channels", reply.channel_ids_size(),
                       static_cast<int>(order.size()));
    }
    // Bounded by both lengths: a short reply is not read past its end, and surplus ids are
    // ignored.
    for (size_t i = 0; i < order.size() && static_cast<int>(i) < reply.channel_ids_size(); ++i) {
        order[i]->channelId = reply.channel_ids(static_cast<int>(i));
    }
    return true;
}

bool SparseDevice::SendReportSparseDeviceInitialized() {
    qv::dov::ReportSparseDeviceInitialized request;
    request.set_device_id(deviceId_);
    qv::dov::ReportSparseDeviceInitialized_Reply reply;
    return ServerRequest(request, reply);
}

// Unregisters where needed, then tears down the local side in every state but Uninitialised, where
// it returns at once; a second call is therefore harmless. A Pruned device skips the message
// because the server has already dropped it, yet its factory, dispatcher and channels are still
// released.
void SparseDevice::Uninit() {
    QV_LOG_VERBOSE("SparseDevice::Uninitialize: %s", descriptor_ ? descriptor_->name.c_str() : "???");
    const SparseDeviceState state = state_.load();
    if (state == SparseDeviceState::Uninitialised) {
        return;
    }
    if (state == SparseDeviceState::Registered || state == SparseDeviceState::Running) {
        QV_LOG_VERBOSE("Sparse Device Uninitialization. Sending Unregistration message.");
        // Statistics are sent before the unregistration, while the server still knows the device,
        // and not at all to a server that is stopping.
        if (!serverStopping_.load()) {
            ConditionallySendStatsUpdate();
        }
        qv::dov::UnregisterSparseDevice request;
        request.set_device_id(deviceId_);
        request.set_device_name(descriptor_->name);
        qv::dov::UnregisterSparseDevice_Reply reply;
        if (serverStopping_.load()) {
            // The outcome is not looked at, and a stopping server need not answer within the millisecond it is
            // given: the exchange logs no time-out.
            if (serverClient_ != nullptr && !serverClient_->IsClosing()) {
                MessageUtils::SendReceive(serverClient_, request, reply, kServerStoppingUnregisterTimeoutMs, nullptr);
            }
        } else if (!ServerRequest(request, reply)) {
            QV_LOG_ERROR("Failed to unregister sparse device from Virtual Device Server");
        }
    } else {
        QV_LOG_VERBOSE("Sparse Device Uninitialization. Skipping Unregistration step.");
    }

    delete channelFactory_;
    // Init tests this pointer, so it must not be left pointing at the deleted factory.
    channelFactory_ = nullptr;
    eventDispatcher_.reset();
    if (serverEventListener_ != nullptr) {
        // Takes out events still queued from this registration. Each received message belongs to
        // the caller and has to be deleted.
        while (AMessage* stale = serverEventListener_->ReceiveNext(0, nullptr)) {
            delete stale;
        }
    }
    ClearChannels();
    UpdateMessageFilter();
    state_.store(SparseDeviceState::Uninitialised);
    QV_LOG_VERBOSE("Sparse Device has been uninitialized.");
}

// Sets serverStopping_ so that Uninit takes its short path, and stopping_ for the device itself.
// The exit is requested before the update is triggered, so the woken application already finds the
// request. A repeated event is logged once but asks for the exit again.
bool SparseDevice::OnServerStopping(const AMessage* /*event*/) {
    if (!serverStopping_.load()) {
        QV_LOG_RAW(kLogLevelVerbose, "(%s) Virtual Device Server stopping", manifestEntry_.deviceName.c_str());
        serverStopping_.store(true);
    }
    stopping_.store(true);
    if (application_ != nullptr) {
        application_->RequestExit();
        application_->TriggerUpdate();
    }
    return true;
}

// Prefers the context of the listener that delivered the event and falls back to the device's own.
// Without a context or an event the result is false and nothing is decoded.
bool SparseDevice::DecodeServerEvent(const AMessage* event, google::protobuf::MessageLite& message) const {
    AMessageContext* context = serverEventListener_ != nullptr ? serverEventListener_->GetContext() : messageContext_;
    return context != nullptr && event != nullptr && context->DecodeMessage(event, message);
}

bool SparseDevice::OnDeviceUnregisteredEvent(const AMessage* event) {
    qv::dov::DeviceUnregisteredEvent unregistered;
    if (!DecodeServerEvent(event, unregistered)) {
        QV_LOG_ERROR("Failed to decode device unregistered message.");
        return false;
    }
    if (unregistered.device_name() != descriptor_->name) {
        OnPeerDeviceUnregistered(unregistered.device_name());
    } else if (unregistered.device_id() == static_cast<uint32_t>(deviceId_)) {
        state_.store(SparseDeviceState::Pruned);
    }
    return true;
}

// Stops this device and, if asked, the whole application. The application is triggered in both
// cases, after the flags are set, so it notices the change without waiting for its next regular
// update.
void SparseDevice::RequestShutdown(bool exitApplication) {
    stopping_.store(true);
    if (exitApplication && application_ != nullptr) {
        application_->RequestExit();
    }
    if (application_ != nullptr) {
        application_->TriggerUpdate();
    }
}
