// Questions a device asks the server about channels, devices, channel producers and other devices' addresses.
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "shared/utils/StringUtils.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceServerRequest.h"
#include "vdsrequests.pb.h"

// Asks the server which channels and devices exist, who produces a channel and how to reach
// another device. Each query is a blocking exchange through ServerRequest, and failure shows as an
// empty list, an empty string, false or null together with a log line. The pipe lookups build on
// one another: a channel name is resolved to a producing device, that device to an address, and
// the address to a request-reply client.
std::vector<std::string> SparseDevice::FindChannelsOfType(const std::string& type, bool flag) {
    qv::dov::GetChannelsOfType request;
    request.set_type(type);
    request.set_flag(flag);
    qv::dov::GetChannelsOfType_Reply reply;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to get channel list");
        return {};
    }
    return {reply.channel_names().begin(), reply.channel_names().end()};
}

// An empty list can mean that no device has this type or that the exchange failed; the caller
// cannot tell the two apart except by the log.
std::vector<std::string> SparseDevice::FindDevicesOfType(SparseDeviceType type) {
    qv::dov::GetDevicesOfType request;
    request.set_type(SparseDeviceTypeToString(type));
    qv::dov::GetDevicesOfType_Reply reply;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to get device list");
        return {};
    }
    return {reply.device_names().begin(), reply.device_names().end()};
}

// Returns the observer or the producer channels of one device, narrowed by a case-sensitive
// substring: the filter "pose" keeps "head_pose" and drops "image". An empty filter keeps them
// all.
std::vector<std::string> SparseDevice::FindDeviceChannels(const std::string& deviceName, bool observers,
                                                          const std::string& filter) {
    qv::dov::GetDeviceInfo request;
    request.set_device_name(deviceName);
    qv::dov::GetDeviceInfo_Reply reply;
    qv::dov::GetDeviceInfo_Error error;
    if (!ServerRequest(request, reply, error)) {
        QV_LOG_ERROR("Failed to get device info.");
        return {};
    }
    // The exchange can succeed and still carry an error from the server, so both have to be
    // checked before the reply is used.
    if (error.has_message()) {
        QV_LOG_ERROR("Failed to get device info %s", PeerText(error.message()).c_str());
        return {};
    }
    // An answer about a device of another name is treated as no answer.
    if (reply.info().name() != deviceName) {
        return {};
    }
    const auto& names = observers ? reply.info().observer_channels() : reply.info().producer_channels();
    std::vector<std::string> result;
    for (const std::string& name : names) {
        if (filter.empty() || name.find(filter) != std::string::npos) {
            result.push_back(name);
        }
    }
    return result;
}

// The reply is meaningful only when this returns true, which takes both a completed exchange and
// no error message from the server.
bool SparseDevice::GetDeviceInfo(const std::string& deviceName, qv::dov::GetDeviceInfo_Reply& reply) {
    qv::dov::GetDeviceInfo request;
    request.set_device_name(deviceName);
    qv::dov::GetDeviceInfo_Error error;
    if (!ServerRequest(request, reply, error)) {
        QV_LOG_ERROR("Failed to get device info for %s", PeerText(deviceName).c_str());
        return false;
    }
    if (error.has_message()) {
        QV_LOG_ERROR("Failed to get device info for %s, %s", PeerText(deviceName).c_str(),
                     PeerText(error.message()).c_str());
        return false;
    }
    return true;
}

bool SparseDevice::GetDeviceInfos(qv::dov::GetDeviceInfos_Reply& reply) {
    qv::dov::GetDeviceInfos request;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to get device infos");
        return false;
    }
    return true;
}

namespace {

// The mapping query with its retries; false after the last failed try.
template <class Exchange>
bool QueryChannelMappings(const std::string& channelName, int tries, Exchange exchange,
                          qv::dov::GetChannelMappings_Reply& reply) {
    // Tries follow one another without a pause, and the first success ends the loop. With tries at
    // 3, the exchange runs at most three times; with 0 it is not run at all and the query fails.
    for (int attempt = 0; attempt < tries; ++attempt) {
        QV_LOG_INFO("%s: Starting channel request...", channelName.c_str());
        if (exchange(reply)) {
            QV_LOG_INFO("%s: Finished channel request...", channelName.c_str());
            return true;
        }
        QV_LOG_INFO("%s: Retrying...", channelName.c_str());
    }
    QV_LOG_ERROR("Failed to get channel mapping for %s", channelName.c_str());
    return false;
}

}  // namespace

// Fetches the mappings of all channels, as the request names none; the callers pick out their
// channel themselves, and here channelName serves the log lines only. The time-out applies to each
// try, so an unresponsive server can hold the caller for about kChannelMappingTries times that
// long.
bool SparseDevice::FetchChannelMappings(const std::string& channelName, qv::dov::GetChannelMappings_Reply& reply) {
    auto exchange = [this](qv::dov::GetChannelMappings_Reply& answer) {
        // Each try starts from an empty reply, so nothing from a failed one can mix into the next
        // answer.
        answer.Clear();
        return ServerRequest(qv::dov::GetChannelMappings(), answer, kChannelMappingTimeoutMs);
    };
    return QueryChannelMappings(channelName, kChannelMappingTries, exchange, reply);
}

// With several producers of the same channel, the first in the server's order is taken. An empty
// string means that no producer was found or that the query failed.
std::string SparseDevice::GetChannelProviderDeviceName(const std::string& channelName) {
    qv::dov::GetChannelMappings_Reply reply;
    if (!FetchChannelMappings(channelName, reply)) {
        return {};
    }
    for (const qv::dov::DeviceAndChannel& mapping : reply.mappings()) {
        if (mapping.channel_name() == channelName) {
            QV_LOG_VERBOSE("Attempting to retrieve pipe for %s", PeerText(mapping.device_name()).c_str());
            return mapping.device_name();
        }
    }
    QV_LOG_VERBOSE("No producer for channel %s", channelName.c_str());
    return {};
}

// The order of priorities decides, not the server's order, because the outer loop runs over the
// priorities. If the channel is produced by A, B and C, the list {C, A} gives C. If no listed
// device produces it, as with {X}, the last producer seen is used, here C. An empty list makes no
// pass and yields an empty string.
std::string SparseDevice::GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                                 const std::vector<std::string>& priorities) {
    qv::dov::GetChannelMappings_Reply reply;
    if (!FetchChannelMappings(channelName, reply)) {
        return {};
    }
    const qv::dov::DeviceAndChannel* fallback = nullptr;
    for (const std::string& priority : priorities) {
        for (const qv::dov::DeviceAndChannel& mapping : reply.mappings()) {
            if (mapping.channel_name() != channelName) {
                continue;
            }
            if (mapping.device_name() == priority) {
                QV_LOG_VERBOSE("Attempting to retrieve pipe for %s", PeerText(mapping.device_name()).c_str());
                return mapping.device_name();
            }
            fallback = &mapping;
        }
    }
    // The pointer refers into reply, so the name has to be copied out before this method returns.
    if (fallback != nullptr) {
        return fallback->device_name();
    }
    QV_LOG_VERBOSE("No producer for channel %s", channelName.c_str());
    return {};
}

// Without priorities the first producer is taken, otherwise the preferred one. An empty name ends
// the search with null before any address is requested.
AMessagePipeRequestReply* SparseDevice::GetChannelProviderDeviceRequestReplyPipe(
    const std::string& channelName, const std::vector<std::string>& priorities, const std::string& identity) {
    const std::string provider = priorities.empty() ? GetChannelProviderDeviceName(channelName)
                                                    : GetChannelProviderDeviceNameByPriority(channelName, priorities);
    if (provider.empty()) {
        QV_LOG_VERBOSE("no req/rep pipe for %s", channelName.c_str());
        return nullptr;
    }
    return GetDeviceRequestReplyPipe(provider, identity);
}

// The address is asked of the server on every call and not remembered here, so a device that has
// registered again at another address is found there.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                  const std::string& identity) {
    QV_LOG_VERBOSE("Attempting to retrieve pipe address for %s", PeerText(deviceName).c_str());
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (!ServerRequest(request, reply)) {
        QV_LOG_ERROR("Failed to get the address of %s from the DOV", PeerText(deviceName).c_str());
        return nullptr;
    }
    return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), identity);
}

// Also usable on its own by a caller that already has the address text. Null is returned when the
// device has no context or provider yet, that is, before SetupComms has got that far, or when the
// provider gives no client.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                             const std::string& addressText,
                                                                             const std::string& identity) {
    AMessagePipeRequestReply* client = nullptr;
    if (messageContext_ != nullptr && messageContext_->GetPipeProvider() != nullptr) {
        client = messageContext_->GetPipeProvider()->GetRequestReplyClient(MessageAddress::FromString(addressText),
                                                                           identity);
    }
    if (client == nullptr) {
        QV_LOG_ERROR("Failed to create device request reply pipe");
        return nullptr;
    }
    QV_LOG_VERBOSE("Sparse Device Address for %s [%s]: %s", PeerText(deviceName).c_str(),
                   hostText_.empty() ? "host" : hostText_.c_str(), client->GetAddress().ToString().c_str());
    return client;
}
