// Answers the eight identity requests at once, each with its reply carrying result 4 and no user data: the
// profile replies an empty profile (attribute_count 0), the asynchronous replies handle 0, the wait and release
// replies the result alone. Requests are not decoded and nothing is kept between them.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class IdentitySparseDevice;

class IdentityCommandHandler : public DeviceCommandHandler<IdentitySparseDevice> {
public:
    // The only result code this device sends.
    static constexpr int32_t kResult = 4;

    IdentityCommandHandler() = default;
    ~IdentityCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVIdentityGetAttributeNames(const AMessage& request);
    virtual bool OnQVIdentityGetKnownAttributeNames(const AMessage& request);
    virtual bool OnQVIdentityRequestAttributeValues(const AMessage& request);
    virtual bool OnQVIdentityReleaseUserProfile(const AMessage& request);
    virtual bool OnQVIdentityGetAttributeNamesAsync(const AMessage& request);
    virtual bool OnQVIdentityGetAttributeNamesWait(const AMessage& request);
    virtual bool OnQVIdentityRequestAttributeValuesAsync(const AMessage& request);
    virtual bool OnQVIdentityRequestAttributeValuesWait(const AMessage& request);

private:
    // Sends the reply with its result (and its profile or handle, where the reply has one) set explicitly.
    template <class Reply>
    bool SendResultOnly();
    template <class Reply>
    bool SendEmptyProfile();
    template <class Reply>
    bool SendZeroHandle();
};
