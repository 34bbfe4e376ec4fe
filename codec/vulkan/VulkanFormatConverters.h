// The six Vulkan format converters: RGBA and depth surfaces to I420 or NV12 planes, and I420 or NV12 planes back to
// RGBA. Both pictures are device pictures whose surfaces are Vulkan surfaces of the converter's context group; the
// converters record one draw per target plane into the context's current command buffer and return without
// waiting: the caller flushes the context before it reads the target.
#pragma once

#include <memory>

#include "codec/FormatConverter.h"
#include "codec/vulkan/FormatConverterGPUVulkan.h"

namespace qv::codec {

// The RGBA and depth converters: push value 0 renders the Y plane, 1 the U plane (U in red, and V in green for the
// interleaved chroma plane of NV12), 2 the V plane.
class FormatConverterRGBAToI420GPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterRGBAToI420GPUVulkan(const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

class FormatConverterRGBAToNV12GPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterRGBAToNV12GPUVulkan(const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

class FormatConverterDEPTHToI420GPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterDEPTHToI420GPUVulkan(
        const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

class FormatConverterDEPTHToNV12GPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterDEPTHToNV12GPUVulkan(
        const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// The converters to RGBA: one draw into target plane 0 (an sRGB target encodes the shader's linear colour).
class FormatConverterI420ToRGBAGPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterI420ToRGBAGPUVulkan(const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

class FormatConverterNV12ToRGBAGPUVulkan : public FormatConverterGPUVulkan, public FormatConverter {
public:
    explicit FormatConverterNV12ToRGBAGPUVulkan(const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>&);
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

}  // namespace qv::codec
