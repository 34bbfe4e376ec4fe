// The GLSL sources of the OpenGL format converters, held in the program. Their arithmetic is the codec's definition
// of RGB <-> YUV on the GPU (BT.709 coefficients with the analog U/V scale, an sRGB step on each side) and of the
// packing of a depth value into three bytes. The colour arithmetic itself is codec/shaders/Conversion.glsl, which the
// Vulkan converters compile too; each source here adds its inputs and its main function.
#pragma once

#include <string>

#include <glad/gl.h>

namespace qv::codec {

struct ConverterShaderSource {
    std::string name;
    std::string source;
    GLenum type;
};

// The vertex shader of every converter: passes the quad's position and texture coordinate (as `uv`) on.
extern const ConverterShaderSource kDefaultPassthroughVert;
// Writes (0, 0, 0, 0): the fragment source of a converter base before its converter sets its own.
extern const ConverterShaderSource kDefaultNoOPFrag;
// Samplers i420Y_tex, i420U_tex, i420V_tex: BT.709 inverse (full range, no luma offset), then sRGB to linear.
extern const ConverterShaderSource kI420ToRGBAFrag;
// Samplers i420Y_tex, i420UV_tex (U in red, V in green): as kI420ToRGBAFrag.
extern const ConverterShaderSource kNV12ToRGBAFrag;
// Sampler rgba_tex, integer uniform convert_mat_index: linear to sRGB, then the Y (0), U (1) or V (2) row. Index 0
// writes (Y, 0, 0, 0); any other writes (row + 0.5, V + 0.5, 0, 0). One record per converter, the same text.
extern const ConverterShaderSource kRGBAToI420Frag;
extern const ConverterShaderSource kRGBAToNV12Frag;
// Sampler depth_tex, integer uniform is_uv: the depth as 24 bits, its middle, high and low byte as red, green and
// blue (no sRGB step), then the rows as above. One record per converter, the same text.
extern const ConverterShaderSource kDEPTHToI420Frag;
extern const ConverterShaderSource kDEPTHToNV12Frag;

}  // namespace qv::codec
