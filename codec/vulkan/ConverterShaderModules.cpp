/*
 * Wraps each embedded SPIR-V array with its size in bytes and the number of samplers its shader
 * reads, from which the converter sizes its descriptor set.
 */
#include "codec/vulkan/ConverterShaderModules.h"

#include "spirv/DEPTHToYUV.frag.spv.h"
#include "spirv/I420ToRGBA.frag.spv.h"
#include "spirv/NV12ToRGBA.frag.spv.h"
#include "spirv/Passthrough.vert.spv.h"
#include "spirv/RGBAToYUV.frag.spv.h"

namespace qv::codec::shaders {

namespace {

template <size_t N>
SpirvModule ModuleOf(const uint32_t (&code)[N], uint32_t samplerCount) {
    // The array is taken by reference, so sizeof gives the whole module in bytes, not the size of
    // a pointer.
    return SpirvModule{code, sizeof(code), samplerCount};
}

}  // namespace

SpirvModule PassthroughVertex() {
    return ModuleOf(Passthrough_vert_spv, 0);
}

SpirvModule I420ToRGBA() {
    return ModuleOf(I420ToRGBA_frag_spv, 3);
}

SpirvModule NV12ToRGBA() {
    return ModuleOf(NV12ToRGBA_frag_spv, 2);
}

SpirvModule RGBAToYUV() {
    return ModuleOf(RGBAToYUV_frag_spv, 1);
}

SpirvModule DEPTHToYUV() {
    return ModuleOf(DEPTHToYUV_frag_spv, 1);
}

}  // namespace qv::codec::shaders
