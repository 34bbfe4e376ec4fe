/*
 * Binds each head-pose request to a method and answers it from the device. Confidence, error and
 * mode go to the device's stored state; position and orientation go through its transform
 * dispatcher. When there is no dispatcher, the getters answer with a default pose and the setters
 * report failure. The methods use GetDevice() directly, so the device must be set before the first
 * request arrives.
 */
#include "sparsedevices/headposesparsedevice/HeadposeCommandHandler.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"

void HeadposeCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = HeadposeCommandHandler;
    using namespace qv::sd;
    // The key should stay the one under which the device's constructor installs this handler. A
    // request type needs its own entry below to reach its method.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Lenient<HeadposeGetConfidence>(&H::OnHeadposeGetConfidence);
    on.Lenient<HeadposeSetConfidence>(&H::OnHeadposeSetConfidence);
    on.Lenient<HeadposeGetError>(&H::OnHeadposeGetError);
    on.Lenient<HeadposeSetError>(&H::OnHeadposeSetError);
    on.Lenient<HeadposeGetMode>(&H::OnHeadposeGetMode);
    on.Lenient<HeadposeSetMode>(&H::OnHeadposeSetMode);
    on.Lenient<HeadposeGetPosition>(&H::OnHeadposeGetPosition);
    on.Lenient<HeadposeSetPosition>(&H::OnHeadposeSetPosition);
    on.Lenient<HeadposeGetOrientation>(&H::OnHeadposeGetOrientation);
    on.Lenient<HeadposeSetOrientation>(&H::OnHeadposeSetOrientation);
    on.Lenient<ResetHeadpose>(&H::OnResetHeadpose);
}

void HeadposeCommandHandler::OnHeadposeGetConfidence(const qv::sd::HeadposeGetConfidence& /*request*/,
                                                     qv::sd::HeadposeGetConfidence_Reply& reply) {
    reply.set_confidence(GetDevice()->GetConfidence());
}

void HeadposeCommandHandler::OnHeadposeSetConfidence(const qv::sd::HeadposeSetConfidence& request,
                                                     qv::sd::HeadposeSetConfidence_Reply& reply) {
    // Success does not mean that the value was stored as sent: the device clamps it to 0 to 1 and
    // skips very small changes. A request for 1.7 succeeds and is handled as 1.
    reply.set_success(GetDevice()->SetConfidence(request.confidence()));
}

void HeadposeCommandHandler::OnHeadposeGetError(const qv::sd::HeadposeGetError& /*request*/,
                                                qv::sd::HeadposeGetError_Reply& reply) {
    // The device holds the error as a plain integer, hence the cast back to the protobuf enum.
    reply.set_error(static_cast<qv::sd::QVHeadTrackingError>(GetDevice()->GetError()));
}

void HeadposeCommandHandler::OnHeadposeSetError(const qv::sd::HeadposeSetError& request,
                                                qv::sd::HeadposeSetError_Reply& reply) {
    // Also true when the error was already set; in that case no new state update is triggered.
    reply.set_success(GetDevice()->SetError(request.error()));
}

void HeadposeCommandHandler::OnHeadposeGetMode(const qv::sd::HeadposeGetMode& /*request*/,
                                               qv::sd::HeadposeGetMode_Reply& reply) {
    reply.set_mode(static_cast<qv::sd::QVHeadTrackingMode>(GetDevice()->GetMode()));
}

void HeadposeCommandHandler::OnHeadposeSetMode(const qv::sd::HeadposeSetMode& request,
                                               qv::sd::HeadposeSetMode_Reply& reply) {
    // Stores the mode and marks the state as changed; the state channel gets it from the device's
    // next OnUpdate, not from this call.
    reply.set_success(GetDevice()->SetMode(request.mode()));
}

void HeadposeCommandHandler::OnHeadposeGetPosition(const qv::sd::HeadposeGetPosition& /*request*/,
                                                   qv::sd::HeadposeGetPosition_Reply& reply) {
    // Stays in place when there is no dispatcher, so a caller cannot tell that case from a head at
    // the origin.
    glm::vec3 position(0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher()) {
        position = dispatcher->GetPosition();
    }
    ProtoUtils::ConvertTo(position, reply.mutable_position());
}

void HeadposeCommandHandler::OnHeadposeSetPosition(const qv::sd::HeadposeSetPosition& request,
                                                   qv::sd::HeadposeSetPosition_Reply& reply) {
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    // The local shared pointer keeps the dispatcher alive through SetPosition, even if the device
    // is initialised again meanwhile. Without a dispatcher the requested position is dropped and
    // not kept for later.
    std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher();
    reply.set_success(dispatcher ? dispatcher->SetPosition(position) : false);
}

void HeadposeCommandHandler::OnHeadposeGetOrientation(const qv::sd::HeadposeGetOrientation& /*request*/,
                                                      qv::sd::HeadposeGetOrientation_Reply& reply) {
    // The identity, meaning no rotation, is the answer when there is no dispatcher.
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher()) {
        orientation = dispatcher->GetOrientation();
    }
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
}

void HeadposeCommandHandler::OnHeadposeSetOrientation(const qv::sd::HeadposeSetOrientation& request,
                                                      qv::sd::HeadposeSetOrientation_Reply& reply) {
    glm::quat orientation;
    ProtoUtils::ConvertTo(request.orientation(), &orientation);
    std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher();
    // Passes on the dispatcher's own result, so false can mean either a missing dispatcher or a
    // refused orientation.
    reply.set_success(dispatcher ? dispatcher->SetOrientation(orientation) : false);
}

void HeadposeCommandHandler::OnResetHeadpose(const qv::sd::ResetHeadpose& /*request*/,
                                             qv::sd::ResetHeadpose_Reply& /*reply*/) {
    // Raises a flag that OnUpdate handles later, so the reply confirms the request and not a
    // finished reset. Requests made before that update merge into one.
    GetDevice()->RequestReset();
}
