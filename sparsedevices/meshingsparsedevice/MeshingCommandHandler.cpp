/*
 * Binds the five meshing request types to member functions that each fill a fresh reply of the
 * matching type and pass it to SendReply. The functions read no request and share no state, so
 * requests may come in any order, such as a destroy before a create.
 */
#include "sparsedevices/meshingsparsedevice/MeshingCommandHandler.h"

#include "meshing2.pb.h"
#include "sparsedevices/meshingsparsedevice/MeshingSparseDevice.h"

namespace {

constexpr uint32_t kSuccess = 0;

}  // namespace

void MeshingCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = MeshingCommandHandler;
    using namespace qv::sd;
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    // Undecoded binds functions that take the raw AMessage, so a request that lacks required
    // fields still gets its reply. A handler that comes to need a field has to parse the message
    // first.
    on.Undecoded<QVMeshingCreateClient>(&H::OnQVMeshingCreateClient);
    on.Undecoded<QVMeshingDestroyClient>(&H::OnQVMeshingDestroyClient);
    on.Undecoded<QVMeshingUpdateSettings>(&H::OnQVMeshingUpdateSettings);
    on.Undecoded<QVMeshingRequestMeshInfo>(&H::OnQVMeshingRequestMeshInfo);
    on.Undecoded<QVMeshingRequestMesh>(&H::OnQVMeshingRequestMesh);
}

bool MeshingCommandHandler::OnQVMeshingCreateClient(const AMessage&) {
    qv::sd::QVMeshingCreateClient_Reply reply;
    reply.set_result_code(kSuccess);
    reply.mutable_client_handle()->set_handle(kClientHandle);
    return SendReply(reply);
}

bool MeshingCommandHandler::OnQVMeshingDestroyClient(const AMessage&) {
    qv::sd::QVMeshingDestroyClient_Reply reply;
    // Set although it is 0: the field is then present in the reply, which comes to the two bytes
    // 08 00 and not to an empty message.
    reply.set_result_code(kSuccess);
    return SendReply(reply);
}

bool MeshingCommandHandler::OnQVMeshingUpdateSettings(const AMessage&) {
    qv::sd::QVMeshingUpdateSettings_Reply reply;
    reply.set_result_code(kSuccess);
    return SendReply(reply);
}

bool MeshingCommandHandler::OnQVMeshingRequestMeshInfo(const AMessage&) {
    qv::sd::QVMeshingRequestMeshInfo_Reply reply;
    reply.set_result_code(kSuccess);
    reply.mutable_request_handle()->set_handle(kRequestHandle);
    return SendReply(reply);
}

bool MeshingCommandHandler::OnQVMeshingRequestMesh(const AMessage&) {
    qv::sd::QVMeshingRequestMesh_Reply reply;
    reply.set_result_code(kSuccess);
    reply.mutable_request_handle()->set_handle(kRequestHandle);
    return SendReply(reply);
}
