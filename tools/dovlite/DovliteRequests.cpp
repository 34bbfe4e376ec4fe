// Answers of the stand-in server to the requests of applications, devices and tools.
#include <algorithm>
#include <array>
#include <set>

#include "KeyMouseInput.pb.h"
#include "dov.pb.h"
#include "logging/Logger.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"
#include "shared/utils/SocketUtils.h"
#include "shared/utils/StringUtils.h"
#include "tools/dovlite/DovliteServer.h"
#include "vdsevents.pb.h"
#include "vdsrequests.pb.h"

namespace dovlite {

// The routes of the server socket, one row per request type: the type, how its payload is read, and the member that
// answers it. Strict: the payload must parse into the request with every required field, or the answer is
// "malformed request: ..." and the member is not called; the answer keeps the REQ peer in step. Unread: the request
// has no field the server needs and its payload is not looked at.
class DovliteServer::RequestTable {
public:
    template <class Request>
    void Strict(Outgoing (DovliteServer::*member)(const Request&)) {
        // The lambda drops the zero-id flag for members that have no use for it. A lambda does not
        // convert to a member pointer, so this call can only resolve to the private overload
        // below, which does the parsing.
        Strict<Request>(
            [member](DovliteServer& server, const Request& request, bool) { return (server.*member)(request); });
    }

    // For the registrations, whose answer the zero-id fault changes.
    template <class Request>
    void Strict(Outgoing (DovliteServer::*member)(const Request&, bool zeroId)) {
        // Here the flag is passed on, so that the member can answer with id 0 and leave the
        // server's tables alone.
        Strict<Request>([member](DovliteServer& server, const Request& request, bool zeroId) {
            return (server.*member)(request, zeroId);
        });
    }

    // For requests without a field of interest: the payload is not parsed, so even one that would
    // not parse gets the normal answer.
    template <class Request>
    void Unread(Outgoing (DovliteServer::*member)()) {
        // The key is the full protobuf name with its package, such as "qv.dov.Ping", the same text
        // that HandleRequest finds in the type of the message.
        routes[Request().GetTypeName()] = [member](DovliteServer& server, const wire::WireMessage&, bool) {
            return (server.*member)();
        };
    }

    std::map<std::string, Route> routes;

private:
    // The common core of the two public forms. The request object lives in the route's lambda, so
    // the member's reference to it is valid just for the call, and a member must copy what it
    // wants to keep.
    template <class Request, class Call>
    void Strict(Call call) {
        routes[Request().GetTypeName()] = [call](DovliteServer& server, const wire::WireMessage& wire, bool zeroId) {
            Request request;
            // ParseFromString also fails when a required field is absent. The members can
            // therefore read required fields without a check, but have to ask has_...() for an
            // optional one whose absence matters.
            if (!request.ParseFromString(wire.payload)) {
                return Error("malformed request: " + wire.type + " does not parse or lacks required fields");
            }
            return call(server, request, zeroId);
        };
    }
};

// The table is built on the first call and is const from then on. It belongs to no single server,
// which is why a route takes the server as its first argument.
const std::map<std::string, DovliteServer::Route>& DovliteServer::Routes() {
    static const std::map<std::string, Route> routes = [] {
        using S = DovliteServer;
        using namespace qv::dov;
        // The template argument names the request and the member pointer picks the overload: the
        // two registrations that hand out ids take the zero-id flag, the other Strict members do
        // not. A request type that does not match its member's parameter does not compile.
        RequestTable on;
        on.Strict<RegisterDeviceApplication>(&S::OnRegisterDeviceApplication);
        on.Strict<ReportDeviceApplicationInitialized>(&S::OnReportDeviceApplicationInitialized);
        on.Strict<UnregisterDeviceApplication>(&S::OnUnregisterDeviceApplication);
        on.Unread<GetDeviceApplicationInfos>(&S::OnGetDeviceApplicationInfos);
        on.Strict<RegisterQVSDKApplication>(&S::OnRegisterQVSDKApplication);
        on.Strict<UnregisterQVSDKApplication>(&S::OnUnregisterQVSDKApplication);
        on.Unread<GetQVSDKApplicationInfos>(&S::OnGetQVSDKApplicationInfos);
        on.Strict<RegisterSparseDevice>(&S::OnRegisterSparseDevice);
        on.Strict<CreateServerDataEventListenerAddress>(&S::OnCreateServerDataEventListenerAddress);
        on.Strict<RegisterSparseDeviceChannels>(&S::OnRegisterSparseDeviceChannels);
        on.Strict<ReportSparseDeviceInitialized>(&S::OnReportSparseDeviceInitialized);
        on.Strict<UnregisterSparseDevice>(&S::OnUnregisterSparseDevice);
        on.Strict<UnregisterSparseDeviceChannels>(&S::OnUnregisterSparseDeviceChannels);
        on.Strict<SparseDeviceStatsUpdate>(&S::OnSparseDeviceStatsUpdate);
        on.Strict<SendSparseDeviceEvent>(&S::OnSendSparseDeviceEvent);
        on.Strict<GetDeviceStats>(&S::OnGetDeviceStats);
        on.Strict<EnableAutomaticStatsCollection>(&S::OnEnableAutomaticStatsCollection);
        on.Unread<GetServerEventAddress>(&S::OnGetServerEventAddress);
        on.Unread<GetServerDataEventBroadcastAddress>(&S::OnGetServerDataEventBroadcastAddress);
        on.Unread<GetServerHeartbeatEventAddress>(&S::OnGetServerHeartbeatEventAddress);
        on.Strict<GetDeviceRequestReplyAddress>(&S::OnGetDeviceRequestReplyAddress);
        on.Unread<GetChannelInfos>(&S::OnGetChannelInfos);
        on.Unread<GetDeviceInfos>(&S::OnGetDeviceInfos);
        on.Strict<GetDeviceInfo>(&S::OnGetDeviceInfo);
        on.Strict<GetDevicesOfType>(&S::OnGetDevicesOfType);
        on.Strict<GetChannelsOfType>(&S::OnGetChannelsOfType);
        on.Unread<GetChannelMappings>(&S::OnGetChannelMappings);
        on.Strict<AddChannelMappings>(&S::OnAddChannelMappings);
        on.Strict<RemoveChannelMappings>(&S::OnRemoveChannelMappings);
        on.Unread<ClearChannelMappings>(&S::OnClearChannelMappings);
        on.Strict<PruneDevice>(&S::OnPruneDevice);
        on.Strict<CreateServerSharedMemory>(&S::OnCreateServerSharedMemory);
        on.Strict<FindServerSharedMemory>(&S::OnFindServerSharedMemory);
        on.Strict<ResizeServerSharedMemory>(&S::OnResizeServerSharedMemory);
        on.Strict<DeleteServerSharedMemory>(&S::OnDeleteServerSharedMemory);
        on.Strict<SetPortableSharedMemoryConfiguration>(&S::OnSetPortableSharedMemoryConfiguration);
        on.Strict<ClearPortableSharedMemoryConfiguration>(&S::OnClearPortableSharedMemoryConfiguration);
        on.Strict<GetPortableSharedMemoryConfiguration>(&S::OnGetPortableSharedMemoryConfiguration);
        on.Unread<Ping>(&S::OnPing);
        on.Unread<GetVersion>(&S::OnGetVersion);
        on.Unread<GetProtocolVersion>(&S::OnGetProtocolVersion);
        on.Unread<GetDataPath>(&S::OnGetDataPath);
        on.Unread<KillServer>(&S::OnKillServer);
        // routes is a member of a local object, which a plain return would copy; std::move takes
        // the finished map over.
        return std::move(on.routes);
    }();
    return routes;
}

// The partial form serialises a reply even if a required field was left unset, so a forgotten
// field shows up at the receiver and not as a failure here. A nested message is named with a dot:
// GetVersion_Reply goes out as "qv.dov.GetVersion.Reply".
DovliteServer::Outgoing DovliteServer::Answer(const google::protobuf::MessageLite& message) {
    return Outgoing{message.GetTypeName(), message.SerializePartialAsString()};
}

// The general error, for requests that reach no member and for members that do not answer with an
// error type of their own request.
DovliteServer::Outgoing DovliteServer::Error(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    return Answer(error);
}

DovliteServer::Outgoing DovliteServer::TypedError(const std::string& requestType, const std::string& text) {
    // Every nested Error with a text carries it as field 1, like qv.dov.Error.
    qv::dov::Error error;
    // The type name is put together as text, so nothing checks that the request really has a
    // nested Error; the caller has to know that.
    error.set_message(text);
    return Outgoing{requestType + ".Error", error.SerializeAsString()};
}

DovliteServer::Outgoing DovliteServer::TypedError(const google::protobuf::MessageLite& request,
                                                  const std::string& text) {
    return TypedError(request.GetTypeName(), text);
}

DovliteServer::Outgoing DovliteServer::InjectedTypedError(const wire::WireMessage& request, const std::string& text) {
    // A refused AddChannelMappings names the mappings that were not added, not a text: here all of the request's.
    if (request.type == "qv.dov.AddChannelMappings") {
        qv::dov::AddChannelMappings message;
        qv::dov::AddChannelMappings_Error error;
        // A payload that does not parse leaves the list empty, and the error is still sent. The
        // partial parse accepts mappings with absent required fields, since this path does not go
        // through the strict route; the partial serialisation below is its counterpart.
        if (message.ParsePartialFromString(request.payload)) {
            *error.mutable_mappings() = message.mappings();
        }
        return Outgoing{request.type + ".Error", error.SerializePartialAsString()};
    }
    return TypedError(request.type, text);
}

// The pointer leads into the devices table and is null for an unknown id. It must not be used
// after ForgetDevice has removed the record.
DovliteServer::DeviceRecord* DovliteServer::FindDevice(int32_t id) {
    auto found = devices.find(id);
    return found == devices.end() ? nullptr : &found->second;
}

// Walks the whole table, as it is keyed by id. At most one record can match, because
// OnRegisterSparseDevice removes the old holder of a name before it adds a new one.
DovliteServer::DeviceRecord* DovliteServer::FindDeviceByName(const std::string& name) {
    for (auto& [id, device] : devices) {
        if (device.name == name)
            return &device;
    }
    return nullptr;
}

// A channel is identified by its name. The first description creates the record and later ones
// just get its id, even if their type or flags differ. If two devices describe a channel "pose",
// both receive the same id and the second description changes nothing.
int32_t DovliteServer::ChannelIdFor(const qv::descriptors::data::ChannelDescription& description) {
    auto found = channels.find(description.name());
    if (found != channels.end()) {
        return found->second.id;
    }
    ChannelRecord channel;
    channel.id = nextChannelId++;
    channel.name = description.name();
    channel.type = description.type();
    channel.defaultProducer = description.default_producer();
    channel.resizable = description.resizable();
    channel.userVisible = description.user_visible();
    channels.emplace(channel.name, channel);
    return channel.id;
}

// Drops the record and the mappings that start with its name. The reference passed in is dead
// afterwards, so callers first copy what they need. No event is sent from here, and the data
// listener stays, so the name keeps its address for a later registration.
void DovliteServer::ForgetDevice(const DeviceRecord& device) {
    const std::string name = device.name;
    mappings.erase(
        std::remove_if(mappings.begin(), mappings.end(), [&](const auto& mapping) { return mapping.first == name; }),
        mappings.end());
    devices.erase(device.id);
}

// Tells whether another running application holds the device, as a text for the error message; an
// empty result means that the name may be taken over. That is so when the device names no
// application, when the same application asks again, and when the holder is unknown or its process
// has ended.
std::string DovliteServer::LiveHolder(const DeviceRecord& device, uint32_t applicationId) const {
    if (device.applicationId == 0 || device.applicationId == applicationId) {
        return std::string();
    }
    auto application = applications.find(device.applicationId);
    // The record alone proves nothing: an application that ended without unregistering is still in
    // the table, so the process is asked as well.
    if (application == applications.end() || !Process::IsAlive(application->second.processId)) {
        return std::string();
    }
    return "application '" + PeerText(application->second.label) + "' (id " + std::to_string(application->first) +
           ", process " + std::to_string(application->second.processId) + ")";
}

// Serves both the control command and the PruneDevice request; false means that no device has the
// name. The device is just forgotten here, and nothing is sent to its own request address.
bool DovliteServer::Prune(const std::string& deviceName) {
    DeviceRecord* device = FindDeviceByName(deviceName);
    if (device == nullptr) {
        return false;
    }
    // The event is filled before ForgetDevice, which makes the pointer invalid, and published
    // after it, when the tables no longer list the device.
    qv::dov::DeviceUnregisteredEvent event;
    event.set_device_name(device->name);
    event.set_device_id(static_cast<uint32_t>(device->id));
    ForgetDevice(*device);
    PublishEvent(eventSocket, "events", event);
    return true;
}

// Sends the full list of devices for the channel, not a difference. mappings is left alone, so
// GetChannelMappings goes on answering with what the mapping requests have built up.
void DovliteServer::AnnounceMappingChange(const std::string& channelName, const std::vector<std::string>& deviceNames) {
    qv::dov::ChannelMappingChangedEvent event;
    event.set_channel_name(channelName);
    for (const std::string& deviceName : deviceNames) {
        event.add_device_names(deviceName);
    }
    PublishEvent(eventSocket, "events", event);
}

// Returns the address for the key, opening a listener if there is none yet, or an empty text on
// failure. For a known key the stored address comes back and the owner argument has no effect. The
// key is a device name or one of the texts made up in OnCreateServerDataEventListenerAddress.
std::string DovliteServer::OpenDataListener(const std::string& deviceName, uint32_t owner) {
    auto found = dataListeners.find(deviceName);
    if (found != dataListeners.end()) {
        return found->second.address;
    }
    // The port stays held until the device binds it: a port merely found free could be taken meanwhile.
    unsigned port = 0;
    DataListener listener;
    listener.owner = owner;
    listener.heldPort = HoldLoopbackPort(port);
    if (!listener.heldPort.Valid()) {
        QV_LOG_ERROR("Cannot hold a port for the data listener of %s", PeerText(deviceName).c_str());
        return std::string();
    }
    // The server is the side that connects, and the device binds later. ZeroMQ allows that order:
    // connect returns at once and the library keeps trying until the other end is there.
    listener.socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
    // Closing the socket then drops what is still queued, so it does not hold up the end of the
    // context.
    listener.socket->set(zmq::sockopt::linger, 0);
    // 64 << 20 is 67108864 bytes, or 64 MiB. ZeroMQ disconnects a peer that sends a larger
    // message. The option takes a 64-bit value, hence the int64_t.
    listener.socket->set(zmq::sockopt::maxmsgsize, int64_t{64} << 20);
    listener.socket->set(zmq::sockopt::subscribe, "");
    try {
        listener.socket->connect("tcp://127.0.0.1:" + std::to_string(port));
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Cannot connect the data listener of %s: %s", PeerText(deviceName).c_str(), error.what());
        return std::string();
    }
    listener.address = "SOCKET:localhost:" + std::to_string(port);
    // Copied first, because the listener is moved into the map on the next line.
    const std::string text = listener.address;
    dataListeners.emplace(deviceName, std::move(listener));
    return text;
}

// Closes the listeners of one SDK application and leaves a note in the trace for each. The id must
// not be 0, since that is the owner of the devices' listeners and of clients that could not be
// matched to an application.
void DovliteServer::CloseClientListeners(uint32_t sdkApplicationId, const std::string& reason) {
    for (auto listener = dataListeners.begin(); listener != dataListeners.end();) {
        if (listener->second.owner != sdkApplicationId) {
            ++listener;
            continue;
        }
        Json::Value note(Json::objectValue);
        note["dir"] = "note";
        note["note"] = "data listener closed";
        note["listener"] = listener->first;
        note["address"] = listener->second.address;
        note["reason"] = reason;
        // Has to come before the erase, as the note is made from the listener's key and address.
        // erase returns the next element, so the loop steps forward itself only when it keeps one.
        trace.Write(note);
        listener = dataListeners.erase(listener);
    }
}

// Works in two passes, because CloseClientListeners erases from the map that the first loop walks.
// The set holds an owner once even if it has several listeners. Only listeners go: the
// application's own record and its mappings stay until it is unregistered.
void DovliteServer::CloseListenersOfGoneClients() {
    std::set<uint32_t> gone;
    for (const auto& [key, listener] : dataListeners) {
        // Listeners with owner 0 belong to no SDK application and are left open. An owner already
        // found gone is not looked up again.
        if (listener.owner == 0 || gone.count(listener.owner) != 0)
            continue;
        auto application = sdkApplications.find(listener.owner);
        // An owner whose record has disappeared counts as gone, just like one whose process has
        // ended.
        if (application == sdkApplications.end() || !Process::IsAlive(application->second.processId))
            gone.insert(listener.owner);
    }
    for (uint32_t owner : gone)
        CloseClientListeners(owner, "process gone");
}

// The entry for a message of the request socket. An unknown type is answered with an error that
// names it and is not dropped, as the sender waits for a reply. The zero-id flag is handed on to
// the route, and just the two registrations make use of it.
DovliteServer::Outgoing DovliteServer::HandleRequest(const wire::WireMessage& request, bool zeroId) {
    const auto& routes = Routes();
    auto route = routes.find(request.type);
    if (route == routes.end()) {
        return Error("unhandled request: " + PeerText(request.type));
    }
    return route->second(*this, request, zeroId);
}

// Applications.

DovliteServer::Outgoing DovliteServer::OnRegisterDeviceApplication(const qv::dov::RegisterDeviceApplication& request,
                                                                   bool zeroId) {
    qv::dov::RegisterDeviceApplication_Reply reply;
    // The spoiled answer has the normal reply type with id 0. No record is made and no id is used
    // up, so a later attempt finds the tables unchanged.
    if (zeroId) {
        reply.set_application_id(0);
        return Answer(reply);
    }
    ApplicationRecord application;
    // A new id is given on each registration, and neither the name nor the process is compared
    // with earlier ones: a process that registers twice has two records.
    application.id = nextApplicationId++;
    application.name = request.name();
    application.label = request.label();
    application.processId = request.process_id();
    applications[application.id] = application;
    reply.set_application_id(application.id);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnReportDeviceApplicationInitialized(
    const qv::dov::ReportDeviceApplicationInitialized& request) {
    auto found = applications.find(request.application_id());
    if (found == applications.end()) {
        return TypedError(request, "unknown application id " + std::to_string(request.application_id()));
    }
    found->second.initialized = true;
    return Answer(qv::dov::ReportDeviceApplicationInitialized_Reply());
}

DovliteServer::Outgoing DovliteServer::OnUnregisterDeviceApplication(
    const qv::dov::UnregisterDeviceApplication& request) {
    // erase returns the number of records removed, so 0 means an unknown id. Devices of the
    // application stay registered, but LiveHolder no longer finds their holder, and their names
    // can be taken over.
    if (applications.erase(request.application_id()) == 0) {
        return Error("unknown application id " + std::to_string(request.application_id()));
    }
    return Answer(qv::dov::UnregisterDeviceApplication_Reply());
}

DovliteServer::Outgoing DovliteServer::OnGetDeviceApplicationInfos() {
    qv::dov::GetDeviceApplicationInfos_Reply reply;
    for (const auto& [id, application] : applications) {
        qv::dov::DeviceApplicationInfo* info = reply.add_infos();
        info->set_application_id(id);
        info->set_initialized(application.initialized);
        auto* description = info->mutable_description();
        description->set_name(application.name);
        description->set_label(application.label);
        description->set_flag_4(false);
        description->set_flag_5(false);
        description->set_flag_6(false);
        description->set_process_id(application.processId);
        description->set_flag_8(false);
        description->set_text(std::string());
        // A device is listed under its application and under its shim application. With
        // applicationId 3 and shimApplicationId 5 it appears in both entries; if the two ids are
        // equal it appears once, as this is a single test per device.
        for (const auto& [deviceId, device] : devices) {
            if (device.applicationId == id || device.shimApplicationId == id)
                info->add_device_ids(deviceId);
        }
    }
    return Answer(reply);
}

// Devices.

DovliteServer::Outgoing DovliteServer::OnRegisterQVSDKApplication(const qv::dov::RegisterQVSDKApplication& request) {
    const uint32_t id = nextSdkApplicationId++;
    // The request connection is kept with the record because a later request for a data address
    // names no application; OnCreateServerDataEventListenerAddress finds the owner by it.
    sdkApplications[id] =
        SdkApplicationRecord{request.name(), static_cast<int64_t>(request.process_id()), requestConnection};
    qv::dov::RegisterQVSDKApplication_Reply reply;
    reply.set_application_id(id);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnUnregisterQVSDKApplication(
    const qv::dov::UnregisterQVSDKApplication& request) {
    auto application = sdkApplications.find(request.application_id());
    if (application == sdkApplications.end()) {
        return Error("unknown SDK application id " + std::to_string(request.application_id()));
    }
    // The channels it declared itself the producer of (AddChannelMappings under its name) lose their producer.
    const std::string name = application->second.name;
    // If a registered device has the same name, the mappings cannot be told apart from the
    // device's own, so they stay.
    if (FindDeviceByName(name) == nullptr)
        std::erase_if(mappings, [&](const auto& mapping) { return mapping.first == name; });
    // Invalidates the iterator, which is why the name was copied and the next call takes the id
    // from the request.
    sdkApplications.erase(application);
    CloseClientListeners(request.application_id(), "application unregistered");
    return Answer(qv::dov::UnregisterQVSDKApplication_Reply());
}

// SDK applications own no devices here: the device list of each stays empty.
DovliteServer::Outgoing DovliteServer::OnGetQVSDKApplicationInfos() {
    qv::dov::GetQVSDKApplicationInfos_Reply reply;
    for (const auto& [id, application] : sdkApplications) {
        qv::dov::QVSDKApplicationInfo* info = reply.add_infos();
        info->set_application_id(id);
        info->mutable_description()->set_name(application.name);
        info->mutable_description()->set_process_id(application.processId);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnRegisterSparseDevice(const qv::dov::RegisterSparseDevice& request,
                                                              bool zeroId) {
    qv::dov::RegisterSparseDevice_Reply reply;
    // Set ahead of the zero-id branch, so that the spoiled answer differs from a good one in its
    // id alone.
    reply.set_automatic_stats_collection(autoStats);
    if (zeroId) {
        reply.set_device_id(0);
        return Answer(reply);
    }
    // The same name again (a restarted process, or a device after a prune) replaces the old registration, unless
    // another application that still runs holds it: its clients and its data address stay its own.
    if (DeviceRecord* old = FindDeviceByName(request.description().name())) {
        const std::string holder = LiveHolder(*old, request.description().application_id());
        if (!holder.empty()) {
            return Error("device name '" + PeerText(old->name) + "' is already registered by " + holder +
                         ", which is still running; stop it first or register the device under another name");
        }
        // This takes the old mappings along, so the new registration starts without any until its
        // channels are mapped again. No DeviceUnregisteredEvent is sent for the replaced record;
        // listeners see just the new DeviceRegisteredEvent.
        ForgetDevice(*old);
    }
    DeviceRecord device;
    // A device that comes back under its name gets a new id. Requests that still carry the old id
    // then fail as unknown and do not reach the new registration.
    device.id = nextDeviceId++;
    device.name = request.description().name();
    device.label = request.description().label();
    device.type = request.description().type();
    device.applicationId = request.description().application_id();
    device.shimApplicationId = request.description().shim_application_id();
    // Kept as text for OnGetDeviceRequestReplyAddress; clients use it to talk to the device
    // directly.
    device.requestAddress = request.request_reply_address();
    devices[device.id] = device;
    reply.set_device_id(device.id);
    qv::dov::DeviceRegisteredEvent event;
    event.set_device_id(static_cast<uint32_t>(device.id));
    event.set_device_name(device.name);
    event.set_device_label(device.label);
    PublishEvent(eventSocket, "events", event);
    return Answer(reply);
}

// A device's data address is kept under its name. A client application, which has no device id, gets an address of
// its own on every request: the channels it produces (a graphics client's frame-buffer announcements) are relayed
// like a device's, and two clients never contend for one address. Such an address belongs to the SDK application
// registered last over the same request connection (the request names none), and goes with it.
DovliteServer::Outgoing DovliteServer::OnCreateServerDataEventListenerAddress(
    const qv::dov::CreateServerDataEventListenerAddress& request) {
    // has_device_id separates a request without an id from one with id 0, which a plain read could
    // not do.
    const DeviceRecord* device = request.has_device_id() ? FindDevice(request.device_id()) : nullptr;
    // The key has three forms: the name of a known device, "device id 7" for an id that is not
    // registered, and "client 12" when no id was sent. The last one replaces the text made here
    // and uses a fresh number each time, so it does not meet an existing listener.
    std::string key = device != nullptr ? device->name : "device id " + std::to_string(request.device_id());
    uint32_t owner = 0;
    if (!request.has_device_id()) {
        key = "client " + std::to_string(nextClientListener++);
        // The loop goes on after a match, so the last matching application of the walk becomes the
        // owner. An empty connection is excluded, since it would match applications that were
        // recorded without one. With no match the owner stays 0, and the listener is not closed
        // along with an application.
        for (const auto& [id, application] : sdkApplications) {
            if (!requestConnection.empty() && application.connection == requestConnection)
                owner = id;
        }
    }
    // A device that asks again gets the address it had before, as OpenDataListener finds its key.
    const std::string listenerAddress = OpenDataListener(key, owner);
    if (listenerAddress.empty())
        return Error("no free port for a data event listener");
    qv::dov::CreateServerDataEventListenerAddress_Reply reply;
    reply.set_address(listenerAddress);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnRegisterSparseDeviceChannels(
    const qv::dov::RegisterSparseDeviceChannels& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    if (device == nullptr)
        return Error("unknown device id " + std::to_string(request.device_id()));
    qv::dov::RegisterSparseDeviceChannels_Reply reply;
    for (const auto& description : request.channels()) {
        const int32_t id = ChannelIdFor(description);
        // One id is added per description, also for a repeated one, so the ids stand in the order
        // of the request and can be matched by position.
        reply.add_channel_ids(id);
        auto same = std::find_if(device->channels.begin(), device->channels.end(),
                                 [&](const DeviceChannel& channel) { return channel.name == description.name(); });
        // Registering a channel again updates its role and does not add a second entry to the
        // device.
        if (same == device->channels.end()) {
            device->channels.push_back({description.name(), description.role(), id});
        } else {
            same->role = description.role();
        }
        const bool producer = description.role() == qv::ch::ChannelRole_Producer;
        const std::pair<std::string, std::string> mapping(device->name, description.name());
        // Only producer channels are mapped automatically, and only when the request asks for it.
        // The search keeps a pair from entering the list twice when channels are registered again.
        if (producer && request.automap_producer_channels() &&
            std::find(mappings.begin(), mappings.end(), mapping) == mappings.end()) {
            mappings.push_back(mapping);
        }
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnReportSparseDeviceInitialized(
    const qv::dov::ReportSparseDeviceInitialized& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    if (device == nullptr)
        return Error("unknown device id " + std::to_string(request.device_id()));
    device->initialized = true;
    return Answer(qv::dov::ReportSparseDeviceInitialized_Reply());
}

DovliteServer::Outgoing DovliteServer::OnUnregisterSparseDevice(const qv::dov::UnregisterSparseDevice& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    // Both id and name must fit. If device 4 was replaced by a registration of the same name with
    // id 5, a late request of the old process still says 4, is refused, and leaves the new device
    // alone.
    if (device == nullptr || device->name != request.device_name()) {
        return Error("no device '" + PeerText(request.device_name()) + "' with id " +
                     std::to_string(request.device_id()));
    }
    qv::dov::DeviceUnregisteredEvent event;
    event.set_device_name(device->name);
    event.set_device_id(static_cast<uint32_t>(device->id));
    // Placed between filling the event and publishing it, as in Prune: the record is needed
    // before, and receivers are told after the removal.
    ForgetDevice(*device);
    PublishEvent(eventSocket, "events", event);
    return Answer(qv::dov::UnregisterSparseDevice_Reply());
}

DovliteServer::Outgoing DovliteServer::OnUnregisterSparseDeviceChannels(
    const qv::dov::UnregisterSparseDeviceChannels& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    if (device == nullptr)
        return Error("unknown device id " + std::to_string(request.device_id()));
    for (int32_t id : request.channel_ids()) {
        auto gone = std::find_if(device->channels.begin(), device->channels.end(),
                                 [&](const DeviceChannel& channel) { return channel.id == id; });
        // An id that the device does not have is skipped, and the request still succeeds.
        if (gone == device->channels.end())
            continue;
        // The pair copies the channel name, so it remains usable once the entry is erased. The
        // server-wide record in channels stays, and a later registration of the name gets the same
        // id.
        const std::pair<std::string, std::string> mapping(device->name, gone->name);
        mappings.erase(std::remove(mappings.begin(), mappings.end(), mapping), mappings.end());
        device->channels.erase(gone);
    }
    return Answer(qv::dov::UnregisterSparseDeviceChannels_Reply());
}

DovliteServer::Outgoing DovliteServer::OnSparseDeviceStatsUpdate(const qv::dov::SparseDeviceStatsUpdate& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    if (device == nullptr) {
        return TypedError(request, "unknown device id " + std::to_string(request.device_id()));
    }
    // Kept in serialised form, and an update replaces the previous statistics whole. hasStats is a
    // separate flag because statistics with no field set serialise to an empty text.
    device->stats = request.stats().SerializeAsString();
    device->hasStats = true;
    return Answer(qv::dov::SparseDeviceStatsUpdate_Reply());
}

DovliteServer::Outgoing DovliteServer::OnSendSparseDeviceEvent(const qv::dov::SendSparseDeviceEvent& request) {
    DeviceRecord* device = FindDevice(request.device_id());
    if (device == nullptr) {
        return TypedError(request, "unknown device id " + std::to_string(request.device_id()));
    }
    // The event gives the device by name where the request gave its id. The type name and data are
    // passed on as they came, without being parsed.
    qv::dov::DeviceEvent event;
    event.set_device_name(device->name);
    event.set_type_name(request.type_name());
    event.set_data(request.data());
    PublishEvent(eventSocket, "events", event);
    return Answer(qv::dov::SendSparseDeviceEvent_Reply());
}

DovliteServer::Outgoing DovliteServer::OnGetDeviceStats(const qv::dov::GetDeviceStats& request) {
    qv::dov::GetDeviceStats_Reply reply;
    for (const auto& [id, device] : devices) {
        const auto& names = request.device_names();
        // An empty list of names asks for every device that has reported statistics. A name that
        // is unknown, or whose device has sent none, is left out without an error. As the outer
        // loop runs over devices, a name given twice still yields one entry.
        if (!device.hasStats || (!names.empty() && std::find(names.begin(), names.end(), device.name) == names.end())) {
            continue;
        }
        qv::dov::DeviceStatEntry* entry = reply.add_device_stats();
        entry->set_device_name(device.name);
        entry->mutable_stats()->ParseFromString(device.stats);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnEnableAutomaticStatsCollection(
    const qv::dov::EnableAutomaticStatsCollection& request) {
    // The same flag as the auto-stats command. It is read when a device registers, so devices that
    // have already had their answer are not told about the change here.
    autoStats = request.enable();
    return Answer(qv::dov::EnableAutomaticStatsCollection_Reply());
}

// Addresses, channels and device lookups.

DovliteServer::Outgoing DovliteServer::OnGetServerEventAddress() {
    qv::dov::GetServerEventAddress_Reply reply;
    reply.set_address(eventAddress);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetServerDataEventBroadcastAddress() {
    qv::dov::GetServerDataEventBroadcastAddress_Reply reply;
    reply.set_address(broadcastAddress);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetServerHeartbeatEventAddress() {
    qv::dov::GetServerHeartbeatEventAddress_Reply reply;
    reply.set_address(heartbeatAddress);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetDeviceRequestReplyAddress(
    const qv::dov::GetDeviceRequestReplyAddress& request) {
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (const DeviceRecord* device = FindDeviceByName(request.device_name())) {
        reply.set_address(device->requestAddress);
    } else if (options.keyMouseDevice && request.device_name() == kKeyMouseDeviceName) {
        reply.set_address(keyMouseAddress);
    } else {
        return Error("unknown device '" + PeerText(request.device_name()) + "'");
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetChannelInfos() {
    qv::dov::GetChannelInfos_Reply reply;
    for (const auto& [name, channel] : channels) {
        qv::dov::ChannelInfo* info = reply.add_infos();
        info->set_id(channel.id);
        info->set_name(channel.name);
        // The record made by ChannelIdFor holds no label, so the name is given for both.
        info->set_label(channel.name);
        info->set_type(channel.type);
        info->set_default_producer(channel.defaultProducer);
        info->set_resizable(channel.resizable);
        info->set_user_visible(channel.userVisible);
        info->set_flag_8(false);
    }
    return Answer(reply);
}

// Fills an entry that belongs to the caller's reply, for the list of devices and for a single one
// alike, so the two answers agree.
void DovliteServer::FillDeviceInfo(const DeviceRecord& device, qv::dov::DeviceInfo* info) {
    info->set_id(device.id);
    info->set_name(device.name);
    info->set_label(device.label);
    info->set_type(device.type);
    for (const DeviceChannel& channel : device.channels) {
        // A role other than producer counts as observer here, so each channel of the device ends
        // up in exactly one of the two lists.
        if (channel.role == qv::ch::ChannelRole_Producer)
            info->add_producer_channels(channel.name);
        else
            info->add_observer_channels(channel.name);
    }
    info->set_flag_7(false);
    info->set_flag_8(false);
    info->set_application_id(device.applicationId);
    info->set_shim_application_id(device.shimApplicationId);
}

DovliteServer::Outgoing DovliteServer::OnGetDeviceInfos() {
    qv::dov::GetDeviceInfos_Reply reply;
    for (const auto& [id, device] : devices)
        FillDeviceInfo(device, reply.add_infos());
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetDeviceInfo(const qv::dov::GetDeviceInfo& request) {
    const DeviceRecord* device = FindDeviceByName(request.device_name());
    if (device == nullptr)
        return TypedError(request, "unknown device '" + PeerText(request.device_name()) + "'");
    qv::dov::GetDeviceInfo_Reply reply;
    FillDeviceInfo(*device, reply.mutable_info());
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetDevicesOfType(const qv::dov::GetDevicesOfType& request) {
    qv::dov::GetDevicesOfType_Reply reply;
    for (const auto& [id, device] : devices) {
        // Compares for equality. If no device fits, the answer is a normal reply with an empty
        // list and not an error; OnGetChannelsOfType does the same for channels.
        if (device.type == request.type())
            reply.add_device_names(device.name);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetChannelsOfType(const qv::dov::GetChannelsOfType& request) {
    qv::dov::GetChannelsOfType_Reply reply;
    for (const auto& [name, channel] : channels) {
        if (channel.type == request.type())
            reply.add_channel_names(name);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetChannelMappings() {
    qv::dov::GetChannelMappings_Reply reply;
    // The entries come in the order in which the mappings were added, as new pairs go to the end
    // and removals keep the order of the rest.
    for (const auto& [device, channel] : mappings) {
        qv::dov::DeviceAndChannel* entry = reply.add_mappings();
        entry->set_device_name(device);
        entry->set_channel_name(channel);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnAddChannelMappings(const qv::dov::AddChannelMappings& request) {
    for (const auto& entry : request.mappings()) {
        const std::pair<std::string, std::string> mapping(entry.device_name(), entry.channel_name());
        // Neither name is checked against the devices or channels, so a mapping can be made before
        // its device registers, or under the name of an SDK application that produces the channel.
        // A pair that exists already is skipped and still counts as success.
        if (std::find(mappings.begin(), mappings.end(), mapping) == mappings.end())
            mappings.push_back(mapping);
    }
    return Answer(qv::dov::AddChannelMappings_Reply());
}

DovliteServer::Outgoing DovliteServer::OnRemoveChannelMappings(const qv::dov::RemoveChannelMappings& request) {
    // Collects the pairs that were not mapped. The others are removed all the same: if A and B are
    // to go and just A is mapped, A is erased and the error names B alone. A pair listed twice in
    // one request counts as not found the second time.
    qv::dov::RemoveChannelMappings_Error missing;
    for (const auto& entry : request.mappings()) {
        const std::pair<std::string, std::string> mapping(entry.device_name(), entry.channel_name());
        auto found = std::find(mappings.begin(), mappings.end(), mapping);
        if (found == mappings.end())
            *missing.add_mappings() = entry;
        else
            mappings.erase(found);
    }
    // The answer's type tells success from failure, so an error is sent as soon as one pair was
    // not found, even though the rest took effect.
    if (missing.mappings_size() > 0)
        return Answer(missing);
    return Answer(qv::dov::RemoveChannelMappings_Reply());
}

DovliteServer::Outgoing DovliteServer::OnClearChannelMappings() {
    mappings.clear();
    return Answer(qv::dov::ClearChannelMappings_Reply());
}

DovliteServer::Outgoing DovliteServer::OnPruneDevice(const qv::dov::PruneDevice& request) {
    // Uses the same path as the control command, including the event to the clients; the
    // difference is just the form of the error.
    if (!Prune(request.device_name()))
        return TypedError(request, "unknown device '" + PeerText(request.device_name()) + "'");
    return Answer(qv::dov::PruneDevice_Reply());
}

// Shared memory.

namespace {

// The names and size of a block, as every shared-memory reply that describes one carries them.
template <class Reply>
void FillBlockNames(const SharedBlockNames& names, Reply& reply) {
    reply.set_memory_name(names.memoryName);
    reply.set_generation_name(names.generationName);
    reply.set_mutex_name(names.mutexName);
    reply.set_size(names.size);
}

}  // namespace

DovliteServer::Outgoing DovliteServer::OnCreateServerSharedMemory(const qv::dov::CreateServerSharedMemory& request) {
    std::string error;
    SharedBlockNames names;
    // Create fills names on success and error on failure; the reason goes to the client unchanged.
    if (!memory.Create(request.name(), request.size(), request.resizable(), names, error))
        return Error(error);
    qv::dov::CreateServerSharedMemory_Reply reply;
    FillBlockNames(names, reply);
    // Set here and not in FillBlockNames, because the reply to a resize is filled without it.
    reply.set_resizable(names.resizable);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnFindServerSharedMemory(const qv::dov::FindServerSharedMemory& request) {
    SharedBlockNames names;
    qv::dov::FindServerSharedMemory_Reply reply;
    // names is declared with its defaults and used for the reply in either case, so found is what
    // tells a client whether the names mean anything.
    const bool found = memory.Find(request.name(), names);
    // A reply for an unknown block still carries every required field, empty.
    reply.set_found(found);
    FillBlockNames(names, reply);
    reply.set_resizable(names.resizable);
    std::optional<std::string> configuration;
    // The order of the tests matters: the stored text is parsed only if the block exists and has a
    // configuration. When one of the later steps fails for an existing block it is reported as not
    // portable. An unknown block gets neither a configuration nor that mark.
    if (found && memory.GetPortable(request.name(), configuration) && configuration &&
        reply.mutable_portable_configuration()->ParseFromString(*configuration)) {
        // portable
    } else if (found) {
        reply.set_not_portable(true);
    }
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnResizeServerSharedMemory(const qv::dov::ResizeServerSharedMemory& request) {
    std::string error;
    SharedBlockNames names;
    if (!memory.Resize(request.name(), request.size(), names, error))
        return Error(error);
    qv::dov::ResizeServerSharedMemory_Reply reply;
    FillBlockNames(names, reply);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnDeleteServerSharedMemory(const qv::dov::DeleteServerSharedMemory& request) {
    if (!memory.Delete(request.name()))
        return Error("unknown shared memory '" + PeerText(request.name()) + "'");
    return Answer(qv::dov::DeleteServerSharedMemory_Reply());
}

DovliteServer::Outgoing DovliteServer::OnSetPortableSharedMemoryConfiguration(
    const qv::dov::SetPortableSharedMemoryConfiguration& request) {
    // The configuration is stored as bytes, the form in which the portable control command hands
    // it over too. The strict route has already checked the required fields inside it. False means
    // that there is no block of that name.
    if (!memory.SetPortable(request.name(), request.configuration().SerializeAsString())) {
        return Error("unknown shared memory '" + PeerText(request.name()) + "'");
    }
    return Answer(qv::dov::SetPortableSharedMemoryConfiguration_Reply());
}

DovliteServer::Outgoing DovliteServer::OnClearPortableSharedMemoryConfiguration(
    const qv::dov::ClearPortableSharedMemoryConfiguration& request) {
    // nullopt removes the configuration but keeps the block. A block that had none is no error;
    // only an unknown name is.
    if (!memory.SetPortable(request.name(), std::nullopt)) {
        return Error("unknown shared memory '" + PeerText(request.name()) + "'");
    }
    return Answer(qv::dov::ClearPortableSharedMemoryConfiguration_Reply());
}

DovliteServer::Outgoing DovliteServer::OnGetPortableSharedMemoryConfiguration(
    const qv::dov::GetPortableSharedMemoryConfiguration& request) {
    std::optional<std::string> configuration;
    if (!memory.GetPortable(request.name(), configuration)) {
        return Error("unknown shared memory '" + PeerText(request.name()) + "'");
    }
    // There are three outcomes: an error for an unknown block, NotPortable for a known one without
    // a configuration, and the reply with the configuration parsed back from its stored bytes.
    if (!configuration)
        return Answer(qv::dov::GetPortableSharedMemoryConfiguration_NotPortable());
    qv::dov::GetPortableSharedMemoryConfiguration_Reply reply;
    reply.mutable_configuration()->ParseFromString(*configuration);
    return Answer(reply);
}

// The server itself.

DovliteServer::Outgoing DovliteServer::OnPing() {
    return Answer(qv::dov::Ping_Reply());
}

DovliteServer::Outgoing DovliteServer::OnGetVersion() {
    qv::dov::GetVersion_Reply reply;
    reply.set_major(0);
    reply.set_minor(1);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetProtocolVersion() {
    qv::dov::GetProtocolVersion_Reply reply;
    // The numbers come from --protocol and --minimum-protocol, the switches that also set those of
    // the registry entry, so the two sources can agree.
    reply.set_protocol(options.protocol);
    reply.set_minimum_protocol(options.minimumProtocol);
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnGetDataPath() {
    qv::dov::GetDataPath_Reply reply;
    reply.set_path(GetUserDataDirectory());
    return Answer(reply);
}

DovliteServer::Outgoing DovliteServer::OnKillServer() {
    stopRequested = true;  // the reply goes out first; the loop then stops
    return Answer(qv::dov::KillServer_Reply());
}

namespace {

// The inputs that the stand-in PeripheralKeyMouseSparseDevice takes.
const std::array<const google::protobuf::Message*, 4>& KeyMouseInputTypes() {
    // Default instances exist for the whole run, so the pointers stay valid. They serve as
    // prototypes: their type names are compared with a request, and New() makes an empty message
    // of the same type. A further input type needs a row here and a larger array size.
    static const std::array<const google::protobuf::Message*, 4> types = {
        &qv::sd::KeyInput::default_instance(), &qv::sd::MouseButtonInput::default_instance(),
        &qv::sd::MouseMoveInput::default_instance(), &qv::sd::MouseScrollInput::default_instance()};
    return types;
}

}  // namespace

std::string DovliteServer::FaultWarning(const std::string& typeWord) {
    // Takes both the word of the control command and the whole "TYPE:KIND:ARG" of a switch.
    // "Ping:drop" is cut to "Ping"; without a colon, find gives npos and substr keeps the entire
    // word. FullTypeName then brings it to the form used as key in Routes.
    const std::string type = FaultTable::FullTypeName(typeWord.substr(0, typeWord.find(':')));
    if (Routes().count(type) != 0) {
        return std::string();
    }
    // The key/mouse inputs are not in the route table, because HandleKeyMouse answers them;
    // without this second search, faults for them would draw a wrong warning.
    for (const google::protobuf::Message* input : KeyMouseInputTypes()) {
        if (input->GetTypeName() == type)
            return std::string();
    }
    return "no request of type " + PeerText(type) +
           " passes through this server (requests to devices go straight to the device): the fault never applies";
}

// The stand-in PeripheralKeyMouseSparseDevice: it records the inputs of the four types it takes, parsed strictly.
DovliteServer::Outgoing DovliteServer::HandleKeyMouse(const wire::WireMessage& request) {
    const auto& inputTypes = KeyMouseInputTypes();
    const std::string& type = request.type;
    auto inputType = std::find_if(inputTypes.begin(), inputTypes.end(),
                                  [&](const google::protobuf::Message* input) { return input->GetTypeName() == type; });
    if (inputType == inputTypes.end())
        return Error("unhandled request: unknown command type: " + PeerText(type));
    // New() creates the type that the prototype has at run time, and the caller owns the result,
    // hence the unique_ptr. The object is needed just for the strict parse and is dropped at the
    // end.
    std::unique_ptr<google::protobuf::Message> input((*inputType)->New());
    if (!input->ParseFromString(request.payload)) {
        return Error("failed to process message: command type: " + type);
    }
    Json::Value record(Json::objectValue);
    record["type"] = type;
    // The fields are taken from a trace record made of the same payload, so the inputs command
    // shows them as the trace would. The rest of that record is not used.
    record["fields"] = trace.MessageRecord("in", "keymouse", type, request.payload)["fields"];
    keyMouseInputs.push_back(record);
    ++keyMouseInputCount;
    // Drops the oldest input once the limit is passed, so the list stays bounded and runs from the
    // oldest kept input to the newest. keyMouseInputCount is not reduced.
    if (keyMouseInputs.size() > kKeyMouseInputsKept)
        keyMouseInputs.pop_front();
    // The reply's type is the request's with ".Reply" added, and its payload is empty.
    return Outgoing{type + ".Reply", std::string()};
}

}  // namespace dovlite
