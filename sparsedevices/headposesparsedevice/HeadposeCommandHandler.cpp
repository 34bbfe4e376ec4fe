#include "sparsedevices/headposesparsedevice/HeadposeCommandHandler.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "headposecommands.pb.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"

void HeadposeCommandHandler::SetDevice(SparseDevice* device) {
    headposeDevice = dynamic_cast<HeadposeSparseDevice*>(device);
    ASparseDeviceCommandHandler::SetDevice(device);
}

void HeadposeCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    const int32_t key = kDeviceHandlerKey;
    using H = HeadposeCommandHandler;
    auto bind = [this](bool (H::*member)(const AMessage&)) {
        return [this, member](const AMessage& message) { return (this->*member)(message); };
    };
    RegisterHandler<qv::sd::HeadposeGetConfidence>(supportedCommands, key, bind(&H::OnHeadposeGetConfidence));
    RegisterHandler<qv::sd::HeadposeSetConfidence>(supportedCommands, key, bind(&H::OnHeadposeSetConfidence));
    RegisterHandler<qv::sd::HeadposeGetError>(supportedCommands, key, bind(&H::OnHeadposeGetError));
    RegisterHandler<qv::sd::HeadposeSetError>(supportedCommands, key, bind(&H::OnHeadposeSetError));
    RegisterHandler<qv::sd::HeadposeGetMode>(supportedCommands, key, bind(&H::OnHeadposeGetMode));
    RegisterHandler<qv::sd::HeadposeSetMode>(supportedCommands, key, bind(&H::OnHeadposeSetMode));
    RegisterHandler<qv::sd::HeadposeGetPosition>(supportedCommands, key, bind(&H::OnHeadposeGetPosition));
    RegisterHandler<qv::sd::HeadposeSetPosition>(supportedCommands, key, bind(&H::OnHeadposeSetPosition));
    RegisterHandler<qv::sd::HeadposeGetOrientation>(supportedCommands, key, bind(&H::OnHeadposeGetOrientation));
    RegisterHandler<qv::sd::HeadposeSetOrientation>(supportedCommands, key, bind(&H::OnHeadposeSetOrientation));
    RegisterHandler<qv::sd::ResetHeadpose>(supportedCommands, key, bind(&H::OnResetHeadpose));
}

bool HeadposeCommandHandler::SendReply(const google::protobuf::MessageLite& reply) {
    return MessageUtils::Send(GetReplyPipe(), reply, kMessageWaitForeverMs, nullptr);
}

bool HeadposeCommandHandler::OnHeadposeGetConfidence(const AMessage& message) {
    qv::sd::HeadposeGetConfidence request;
    Decode(message, request);
    qv::sd::HeadposeGetConfidence_Reply reply;
    reply.set_confidence(headposeDevice->GetConfidence());
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetConfidence(const AMessage& message) {
    qv::sd::HeadposeSetConfidence request;
    Decode(message, request);
    qv::sd::HeadposeSetConfidence_Reply reply;
    reply.set_success(headposeDevice->SetConfidence(request.confidence()));
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetError(const AMessage& message) {
    qv::sd::HeadposeGetError request;
    Decode(message, request);
    qv::sd::HeadposeGetError_Reply reply;
    reply.set_error(static_cast<qv::sd::QVHeadTrackingError>(headposeDevice->GetError()));
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetError(const AMessage& message) {
    qv::sd::HeadposeSetError request;
    Decode(message, request);
    qv::sd::HeadposeSetError_Reply reply;
    reply.set_success(headposeDevice->SetError(request.error()));
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetMode(const AMessage& message) {
    qv::sd::HeadposeGetMode request;
    Decode(message, request);
    qv::sd::HeadposeGetMode_Reply reply;
    reply.set_mode(static_cast<qv::sd::QVHeadTrackingMode>(headposeDevice->GetMode()));
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetMode(const AMessage& message) {
    qv::sd::HeadposeSetMode request;
    Decode(message, request);
    qv::sd::HeadposeSetMode_Reply reply;
    reply.set_success(headposeDevice->SetMode(request.mode()));
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetPosition(const AMessage& message) {
    qv::sd::HeadposeGetPosition request;
    Decode(message, request);
    glm::vec3 position(0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice->GetTransformDispatcher()) {
        position = dispatcher->GetPosition();
    }
    qv::sd::HeadposeGetPosition_Reply reply;
    ProtoUtils::ConvertTo(position, reply.mutable_position());
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetPosition(const AMessage& message) {
    qv::sd::HeadposeSetPosition request;
    Decode(message, request);
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice->GetTransformDispatcher()) {
        success = dispatcher->SetPosition(position);
    }
    qv::sd::HeadposeSetPosition_Reply reply;
    reply.set_success(success);
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetOrientation(const AMessage& message) {
    qv::sd::HeadposeGetOrientation request;
    Decode(message, request);
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice->GetTransformDispatcher()) {
        orientation = dispatcher->GetOrientation();
    }
    qv::sd::HeadposeGetOrientation_Reply reply;
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetOrientation(const AMessage& message) {
    qv::sd::HeadposeSetOrientation request;
    Decode(message, request);
    glm::quat orientation;
    ProtoUtils::ConvertTo(request.orientation(), &orientation);
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice->GetTransformDispatcher()) {
        success = dispatcher->SetOrientation(orientation);
    }
    qv::sd::HeadposeSetOrientation_Reply reply;
    reply.set_success(success);
    return SendReply(reply);
}

bool HeadposeCommandHandler::OnResetHeadpose(const AMessage& message) {
    qv::sd::ResetHeadpose request;
    Decode(message, request);
    headposeDevice->RequestReset();
    return SendReply(qv::sd::ResetHeadpose_Reply());
}
