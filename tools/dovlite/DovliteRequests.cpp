// Answers of the stand-in server to the requests of applications, devices and tools.
#include <algorithm>

#include "KeyMouseInput.pb.h"
#include "dov.pb.h"
#include "logging/Logger.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "shared/utils/Paths.h"
#include "shared/utils/SocketUtils.h"
#include "tools/dovlite/DovliteServer.h"
#include "vdsevents.pb.h"
#include "vdsrequests.pb.h"

namespace dovlite {

namespace {

// A request that does not parse (or lacks required fields) is answered, so the REQ peer stays in step.
template <class Request>
bool ParseRequest(const wire::WireMessage& request, Request& message) {
    return message.ParseFromString(request.payload);
}

std::string Malformed(const std::string& type) {
    return "malformed request: " + type + " does not parse or lacks required fields";
}

}  // namespace

DovliteServer::Outgoing DovliteServer::Answer(const google::protobuf::MessageLite& message) {
    return Outgoing{message.GetTypeName(), message.SerializePartialAsString()};
}

DovliteServer::Outgoing DovliteServer::Error(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    return Answer(error);
}

DovliteServer::Outgoing DovliteServer::TypedError(const std::string& requestType, const std::string& text) {
    // Every nested Error with a text carries it as field 1, like qv.dov.Error.
    qv::dov::Error error;
    error.set_message(text);
    return Outgoing{requestType + ".Error", error.SerializeAsString()};
}

DovliteServer::Outgoing DovliteServer::InjectedTypedError(const wire::WireMessage& request, const std::string& text) {
    // A refused AddChannelMappings names the mappings that were not added, not a text: here all of the request's.
    if (request.type == "qv.dov.AddChannelMappings") {
        qv::dov::AddChannelMappings message;
        qv::dov::AddChannelMappings_Error error;
        if (message.ParsePartialFromString(request.payload)) {
            *error.mutable_mappings() = message.mappings();
        }
        return Outgoing{request.type + ".Error", error.SerializePartialAsString()};
    }
    return TypedError(request.type, text);
}

DovliteServer::DeviceRecord* DovliteServer::FindDevice(int32_t id) {
    auto found = devices.find(id);
    return found == devices.end() ? nullptr : &found->second;
}

DovliteServer::DeviceRecord* DovliteServer::FindDeviceByName(const std::string& name) {
    for (auto& [id, device] : devices) {
        if (device.name == name)
            return &device;
    }
    return nullptr;
}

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

void DovliteServer::ForgetDevice(const DeviceRecord& device) {
    const std::string name = device.name;
    mappings.erase(
        std::remove_if(mappings.begin(), mappings.end(), [&](const auto& mapping) { return mapping.first == name; }),
        mappings.end());
    devices.erase(device.id);
}

bool DovliteServer::Prune(const std::string& deviceName) {
    DeviceRecord* device = FindDeviceByName(deviceName);
    if (device == nullptr) {
        return false;
    }
    qv::dov::DeviceUnregisteredEvent event;
    event.set_device_name(device->name);
    event.set_device_id(static_cast<uint32_t>(device->id));
    ForgetDevice(*device);
    PublishEvent(eventSocket, "events", event);
    return true;
}

std::string DovliteServer::OpenDataListener(const std::string& deviceName) {
    auto found = dataListeners.find(deviceName);
    if (found != dataListeners.end()) {
        return found->second.address;
    }
    unsigned port = 0;
    if (!GetEphemeralPort(port)) {
        return std::string();
    }
    DataListener listener;
    listener.socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
    listener.socket->set(zmq::sockopt::linger, 0);
    listener.socket->set(zmq::sockopt::maxmsgsize, int64_t{64} << 20);
    listener.socket->set(zmq::sockopt::subscribe, "");
    try {
        listener.socket->connect("tcp://127.0.0.1:" + std::to_string(port));
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Cannot connect the data listener of %s: %s", deviceName.c_str(), error.what());
        return std::string();
    }
    listener.address = "SOCKET:localhost:" + std::to_string(port);
    const std::string text = listener.address;
    dataListeners.emplace(deviceName, std::move(listener));
    return text;
}

DovliteServer::Outgoing DovliteServer::HandleRequest(const wire::WireMessage& request, bool zeroId) {
    bool handled = false;
    Outgoing answer = HandleDeviceRequest(request, zeroId, handled);
    if (!handled)
        answer = HandleApplicationRequest(request, zeroId, handled);
    if (!handled)
        answer = HandleLookupRequest(request, handled);
    if (!handled)
        answer = HandleMemoryRequest(request, handled);
    if (!handled)
        answer = HandleServerRequest(request, handled);
    if (!handled)
        answer = Error("unhandled request: " + request.type);
    return answer;
}

DovliteServer::Outgoing DovliteServer::HandleApplicationRequest(const wire::WireMessage& request, bool zeroId,
                                                                bool& handled) {
    handled = true;
    const std::string& type = request.type;
    if (type == "qv.dov.RegisterDeviceApplication") {
        qv::dov::RegisterDeviceApplication message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::RegisterDeviceApplication_Reply reply;
        if (zeroId) {
            reply.set_application_id(0);
            return Answer(reply);
        }
        ApplicationRecord application;
        application.id = nextApplicationId++;
        application.name = message.name();
        application.label = message.label();
        application.processId = message.process_id();
        applications[application.id] = application;
        reply.set_application_id(application.id);
        return Answer(reply);
    }
    if (type == "qv.dov.ReportDeviceApplicationInitialized") {
        qv::dov::ReportDeviceApplicationInitialized message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        auto found = applications.find(message.application_id());
        if (found == applications.end()) {
            return TypedError(type, "unknown application id " + std::to_string(message.application_id()));
        }
        found->second.initialized = true;
        return Answer(qv::dov::ReportDeviceApplicationInitialized_Reply());
    }
    if (type == "qv.dov.UnregisterDeviceApplication") {
        qv::dov::UnregisterDeviceApplication message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (applications.erase(message.application_id()) == 0) {
            return Error("unknown application id " + std::to_string(message.application_id()));
        }
        return Answer(qv::dov::UnregisterDeviceApplication_Reply());
    }
    if (type == "qv.dov.GetDeviceApplicationInfos") {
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
            for (const auto& [deviceId, device] : devices) {
                if (device.applicationId == id || device.shimApplicationId == id)
                    info->add_device_ids(deviceId);
            }
        }
        return Answer(reply);
    }
    handled = false;
    return {};
}

DovliteServer::Outgoing DovliteServer::HandleDeviceRequest(const wire::WireMessage& request, bool zeroId,
                                                           bool& handled) {
    handled = true;
    const std::string& type = request.type;
    if (type == "qv.dov.RegisterSparseDevice") {
        qv::dov::RegisterSparseDevice message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::RegisterSparseDevice_Reply reply;
        reply.set_automatic_stats_collection(autoStats);
        if (zeroId) {
            reply.set_device_id(0);
            return Answer(reply);
        }
        // The same name again (a restarted process, or a device after a prune) replaces the old registration.
        if (DeviceRecord* old = FindDeviceByName(message.description().name())) {
            ForgetDevice(*old);
        }
        DeviceRecord device;
        device.id = nextDeviceId++;
        device.name = message.description().name();
        device.label = message.description().label();
        device.type = message.description().type();
        device.applicationId = message.description().application_id();
        device.shimApplicationId = message.description().shim_application_id();
        device.requestAddress = message.request_reply_address();
        devices[device.id] = device;
        reply.set_device_id(device.id);
        qv::dov::DeviceRegisteredEvent event;
        event.set_device_id(static_cast<uint32_t>(device.id));
        event.set_device_name(device.name);
        event.set_device_label(device.label);
        PublishEvent(eventSocket, "events", event);
        return Answer(reply);
    }
    if (type == "qv.dov.CreateServerDataEventListenerAddress") {
        qv::dov::CreateServerDataEventListenerAddress message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        const DeviceRecord* device = message.has_device_id() ? FindDevice(message.device_id()) : nullptr;
        const std::string key = device != nullptr ? device->name : "device id " + std::to_string(message.device_id());
        const std::string listenerAddress = OpenDataListener(key);
        if (listenerAddress.empty())
            return Error("no free port for a data event listener");
        qv::dov::CreateServerDataEventListenerAddress_Reply reply;
        reply.set_address(listenerAddress);
        return Answer(reply);
    }
    if (type == "qv.dov.RegisterSparseDeviceChannels") {
        qv::dov::RegisterSparseDeviceChannels message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr)
            return Error("unknown device id " + std::to_string(message.device_id()));
        qv::dov::RegisterSparseDeviceChannels_Reply reply;
        for (const auto& description : message.channels()) {
            const int32_t id = ChannelIdFor(description);
            reply.add_channel_ids(id);
            auto same = std::find_if(device->channels.begin(), device->channels.end(),
                                     [&](const DeviceChannel& channel) { return channel.name == description.name(); });
            if (same == device->channels.end()) {
                device->channels.push_back({description.name(), description.role(), id});
            } else {
                same->role = description.role();
            }
            const bool producer = description.role() == qv::ch::ChannelRole_Producer;
            const std::pair<std::string, std::string> mapping(device->name, description.name());
            if (producer && message.automap_producer_channels() &&
                std::find(mappings.begin(), mappings.end(), mapping) == mappings.end()) {
                mappings.push_back(mapping);
            }
        }
        return Answer(reply);
    }
    if (type == "qv.dov.ReportSparseDeviceInitialized") {
        qv::dov::ReportSparseDeviceInitialized message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr)
            return Error("unknown device id " + std::to_string(message.device_id()));
        device->initialized = true;
        return Answer(qv::dov::ReportSparseDeviceInitialized_Reply());
    }
    if (type == "qv.dov.UnregisterSparseDevice") {
        qv::dov::UnregisterSparseDevice message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr || device->name != message.device_name()) {
            return Error("no device '" + message.device_name() + "' with id " + std::to_string(message.device_id()));
        }
        qv::dov::DeviceUnregisteredEvent event;
        event.set_device_name(device->name);
        event.set_device_id(static_cast<uint32_t>(device->id));
        ForgetDevice(*device);
        PublishEvent(eventSocket, "events", event);
        return Answer(qv::dov::UnregisterSparseDevice_Reply());
    }
    if (type == "qv.dov.UnregisterSparseDeviceChannels") {
        qv::dov::UnregisterSparseDeviceChannels message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr)
            return Error("unknown device id " + std::to_string(message.device_id()));
        for (int32_t id : message.channel_ids()) {
            auto gone = std::find_if(device->channels.begin(), device->channels.end(),
                                     [&](const DeviceChannel& channel) { return channel.id == id; });
            if (gone == device->channels.end())
                continue;
            const std::pair<std::string, std::string> mapping(device->name, gone->name);
            mappings.erase(std::remove(mappings.begin(), mappings.end(), mapping), mappings.end());
            device->channels.erase(gone);
        }
        return Answer(qv::dov::UnregisterSparseDeviceChannels_Reply());
    }
    if (type == "qv.dov.SparseDeviceStatsUpdate") {
        qv::dov::SparseDeviceStatsUpdate message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr) {
            return TypedError(type, "unknown device id " + std::to_string(message.device_id()));
        }
        device->stats = message.stats().SerializeAsString();
        device->hasStats = true;
        return Answer(qv::dov::SparseDeviceStatsUpdate_Reply());
    }
    if (type == "qv.dov.SendSparseDeviceEvent") {
        qv::dov::SendSparseDeviceEvent message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        DeviceRecord* device = FindDevice(message.device_id());
        if (device == nullptr) {
            return TypedError(type, "unknown device id " + std::to_string(message.device_id()));
        }
        qv::dov::DeviceEvent event;
        event.set_device_name(device->name);
        event.set_type_name(message.type_name());
        event.set_data(message.data());
        PublishEvent(eventSocket, "events", event);
        return Answer(qv::dov::SendSparseDeviceEvent_Reply());
    }
    if (type == "qv.dov.GetDeviceStats") {
        qv::dov::GetDeviceStats message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::GetDeviceStats_Reply reply;
        for (const auto& [id, device] : devices) {
            const auto& names = message.device_names();
            if (!device.hasStats ||
                (!names.empty() && std::find(names.begin(), names.end(), device.name) == names.end())) {
                continue;
            }
            qv::dov::DeviceStatEntry* entry = reply.add_device_stats();
            entry->set_device_name(device.name);
            entry->mutable_stats()->ParseFromString(device.stats);
        }
        return Answer(reply);
    }
    if (type == "qv.dov.EnableAutomaticStatsCollection") {
        qv::dov::EnableAutomaticStatsCollection message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        autoStats = message.enable();
        return Answer(qv::dov::EnableAutomaticStatsCollection_Reply());
    }
    handled = false;
    return {};
}

DovliteServer::Outgoing DovliteServer::HandleLookupRequest(const wire::WireMessage& request, bool& handled) {
    handled = true;
    const std::string& type = request.type;
    if (type == "qv.dov.GetServerEventAddress") {
        qv::dov::GetServerEventAddress_Reply reply;
        reply.set_address(eventAddress);
        return Answer(reply);
    }
    if (type == "qv.dov.GetServerDataEventBroadcastAddress") {
        qv::dov::GetServerDataEventBroadcastAddress_Reply reply;
        reply.set_address(broadcastAddress);
        return Answer(reply);
    }
    if (type == "qv.dov.GetServerHeartbeatEventAddress") {
        qv::dov::GetServerHeartbeatEventAddress_Reply reply;
        reply.set_address(heartbeatAddress);
        return Answer(reply);
    }
    if (type == "qv.dov.GetDeviceRequestReplyAddress") {
        qv::dov::GetDeviceRequestReplyAddress message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::GetDeviceRequestReplyAddress_Reply reply;
        if (const DeviceRecord* device = FindDeviceByName(message.device_name())) {
            reply.set_address(device->requestAddress);
        } else if (options.keyMouseDevice && message.device_name() == kKeyMouseDeviceName) {
            reply.set_address(keyMouseAddress);
        } else {
            return Error("unknown device '" + message.device_name() + "'");
        }
        return Answer(reply);
    }
    if (type == "qv.dov.GetChannelInfos") {
        qv::dov::GetChannelInfos_Reply reply;
        for (const auto& [name, channel] : channels) {
            qv::dov::ChannelInfo* info = reply.add_infos();
            info->set_id(channel.id);
            info->set_name(channel.name);
            info->set_label(channel.name);
            info->set_type(channel.type);
            info->set_default_producer(channel.defaultProducer);
            info->set_resizable(channel.resizable);
            info->set_user_visible(channel.userVisible);
            info->set_flag_8(false);
        }
        return Answer(reply);
    }
    auto fillInfo = [](const DeviceRecord& device, qv::dov::DeviceInfo* info) {
        info->set_id(device.id);
        info->set_name(device.name);
        info->set_label(device.label);
        info->set_type(device.type);
        for (const DeviceChannel& channel : device.channels) {
            if (channel.role == qv::ch::ChannelRole_Producer)
                info->add_producer_channels(channel.name);
            else
                info->add_observer_channels(channel.name);
        }
        info->set_flag_7(false);
        info->set_flag_8(false);
        info->set_application_id(device.applicationId);
        info->set_shim_application_id(device.shimApplicationId);
    };
    if (type == "qv.dov.GetDeviceInfos") {
        qv::dov::GetDeviceInfos_Reply reply;
        for (const auto& [id, device] : devices)
            fillInfo(device, reply.add_infos());
        return Answer(reply);
    }
    if (type == "qv.dov.GetDeviceInfo") {
        qv::dov::GetDeviceInfo message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        const DeviceRecord* device = FindDeviceByName(message.device_name());
        if (device == nullptr)
            return TypedError(type, "unknown device '" + message.device_name() + "'");
        qv::dov::GetDeviceInfo_Reply reply;
        fillInfo(*device, reply.mutable_info());
        return Answer(reply);
    }
    if (type == "qv.dov.GetDevicesOfType") {
        qv::dov::GetDevicesOfType message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::GetDevicesOfType_Reply reply;
        for (const auto& [id, device] : devices) {
            if (device.type == message.type())
                reply.add_device_names(device.name);
        }
        return Answer(reply);
    }
    if (type == "qv.dov.GetChannelsOfType") {
        qv::dov::GetChannelsOfType message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::GetChannelsOfType_Reply reply;
        for (const auto& [name, channel] : channels) {
            if (channel.type == message.type())
                reply.add_channel_names(name);
        }
        return Answer(reply);
    }
    if (type == "qv.dov.GetChannelMappings") {
        qv::dov::GetChannelMappings_Reply reply;
        for (const auto& [device, channel] : mappings) {
            qv::dov::DeviceAndChannel* entry = reply.add_mappings();
            entry->set_device_name(device);
            entry->set_channel_name(channel);
        }
        return Answer(reply);
    }
    if (type == "qv.dov.AddChannelMappings") {
        qv::dov::AddChannelMappings message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        for (const auto& entry : message.mappings()) {
            const std::pair<std::string, std::string> mapping(entry.device_name(), entry.channel_name());
            if (std::find(mappings.begin(), mappings.end(), mapping) == mappings.end())
                mappings.push_back(mapping);
        }
        return Answer(qv::dov::AddChannelMappings_Reply());
    }
    if (type == "qv.dov.RemoveChannelMappings") {
        qv::dov::RemoveChannelMappings message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::RemoveChannelMappings_Error missing;
        for (const auto& entry : message.mappings()) {
            const std::pair<std::string, std::string> mapping(entry.device_name(), entry.channel_name());
            auto found = std::find(mappings.begin(), mappings.end(), mapping);
            if (found == mappings.end())
                *missing.add_mappings() = entry;
            else
                mappings.erase(found);
        }
        if (missing.mappings_size() > 0)
            return Answer(missing);
        return Answer(qv::dov::RemoveChannelMappings_Reply());
    }
    if (type == "qv.dov.ClearChannelMappings") {
        mappings.clear();
        return Answer(qv::dov::ClearChannelMappings_Reply());
    }
    if (type == "qv.dov.PruneDevice") {
        qv::dov::PruneDevice message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!Prune(message.device_name()))
            return TypedError(type, "unknown device '" + message.device_name() + "'");
        return Answer(qv::dov::PruneDevice_Reply());
    }
    handled = false;
    return {};
}

DovliteServer::Outgoing DovliteServer::HandleMemoryRequest(const wire::WireMessage& request, bool& handled) {
    handled = true;
    const std::string& type = request.type;
    std::string error;
    SharedBlockNames names;
    if (type == "qv.dov.CreateServerSharedMemory") {
        qv::dov::CreateServerSharedMemory message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!memory.Create(message.name(), message.size(), message.resizable(), names, error))
            return Error(error);
        qv::dov::CreateServerSharedMemory_Reply reply;
        reply.set_memory_name(names.memoryName);
        reply.set_generation_name(names.generationName);
        reply.set_mutex_name(names.mutexName);
        reply.set_size(names.size);
        reply.set_resizable(names.resizable);
        return Answer(reply);
    }
    if (type == "qv.dov.FindServerSharedMemory") {
        qv::dov::FindServerSharedMemory message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        qv::dov::FindServerSharedMemory_Reply reply;
        const bool found = memory.Find(message.name(), names);
        // A reply for an unknown block still carries every required field, empty.
        reply.set_found(found);
        reply.set_memory_name(names.memoryName);
        reply.set_generation_name(names.generationName);
        reply.set_mutex_name(names.mutexName);
        reply.set_size(names.size);
        reply.set_resizable(names.resizable);
        std::optional<std::string> configuration;
        if (found && memory.GetPortable(message.name(), configuration) && configuration &&
            reply.mutable_portable_configuration()->ParseFromString(*configuration)) {
            // portable
        } else if (found) {
            reply.set_not_portable(true);
        }
        return Answer(reply);
    }
    if (type == "qv.dov.ResizeServerSharedMemory") {
        qv::dov::ResizeServerSharedMemory message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!memory.Resize(message.name(), message.size(), names, error))
            return Error(error);
        qv::dov::ResizeServerSharedMemory_Reply reply;
        reply.set_memory_name(names.memoryName);
        reply.set_generation_name(names.generationName);
        reply.set_mutex_name(names.mutexName);
        reply.set_size(names.size);
        return Answer(reply);
    }
    if (type == "qv.dov.DeleteServerSharedMemory") {
        qv::dov::DeleteServerSharedMemory message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!memory.Delete(message.name()))
            return Error("unknown shared memory '" + message.name() + "'");
        return Answer(qv::dov::DeleteServerSharedMemory_Reply());
    }
    if (type == "qv.dov.SetPortableSharedMemoryConfiguration") {
        qv::dov::SetPortableSharedMemoryConfiguration message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!memory.SetPortable(message.name(), message.configuration().SerializeAsString())) {
            return Error("unknown shared memory '" + message.name() + "'");
        }
        return Answer(qv::dov::SetPortableSharedMemoryConfiguration_Reply());
    }
    if (type == "qv.dov.ClearPortableSharedMemoryConfiguration") {
        qv::dov::ClearPortableSharedMemoryConfiguration message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        if (!memory.SetPortable(message.name(), std::nullopt)) {
            return Error("unknown shared memory '" + message.name() + "'");
        }
        return Answer(qv::dov::ClearPortableSharedMemoryConfiguration_Reply());
    }
    if (type == "qv.dov.GetPortableSharedMemoryConfiguration") {
        qv::dov::GetPortableSharedMemoryConfiguration message;
        if (!ParseRequest(request, message))
            return Error(Malformed(type));
        std::optional<std::string> configuration;
        if (!memory.GetPortable(message.name(), configuration)) {
            return Error("unknown shared memory '" + message.name() + "'");
        }
        if (!configuration)
            return Answer(qv::dov::GetPortableSharedMemoryConfiguration_NotPortable());
        qv::dov::GetPortableSharedMemoryConfiguration_Reply reply;
        reply.mutable_configuration()->ParseFromString(*configuration);
        return Answer(reply);
    }
    handled = false;
    return {};
}

DovliteServer::Outgoing DovliteServer::HandleServerRequest(const wire::WireMessage& request, bool& handled) {
    handled = true;
    const std::string& type = request.type;
    if (type == "qv.dov.Ping")
        return Answer(qv::dov::Ping_Reply());
    if (type == "qv.dov.GetVersion") {
        qv::dov::GetVersion_Reply reply;
        reply.set_major(0);
        reply.set_minor(1);
        return Answer(reply);
    }
    if (type == "qv.dov.GetProtocolVersion") {
        qv::dov::GetProtocolVersion_Reply reply;
        reply.set_protocol(options.protocol);
        reply.set_minimum_protocol(options.minimumProtocol);
        return Answer(reply);
    }
    if (type == "qv.dov.GetDataPath") {
        qv::dov::GetDataPath_Reply reply;
        reply.set_path(GetUserDataDirectory());
        return Answer(reply);
    }
    if (type == "qv.dov.KillServer") {
        stopRequested = true;  // the reply goes out first; the loop then stops
        return Answer(qv::dov::KillServer_Reply());
    }
    handled = false;
    return {};
}

DovliteServer::Outgoing DovliteServer::HandleKeyMouse(const wire::WireMessage& request) {
    const std::string& type = request.type;
    std::unique_ptr<google::protobuf::Message> input;
    if (type == "qv.sd.KeyInput")
        input = std::make_unique<qv::sd::KeyInput>();
    else if (type == "qv.sd.MouseButtonInput")
        input = std::make_unique<qv::sd::MouseButtonInput>();
    else if (type == "qv.sd.MouseMoveInput")
        input = std::make_unique<qv::sd::MouseMoveInput>();
    else if (type == "qv.sd.MouseScrollInput")
        input = std::make_unique<qv::sd::MouseScrollInput>();
    else
        return Error("unhandled request: unknown command type: " + type);
    if (!input->ParseFromString(request.payload)) {
        return Error("failed to process message: command type: " + type);
    }
    Json::Value record(Json::objectValue);
    record["type"] = type;
    record["fields"] = TraceLog::MessageRecord("in", "keymouse", type, request.payload)["fields"];
    keyMouseInputs.push_back(record);
    ++keyMouseInputCount;
    if (keyMouseInputs.size() > kKeyMouseInputsKept)
        keyMouseInputs.pop_front();
    return Outgoing{type + ".Reply", std::string()};
}

}  // namespace dovlite
