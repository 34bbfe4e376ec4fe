/*
 * Connects the hand-tracking requests to the device. RegisterHandlers fills the request table; get
 * and set then go to the device, which checks the hand index and locks its own state, so nothing
 * is cached here. The mock variant replaces the three life-cycle answers and inherits get and set.
 */
#include "sparsedevices/handtrackingsparsedevice/HandTrackingCommandHandler.h"

#include "dov.pb.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"

void HandTrackingCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = HandTrackingCommandHandler;
    using namespace qv::sd;
    // The table ties the handlers to this object, the map of supported commands and the device
    // handler key under which the device registers its handler.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<QVHandTrackingCreate>(&H::OnQVHandTrackingCreate);
    on.Undecoded<QVHandTrackingDestroy>(&H::OnQVHandTrackingDestroy);
    on.Undecoded<QVHandTrackingSetConfiguration>(&H::OnQVHandTrackingSetConfiguration);
    on.Lenient<SetHandTrackingState>(&H::OnSetHandTrackingState);
    on.Lenient<GetHandTrackingState>(&H::OnGetHandTrackingState);
}

bool HandTrackingCommandHandler::OnQVHandTrackingCreate(const AMessage&) {
    return NotImplemented("OnQVHandTrackingCreate");
}

bool HandTrackingCommandHandler::OnQVHandTrackingDestroy(const AMessage&) {
    return NotImplemented("OnQVHandTrackingDestroy");
}

bool HandTrackingCommandHandler::OnQVHandTrackingSetConfiguration(const AMessage&) {
    return NotImplemented("OnQVHandTrackingSetConfiguration");
}

void HandTrackingCommandHandler::OnSetHandTrackingState(const qv::sd::SetHandTrackingState& request,
                                                        qv::sd::SetHandTrackingState_Reply& reply) {
    // The hand index from the message is cast unchecked, since the device tests it. For hand 7 it
    // stores nothing and returns false, which goes out as success = false in an ordinary reply.
    HandTrackingState state;
    ProtoUtils::ConvertTo(request.hand_state(), &state);
    reply.set_success(GetDevice()->SetHandTrackingState(
        static_cast<HandTrackingSparseDevice::HandTrackingHandIndex>(request.hand_index()), state));
}

bool HandTrackingCommandHandler::OnGetHandTrackingState(const qv::sd::GetHandTrackingState& request) {
    HandTrackingState state;
    // Unlike the set request, a bad hand index is answered with an error message instead of a
    // reply, so this handler sends its own answer on both paths.
    if (!GetDevice()->GetHandTrackingState(
            static_cast<HandTrackingSparseDevice::HandTrackingHandIndex>(request.hand_index()), &state)) {
        return MessageUtils::SendError<qv::dov::Error>(GetReplyPipe(), "Invalid hand index");
    }
    qv::sd::GetHandTrackingState_Reply reply;
    ProtoUtils::ConvertTo(state, reply.mutable_hand_state());
    return SendReply(reply);
}

bool MockHandTrackingCommandHandler::OnQVHandTrackingCreate(const AMessage&) {
    qv::sd::QVHandTrackingCreate_Reply reply;
    reply.set_result(0);
    // The handle is a fixed number, so repeated creates get the same one, and a client's later
    // destroy or configuration request succeeds whichever handle it names.
    reply.mutable_handle()->set_handle(kTrackerHandle);
    return SendReply(reply);
}

bool MockHandTrackingCommandHandler::OnQVHandTrackingDestroy(const AMessage&) {
    qv::sd::QVHandTrackingDestroy_Reply reply;
    reply.set_result(0);
    return SendReply(reply);
}

bool MockHandTrackingCommandHandler::OnQVHandTrackingSetConfiguration(const AMessage&) {
    qv::sd::QVHandTrackingSetConfiguration_Reply reply;
    reply.set_result(0);
    return SendReply(reply);
}
