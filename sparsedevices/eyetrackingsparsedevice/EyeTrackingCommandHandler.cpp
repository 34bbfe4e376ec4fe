/*
 * Translates eye-tracking requests into calls on the attached device and writes the results into
 * the replies. RegisterHandlers ties each message type to its method. Position requests pass
 * through two shared templates to one of the device's three transform dispatchers, while
 * confidences, blinks, error and calibration status use the device's own getters and setters. No
 * state is kept here, so a value set by one request is read back from the device, possibly
 * clamped.
 */
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingCommandHandler.h"

#include <glm/vec3.hpp>

#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"

// Each row pairs one message type with one method, so a new request type needs a row here besides
// its method. The method's signature has to suit the kind of row: typed request and reply for
// Lenient, the raw message and a bool result for Undecoded.
void EyeTrackingCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = EyeTrackingCommandHandler;
    using namespace qv::sd;
    // The key is the one under which the device's constructor installs this handler; the two have
    // to stay the same.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Lenient<GetEyeFixationPosition>(&H::OnGetEyeFixationPosition);
    on.Lenient<SetEyeFixationPosition>(&H::OnSetEyeFixationPosition);
    on.Lenient<GetEyeLeftCenterPosition>(&H::OnGetEyeLeftCenterPosition);
    on.Lenient<SetEyeLeftCenterPosition>(&H::OnSetEyeLeftCenterPosition);
    on.Lenient<GetEyeRightCenterPosition>(&H::OnGetEyeRightCenterPosition);
    on.Lenient<SetEyeRightCenterPosition>(&H::OnSetEyeRightCenterPosition);
    // These rows hand over the raw message, so the methods have no typed reply to fill and return
    // the result of NotImplemented instead.
    on.Undecoded<GetEyeFixationOrientation>(&H::OnGetEyeFixationOrientation);
    on.Undecoded<SetEyeFixationOrientation>(&H::OnSetEyeFixationOrientation);
    on.Undecoded<GetEyeLeftCenterOrientation>(&H::OnGetEyeLeftCenterOrientation);
    on.Undecoded<SetEyeLeftCenterOrientation>(&H::OnSetEyeLeftCenterOrientation);
    on.Undecoded<GetEyeRightCenterOrientation>(&H::OnGetEyeRightCenterOrientation);
    on.Undecoded<SetEyeRightCenterOrientation>(&H::OnSetEyeRightCenterOrientation);
    on.Lenient<GetFixationConfidence>(&H::OnGetFixationConfidence);
    on.Lenient<SetFixationConfidence>(&H::OnSetFixationConfidence);
    on.Lenient<GetLeftCenterConfidence>(&H::OnGetLeftCenterConfidence);
    on.Lenient<SetLeftCenterConfidence>(&H::OnSetLeftCenterConfidence);
    on.Lenient<GetRightCenterConfidence>(&H::OnGetRightCenterConfidence);
    on.Lenient<SetRightCenterConfidence>(&H::OnSetRightCenterConfidence);
    on.Lenient<GetLeftBlink>(&H::OnGetLeftBlink);
    on.Lenient<SetLeftBlink>(&H::OnSetLeftBlink);
    on.Lenient<GetRightBlink>(&H::OnGetRightBlink);
    on.Lenient<SetRightBlink>(&H::OnSetRightBlink);
    on.Lenient<GetError>(&H::OnGetError);
    on.Lenient<SetError>(&H::OnSetError);
    on.Lenient<GetCalibrationStatus>(&H::OnGetCalibrationStatus);
    on.Lenient<SetCalibrationStatus>(&H::OnSetCalibrationStatus);
}

// Without a dispatcher the reply carries the origin, so a client can't tell a device that has no
// transform yet from a point that really lies at (0, 0, 0).
template <class Reply>
void EyeTrackingCommandHandler::GetPosition(const std::shared_ptr<TransformDispatcher>& dispatcher, Reply& reply) {
    const glm::vec3 position = dispatcher ? dispatcher->GetPosition() : glm::vec3(0.0f, 0.0f, 0.0f);
    ProtoUtils::ConvertTo(position, reply.mutable_position());
}

// The reply type is taken from the request type, which keeps a request from being paired with
// another request's reply. Success is the dispatcher's own result, or false when there is no
// dispatcher and the position is dropped.
template <class Request>
void EyeTrackingCommandHandler::SetPosition(const Request& request,
                                            const std::shared_ptr<TransformDispatcher>& dispatcher,
                                            typename Request::Reply& reply) {
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    reply.set_success(dispatcher ? dispatcher->SetPosition(position) : false);
}

void EyeTrackingCommandHandler::OnGetEyeFixationPosition(const qv::sd::GetEyeFixationPosition& /*request*/,
                                                         qv::sd::GetEyeFixationPosition_Reply& reply) {
    // The shared pointer returned by the getter lives until the call ends, so the dispatcher can't
    // be destroyed halfway by an Init that replaces it.
    GetPosition(GetDevice()->GetFixationTransformDispatcher(), reply);
}

void EyeTrackingCommandHandler::OnSetEyeFixationPosition(const qv::sd::SetEyeFixationPosition& request,
                                                         qv::sd::SetEyeFixationPosition_Reply& reply) {
    // This writes to the same dispatcher that the fixation actions move and reset, so a later
    // button or axis input changes the position set here.
    SetPosition(request, GetDevice()->GetFixationTransformDispatcher(), reply);
}

void EyeTrackingCommandHandler::OnGetEyeLeftCenterPosition(const qv::sd::GetEyeLeftCenterPosition& /*request*/,
                                                           qv::sd::GetEyeLeftCenterPosition_Reply& reply) {
    // Init makes this dispatcher after the fixation one. If it stops between the two, fixation
    // requests work while this one answers with the origin.
    GetPosition(GetDevice()->GetLeftCenterTransformDispatcher(), reply);
}

void EyeTrackingCommandHandler::OnSetEyeLeftCenterPosition(const qv::sd::SetEyeLeftCenterPosition& request,
                                                           qv::sd::SetEyeLeftCenterPosition_Reply& reply) {
    // Fails with success false until Init has got as far as the left eye's transform.
    SetPosition(request, GetDevice()->GetLeftCenterTransformDispatcher(), reply);
}

void EyeTrackingCommandHandler::OnGetEyeRightCenterPosition(const qv::sd::GetEyeRightCenterPosition& /*request*/,
                                                            qv::sd::GetEyeRightCenterPosition_Reply& reply) {
    GetPosition(GetDevice()->GetRightCenterTransformDispatcher(), reply);
}

void EyeTrackingCommandHandler::OnSetEyeRightCenterPosition(const qv::sd::SetEyeRightCenterPosition& request,
                                                            qv::sd::SetEyeRightCenterPosition_Reply& reply) {
    // The right eye's dispatcher is the last of the three to be made, so this request can fail
    // while the other two positions are already settable.
    SetPosition(request, GetDevice()->GetRightCenterTransformDispatcher(), reply);
}

// The orientations of the eye transforms are not modelled: the requests are answered without being decoded.
bool EyeTrackingCommandHandler::OnGetEyeFixationOrientation(const AMessage&) {
    // The same text answers each time, whatever the message holds; the device isn't touched.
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

void EyeTrackingCommandHandler::OnGetFixationConfidence(const qv::sd::GetFixationConfidence& /*request*/,
                                                        qv::sd::GetFixationConfidence_Reply& reply) {
    // Reads 1.0 until something sets a confidence, since that is the value the device starts with.
    reply.set_confidence(GetDevice()->GetFixationConfidence());
}

void EyeTrackingCommandHandler::OnSetFixationConfidence(const qv::sd::SetFixationConfidence& request,
                                                        qv::sd::SetFixationConfidence_Reply& reply) {
    // Success says only that the call was handled, not that the number was kept: a request for 1.7
    // is answered with true, and the next read returns 1.0.
    reply.set_success(GetDevice()->SetFixationConfidence(request.confidence()));
}

void EyeTrackingCommandHandler::OnGetLeftCenterConfidence(const qv::sd::GetLeftCenterConfidence& /*request*/,
                                                          qv::sd::GetLeftCenterConfidence_Reply& reply) {
    reply.set_confidence(GetDevice()->GetLeftCenterConfidence());
}

void EyeTrackingCommandHandler::OnSetLeftCenterConfidence(const qv::sd::SetLeftCenterConfidence& request,
                                                          qv::sd::SetLeftCenterConfidence_Reply& reply) {
    // Clamped to 0..1 in the same way as the fixation confidence; the three values are independent
    // of each other.
    reply.set_success(GetDevice()->SetLeftCenterConfidence(request.confidence()));
}

void EyeTrackingCommandHandler::OnGetRightCenterConfidence(const qv::sd::GetRightCenterConfidence& /*request*/,
                                                           qv::sd::GetRightCenterConfidence_Reply& reply) {
    reply.set_confidence(GetDevice()->GetRightCenterConfidence());
}

void EyeTrackingCommandHandler::OnSetRightCenterConfidence(const qv::sd::SetRightCenterConfidence& request,
                                                           qv::sd::SetRightCenterConfidence_Reply& reply) {
    // A negative confidence is stored as 0 and still reported as a success.
    reply.set_success(GetDevice()->SetRightCenterConfidence(request.confidence()));
}

void EyeTrackingCommandHandler::OnGetLeftBlink(const qv::sd::GetLeftBlink& /*request*/,
                                               qv::sd::GetLeftBlink_Reply& reply) {
    // The flag may come from a request or from the blink action, because both write the same
    // device field; the last write wins.
    reply.set_blink(GetDevice()->GetLeftBlink());
}

void EyeTrackingCommandHandler::OnSetLeftBlink(const qv::sd::SetLeftBlink& request, qv::sd::SetLeftBlink_Reply& reply) {
    // Sending the value already stored succeeds too, but causes no new state record.
    reply.set_success(GetDevice()->SetLeftBlink(request.blink()));
}

void EyeTrackingCommandHandler::OnGetRightBlink(const qv::sd::GetRightBlink& /*request*/,
                                                qv::sd::GetRightBlink_Reply& reply) {
    reply.set_blink(GetDevice()->GetRightBlink());
}

void EyeTrackingCommandHandler::OnSetRightBlink(const qv::sd::SetRightBlink& request,
                                                qv::sd::SetRightBlink_Reply& reply) {
    // The flag holds until another request or a blink action changes it; nothing here opens the
    // eye again by itself.
    reply.set_success(GetDevice()->SetRightBlink(request.blink()));
}

void EyeTrackingCommandHandler::OnGetError(const qv::sd::GetError& /*request*/, qv::sd::GetError_Reply& reply) {
    // Requests store only defined values; anything else (set directly on the device) is answered as 0.
    const int32_t error = GetDevice()->GetError();
    // The reply field takes the enum type, so the stored integer has to be cast, and the validity
    // test comes first to keep undefined numbers out of the message.
    reply.set_error(qv::sd::QVEyeTrackingError_IsValid(error) ? static_cast<qv::sd::QVEyeTrackingError>(error)
                                                              : qv::sd::QVEyeTrackingError_None);
}

void EyeTrackingCommandHandler::OnSetError(const qv::sd::SetError& request, qv::sd::SetError_Reply& reply) {
    // The enum converts to the plain integer that the device stores. Setting the error it already
    // has still makes the device publish its state again.
    reply.set_success(GetDevice()->SetError(request.error()));
}

void EyeTrackingCommandHandler::OnGetCalibrationStatus(const qv::sd::GetCalibrationStatus& /*request*/,
                                                       qv::sd::GetCalibrationStatus_Reply& reply) {
    const int32_t status = GetDevice()->GetCalibrationStatus();
    // An undefined number is answered as QVEyeTrackingCalibrationStatus_None, the same fallback
    // that the device uses when it publishes the state, so a reply and a published record agree.
    reply.set_calibration_status(qv::sd::QVEyeTrackingCalibrationStatus_IsValid(status)
                                     ? static_cast<qv::sd::QVEyeTrackingCalibrationStatus>(status)
                                     : qv::sd::QVEyeTrackingCalibrationStatus_None);
}

void EyeTrackingCommandHandler::OnSetCalibrationStatus(const qv::sd::SetCalibrationStatus& request,
                                                       qv::sd::SetCalibrationStatus_Reply& reply) {
    // As with the error, each request marks the state as changed, even when the status stays the
    // same.
    reply.set_success(GetDevice()->SetCalibrationStatus(request.calibration_status()));
}
