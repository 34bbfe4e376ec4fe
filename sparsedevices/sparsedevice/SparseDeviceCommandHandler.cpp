/*
 * Answers the requests that a peer sends to a sparse device. RegisterHandlers() ties each request
 * type to a method, and the methods work on the device from GetDevice(). Those returning void fill
 * in a reply they are handed, while those returning bool send their own answer to GetReplyPipe().
 * The configuration requests either read and change the device's live settings or convert between
 * settings and manifest text without touching the device. Requests to refresh, quit or stop are
 * answered before the device is told to act.
 */
#include "sparsedevices/sparsedevice/SparseDeviceCommandHandler.h"

#include <cmath>
#include <cstdio>
#include <malloc.h>

#include "dov.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/MessageUtils.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ConfigurationRequests.h"
#include "sparsedevices/sparsedevice/LogParameterRequests.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"

namespace {

// The peer gets this fixed text; what the parser found wrong is left to the log.
constexpr const char* kManifestParseError = "manifest parse error (see log)";
constexpr const char* kSharedBufferChannelType = "Shared Buffer Data";

// Returns a reference to the configuration the device itself uses, so changes made through it take
// effect on the device and not on a copy.
ConfigurationState& DeviceConfiguration(SparseDevice* device) {
    return device->GetManifestData().configuration;
}

// The settings of a configuration, each with a value (the empty Variant when it holds none).
template <class RepeatedSettings>
void CopySettings(const ConfigurationState& configuration, RepeatedSettings* out) {
    // Entries are appended to what the field already holds. mutable_value() marks the value as
    // present, so a setting without one arrives as an empty Variant and not as a missing field.
    for (const auto& setting : configuration.GetSettings().GetValues()) {
        qv::cfg::ConfigurationSetting* copy = out->Add();
        copy->set_name(setting->name());
        *copy->mutable_value() = setting->has_value() ? setting->value() : qv::cfg::Variant();
    }
}

// The reverse of CopySettings(): puts received settings into a manifest entry, with an empty
// Variant where a setting carries no value.
template <class RepeatedSettings>
void StoreSettings(const RepeatedSettings& settings, ManifestProcessor::ManifestData& entry) {
    for (const qv::cfg::ConfigurationSetting& setting : settings) {
        entry.configuration.SetValue(setting.name(), setting.has_value() ? setting.value() : qv::cfg::Variant());
    }
}

// A decoded request of this size is many small blocks, which the allocator keeps once they are freed.
constexpr size_t kLargeRequestBytes = 1024 * 1024;

// Gives the system the free memory the allocator holds, so that a peer's large request or a reset leaves the
// process no larger than before.
void ReturnFreedMemory() {
    // The argument is the slack to leave at the top of the heap, so 0 keeps as little as possible.
    // Memory still in use cannot be returned: callers must free what they want given back before
    // calling this.
    malloc_trim(0);
}

// A number as short text (48000, 0.5).
std::string FormatNumber(float value) {
    char text[32];
    // %g writes up to six significant digits and drops trailing zeros. A larger value such as
    // 1234567 becomes 1.23457e+06, which still fits the buffer easily.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

}  // namespace

// Undecoded handlers take the raw AMessage; Lenient ones take a request that is already decoded
// and, in the void form, a reply to fill in. A handler's signature must match the way it is
// registered here.
void SparseDeviceCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = SparseDeviceCommandHandler;
    using namespace qv::sd;
    RequestTable on(*this, supportedCommands, kCommonHandlerKey);
    on.Undecoded<GetLogParameters>(&H::OnGetLogParameters);  // decoded by the log-parameter requests themselves
    on.Undecoded<SetLogParameters>(&H::OnSetLogParameters);
    on.Lenient<GetConfigurationPropertyInfo>(&H::OnGetConfigurationPropertyInfo);
    on.Lenient<GetDeviceConfiguration>(&H::OnGetDeviceConfiguration);
    // Registered undecoded so that the handler owns the decoded request and can free it before it
    // trims the heap.
    on.Undecoded<SetDeviceConfiguration>(&H::OnSetDeviceConfigurationMessage);
    on.Lenient<ResetDeviceConfiguration>(&H::OnResetDeviceConfiguration);
    on.Lenient<DeserializeDeviceConfiguration>(&H::OnDeserializeDeviceConfiguration);
    on.Lenient<SerializeDeviceConfiguration>(&H::OnSerializeDeviceConfiguration);
    on.Lenient<DeserializeMultiDeviceConfiguration>(&H::OnDeserializeMultiDeviceConfiguration);
    on.Lenient<SerializeMultiDeviceConfiguration>(&H::OnSerializeMultiDeviceConfiguration);
    on.Lenient<SetDeviceMaximumUpdateRate>(&H::OnSetDeviceMaximumUpdateRate);
    on.Lenient<GetDeviceMaximumUpdateRate>(&H::OnGetDeviceMaximumUpdateRate);
    on.Lenient<NotifyServerStopping>(&H::OnNotifyServerStopping);
    // The handlers for refreshing, quitting, stopping a recording, playback and stats do not look
    // at the message body, so there is nothing to decode for them.
    on.Undecoded<RefreshDevice>(&H::OnRefreshDevice);
    on.Undecoded<QuitDevice>(&H::OnQuitDevice);
    on.Undecoded<QuitApplication>(&H::OnQuitApplication);
    on.Lenient<StartRecording>(&H::OnStartRecording);
    on.Undecoded<StopRecording>(&H::OnStopRecording);
    on.Undecoded<StartPlayback>(&H::OnStartPlayback);
    on.Undecoded<StopPlayback>(&H::OnStopPlayback);
    on.Undecoded<RequestStats>(&H::OnRequestStats);
    on.Lenient<EnableAutomaticStatsCollection>(&H::OnEnableAutomaticStatsCollection);
}

bool SparseDeviceCommandHandler::OnGetLogParameters(const AMessage& message) {
    return HandleGetLogParameters(GetReplyPipe(), message);
}

bool SparseDeviceCommandHandler::OnSetLogParameters(const AMessage& message) {
    return HandleSetLogParameters(GetReplyPipe(), message);
}

// Copies the properties into the reply one by one, then adds the common information. The request
// has no influence on the answer and the configuration is not changed.
void SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(const qv::sd::GetConfigurationPropertyInfo& /*request*/,
                                                                qv::sd::GetConfigurationPropertyInfo_Reply& reply) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo");
    const ConfigurationState& configuration = DeviceConfiguration(GetDevice());
    qv::sd::ConfigurationPropertyInfo* info = reply.mutable_info();
    for (const auto& property : configuration.GetProperties().GetValues()) {
        *info->add_properties() = *property;
    }
    FillCommonPropertyInfo(configuration, *info->mutable_common_info());
}

void SparseDeviceCommandHandler::OnGetDeviceConfiguration(const qv::sd::GetDeviceConfiguration& /*request*/,
                                                          qv::sd::GetDeviceConfiguration_Reply& reply) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnGetDeviceConfiguration");
    CopySettings(DeviceConfiguration(GetDevice()), reply.mutable_settings());
}

// Decodes the request itself to control its lifetime. The inner block destroys it before the trim;
// while it was alive its blocks would still be in use and could not go back to the system.
bool SparseDeviceCommandHandler::OnSetDeviceConfigurationMessage(const AMessage& message) {
    size_t requestBytes = 0;
    bool answered = false;
    {
        qv::sd::SetDeviceConfiguration request;
        DecodeLeniently(message, request);
        // This is the encoded size of the decoded request, not the memory it takes. It has to be
        // read here, while the request still exists.
        requestBytes = request.ByteSizeLong();
        answered = OnSetDeviceConfiguration(request);
    }
    // The limit itself does not trigger a trim: exactly 1048576 bytes is left alone, one byte more
    // is trimmed.
    if (requestBytes > kLargeRequestBytes) {
        ReturnFreedMemory();
    }
    return answered;
}

bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(const qv::sd::SetDeviceConfiguration& request) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSetDeviceConfiguration");
    // Each of a peer's settings can cost lines (an unknown property, a value its type refuses), and the peer can send
    // them again and again: the lines of a few requests a second are written.
    static LogRepeatLimiter repeats;
    // The limiter is static and so counts across requests, while this object covers the lines of
    // the current one. It is created before the settings are stored because storing them can
    // already log.
    LinesOfRequest lines(repeats, "qv.sd.SetDeviceConfiguration");
    // An empty text means the settings were accepted. Anything else is the reason, which goes to
    // both the peer and the log.
    const std::string refusal =
        StorePeerSettings(DeviceConfiguration(GetDevice()), request.settings(), GetDevice()->GetDeviceName());
    if (!refusal.empty()) {
        return MessageUtils::SendErrorAndLog<qv::sd::SetDeviceConfiguration_Error>(GetReplyPipe(), refusal, lines);
    }
    return SendReply(qv::sd::SetDeviceConfiguration_Reply());
}

bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(const qv::sd::ResetDeviceConfiguration& request) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnResetDeviceConfiguration");
    ConfigurationState& configuration = DeviceConfiguration(GetDevice());
    QV_LOG_VERBOSE("Before ResetDeviceConfiguration: %u keys",
                   static_cast<unsigned>(configuration.GetSettings().Size()));
    // The keys and the force flag are passed on as they came. An empty text means success; a
    // refusal is sent back as an error and skips the trim below.
    const std::string refusal = ResetPeerSettings(configuration, request.keys(), request.force_remove());
    QV_LOG_VERBOSE("After ResetDeviceConfiguration: %u keys",
                   static_cast<unsigned>(configuration.GetSettings().Size()));
    if (!refusal.empty()) {
        // This limiter is for the refusal line alone. Being static, it keeps its count from one
        // refused request to the next.
        static LogRepeatLimiter repeats;
        return MessageUtils::SendErrorAndLog<qv::dov::Error>(GetReplyPipe(), refusal, repeats);
    }
    ReturnFreedMemory();  // what the removed settings held
    return SendReply(qv::sd::ResetDeviceConfiguration_Reply());
}

// Turns manifest text into settings for the peer to look at. The device's own configuration is
// neither read nor changed.
bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(
    const qv::sd::DeserializeDeviceConfiguration& request) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration");
    // A peer's manifest can make the parser log any number of lines, and the peer can send it again and again:
    // the lines of a few requests a second are written.
    static LogRepeatLimiter repeats;
    LinesOfRequest lines(repeats, "qv.sd.DeserializeDeviceConfiguration");
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(request.json())) {
        return MessageUtils::SendErrorAndLog<qv::dov::Error>(GetReplyPipe(), kManifestParseError, lines);
    }
    // Refers to data inside the processor, so the processor must outlive its use. The reply takes
    // copies.
    const ManifestProcessor::ManifestData& entry = processor.GetData();
    qv::sd::DeserializeDeviceConfiguration_Reply reply;
    reply.set_device_name(entry.deviceName);
    reply.set_device_label(entry.deviceLabel);
    CopySettings(entry.configuration, reply.mutable_settings());
    return SendReply(reply);
}

// Builds a temporary manifest entry from the request and returns its text. The name, label and
// settings come from the peer, not from this device.
void SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(const qv::sd::SerializeDeviceConfiguration& request,
                                                                qv::sd::SerializeDeviceConfiguration_Reply& reply) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSerializeDeviceConfiguration");
    ManifestProcessor::ManifestData entry;
    StoreSettings(request.settings(), entry);
    entry.deviceName = request.device_name();
    entry.deviceLabel = request.device_label();
    reply.set_json(WriteConfigurationManifest(entry));
}

bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(
    const qv::sd::DeserializeMultiDeviceConfiguration& request) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration");
    // A peer's manifest can make the parser log any number of lines, and the peer can send it again and again:
    // the lines of a few requests a second are written.
    static LogRepeatLimiter repeats;
    LinesOfRequest lines(repeats, "qv.sd.DeserializeMultiDeviceConfiguration");
    ManifestProcessor processor;
    // A parse failure refuses the whole text: the peer gets an error and no partial list of
    // devices.
    if (!processor.ProcessManifestString(request.json())) {
        return MessageUtils::SendErrorAndLog<qv::dov::Error>(GetReplyPipe(), kManifestParseError, lines);
    }
    qv::sd::DeserializeMultiDeviceConfiguration_Reply reply;
    // Adds one reply entry for each device in the manifest, in the processor's order, with its
    // name, label and settings.
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        qv::sd::DeviceConfigurationData* device = reply.add_devices();
        device->set_device_name(entry.deviceName);
        device->set_device_label(entry.deviceLabel);
        CopySettings(entry.configuration, device->mutable_settings());
    }
    return SendReply(reply);
}

void SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(
    const qv::sd::SerializeMultiDeviceConfiguration& request, qv::sd::SerializeMultiDeviceConfiguration_Reply& reply) {
    QV_LOG_TRACE("SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration");
    // Sized up front so that entries[i] belongs to devices(i): three devices fill entries 0 to 2.
    // A request without devices still goes to the writer, with an empty list.
    std::vector<ManifestProcessor::ManifestData> entries(static_cast<size_t>(request.devices_size()));
    for (int i = 0; i < request.devices_size(); ++i) {
        const qv::sd::DeviceConfigurationData& device = request.devices(i);
        ManifestProcessor::ManifestData& entry = entries[static_cast<size_t>(i)];
        entry.deviceName = device.device_name();
        entry.deviceLabel = device.device_label();
        StoreSettings(device.settings(), entry);
    }
    reply.set_json(WriteMultiConfigurationManifest(entries));
}

// SetUpdateHertz() decides whether the rate is acceptable; this method just explains a refusal. A
// NaN or infinite rate gets the "finite number" text. Any other refused rate gets the limit: with
// a maximum of 120, a request for 200 is told "at most 120 updates per second".
bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(const qv::sd::SetDeviceMaximumUpdateRate& request) {
    SparseDevice* device = GetDevice();
    if (!device->SetUpdateHertz(request.rate())) {
        const std::string text = std::isfinite(request.rate())
                                     ? "The update rate must be at most " +
                                           FormatNumber(device->GetMaximumUpdateHertz()) + " updates per second"
                                     : "The update rate must be a finite number of updates per second";
        return MessageUtils::SendError<qv::dov::Error>(GetReplyPipe(), text);
    }
    return SendReply(qv::sd::SetDeviceMaximumUpdateRate_Reply());
}

void SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(const qv::sd::GetDeviceMaximumUpdateRate& /*request*/,
                                                              qv::sd::GetDeviceMaximumUpdateRate_Reply& reply) {
    // This is the rate in force, not the limit from GetMaximumUpdateHertz() that a refused rate is
    // told about.
    reply.set_rate(GetDevice()->GetUpdateHertz());
}

// Returns true whether or not the answer got through, as a server that is leaving may no longer
// read it. The device is told afterwards, so its reaction cannot hold up the answer.
bool SparseDeviceCommandHandler::OnNotifyServerStopping(const qv::sd::NotifyServerStopping& /*request*/) {
    // The server is going away: it gets 1 ms to take the answer.
    MessageUtils::Send(GetReplyPipe(), qv::sd::NotifyServerStopping_Reply(), 1, nullptr);
    GetDevice()->OnServerStopping(nullptr);  // the device reads nothing of the notice
    return true;
}

// The update is requested even if the reply could not be sent; the result reports the send alone.
bool SparseDeviceCommandHandler::OnRefreshDevice(const AMessage& /*message*/) {
    const bool sent = SendReply(qv::sd::RefreshDevice_Reply());
    GetDevice()->RequestApplicationUpdate();
    return sent;
}

// The reply goes out before the shutdown is requested, while the peer can still be answered. A
// failed send does not stop the shutdown.
bool SparseDeviceCommandHandler::OnQuitDevice(const AMessage& /*message*/) {
    const bool sent = SendReply(qv::sd::QuitDevice_Reply());
    GetDevice()->RequestShutdown(false);
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(const AMessage& /*message*/) {
    const bool sent = SendReply(qv::sd::QuitApplication_Reply());
    // The argument is the one difference from OnQuitDevice(), which passes false. Here too the
    // answer comes first and the shutdown follows whatever the send returned.
    GetDevice()->RequestShutdown(true);
    return sent;
}

// Answers first, then queues an event that lists the producer channels with their types. The peer
// thus has its reply before the list is queued, and if the reply fails no event is queued.
bool SparseDeviceCommandHandler::OnStartRecording(const qv::sd::StartRecording& /*request*/) {
    QV_LOG_VERBOSE("OnStartRecording begin");
    const bool sent = SendReply(qv::sd::StartRecording_Reply());
    if (sent) {
        qv::sd::AddChannelsEvent event;
        for (const auto& [name, channel] : GetDevice()->GetProducerChannels()) {
            const std::string& type = channel->descriptor->type;
            // Shared buffer channels are left out of the list. With producers "a" of another type
            // and "b" of this type, the event names just "a"; if no channel remains, an empty
            // event is still queued.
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

// Two outcomes are kept apart here: the peer reads false in the result field, while the return
// value says whether the reply was sent.
bool SparseDeviceCommandHandler::OnStopRecording(const AMessage& /*message*/) {
    qv::sd::StopRecording_Reply reply;
    reply.set_result(false);
    return SendReply(reply);
}

bool SparseDeviceCommandHandler::OnStartPlayback(const AMessage& /*message*/) {
    return SendReply(qv::sd::StartPlayback_Reply());
}

bool SparseDeviceCommandHandler::OnStopPlayback(const AMessage& /*message*/) {
    qv::sd::StopPlayback_Reply reply;
    reply.set_result(false);
    return SendReply(reply);
}

// Writes the collector's figures straight into the reply, as they are when the request is handled.
bool SparseDeviceCommandHandler::OnRequestStats(const AMessage& /*message*/) {
    qv::sd::RequestStats_Reply reply;
    GetDevice()->GetStatsCollector().ToProto(reply.mutable_stats());
    return SendReply(reply);
}

void SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(
    const qv::sd::EnableAutomaticStatsCollection& request, qv::sd::EnableAutomaticStatsCollection_Reply& /*reply*/) {
    // One request serves for both switching on and switching off. The reply has nothing to fill
    // in, so it is left as it was handed over.
    GetDevice()->SetAutomaticStatsCollection(request.enable());
}
