#include "codec/vulkan/VulkanFormatConverters.h"

#include <array>

#include "codec/vulkan/ConverterShaderModules.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "logging/Logger.h"

namespace qv::codec {

namespace di = qv::graphics::DriverInterface;

namespace {

// One draw: the push value and the target plane it renders; the message of a failed pass (none for the converters
// to RGBA, which return the draw's result as it is).
struct Pass {
    int32_t pushValue;
    uint32_t targetPlane;
    const char* failure;
};

// What a converter draws: its fragment module, its inputs (source planes 0 to inputCount - 1 at bindings 1 to
// inputCount) and its passes.
struct Conversion {
    SpirvModule (*module)();
    uint32_t inputCount;
    std::array<Pass, 3> passes;
    uint32_t passCount;
};

constexpr Pass kY{0, 0, "Failed to sample for Y plane"};
constexpr Pass kU{1, 1, "Failed to sample for U plane"};
constexpr Pass kV{2, 2, "Failed to sample for V plane"};
constexpr Pass kRGBA{0, 0, nullptr};

constexpr Conversion kRGBAToI420{shaders::RGBAToYUV, 1, {kY, kU, kV}, 3};
constexpr Conversion kRGBAToNV12{shaders::RGBAToYUV, 1, {kY, kU}, 2};
constexpr Conversion kDEPTHToI420{shaders::DEPTHToYUV, 1, {kY, kU, kV}, 3};
constexpr Conversion kDEPTHToNV12{shaders::DEPTHToYUV, 1, {kY, kU}, 2};
constexpr Conversion kI420ToRGBA{shaders::I420ToRGBA, 3, {kRGBA}, 1};
constexpr Conversion kNV12ToRGBA{shaders::NV12ToRGBA, 2, {kRGBA}, 1};

// The plane as a Vulkan surface with an image in the converter's context; null (logged) otherwise.
std::shared_ptr<di::VulkanSurfaceResource> PlaneOf(const ImageBuffer& image, uint32_t plane, const char* role,
                                                   const std::shared_ptr<di::VulkanRenderDeviceContext>& context) {
    auto surface = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(image.surfaces[plane]);
    if (!surface || surface->GetCreatingContext()->GetSharedGroup() != context->GetSharedGroup() ||
        surface->GetVkImage(context) == VK_NULL_HANDLE) {
        QV_LOG_ERROR("The %s picture has no Vulkan surface of this context as plane %u", role, plane);
        return nullptr;
    }
    return surface;
}

bool Run(FormatConverterGPUVulkan& converter, const Conversion& conversion, const ImageBuffer& source,
         const ImageBuffer& target) {
    converter.SetFragmentModule(conversion.module());
    converter.InitGfx();
    const std::shared_ptr<di::VulkanRenderDeviceContext>& context = converter.GetContext();
    if (!context) {
        return false;
    }

    for (uint32_t plane = 0; plane < conversion.inputCount; ++plane) {
        const auto input = PlaneOf(source, plane, "source", context);
        if (!input) {
            return false;
        }
        // Inputs rest in transfer-destination layout, where an upload or a copy leaves them.
        if (input->GetVkImageLayout(context) != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
            input->TransitionVkImage(context, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT);
        }
        if (!converter.SetInputTexture(plane + 1, input)) {
            return false;
        }
    }
    for (uint32_t index = 0; index < conversion.passCount; ++index) {
        const Pass& pass = conversion.passes[index];
        const auto output = PlaneOf(target, pass.targetPlane, "target", context);
        if (!output) {
            return false;
        }
        converter.SetPushValue(pass.pushValue);
        converter.SetRenderSize(output->GetWidth(), output->GetHeight());
        // The draw comes after earlier reads of the target (a download), and the render pass leaves the image in
        // transfer-source layout, where this barrier puts every layer.
        context->TransitionImageLayout(
            output->GetVkImage(context), output->GetAspectMask(), output->GetVkImageLayout(context),
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, output->GetLayers(),
            di::VulkanRenderDeviceContext::kDerivedAccess, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        output->SetVkImageLayout(context, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const bool drawn = converter.SetRenderTarget(output) && converter.Draw();
        if (!drawn) {
            if (pass.failure != nullptr) {
                QV_LOG_ERROR("%s", pass.failure);
            }
            return false;
        }
        // The colour writes reach whatever copies or downloads the plane next.
        context->TransitionImageLayout(output->GetVkImage(context), output->GetAspectMask(),
                                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       output->GetLayers(), VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                       VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    }
    return true;
}

}  // namespace

#define QV_VULKAN_CONVERTER(Class, conversion)                                                                   \
    Class::Class(const std::shared_ptr<di::RenderDeviceContext>& context) : FormatConverterGPUVulkan(context) {} \
    bool Class::Convert(const ImageBuffer& source, ImageBuffer& target) {                                        \
        return Run(*this, conversion, source, target);                                                           \
    }

QV_VULKAN_CONVERTER(FormatConverterRGBAToI420GPUVulkan, kRGBAToI420)
QV_VULKAN_CONVERTER(FormatConverterRGBAToNV12GPUVulkan, kRGBAToNV12)
QV_VULKAN_CONVERTER(FormatConverterDEPTHToI420GPUVulkan, kDEPTHToI420)
QV_VULKAN_CONVERTER(FormatConverterDEPTHToNV12GPUVulkan, kDEPTHToNV12)
QV_VULKAN_CONVERTER(FormatConverterI420ToRGBAGPUVulkan, kI420ToRGBA)
QV_VULKAN_CONVERTER(FormatConverterNV12ToRGBAGPUVulkan, kNV12ToRGBA)

#undef QV_VULKAN_CONVERTER

}  // namespace qv::codec
