/*
 * Binds each of the three planes requests to its own method, under the device handler key. The
 * methods receive the message undecoded, ignore its content and return the result of
 * NotImplemented.
 */
#include "sparsedevices/planessparsedevice/PlanesCommandHandler.h"

#include "planes.pb.h"
#include "sparsedevices/planessparsedevice/PlanesSparseDevice.h"

void PlanesCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = PlanesCommandHandler;
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<qv::sd::QVPlanesCreate>(&H::OnQVPlanesCreate);
    on.Undecoded<qv::sd::QVPlanesQueryBegin>(&H::OnQVPlanesQueryBegin);
    on.Undecoded<qv::sd::QVPlanesDestroy>(&H::OnQVPlanesDestroy);
}

bool PlanesCommandHandler::OnQVPlanesCreate(const AMessage&) {
    // The name is passed as text, so it must be kept in step with the method's name.
    return NotImplemented("OnQVPlanesCreate");
}

bool PlanesCommandHandler::OnQVPlanesQueryBegin(const AMessage&) {
    return NotImplemented("OnQVPlanesQueryBegin");
}

bool PlanesCommandHandler::OnQVPlanesDestroy(const AMessage&) {
    return NotImplemented("OnQVPlanesDestroy");
}
