/*
 * Binds the raycast request type to a virtual method that receives the message undecoded, so an
 * overriding handler does the decoding and chooses the reply.
 */
#include "sparsedevices/raycastsparsedevice/RaycastCommandHandler.h"

#include "raycast.pb.h"
#include "sparsedevices/raycastsparsedevice/RaycastSparseDevice.h"

void RaycastCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<qv::sd::QVRaycastRequest>(&RaycastCommandHandler::OnQVRaycastRequest);
}

bool RaycastCommandHandler::OnQVRaycastRequest(const AMessage&) {
    return NotImplemented("OnQVRaycastRequest");
}
