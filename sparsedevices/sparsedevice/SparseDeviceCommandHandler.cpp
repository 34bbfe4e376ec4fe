#include "sparsedevices/sparsedevice/SparseDeviceCommandHandler.h"

#include "dov.pb.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/MessageUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/LogParameterRequests.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"

namespace {

constexpr const char* kManifestParseError = "manifest parse error (see log)";
constexpr const char* kSharedBufferChannelType = "Shared Buffer Data";

ConfigurationState& DeviceConfiguration(SparseDevice* device) {
    return device->GetManifestData().configuration;
}

// The settings of a configuration, each with a value (the empty Variant when it holds none).
template <class RepeatedSettings>
void CopySettings(const ConfigurationState& configuration, RepeatedSettings* out) {
    for (const auto& setting : configuration.GetSettings().GetValues()) {
        qv::cfg::ConfigurationSetting* copy = out->Add();
        copy->set_name(setting->name());
        *copy->mutable_value() = setting->has_value() ? setting->value() : qv::cfg::Variant();
    }
}

template <class RepeatedSettings>
void StoreSettings(const RepeatedSettings& settings, ManifestProcessor::ManifestData& entry) {
    for (const qv::cfg::ConfigurationSetting& setting : settings) {
        entry.configuration.SetValue(setting.name(), setting.has_value() ? setting.value() : qv::cfg::Variant());
    }
}

}  // namespace

void SparseDeviceCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    const int32_t key = kCommonHandlerKey;
    auto bind = [this](bool (SparseDeviceCommandHandler::*member)(const AMessage&)) {
        return [this, member](const AMessage& message) { return (this->*member)(message); };
    };
    using H = SparseDeviceCommandHandler;
    RegisterHandler<qv::sd::GetLogParameters>(supportedCommands, key, bind(&H::OnGetLogParameters));
    RegisterHandler<qv::sd::SetLogParameters>(supportedCommands, key, bind(&H::OnSetLogParameters));
    RegisterHandler<qv::sd::GetConfigurationPropertyInfo>(supportedCommands, key,
                                                          bind(&H::OnGetConfigurationPropertyInfo));
    RegisterHandler<qv::sd::GetDeviceConfiguration>(supportedCommands, key, bind(&H::OnGetDeviceConfiguration));
    RegisterHandler<qv::sd::SetDeviceConfiguration>(supportedCommands, key, bind(&H::OnSetDeviceConfiguration));
    RegisterHandler<qv::sd::ResetDeviceConfiguration>(supportedCommands, key, bind(&H::OnResetDeviceConfiguration));
    RegisterHandler<qv::sd::DeserializeDeviceConfiguration>(supportedCommands, key,
                                                            bind(&H::OnDeserializeDeviceConfiguration));
    RegisterHandler<qv::sd::SerializeDeviceConfiguration>(supportedCommands, key,
                                                          bind(&H::OnSerializeDeviceConfiguration));
    RegisterHandler<qv::sd::DeserializeMultiDeviceConfiguration>(supportedCommands, key,
                                                                 bind(&H::OnDeserializeMultiDeviceConfiguration));
    RegisterHandler<qv::sd::SerializeMultiDeviceConfiguration>(supportedCommands, key,
                                                               bind(&H::OnSerializeMultiDeviceConfiguration));
    RegisterHandler<qv::sd::SetDeviceMaximumUpdateRate>(supportedCommands, key, bind(&H::OnSetDeviceMaximumUpdateRate));
    RegisterHandler<qv::sd::GetDeviceMaximumUpdateRate>(supportedCommands, key, bind(&H::OnGetDeviceMaximumUpdateRate));
    RegisterHandler<qv::sd::NotifyServerStopping>(supportedCommands, key, bind(&H::OnNotifyServerStopping));
    RegisterHandler<qv::sd::RefreshDevice>(supportedCommands, key, bind(&H::OnRefreshDevice));
    RegisterHandler<qv::sd::QuitDevice>(supportedCommands, key, bind(&H::OnQuitDevice));
    RegisterHandler<qv::sd::QuitApplication>(supportedCommands, key, bind(&H::OnQuitApplication));
    RegisterHandler<qv::sd::StartRecording>(supportedCommands, key,
                                            [this](const AMessage& message) { return OnStartRecording(message); });
    RegisterHandler<qv::sd::StopRecording>(supportedCommands, key,
                                           [this](const AMessage& message) { return OnStopRecording(message); });
    RegisterHandler<qv::sd::StartPlayback>(supportedCommands, key,
                                           [this](const AMessage& message) { return OnStartPlayback(message); });
    RegisterHandler<qv::sd::StopPlayback>(supportedCommands, key,
                                          [this](const AMessage& message) { return OnStopPlayback(message); });
    RegisterHandler<qv::sd::RequestStats>(supportedCommands, key, bind(&H::OnRequestStats));
    RegisterHandler<qv::sd::EnableAutomaticStatsCollection>(supportedCommands, key,
                                                            bind(&H::OnEnableAutomaticStatsCollection));
}

bool SparseDeviceCommandHandler::OnGetLogParameters(const AMessage& message) {
    return HandleGetLogParameters(GetReplyPipe(), message);
}

bool SparseDeviceCommandHandler::OnSetLogParameters(const AMessage& message) {
    return HandleSetLogParameters(GetReplyPipe(), message);
}

bool SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo");
    qv::sd::GetConfigurationPropertyInfo request;
    Decode(message, request);
    const ConfigurationState& configuration = DeviceConfiguration(GetDevice());
    qv::sd::GetConfigurationPropertyInfo_Reply reply;
    qv::sd::ConfigurationPropertyInfo* info = reply.mutable_info();
    for (const auto& property : configuration.GetProperties().GetValues()) {
        *info->add_properties() = *property;
    }
    FillCommonPropertyInfo(configuration, *info->mutable_common_info());
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnGetDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnGetDeviceConfiguration");
    qv::sd::GetDeviceConfiguration request;
    Decode(message, request);
    qv::sd::GetDeviceConfiguration_Reply reply;
    CopySettings(DeviceConfiguration(GetDevice()), reply.mutable_settings());
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSetDeviceConfiguration");
    qv::sd::SetDeviceConfiguration request;
    Decode(message, request);
    ConfigurationState& configuration = DeviceConfiguration(GetDevice());
    for (const qv::cfg::ConfigurationSetting& setting : request.settings()) {
        qv::cfg::Variant value = setting.has_value() ? setting.value() : qv::cfg::Variant();
        if (auto property = configuration.GetProperties().Find(setting.name())) {
            const std::string& typeName = property->common_property().type();
            if (!CoerceVariantToType(value, typeName, configuration)) {
                const std::string text =
                    "Cannot set property '" + setting.name() + "' to incompatible value " +
                    VariantToString(setting.has_value() ? setting.value() : qv::cfg::Variant(), false) + "; type is " +
                    typeName;
                return MessageUtils::SendErrorAndLog<qv::sd::SetDeviceConfiguration_Error>(GetReplyPipe(), text);
            }
        } else {
            QV_LOG_RAW(kLogLevelWarning, "Setting unknown property '%s' on %s", setting.name().c_str(),
                       GetDevice()->GetDeviceName().c_str());
        }
        configuration.SetValue(setting.name(), value);
    }
    return Reply(qv::sd::SetDeviceConfiguration_Reply());
}

bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnResetDeviceConfiguration");
    qv::sd::ResetDeviceConfiguration request;
    Decode(message, request);
    ConfigurationState& configuration = DeviceConfiguration(GetDevice());
    QV_LOG_VERBOSE("Before ResetDeviceConfiguration: %u keys",
                   static_cast<unsigned>(configuration.GetSettings().Size()));
    for (const std::string& name : request.keys()) {
        auto property = configuration.GetProperties().Find(name);
        if (!request.force_remove() && property) {
            const qv::cfg::CommonProperty& common = property->common_property();
            configuration.SetValue(name, common.has_default_value() ? common.default_value() : qv::cfg::Variant());
        } else {
            configuration.ClearValue(name);
        }
    }
    QV_LOG_VERBOSE("After ResetDeviceConfiguration: %u keys",
                   static_cast<unsigned>(configuration.GetSettings().Size()));
    return Reply(qv::sd::ResetDeviceConfiguration_Reply());
}

bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration");
    qv::sd::DeserializeDeviceConfiguration request;
    Decode(message, request);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(request.json())) {
        return MessageUtils::SendErrorAndLog<qv::dov::Error>(GetReplyPipe(), kManifestParseError);
    }
    const ManifestProcessor::ManifestData& entry = processor.GetData();
    qv::sd::DeserializeDeviceConfiguration_Reply reply;
    reply.set_device_name(entry.deviceName);
    reply.set_device_label(entry.deviceLabel);
    CopySettings(entry.configuration, reply.mutable_settings());
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSerializeDeviceConfiguration");
    qv::sd::SerializeDeviceConfiguration request;
    Decode(message, request);
    ManifestProcessor::ManifestData entry;
    StoreSettings(request.settings(), entry);
    entry.deviceName = request.device_name();
    entry.deviceLabel = request.device_label();
    qv::sd::SerializeDeviceConfiguration_Reply reply;
    reply.set_json(WriteConfigurationManifest(entry));
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration");
    qv::sd::DeserializeMultiDeviceConfiguration request;
    Decode(message, request);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(request.json())) {
        return MessageUtils::SendErrorAndLog<qv::dov::Error>(GetReplyPipe(), kManifestParseError);
    }
    qv::sd::DeserializeMultiDeviceConfiguration_Reply reply;
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        qv::sd::DeviceConfigurationData* device = reply.add_devices();
        device->set_device_name(entry.deviceName);
        device->set_device_label(entry.deviceLabel);
        CopySettings(entry.configuration, device->mutable_settings());
    }
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(const AMessage& message) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration");
    qv::sd::SerializeMultiDeviceConfiguration request;
    Decode(message, request);
    std::vector<ManifestProcessor::ManifestData> entries(static_cast<size_t>(request.devices_size()));
    for (int i = 0; i < request.devices_size(); ++i) {
        const qv::sd::DeviceConfigurationData& device = request.devices(i);
        ManifestProcessor::ManifestData& entry = entries[static_cast<size_t>(i)];
        entry.deviceName = device.device_name();
        entry.deviceLabel = device.device_label();
        StoreSettings(device.settings(), entry);
    }
    qv::sd::SerializeMultiDeviceConfiguration_Reply reply;
    reply.set_json(WriteMultiConfigurationManifest(entries));
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(const AMessage& message) {
    qv::sd::SetDeviceMaximumUpdateRate request;
    Decode(message, request);
    GetDevice()->SetUpdateHertz(request.rate());
    return Reply(qv::sd::SetDeviceMaximumUpdateRate_Reply());
}

bool SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(const AMessage& message) {
    qv::sd::GetDeviceMaximumUpdateRate request;
    Decode(message, request);
    qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
    reply.set_rate(GetDevice()->GetUpdateHertz());
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnNotifyServerStopping(const AMessage& message) {
    qv::sd::NotifyServerStopping request;
    Decode(message, request);
    // The server is going away: it gets 1 ms to take the answer.
    MessageUtils::Send(GetReplyPipe(), qv::sd::NotifyServerStopping_Reply(), 1, nullptr);
    GetDevice()->OnServerStopping(&message);
    return true;
}

bool SparseDeviceCommandHandler::OnRefreshDevice(const AMessage& /*message*/) {
    const bool sent = Reply(qv::sd::RefreshDevice_Reply());
    GetDevice()->RequestApplicationUpdate();
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitDevice(const AMessage& /*message*/) {
    const bool sent = Reply(qv::sd::QuitDevice_Reply());
    GetDevice()->RequestShutdown(false);
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(const AMessage& /*message*/) {
    const bool sent = Reply(qv::sd::QuitApplication_Reply());
    GetDevice()->RequestShutdown(true);
    return sent;
}

bool SparseDeviceCommandHandler::OnStartRecording(const AMessage& message) {
    QV_LOG_VERBOSE("OnStartRecording begin");
    qv::sd::StartRecording request;
    Decode(message, request);
    const bool sent = Reply(qv::sd::StartRecording_Reply());
    if (sent) {
        qv::sd::AddChannelsEvent event;
        for (const auto& [name, channel] : GetDevice()->GetProducerChannels()) {
            const std::string& type = channel->descriptor->type;
            if (type == kSharedBufferChannelType) {
                continue;
            }
            qv::sd::RecorderChannelEntry* entry = event.add_channels();
            entry->set_channel_name(name);
            entry->set_channel_type(type);
        }
        GetDevice()->QueueEvent(event);
    }
    QV_LOG_VERBOSE("OnStartRecording end");
    return sent;
}

bool SparseDeviceCommandHandler::OnStopRecording(const AMessage& /*message*/) {
    qv::sd::StopRecording_Reply reply;
    reply.set_result(false);
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnStartPlayback(const AMessage& /*message*/) {
    return Reply(qv::sd::StartPlayback_Reply());
}

bool SparseDeviceCommandHandler::OnStopPlayback(const AMessage& /*message*/) {
    qv::sd::StopPlayback_Reply reply;
    reply.set_result(false);
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnRequestStats(const AMessage& /*message*/) {
    qv::sd::RequestStats_Reply reply;
    GetDevice()->GetStatsCollector().ToProto(reply.mutable_stats());
    return Reply(reply);
}

bool SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(const AMessage& message) {
    qv::sd::EnableAutomaticStatsCollection request;
    Decode(message, request);
    GetDevice()->SetAutomaticStatsCollection(request.enable());
    return Reply(qv::sd::EnableAutomaticStatsCollection_Reply());
}

bool SparseDeviceCommandHandler::Reply(const google::protobuf::MessageLite& reply) const {
    return MessageUtils::Send(GetReplyPipe(), reply, kMessageWaitForeverMs, nullptr);
}
