/*
 * Connects each identity request type to a member function and answers it immediately with a fixed
 * reply. Each handler ignores its request and only chooses a reply type for one of three
 * templates, which fill in the fields and hand the reply to SendReply. The bool that SendReply
 * returns goes back to the caller unchanged.
 */
#include "sparsedevices/identitysparsedevice/IdentityCommandHandler.h"

#include "identity.pb.h"
#include "sparsedevices/identitysparsedevice/IdentitySparseDevice.h"

void IdentityCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = IdentityCommandHandler;
    using namespace qv::sd;
    // The table ties the handlers to this object and enters them in supportedCommands under the
    // device handler's key.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    // Undecoded entries hand over the plain AMessage, so the content of a request has no influence
    // on the reply.
    on.Undecoded<QVIdentityGetAttributeNames>(&H::OnQVIdentityGetAttributeNames);
    on.Undecoded<QVIdentityGetKnownAttributeNames>(&H::OnQVIdentityGetKnownAttributeNames);
    on.Undecoded<QVIdentityRequestAttributeValues>(&H::OnQVIdentityRequestAttributeValues);
    on.Undecoded<QVIdentityReleaseUserProfile>(&H::OnQVIdentityReleaseUserProfile);
    on.Undecoded<QVIdentityGetAttributeNamesAsync>(&H::OnQVIdentityGetAttributeNamesAsync);
    on.Undecoded<QVIdentityGetAttributeNamesWait>(&H::OnQVIdentityGetAttributeNamesWait);
    on.Undecoded<QVIdentityRequestAttributeValuesAsync>(&H::OnQVIdentityRequestAttributeValuesAsync);
    on.Undecoded<QVIdentityRequestAttributeValuesWait>(&H::OnQVIdentityRequestAttributeValuesWait);
}

// The result is set although 4 is also its default: a required field must be present to be sent.
template <class Reply>
bool IdentityCommandHandler::SendResultOnly() {
    Reply reply;
    reply.set_result(kResult);
    return SendReply(reply);
}

template <class Reply>
bool IdentityCommandHandler::SendEmptyProfile() {
    Reply reply;
    // Going through mutable_profile makes the nested message present in the reply; the count of 0
    // is set explicitly for the same reason as the result.
    reply.mutable_profile()->set_attribute_count(0);
    reply.set_result(kResult);
    return SendReply(reply);
}

template <class Reply>
bool IdentityCommandHandler::SendZeroHandle() {
    Reply reply;
    // A handle of 0 is still written out, so the receiver finds the field and not a gap.
    reply.mutable_handle()->set_handle(0);
    reply.set_result(kResult);
    return SendReply(reply);
}

bool IdentityCommandHandler::OnQVIdentityGetAttributeNames(const AMessage&) {
    return SendEmptyProfile<qv::sd::QVIdentityGetAttributeNames_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityGetKnownAttributeNames(const AMessage&) {
    return SendEmptyProfile<qv::sd::QVIdentityGetKnownAttributeNames_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityRequestAttributeValues(const AMessage&) {
    return SendEmptyProfile<qv::sd::QVIdentityRequestAttributeValues_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityReleaseUserProfile(const AMessage&) {
    return SendResultOnly<qv::sd::QVIdentityReleaseUserProfile_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityGetAttributeNamesAsync(const AMessage&) {
    return SendZeroHandle<qv::sd::QVIdentityGetAttributeNamesAsync_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityGetAttributeNamesWait(const AMessage&) {
    return SendResultOnly<qv::sd::QVIdentityGetAttributeNamesWait_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityRequestAttributeValuesAsync(const AMessage&) {
    return SendZeroHandle<qv::sd::QVIdentityRequestAttributeValuesAsync_Reply>();
}

bool IdentityCommandHandler::OnQVIdentityRequestAttributeValuesWait(const AMessage&) {
    return SendResultOnly<qv::sd::QVIdentityRequestAttributeValuesWait_Reply>();
}
