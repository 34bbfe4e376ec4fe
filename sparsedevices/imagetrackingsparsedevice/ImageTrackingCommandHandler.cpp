/*
 * Connects the wire requests of image tracking to the device's target registry. RegisterHandlers
 * binds each request type to one method, in two groups: tracker requests go to methods that ignore
 * the message, target requests to methods that receive a decoded request and a reply to fill. A
 * target method converts the wire value to its Sdk struct, calls the device under the request's
 * handle and puts the outcome in the reply. The handler stores nothing about targets itself, so
 * the device has to be attached through SetDevice before a target request arrives.
 */
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingCommandHandler.h"

#include "imagetracking.pb.h"
#include "imagetrackingcommands.pb.h"
#include "logging/Logger.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingSparseDevice.h"

// The registration call fixes the method's signature: Undecoded entries take the raw AMessage and
// return a bool, Lenient entries take the typed request and reply and return nothing. Moving a
// request from one group to the other therefore means changing its method as well.
void ImageTrackingCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = ImageTrackingCommandHandler;
    using namespace qv::sd;
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<QVImageTrackerInitSettings>(&H::OnQVImageTrackerInitSettings);
    on.Undecoded<QVImageTrackerCreate>(&H::OnQVImageTrackerCreate);
    on.Undecoded<QVImageTrackerDestroy>(&H::OnQVImageTrackerDestroy);
    on.Undecoded<QVImageTrackerAddTargetFromImageFile>(&H::OnQVImageTrackerAddTargetFromImageFile);
    on.Undecoded<QVImageTrackerAddTargetFromArray>(&H::OnQVImageTrackerAddTargetFromArray);
    on.Undecoded<QVImageTrackerRemoveTarget>(&H::OnQVImageTrackerRemoveTarget);
    on.Undecoded<QVImageTrackerUpdateTargetSettings>(&H::OnQVImageTrackerUpdateTargetSettings);
    on.Undecoded<QVImageTrackerGetTargetStaticData>(&H::OnQVImageTrackerGetTargetStaticData);
    on.Undecoded<QVImageTrackerUpdateSettings>(&H::OnQVImageTrackerUpdateSettings);
    // Handle 0, which an absent target_handle reads as, is looked up like any other, so such a
    // request fails unless a target was registered under 0.
    on.Lenient<SetTargetPosition>(&H::OnSetTargetPosition);
    on.Lenient<SetTargetOrientation>(&H::OnSetTargetOrientation);
    on.Lenient<SetTargetResult>(&H::OnSetTargetResult);
    on.Lenient<GetTargetPosition>(&H::OnGetTargetPosition);
    on.Lenient<GetTargetOrientation>(&H::OnGetTargetOrientation);
    on.Lenient<GetTargetResult>(&H::OnGetTargetResult);
}

// This and the eight tracker methods after it leave the message unread and return what
// NotImplemented gives for the method's own name.
bool ImageTrackingCommandHandler::OnQVImageTrackerInitSettings(const AMessage&) {
    return NotImplemented("OnQVImageTrackerInitSettings");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerCreate(const AMessage&) {
    return NotImplemented("OnQVImageTrackerCreate");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerDestroy(const AMessage&) {
    return NotImplemented("OnQVImageTrackerDestroy");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromImageFile(const AMessage&) {
    return NotImplemented("OnQVImageTrackerAddTargetFromImageFile");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromArray(const AMessage&) {
    return NotImplemented("OnQVImageTrackerAddTargetFromArray");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerRemoveTarget(const AMessage&) {
    return NotImplemented("OnQVImageTrackerRemoveTarget");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerUpdateTargetSettings(const AMessage&) {
    return NotImplemented("OnQVImageTrackerUpdateTargetSettings");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerGetTargetStaticData(const AMessage&) {
    return NotImplemented("OnQVImageTrackerGetTargetStaticData");
}

bool ImageTrackingCommandHandler::OnQVImageTrackerUpdateSettings(const AMessage&) {
    return NotImplemented("OnQVImageTrackerUpdateSettings");
}

// The success field tells only that the handle was found. A position the dispatcher refuses is
// still answered with true.
void ImageTrackingCommandHandler::OnSetTargetPosition(const qv::sd::SetTargetPosition& request,
                                                      qv::sd::SetTargetPosition_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetPosition");
    SdkVec3f position{};
    ProtoUtils::ConvertTo(request.position(), &position);
    reply.set_success(GetDevice()->SetTargetPosition(request.target_handle(), position));
}

void ImageTrackingCommandHandler::OnSetTargetOrientation(const qv::sd::SetTargetOrientation& request,
                                                         qv::sd::SetTargetOrientation_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetOrientation");
    SdkQuaternionf orientation{};
    ProtoUtils::ConvertTo(request.orientation(), &orientation);
    reply.set_success(GetDevice()->SetTargetOrientationQuat(request.target_handle(), orientation));
}

// The wire status is converted into an unsigned integer and cast, because the device stores it
// signed. For a new target, whose status is 2, a request with status 0 stores 0 and the next
// OnUpdate publishes it; sending 0 again publishes nothing more.
void ImageTrackingCommandHandler::OnSetTargetResult(const qv::sd::SetTargetResult& request,
                                                    qv::sd::SetTargetResult_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetResult");
    uint32_t status = 0;
    ProtoUtils::ConvertTo(request.result(), &status);
    reply.set_success(GetDevice()->SetTargetState(request.target_handle(), static_cast<int32_t>(status)));
}

// The get replies stay empty for an unknown handle (see the top of the header).
void ImageTrackingCommandHandler::OnGetTargetPosition(const qv::sd::GetTargetPosition& request,
                                                      qv::sd::GetTargetPosition_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetPosition");
    SdkVec3f position{};
    if (GetDevice()->GetTargetPosition(request.target_handle(), &position)) {
        // Both reply fields are written only after the lookup succeeded. Setting failed before it
        // would put content into the reply that has to stay empty for an unknown handle.
        reply.set_failed(false);
        ProtoUtils::ConvertTo(position, reply.mutable_position());
    }
}

void ImageTrackingCommandHandler::OnGetTargetOrientation(const qv::sd::GetTargetOrientation& request,
                                                         qv::sd::GetTargetOrientation_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetOrientation");
    SdkQuaternionf orientation{};
    // The orientation comes from the target's dispatcher, under the registry mutex, and is copied
    // into the local before the reply is built.
    if (GetDevice()->GetTargetOrientationQuat(request.target_handle(), &orientation)) {
        reply.set_failed(false);
        ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
    }
}

void ImageTrackingCommandHandler::OnGetTargetResult(const qv::sd::GetTargetResult& request,
                                                    qv::sd::GetTargetResult_Reply& reply) {
    QV_LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetResult");
    int32_t status = 0;
    if (GetDevice()->GetTargetState(request.target_handle(), &status)) {
        reply.set_failed(false);
        // The plain integer is wrapped in the Sdk status struct to select the conversion into the
        // result message. A target whose status was not set yet reads as 2.
        ProtoUtils::ConvertTo(SdkImageTrackerTargetStatus{status}, reply.mutable_result());
    }
}
