/*
 * Hands a surface shared by OpenGL and Vulkan back and forth each frame and has Vulkan copy it
 * into a plane texture. Init binds both sides and gives the first signal; BeginAccess then waits,
 * and EndAccess signals and records the copy. Signals and waits alternate on one semaphore, so the
 * Vulkan context must submit its work between an EndAccess and the next BeginAccess.
 */
#include "graphicsdriverinterface/gl/GLD3DAdapter.h"

#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"
#include "graphicsdriverinterface/vulkan/VulkanD3DSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

bool GLD3DAdapter::Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle planeTexture, uint32_t width,
                        uint32_t height, TextureFormat format, std::shared_ptr<SurfaceResource> surface) {
    surface_ = std::move(surface);
    // Only a surface backed by GLExternalVkMemory will do; a null surface or other memory yields
    // null here and fails the check below.
    memory_ = surface_ ? std::dynamic_pointer_cast<GLExternalVkMemory>(surface_->GetExternalMemory()) : nullptr;
    if (!context || !memory_) {
        QV_LOG_ERROR("Unable to init vulkan d3d surface");
        return false;
    }
    auto planeSurface = std::make_shared<VulkanD3DSurfaceResource>(context);
    if (!planeSurface->Init(planeTexture, width, height, format)) {
        QV_LOG_ERROR("Unable to init vulkan d3d surface");
        (void)planeSurface->Release();
        return false;
    }
    // Stored only after it was bound, so after a failed Init the Release method finds no plane
    // surface and releases just the OpenGL one.
    planeSurface_ = std::move(planeSurface);
    context_ = std::move(context);
    // Starting from the undefined layout lets the old texels be discarded, which is fine because
    // EndAccess copies over the plane's full width and height.
    context_->TransitionImageLayout(planeSurface_->GetImage(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                                    VK_PIPELINE_STAGE_TRANSFER_BIT, 1);
    memory_->SetLayout(GL_LAYOUT_GENERAL_EXT);
    QV_LOG_INFO("GLD3DAdapter is created");
    memory_->SignalSemaphore();
    return true;
}

bool GLD3DAdapter::Release() {
    // Clean-up: every part is released, whatever one of them reports.
    if (planeSurface_) {
        (void)planeSurface_->Release();
    }
    if (surface_) {
        (void)surface_->Release();
    }
    return true;
}

void GLD3DAdapter::BeginAccess() {
    memory_->WaitSemaphore();
}

void GLD3DAdapter::EndAccess() {
    // This finishes the OpenGL work before signalling, so the copy recorded below reads a complete
    // frame.
    memory_->SignalSemaphore();
    auto vulkanSurface = std::dynamic_pointer_cast<VulkanSurfaceResource>(memory_->GetVulkanSurface());
    if (!vulkanSurface) {
        return;
    }
    // OpenGL wrote the image and left it in its general layout (GL_LAYOUT_GENERAL_EXT, set at Init): the copy takes
    // it over from the external queue family in that layout, so that what OpenGL wrote is kept, and hands it back.
    vulkanSurface->AcquireVkImageFromExternal(context_, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                              VK_PIPELINE_STAGE_TRANSFER_BIT);
    planeSurface_->CopyFrom(vulkanSurface, 0, 0, 0, 0, 0, 0, planeSurface_->GetWidth(), planeSurface_->GetHeight(), 1);
    // Recorded after the copy, and back to the general layout, which is the one the next acquire
    // names as its starting point.
    vulkanSurface->ReleaseVkImageToExternal(context_, VK_IMAGE_LAYOUT_GENERAL);
    // One semaphore serves both directions: the submission waits for the signal given above, and
    // its own signal is what the next BeginAccess waits for.
    context_->AddWaitSemaphore(memory_->GetVulkanSemaphore());
    context_->AddSignalSemaphore(memory_->GetVulkanSemaphore());
}

}  // namespace qv::graphics::DriverInterface
