// The identity service of the headset: applications ask it for the user's profile attributes, at once or through a
// handle that a later wait redeems. This device knows no user: every request is answered with result 4 and no
// attribute (IdentityCommandHandler). It keeps a profile that PrintAttrs lists in the log, which nothing fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/utils/protoutils/SdkTypes.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class IdentityCommandHandler;

// The client-side form of a user profile: the count and an array of that many attribute pointers.
struct IdentityProfileRecord {
    uint32_t attribute_count;
    IdentityAttributeRecord** attributes;
};

class IdentitySparseDevice : public SparseDevice {
public:
    // Takes the handler, which the device owns from here on.
    explicit IdentitySparseDevice(IdentityCommandHandler* handler);
    ~IdentitySparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;

    // One verbose record per attribute of the held profile, in array order; nothing without a profile.
    void PrintAttrs() const;

    // The profile PrintAttrs lists; the caller keeps it alive while it is held (null: none).
    void SetHeldProfile(const IdentityProfileRecord* profile) { heldProfile_ = profile; }

private:
    const IdentityProfileRecord* heldProfile_ = nullptr;
    std::vector<std::string> attributeNames_;
};
