// The SPIR-V modules of the Vulkan format converters, compiled at build time from the GLSL sources in shaders/ and
// held in the program.
#pragma once

#include "codec/vulkan/FormatConverterGPUVulkan.h"

namespace qv::codec::shaders {

// The quad's vertex stage: in_position and in_uv at locations 0 and 1, uv out at location 0.
SpirvModule PassthroughVertex();
// Fragment stages, each writing out_color at location 0 from uv at location 0.
SpirvModule I420ToRGBA();  // i420Y_tex, i420U_tex, i420V_tex at bindings 1, 2, 3
SpirvModule NV12ToRGBA();  // i420Y_tex, i420UV_tex at bindings 1, 2
SpirvModule RGBAToYUV();   // rgba_tex at binding 1; push constant convert_mat_index
SpirvModule DEPTHToYUV();  // depth_tex at binding 1; push constant is_uv

}  // namespace qv::codec::shaders
