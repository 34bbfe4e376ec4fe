/*
 * Registers one device-level request and answers it from three settings that are read through the
 * owning device, so the handler itself keeps no copy of them.
 */
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleCommandHandler.h"

#include "lifecycle.pb.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleManagerSparseDevice.h"

void LifecycleCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<qv::sd::QVLifecycleGetSelfInfo>(&LifecycleCommandHandler::OnQVLifecycleGetSelfInfo);
}

bool LifecycleCommandHandler::OnQVLifecycleGetSelfInfo(const AMessage&) {
    using Device = LifecycleManagerSparseDevice;
    // Without a device each name becomes the empty text, so the request is still answered and no
    // null pointer is followed.
    auto text = [this](const char* setting) {
        return GetDevice() != nullptr ? GetDevice()->GetSettingText(setting) : std::string();
    };
    // All three are always set, so the reply is always complete.
    qv::sd::QVLifecycleGetSelfInfo_Reply reply;
    reply.set_package_name(text(Device::kPackageNameProperty));
    reply.set_visible_name(text(Device::kVisibleNameProperty));
    reply.set_component_name(text(Device::kComponentNameProperty));
    return SendReply(reply);
}
