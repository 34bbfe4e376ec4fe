// A semaphore that orders work between the contexts of a group, OpenGL and other processes.
//
// Two back ends exist for cross-API and cross-process semaphores: opaque-fd semaphores of the drivers, usable only
// when Vulkan exports and imports them and OpenGL imports them (ChooseSemaphoreBackEnd), and an emulated binary
// semaphore in a shared page (qv::ipc::SharedBinarySemaphore) that the host waits for and signals. This class is the
// emulated one: it has no VkSemaphore (GetNativeHandle is 0); a context's Flush waits for it on the host before its
// submission (bounded) and signals it once the submission has completed. Its page is registered with the handle
// broker: the token is the semaphore handle that OpenGL and other processes import.
#pragma once

#include <chrono>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "shared/utils/HandleBroker.h"
#include "shared/utils/SharedBinarySemaphore.h"

namespace qv::graphics::DriverInterface {

enum class SemaphoreBackEnd {
    Emulated,  // a binary semaphore in a shared page, waited for and signalled on the host
    OpaqueFd,  // the drivers' own semaphores, exported and imported as opaque file descriptors
};

// The drivers' semaphores only when both sides offer them.
SemaphoreBackEnd ChooseSemaphoreBackEnd(bool vulkanExportsAndImports, bool openGLImports);
// Whether the physical device exports and imports opaque-fd semaphores (false when the query is not offered).
bool VulkanOffersOpaqueFdSemaphores(VkPhysicalDevice physicalDevice);

class VulkanSemaphoreResource : public SemaphoreResource {
public:
    // How long a host wait for the semaphore lasts at most.
    static constexpr std::chrono::milliseconds kWaitTimeout{1000};

    VulkanSemaphoreResource() = default;
    ~VulkanSemaphoreResource() override;

    // A new semaphore, not signalled, registered with the handle broker. False, after an error record, when it
    // cannot be made.
    [[nodiscard]] bool Init();
    // The semaphore another context or process exported under the token.
    bool InitFromToken(qv::ipc::HandleToken token);

    uint64_t GetNativeHandle() const override { return 0; }
    // Releases the token (when this object registered it), unmaps the page and closes its descriptor. A second call
    // does nothing.
    [[nodiscard]] bool Release() override;

    // The token naming the semaphore (0 after Release).
    qv::ipc::HandleToken GetToken() const { return token_; }
    void HostSignal() { semaphore_.Signal(); }
    // True once a signal was consumed within kWaitTimeout (or the given time-out).
    bool HostWait(std::chrono::milliseconds timeout = kWaitTimeout) { return semaphore_.Wait(timeout); }

private:
    qv::ipc::SharedBinarySemaphore semaphore_;
    qv::ipc::HandleToken token_ = 0;
    bool registered_ = false;  // this object issued the token
};

}  // namespace qv::graphics::DriverInterface
