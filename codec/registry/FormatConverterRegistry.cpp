/*
 * Turns a request into a new converter by table lookup. The request becomes a key of source
 * format, target format, GPU flag and context kind, with sRGB RGBA folded into plain RGBA, so the
 * table needs no sRGB rows. The key finds a factory in a map that is built once and shared by all
 * callers, and that factory constructs a fresh converter on each call. Matching is exact: a
 * combination without a row is logged and gives null, with no fallback from GPU to CPU.
 */
#include "codec/registry/FormatConverterRegistry.h"

#include <initializer_list>
#include <utility>

#include "codec/FormatConvertersCPU.h"
#include "codec/gl/GLFormatConverters.h"
#include "codec/vulkan/VulkanFormatConverters.h"
#include "logging/Logger.h"

namespace qv::codec {

namespace {

// A converter that needs no context: the CPU converters, and the OpenGL ones, which work on the OpenGL context
// current on the calling thread.
template <class Converter>
FormatConverterFactory Make() {
    // Both arguments are ignored; they are there so that these factories share one signature with
    // the Vulkan ones.
    return [](std::shared_ptr<RenderDeviceContext>, RenderContextType) -> std::unique_ptr<FormatConverter> {
        return std::make_unique<Converter>();
    };
}

// The Vulkan converter on the given context when it is handed the Vulkan kind, else the OpenGL converter of the
// same conversion (the table only hands it the Vulkan kind).
template <class VulkanConverter, class OpenGLConverter>
FormatConverterFactory VulkanElseOpenGL() {
    return
        [](std::shared_ptr<RenderDeviceContext> context, RenderContextType kind) -> std::unique_ptr<FormatConverter> {
            if (kind == RenderContextType::Vulkan) {
                // The context arrives by value, so moving it hands over the reference already held
                // rather than taking another.
                return std::make_unique<VulkanConverter>(std::move(context));
            }
            return std::make_unique<OpenGLConverter>();
        };
}

constexpr auto RGBA = TextureFormat::RGBA8;
constexpr auto DEPTH = TextureFormat::Depth32F;
constexpr auto I420 = TextureFormat::I420;
constexpr auto NV12 = TextureFormat::NV12;
constexpr auto kOpenGL = RenderContextType::GL;
constexpr auto kVulkan = RenderContextType::Vulkan;

FormatConverterFactories MakeTable() {
    // The pair's const key matches the map's value type, so the list can go straight to the map's
    // constructor. Keys must be unique: of two rows with an equal key the map would keep just one,
    // without an error.
    const std::initializer_list<std::pair<const FormatConverterKey, FormatConverterFactory>> rows = {
        // Vulkan (useGPU 1, Vulkan context).
        {{RGBA, I420, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterRGBAToI420GPUVulkan, FormatConverterRGBAToI420GPU>()},
        {{I420, RGBA, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterI420ToRGBAGPUVulkan, FormatConverterI420ToRGBAGPU>()},
        {{NV12, RGBA, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterNV12ToRGBAGPUVulkan, FormatConverterNV12ToRGBAGPU>()},
        {{RGBA, NV12, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterRGBAToNV12GPUVulkan, FormatConverterRGBAToNV12GPU>()},
        {{DEPTH, NV12, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterDEPTHToNV12GPUVulkan, FormatConverterDEPTHToNV12GPU>()},
        {{DEPTH, I420, 1, kVulkan},
         VulkanElseOpenGL<FormatConverterDEPTHToI420GPUVulkan, FormatConverterDEPTHToI420GPU>()},

        // CPU (useGPU 0, OpenGL context or none).
        {{RGBA, I420, 0, kOpenGL}, Make<FormatConverterRGBAToI420CPU>()},
        {{I420, RGBA, 0, kOpenGL}, Make<FormatConverterI420ToRGBACPU>()},

        // OpenGL (useGPU 1, OpenGL context).
        {{RGBA, I420, 1, kOpenGL}, Make<FormatConverterRGBAToI420GPU>()},
        {{I420, RGBA, 1, kOpenGL}, Make<FormatConverterI420ToRGBAGPU>()},
        {{NV12, RGBA, 1, kOpenGL}, Make<FormatConverterNV12ToRGBAGPU>()},
        {{RGBA, NV12, 1, kOpenGL}, Make<FormatConverterRGBAToNV12GPU>()},
        {{DEPTH, NV12, 1, kOpenGL}, Make<FormatConverterDEPTHToNV12GPU>()},
        {{DEPTH, I420, 1, kOpenGL}, Make<FormatConverterDEPTHToI420GPU>()},
    };
    return FormatConverterFactories(rows);
}

// Applied to both ends of a request, so sRGB to sRGB turns into RGBA to RGBA, which has no row and
// is refused.
TextureFormat AsConverted(TextureFormat format) {
    return format == TextureFormat::SRGBA8 ? TextureFormat::RGBA8 : format;
}

}  // namespace

size_t FormatConverterKeyHash::operator()(const FormatConverterKey& key) const {
    // The mask keeps a wide or negative useGPU from spilling into the neighbouring bytes. RGBA (0)
    // to I420 (6) with useGPU 1 on Vulkan (1) gives 0x00060101. A useGPU of 257 hashes like 1, but
    // key equality still tells them apart.
    const auto byte = [](auto value) { return static_cast<uint32_t>(value) & 0xff; };
    return (byte(key.from) << 24) | (byte(key.to) << 16) | (byte(key.useGPU) << 8) | byte(key.contextKind);
}

const FormatConverterFactories& GetFormatConverterFactories() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together, so callers need no lock.
    static const FormatConverterFactories table = MakeTable();
    return table;
}

std::unique_ptr<FormatConverter> CreateFormatConverter(const FormatConverterRequest& request) {
    const RenderContextType kind =
        request.context && request.context->GetRenderContextType() == RenderContextType::Vulkan
            ? RenderContextType::Vulkan
            : RenderContextType::GL;
    // useGPU is taken as it is, so 2 finds nothing. The CPU rows carry the OpenGL kind, so useGPU
    // 0 with a Vulkan context finds nothing either.
    const FormatConverterKey key{AsConverted(request.from), AsConverted(request.to), request.useGPU, kind};
    const FormatConverterFactories& factories = GetFormatConverterFactories();
    const auto found = factories.find(key);
    if (found == factories.end()) {
        // Logs the formats after folding: a request from 5 to 5 is reported as 0 to 0.
        QV_LOG_ERROR("Unsupported format converting from %d to %d", static_cast<int>(key.from),
                     static_cast<int>(key.to));
        return nullptr;
    }
    // The kind passed on is the one in the key, so a Vulkan row found here takes its Vulkan
    // branch.
    return found->second(request.context, kind);
}

}  // namespace qv::codec
