#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingCommandHandler.h"

#include <glm/vec3.hpp>

#include "eyetrackingcommands.pb.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"

void EyeTrackingCommandHandler::SetDevice(SparseDevice* device) {
    eyeTrackingDevice = dynamic_cast<EyeTrackingSparseDevice*>(device);
    ASparseDeviceCommandHandler::SetDevice(device);
}

void EyeTrackingCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    const int32_t key = kDeviceHandlerKey;
    using H = EyeTrackingCommandHandler;
    auto bind = [this](bool (H::*member)(const AMessage&)) {
        return [this, member](const AMessage& message) { return (this->*member)(message); };
    };
    using namespace qv::sd;
    RegisterHandler<GetEyeFixationPosition>(supportedCommands, key, bind(&H::OnGetEyeFixationPosition));
    RegisterHandler<SetEyeFixationPosition>(supportedCommands, key, bind(&H::OnSetEyeFixationPosition));
    RegisterHandler<GetEyeLeftCenterPosition>(supportedCommands, key, bind(&H::OnGetEyeLeftCenterPosition));
    RegisterHandler<SetEyeLeftCenterPosition>(supportedCommands, key, bind(&H::OnSetEyeLeftCenterPosition));
    RegisterHandler<GetEyeRightCenterPosition>(supportedCommands, key, bind(&H::OnGetEyeRightCenterPosition));
    RegisterHandler<SetEyeRightCenterPosition>(supportedCommands, key, bind(&H::OnSetEyeRightCenterPosition));
    RegisterHandler<GetEyeFixationOrientation>(supportedCommands, key, bind(&H::OnGetEyeFixationOrientation));
    RegisterHandler<SetEyeFixationOrientation>(supportedCommands, key, bind(&H::OnSetEyeFixationOrientation));
    RegisterHandler<GetEyeLeftCenterOrientation>(supportedCommands, key, bind(&H::OnGetEyeLeftCenterOrientation));
    RegisterHandler<SetEyeLeftCenterOrientation>(supportedCommands, key, bind(&H::OnSetEyeLeftCenterOrientation));
    RegisterHandler<GetEyeRightCenterOrientation>(supportedCommands, key, bind(&H::OnGetEyeRightCenterOrientation));
    RegisterHandler<SetEyeRightCenterOrientation>(supportedCommands, key, bind(&H::OnSetEyeRightCenterOrientation));
    RegisterHandler<GetFixationConfidence>(supportedCommands, key, bind(&H::OnGetFixationConfidence));
    RegisterHandler<SetFixationConfidence>(supportedCommands, key, bind(&H::OnSetFixationConfidence));
    RegisterHandler<GetLeftCenterConfidence>(supportedCommands, key, bind(&H::OnGetLeftCenterConfidence));
    RegisterHandler<SetLeftCenterConfidence>(supportedCommands, key, bind(&H::OnSetLeftCenterConfidence));
    RegisterHandler<GetRightCenterConfidence>(supportedCommands, key, bind(&H::OnGetRightCenterConfidence));
    RegisterHandler<SetRightCenterConfidence>(supportedCommands, key, bind(&H::OnSetRightCenterConfidence));
    RegisterHandler<GetLeftBlink>(supportedCommands, key, bind(&H::OnGetLeftBlink));
    RegisterHandler<SetLeftBlink>(supportedCommands, key, bind(&H::OnSetLeftBlink));
    RegisterHandler<GetRightBlink>(supportedCommands, key, bind(&H::OnGetRightBlink));
    RegisterHandler<SetRightBlink>(supportedCommands, key, bind(&H::OnSetRightBlink));
    RegisterHandler<GetError>(supportedCommands, key, bind(&H::OnGetError));
    RegisterHandler<SetError>(supportedCommands, key, bind(&H::OnSetError));
    RegisterHandler<GetCalibrationStatus>(supportedCommands, key, bind(&H::OnGetCalibrationStatus));
    RegisterHandler<SetCalibrationStatus>(supportedCommands, key, bind(&H::OnSetCalibrationStatus));
}

bool EyeTrackingCommandHandler::SendReply(const google::protobuf::MessageLite& reply) {
    return MessageUtils::Send(GetReplyPipe(), reply, kMessageWaitForeverMs, nullptr);
}

template <class Request>
bool EyeTrackingCommandHandler::GetPosition(const AMessage& message,
                                            const std::shared_ptr<TransformDispatcher>& dispatcher) {
    Request request;
    Decode(message, request);
    const glm::vec3 position = dispatcher ? dispatcher->GetPosition() : glm::vec3(0.0f, 0.0f, 0.0f);
    typename Request::Reply reply;
    ProtoUtils::ConvertTo(position, reply.mutable_position());
    return SendReply(reply);
}

template <class Request>
bool EyeTrackingCommandHandler::SetPosition(const AMessage& message,
                                            const std::shared_ptr<TransformDispatcher>& dispatcher) {
    Request request;
    Decode(message, request);
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    typename Request::Reply reply;
    reply.set_success(dispatcher ? dispatcher->SetPosition(position) : false);
    return SendReply(reply);
}

template <class Request>
bool EyeTrackingCommandHandler::GetConfidence(const AMessage& message, float confidence) {
    Request request;
    Decode(message, request);
    typename Request::Reply reply;
    reply.set_confidence(confidence);
    return SendReply(reply);
}

template <class Request>
bool EyeTrackingCommandHandler::SetConfidence(const AMessage& message, bool (EyeTrackingSparseDevice::*setter)(float)) {
    Request request;
    Decode(message, request);
    typename Request::Reply reply;
    reply.set_success((eyeTrackingDevice->*setter)(request.confidence()));
    return SendReply(reply);
}

template <class Request>
bool EyeTrackingCommandHandler::GetBlink(const AMessage& message, bool blink) {
    Request request;
    Decode(message, request);
    typename Request::Reply reply;
    reply.set_blink(blink);
    return SendReply(reply);
}

template <class Request>
bool EyeTrackingCommandHandler::SetBlink(const AMessage& message, bool (EyeTrackingSparseDevice::*setter)(bool)) {
    Request request;
    Decode(message, request);
    typename Request::Reply reply;
    reply.set_success((eyeTrackingDevice->*setter)(request.blink()));
    return SendReply(reply);
}

bool EyeTrackingCommandHandler::OnGetEyeFixationPosition(const AMessage& message) {
    return GetPosition<qv::sd::GetEyeFixationPosition>(message, eyeTrackingDevice->GetFixationTransformDispatcher());
}

bool EyeTrackingCommandHandler::OnSetEyeFixationPosition(const AMessage& message) {
    return SetPosition<qv::sd::SetEyeFixationPosition>(message, eyeTrackingDevice->GetFixationTransformDispatcher());
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterPosition(const AMessage& message) {
    return GetPosition<qv::sd::GetEyeLeftCenterPosition>(message,
                                                         eyeTrackingDevice->GetLeftCenterTransformDispatcher());
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterPosition(const AMessage& message) {
    return SetPosition<qv::sd::SetEyeLeftCenterPosition>(message,
                                                         eyeTrackingDevice->GetLeftCenterTransformDispatcher());
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterPosition(const AMessage& message) {
    return GetPosition<qv::sd::GetEyeRightCenterPosition>(message,
                                                          eyeTrackingDevice->GetRightCenterTransformDispatcher());
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterPosition(const AMessage& message) {
    return SetPosition<qv::sd::SetEyeRightCenterPosition>(message,
                                                          eyeTrackingDevice->GetRightCenterTransformDispatcher());
}

// The orientations of the eye transforms are not modelled: the requests are answered without being decoded.
bool EyeTrackingCommandHandler::OnGetEyeFixationOrientation(const AMessage&) {
    return NotImplemented("GetEyeFixationOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeFixationOrientation(const AMessage&) {
    return NotImplemented("SetEyeFixationOrientation");
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterOrientation(const AMessage&) {
    return NotImplemented("GetEyeLeftCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterOrientation(const AMessage&) {
    return NotImplemented("SetEyeLeftCenterOrientation");
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterOrientation(const AMessage&) {
    return NotImplemented("GetEyeRightCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterOrientation(const AMessage&) {
    return NotImplemented("SetEyeRightCenterOrientation");
}

bool EyeTrackingCommandHandler::OnGetFixationConfidence(const AMessage& message) {
    return GetConfidence<qv::sd::GetFixationConfidence>(message, eyeTrackingDevice->GetFixationConfidence());
}

bool EyeTrackingCommandHandler::OnSetFixationConfidence(const AMessage& message) {
    return SetConfidence<qv::sd::SetFixationConfidence>(message, &EyeTrackingSparseDevice::SetFixationConfidence);
}

bool EyeTrackingCommandHandler::OnGetLeftCenterConfidence(const AMessage& message) {
    return GetConfidence<qv::sd::GetLeftCenterConfidence>(message, eyeTrackingDevice->GetLeftCenterConfidence());
}

bool EyeTrackingCommandHandler::OnSetLeftCenterConfidence(const AMessage& message) {
    return SetConfidence<qv::sd::SetLeftCenterConfidence>(message, &EyeTrackingSparseDevice::SetLeftCenterConfidence);
}

bool EyeTrackingCommandHandler::OnGetRightCenterConfidence(const AMessage& message) {
    return GetConfidence<qv::sd::GetRightCenterConfidence>(message, eyeTrackingDevice->GetRightCenterConfidence());
}

bool EyeTrackingCommandHandler::OnSetRightCenterConfidence(const AMessage& message) {
    return SetConfidence<qv::sd::SetRightCenterConfidence>(message, &EyeTrackingSparseDevice::SetRightCenterConfidence);
}

bool EyeTrackingCommandHandler::OnGetLeftBlink(const AMessage& message) {
    return GetBlink<qv::sd::GetLeftBlink>(message, eyeTrackingDevice->GetLeftBlink());
}

bool EyeTrackingCommandHandler::OnSetLeftBlink(const AMessage& message) {
    return SetBlink<qv::sd::SetLeftBlink>(message, &EyeTrackingSparseDevice::SetLeftBlink);
}

bool EyeTrackingCommandHandler::OnGetRightBlink(const AMessage& message) {
    return GetBlink<qv::sd::GetRightBlink>(message, eyeTrackingDevice->GetRightBlink());
}

bool EyeTrackingCommandHandler::OnSetRightBlink(const AMessage& message) {
    return SetBlink<qv::sd::SetRightBlink>(message, &EyeTrackingSparseDevice::SetRightBlink);
}

bool EyeTrackingCommandHandler::OnGetError(const AMessage& message) {
    qv::sd::GetError request;
    Decode(message, request);
    qv::sd::GetError_Reply reply;
    // Requests store only defined values; anything else (set directly on the device) is answered as 0.
    const int32_t error = eyeTrackingDevice->GetError();
    reply.set_error(qv::sd::QVEyeTrackingError_IsValid(error) ? static_cast<qv::sd::QVEyeTrackingError>(error)
                                                              : qv::sd::QVEyeTrackingError_None);
    return SendReply(reply);
}

bool EyeTrackingCommandHandler::OnSetError(const AMessage& message) {
    qv::sd::SetError request;
    Decode(message, request);
    qv::sd::SetError_Reply reply;
    reply.set_success(eyeTrackingDevice->SetError(request.error()));
    return SendReply(reply);
}

bool EyeTrackingCommandHandler::OnGetCalibrationStatus(const AMessage& message) {
    qv::sd::GetCalibrationStatus request;
    Decode(message, request);
    qv::sd::GetCalibrationStatus_Reply reply;
    const int32_t status = eyeTrackingDevice->GetCalibrationStatus();
    reply.set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_IsValid(status)
                                     ? static_cast<qv::sd::QVEyeTrackingCalibrationStatus>(status)
                                     : qv::sd::QVEyeTrackingCalibrationStatus_None);
    return SendReply(reply);
}

bool EyeTrackingCommandHandler::OnSetCalibrationStatus(const AMessage& message) {
    qv::sd::SetCalibrationStatus request;
    Decode(message, request);
    qv::sd::SetCalibrationStatus_Reply reply;
    reply.set_success(eyeTrackingDevice->SetCalibrationStatus(request.calibration_status()));
    return SendReply(reply);
}
