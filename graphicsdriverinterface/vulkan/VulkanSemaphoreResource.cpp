/*
 * Decides which kind of semaphore can be used and runs the life cycle of the emulated one. Init
 * creates the semaphore and registers a descriptor for it, while InitFromToken opens one that is
 * already registered. Both leave the token in token_, and registered_ remembers which of the two
 * happened, so that Release hands back only a token this object obtained itself.
 */
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"

#include <fcntl.h>

#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

SemaphoreBackEnd ChooseSemaphoreBackEnd(bool vulkanExportsAndImports, bool openGLImports) {
    return vulkanExportsAndImports && openGLImports ? SemaphoreBackEnd::OpaqueFd : SemaphoreBackEnd::Emulated;
}

bool VulkanOffersOpaqueFdSemaphores(VkPhysicalDevice physicalDevice) {
    // The loader's entry points are pointers that can be null, so they are tested before the query
    // is called through one of them.
    if (vkGetPhysicalDeviceExternalSemaphorePropertiesKHR == nullptr || vkGetSemaphoreFdKHR == nullptr ||
        vkImportSemaphoreFdKHR == nullptr) {
        return false;
    }
    VkPhysicalDeviceExternalSemaphoreInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
    info.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkExternalSemaphoreProperties properties{};
    properties.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
    vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(physicalDevice, &info, &properties);
    // Comparing with the whole mask demands both bits: export alone gives 1 & 3 = 1, which is not
    // 3.
    constexpr VkExternalSemaphoreFeatureFlags kBoth =
        VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
    return (properties.externalSemaphoreFeatures & kBoth) == kBoth;
}

VulkanSemaphoreResource::~VulkanSemaphoreResource() {
    (void)Release();
}

bool VulkanSemaphoreResource::Init() {
    if (!semaphore_.Create()) {
        return false;
    }
    // The broker is given a duplicate to own, so closing semaphore_ later leaves the registered
    // descriptor open.
    qv::UniqueFd exported(fcntl(semaphore_.Descriptor(), F_DUPFD_CLOEXEC, 0));
    token_ = qv::ipc::HandleBroker::Instance().Register(std::move(exported));
    registered_ = token_ != 0;
    return registered_;
}

bool VulkanSemaphoreResource::InitFromToken(qv::ipc::HandleToken token) {
    if (!semaphore_.Open(qv::ipc::HandleBroker::Instance().Acquire(token))) {
        QV_LOG_ERROR("Failed to import semaphore 0x%llx", static_cast<unsigned long long>(token));
        return false;
    }
    // registered_ stays false here, which leaves releasing the token to its issuer.
    token_ = token;
    return true;
}

bool VulkanSemaphoreResource::Release() {
    if (registered_) {
        qv::ipc::HandleBroker::Instance().Release(token_);
        registered_ = false;
    }
    token_ = 0;
    semaphore_.Close();
    return true;
}

}  // namespace qv::graphics::DriverInterface
