/*
 * Turns a request into a call: its type name selects a function from the table that derived
 * handlers fill through RegisterHandler, and that function's result is the dispatch's result.
 * Decoding goes through messageContext_, while replies and errors leave through replyPipe_, which
 * is null until SetReplyPipe is called.
 */
#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

#include "dov.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/MessageUtils.h"
#include "shared/utils/StringUtils.h"

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
    AMessageManager* manager = GetMessageManager();
    messageContext_ = manager->CreateContext(manager->GetServerAddress());
}

ASparseDeviceCommandHandler::~ASparseDeviceCommandHandler() = default;

void ASparseDeviceCommandHandler::SetDevice(SparseDevice* device) {
    device_ = device;
}

bool ASparseDeviceCommandHandler::HandleCommand(const AMessage& request) {
    const std::string& typeName = request.GetType();
    auto found = handlers_.find(typeName);
    if (found != handlers_.end()) {
        return found->second(request);
    }
    // Being a function static, this one limiter is shared by every handler object and every
    // unknown type name.
    static LogRepeatLimiter repeats;
    return MessageUtils::SendErrorAndLog<qv::dov::Error>(
        replyPipe_, "Received command [ " + PeerText(typeName) + " ] with no associated handler.", repeats);
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& commandName) {
    return MessageUtils::SendError<qv::dov::Error>(replyPipe_, "Command [ " + commandName + " ] is not implemented.");
}

bool ASparseDeviceCommandHandler::SendReply(const google::protobuf::MessageLite& reply) const {
    return MessageUtils::Send(replyPipe_, reply, kMessageWaitForeverMs, nullptr);
}

bool ASparseDeviceCommandHandler::Decode(const AMessage& request, google::protobuf::MessageLite& message) const {
    // With a null context the result is false and message stays untouched, so a lenient handler
    // then runs on a request at its defaults.
    return messageContext_ != nullptr && messageContext_->DecodeMessage(&request, message);
}
