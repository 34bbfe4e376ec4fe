/*
 * Turns numbered lifecycle commands into protobuf requests and exchanges them over a request/reply
 * pipe with the device behind the configured channel. Init has to run first, because it supplies
 * the channel name with which the first SendCommand finds the pipe. The pipe pointer is then kept
 * for later commands, even after an exchange that failed. A separate path asks the server for its
 * registered applications and writes them as text. Both paths block the calling thread until an
 * answer or a time-out.
 */
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleManagerSparseDevice.h"

#include <iostream>

#include "configurationsettings.pb.h"
#include "lifecycle.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleCommandHandler.h"
#include "vdsrequests.pb.h"

LifecycleManagerSparseDevice::LifecycleManagerSparseDevice(LifecycleCommandHandler* handler)
    : SparseDevice(SparseDeviceType::LifecycleManager) {
    // The handler must not be null, as it is used here without a check. It learns its device
    // before it is registered under the device key.
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

LifecycleManagerSparseDevice::~LifecycleManagerSparseDevice() {
    lifecycleEventChannel_.clear();
}

bool LifecycleManagerSparseDevice::Init(const ManifestProcessor::ManifestData& entry,
                                        SparseDeviceApplication* application) {
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }
    const qv::cfg::Variant& value = manifestEntry_.configuration.GetValue(kLifecycleEventChannelProperty);
    // A value of another type, such as the integer 4, gives the empty name. Init still succeeds
    // then, and the trouble shows only when the first command looks up a pipe for ''.
    lifecycleEventChannel_ = value.has_string_value() ? value.string_value() : std::string();
    return true;
}

bool LifecycleManagerSparseDevice::GetLifecycleReplyPipe() {
    // The result is stored even when it is null, which is what makes the next SendCommand try the
    // lookup again.
    lifecycleReplyPipe_ = GetChannelProviderDeviceRequestReplyPipe(lifecycleEventChannel_, {}, "");
    if (lifecycleReplyPipe_ == nullptr) {
        QV_LOG_ERROR("Failed to get '%s' device request reply pipe.", lifecycleEventChannel_.c_str());
        return false;
    }
    return true;
}

// Each request type names its answer as the nested Request::Reply, so the compiler pairs the two
// and one body serves all the commands. The reply's content is dropped; only the success of the
// exchange counts.
template <class Request>
bool LifecycleManagerSparseDevice::Exchange(const Request& request) {
    typename Request::Reply reply;
    return MessageUtils::SendReceive(lifecycleReplyPipe_, request, reply, exchangeTimeoutMs_, nullptr);
}

bool LifecycleManagerSparseDevice::SendCommand(int32_t commandType, const LifecycleCommandData* data) {
    // The lookup comes before the type is examined, so without a peer even type 9 reports a failed
    // lookup and not an invalid command.
    if (lifecycleReplyPipe_ == nullptr && !GetLifecycleReplyPipe()) {
        return false;
    }
    bool result = false;
    switch (commandType) {
        case LifecycleCommand_Stopping:
            result = Exchange(qv::sd::QVLifecycleEventStopping());
            break;
        case LifecycleCommand_Pausing:
            result = Exchange(qv::sd::QVLifecycleEventPausing());
            break;
        case LifecycleCommand_Resuming:
            result = Exchange(qv::sd::QVLifecycleEventResuming());
            break;
        case LifecycleCommand_UnloadingResources:
            result = Exchange(qv::sd::QVLifecycleEventUnloadingResources());
            break;
        case LifecycleCommand_DeviceActive:
            result = Exchange(qv::sd::QVLifecycleEventDeviceActive());
            break;
        case LifecycleCommand_DeviceReality:
            result = Exchange(qv::sd::QVLifecycleEventDeviceReality());
            break;
        case LifecycleCommand_DeviceStandby:
            result = Exchange(qv::sd::QVLifecycleEventDeviceStandby());
            break;
        case LifecycleCommand_FocusLost: {
            // A reason outside the two values of QVLifecycleFocusLostReason is refused like missing data.
            const auto* focusLost = dynamic_cast<const FocusLostData*>(data);
            // The cast gives null both for missing data and for data of another type, so one test
            // covers both. The range check must precede the cast to the enum below: 5 stops here,
            // -1 and 0 pass.
            if (focusLost == nullptr || !qv::sd::QVLifecycleFocusLostReason_IsValid(focusLost->reason)) {
                QV_LOG_ERROR("Failed to send command FocusLost!");
                break;
            }
            qv::sd::QVLifecycleEventFocusLost request;
            request.set_reason(static_cast<qv::sd::QVLifecycleFocusLostReason>(focusLost->reason));
            result = Exchange(request);
            break;
        }
        case LifecycleCommand_FocusGained:
            result = Exchange(qv::sd::QVLifecycleEventFocusGained());
            break;
        default:
            QV_LOG_ERROR("Invalid command type.");
            // Returns at once, so an unknown type logs this one error and not the missing reply as
            // well.
            return false;
    }
    if (!result) {
        QV_LOG_ERROR("Failed to receieve a reply from LifecycleSparseDevice.");
    }
    return result;
}

bool LifecycleManagerSparseDevice::GetQVSDKApplicationInfos(qv::dov::GetQVSDKApplicationInfos_Reply& reply) {
    reply.Clear();
    // Once the messaging layer marks the server pipe closing, the request is not sent: the server counts as silent.
    AMessagePipeRequestReply* server = GetServerClient();
    if (server == nullptr || server->IsClosing() ||
        !MessageUtils::SendReceive(server, qv::dov::GetQVSDKApplicationInfos(), reply, kServerTimeoutMs, nullptr)) {
        // The reply was already handed to the exchange, so it is cleared again to give the caller
        // an empty list on failure.
        reply.Clear();
        QV_LOG_ERROR("Failed to get registered QVSDK applications, server isn't responding.\n");
        return false;
    }
    return true;
}

bool LifecycleManagerSparseDevice::PrintRegisteredApplications() {
    return PrintRegisteredApplications(std::cout);
}

bool LifecycleManagerSparseDevice::PrintRegisteredApplications(std::ostream& out) {
    qv::dov::GetQVSDKApplicationInfos_Reply reply;
    // The list is fetched before the heading is written, so a failure leaves the stream untouched.
    if (!GetQVSDKApplicationInfos(reply)) {
        return false;
    }
    out << "Registered Applications:" << std::endl;
    if (reply.infos_size() == 0) {
        out << "--- There are no registered applications. ---" << std::endl;
    }
    for (const qv::dov::QVSDKApplicationInfo& info : reply.infos()) {
        // An info without a description prints the default one: process id 0 and the empty name.
        out << info.application_id() << "\t" << info.description().process_id() << "\t" << info.description().name()
            << std::endl;
    }
    return true;
}
