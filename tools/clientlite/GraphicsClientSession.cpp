#include "tools/clientlite/GraphicsClientSession.h"

#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dov.pb.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "vdsrequests.pb.h"

namespace clientlite {

namespace {

constexpr const char* kPipeIdentity = "clientlite";
constexpr int kDeviceLookupPauseMs = 200;

// Whether a server can be talked to at all: named by the environment, or registered with a running process.
bool ServerIsThere(std::string& error) {
    if (ServerRegistry::GetUserServerAddress().kind != MessageAddress::NONE)
        return true;
    std::vector<ServerDescriptor> entries;
    bool timedOut = false;
    ServerRegistry::DefaultRegistryName().GetServers(entries, ServerRegistry::kLookupTimeoutMs, &timedOut);
    for (const ServerDescriptor& entry : entries) {
        if (ServerRegistry::IsRunning(entry))
            return true;
    }
    error = timedOut ? std::string("the server registry stayed locked")
                     : "no virtual device server is running (start one first, e.g. build/tools/dovlite/dovlite, or "
                       "bash scripts/run.sh; --server ADDRESS names one at a known address)";
    return false;
}

}  // namespace

GraphicsClientSession::GraphicsClientSession(SessionSettings givenSettings) : settings(std::move(givenSettings)) {}

GraphicsClientSession::~GraphicsClientSession() {
    Close();
}

template <class Request, class Reply>
bool GraphicsClientSession::Exchange(AMessagePipeRequestReply* pipe, const std::string& peer, const Request& request,
                                     Reply& reply, std::string& error) {
    qv::dov::Error refusal;
    bool timedOut = false;
    if (pipe == nullptr ||
        !MessageUtils::SendReceive(pipe, request, reply, refusal, settings.requestTimeoutMs, &timedOut)) {
        error = "no answer to " + request.GetTypeName() + " from " + peer +
                (timedOut ? " within " + std::to_string(settings.requestTimeoutMs) + " ms" : std::string());
        return false;
    }
    if (refusal.has_message()) {
        error = peer + " refused " + request.GetTypeName() + ": " + PeerText(refusal.message());
        return false;
    }
    return true;
}

bool GraphicsClientSession::Connect(std::string& error) {
    if (!ServerIsThere(error))
        return false;
    AMessageManager* manager = GetMessageManager();
    const MessageAddress server = manager->GetServerAddress();
    context = manager->CreateContext(server);
    if (context == nullptr || context->GetPipeProvider() == nullptr) {
        error = "cannot open a messaging context for the server at " + server.ToString();
        return false;
    }
    serverPipe = context->GetPipeProvider()->GetRequestReplyClient(server, kPipeIdentity);

    qv::dov::RegisterQVSDKApplication registration;
    registration.set_name(settings.applicationName);
    registration.set_process_id(static_cast<uint64_t>(getpid()));
    qv::dov::RegisterQVSDKApplication_Reply registered;
    if (!Exchange(serverPipe, "the server", registration, registered, error))
        return false;
    applicationId = registered.application_id();
    return FindDevice(error);
}

bool GraphicsClientSession::FindDevice(std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.waitForDeviceMs);
    for (;;) {
        qv::dov::GetDevicesOfType request;
        request.set_type("GraphicsView");
        qv::dov::GetDevicesOfType_Reply reply;
        if (!Exchange(serverPipe, "the server", request, reply, error))
            return false;
        for (const std::string& name : reply.device_names()) {
            if (settings.deviceName.empty() || name == settings.deviceName) {
                deviceName = name;
                break;
            }
        }
        if (!deviceName.empty())
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            error = settings.deviceName.empty()
                        ? "no graphics view device registered with the server within " +
                              std::to_string(settings.waitForDeviceMs) + " ms (is the mock headset running?)"
                        : "no graphics view device named '" + settings.deviceName + "' registered within " +
                              std::to_string(settings.waitForDeviceMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kDeviceLookupPauseMs));
    }
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    request.set_client_identity(settings.applicationName);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (!Exchange(serverPipe, "the server", request, reply, error))
        return false;
    devicePipe =
        context->GetPipeProvider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()), kPipeIdentity);
    if (devicePipe == nullptr) {
        error = "cannot open a request pipe to " + deviceName + " at " + PeerText(reply.address());
        return false;
    }
    return true;
}

bool GraphicsClientSession::CreateClient(std::string& error) {
    qv::sd::CreateClient request;
    request.mutable_options()->set_graphics_flags(settings.graphicsFlags);
    request.mutable_options()->set_color_format(qv::sd::SurfaceFormat(1));
    request.mutable_options()->set_depth_format(qv::sd::SurfaceFormat(5));
    qv::sd::CreateClient_Reply reply;
    if (!Exchange(devicePipe, deviceName, request, reply, error))
        return false;
    if (reply.result() != 0) {
        error = deviceName + " answered CreateClient with result " + std::to_string(reply.result());
        return false;
    }
    clientCreated = true;
    return true;
}

bool GraphicsClientSession::StartContract(uint64_t frameIntervalMs, Contract& contract, std::string& error) {
    qv::sd::StartNewContract request;
    qv::sd::FrameParams* params = request.mutable_frame_params();
    params->set_near_clip(0.1f);
    params->set_far_clip(100.0f);
    params->set_extra_value_3(0.0f);
    params->set_projection_type(0);
    params->set_surface_scale(1.0f);
    params->set_extra_flag_6(false);
    request.set_frame_interval_ms(frameIntervalMs);
    qv::sd::StartNewContract_Reply reply;
    if (!Exchange(devicePipe, deviceName, request, reply, error))
        return false;
    contract.returnCode = reply.return_code();
    contract.result = reply.result();
    contract.id = reply.contract_id();
    return true;
}

int32_t GraphicsClientSession::ChannelId(const std::string& channelName, std::string& error) {
    qv::dov::GetChannelInfos request;
    qv::dov::GetChannelInfos_Reply reply;
    if (!Exchange(serverPipe, "the server", request, reply, error))
        return 0;
    for (const auto& info : reply.infos()) {
        if (info.name() == channelName)
            return info.id();
    }
    return 0;
}

bool GraphicsClientSession::DataAddress(std::string& address, std::string& error) {
    qv::dov::CreateServerDataEventListenerAddress_Reply reply;
    if (!Exchange(serverPipe, "the server", qv::dov::CreateServerDataEventListenerAddress(), reply, error))
        return false;
    address = reply.address();
    return true;
}

bool GraphicsClientSession::BroadcastAddress(std::string& address, std::string& error) {
    qv::dov::GetServerDataEventBroadcastAddress_Reply reply;
    if (!Exchange(serverPipe, "the server", qv::dov::GetServerDataEventBroadcastAddress(), reply, error))
        return false;
    address = reply.address();
    return true;
}

bool GraphicsClientSession::MapChannel(const std::string& channelName, std::string& error) {
    qv::dov::AddChannelMappings request;
    qv::dov::DeviceAndChannel* mapping = request.add_mappings();
    mapping->set_device_name(settings.applicationName);
    mapping->set_channel_name(channelName);
    qv::dov::AddChannelMappings_Reply reply;
    return Exchange(serverPipe, "the server", request, reply, error);
}

void GraphicsClientSession::Close() {
    std::string ignored;
    if (clientCreated) {
        clientCreated = false;
        qv::sd::DestroyClient_Reply reply;
        Exchange(devicePipe, deviceName, qv::sd::DestroyClient(), reply, ignored);
    }
    if (applicationId != 0) {
        qv::dov::UnregisterQVSDKApplication request;
        request.set_application_id(applicationId);
        applicationId = 0;
        qv::dov::UnregisterQVSDKApplication_Reply reply;
        Exchange(serverPipe, "the server", request, reply, ignored);
    }
}

}  // namespace clientlite
