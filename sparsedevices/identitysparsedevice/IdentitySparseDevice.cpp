/*
 * Hosts the identity command handler on a sparse device and can log the attributes of a held
 * profile. The constructor links both ways: the handler learns its device, and the device
 * registers the handler for its requests.
 */
#include "sparsedevices/identitysparsedevice/IdentitySparseDevice.h"

#include "logging/Logger.h"
#include "sparsedevices/identitysparsedevice/IdentityCommandHandler.h"

IdentitySparseDevice::IdentitySparseDevice(IdentityCommandHandler* handler) : SparseDevice(SparseDeviceType::Identity) {
    // The handler is dereferenced at once, so it must not be null.
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

IdentitySparseDevice::~IdentitySparseDevice() {
    attributeNames_.clear();
}

bool IdentitySparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    return SparseDevice::Init(entry, application);
}

void IdentitySparseDevice::PrintAttrs() const {
    if (heldProfile_ == nullptr || heldProfile_->attributes == nullptr) {
        return;
    }
    for (uint32_t index = 0; index < heldProfile_->attribute_count; ++index) {
        const IdentityAttributeRecord* attribute = heldProfile_->attributes[index];
        // A gap in the array is skipped and does not end the listing.
        if (attribute == nullptr) {
            continue;
        }
        // Null names and values are printed as empty text, because passing null for %s is
        // undefined.
        QV_LOG_VERBOSE("%s = %s (is_requested = %d, is_granted = %d)",
                       attribute->name != nullptr ? attribute->name : "",
                       attribute->value != nullptr ? attribute->value : "", attribute->is_requested ? 1 : 0,
                       attribute->is_granted ? 1 : 0);
    }
}
