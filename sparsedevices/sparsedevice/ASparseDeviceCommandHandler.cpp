#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

#include "dov.pb.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/MessageUtils.h"

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
    AMessageManager* manager = GetMessageManager();
    messageContext_ = manager->CreateContext(manager->GetServerAddress());
}

ASparseDeviceCommandHandler::~ASparseDeviceCommandHandler() {
    handlers_.clear();
}

void ASparseDeviceCommandHandler::RegisterHandler(SupportedCommandsMap& supportedCommands, int32_t key,
                                                  const std::string& typeName, CommandFunction function) {
    supportedCommands[typeName] = key;
    handlers_[typeName] = std::move(function);
}

bool ASparseDeviceCommandHandler::HandleCommand(AMessage* message) {
    const std::string& typeName = message->GetType();
    auto found = handlers_.find(typeName);
    if (found != handlers_.end()) {
        return found->second(message);
    }
    return MessageUtils::SendErrorAndLog<qv::dov::Error>(
        replyPipe_, "Received command [ " + typeName + " ] with no associated handler.");
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& commandName) {
    return MessageUtils::SendError<qv::dov::Error>(replyPipe_, "Command [ " + commandName + " ] is not implemented.");
}

bool ASparseDeviceCommandHandler::Decode(AMessage* message, google::protobuf::MessageLite& request) const {
    AMessageContext* context = messageContext_;
    if (context == nullptr && replyPipe_ != nullptr) {
        context = replyPipe_->GetContext();
    }
    return context != nullptr && context->DecodeMessage(message, request);
}

bool ASparseDeviceCommandHandler::Reply(const google::protobuf::MessageLite& reply) const {
    return MessageUtils::Send(replyPipe_, reply, kMessageWaitForeverMs, nullptr);
}
