/*
 * Assembles the GLSL text for the converters' programs once, as namespace-scope records, before
 * any converter compiles them. Fragment joins a shared header, the stage interface and the colour
 * arithmetic with a main function; the vertex source takes just the header. FormatConverterGPU
 * keeps pointers to these strings rather than copies, so the records must outlive the converters
 * that use them.
 */
#include "codec/gl/ConverterShaderSources.h"

#include <initializer_list>

#include "text/Conversion.glsl.h"

namespace qv::codec {

namespace {

// GLSL 4.00 core has no precision qualifiers of its own: the macros let sources written with them compile.
constexpr const char* kHeader = R"(#version 400 core
#define lowp
#define mediump
#define highp
)";

// `uv` must match the vertex stage's output in name and type, or the program doesn't link.
constexpr const char* kFragmentInterface = R"(
in vec3 uv;
layout(location = 0) out vec4 out_color;
)";

// The order matters: #version has to lead the source, and the shared functions must be declared
// before the main that calls them.
ConverterShaderSource Fragment(const char* name, std::initializer_list<const char*> parts) {
    std::string source = std::string(kHeader) + kFragmentInterface + Conversion_glsl_text;
    for (const char* part : parts) {
        source += part;
    }
    return {name, source, GL_FRAGMENT_SHADER};
}

// Subtracting 0.5 recentres the chroma; a stored byte 128 reads as 128/255, about 0.502, and so
// becomes about 0.002.
constexpr const char* kI420Main = R"(
uniform sampler2D i420Y_tex;
uniform sampler2D i420U_tex;
uniform sampler2D i420V_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    float u = texture(i420U_tex, uv.xy).r - 0.5;
    float v = texture(i420V_tex, uv.xy).r - 0.5;
    out_color = YuvToLinearRgba(y, u, v);
}
)";

constexpr const char* kNV12Main = R"(
uniform sampler2D i420Y_tex;
uniform sampler2D i420UV_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    vec2 uvSample = texture(i420UV_tex, uv.xy).rg - vec2(0.5, 0.5);
    out_color = YuvToLinearRgba(y, uvSample.x, uvSample.y);
}
)";

// One text serves both layouts: at index 1 red carries U and green V; an R8 plane keeps the red
// alone, an RG8 plane both.
constexpr const char* kRgbaMain = R"(
uniform sampler2D rgba_tex;
uniform int convert_mat_index;

void main() {
    vec3 c = texture(rgba_tex, uv.xy).rgb;
    c = vec3(CLtoCS(c.r), CLtoCS(c.g), CLtoCS(c.b));
    out_color = PlaneOutput(c, convert_mat_index);
}
)";

// The depth (0 ... 1) as a 24-bit integer n; green takes its high byte, red its middle byte, blue its low byte.
constexpr const char* kDepthMain = R"(
uniform sampler2D depth_tex;
uniform int is_uv;

void main() {
    float d = clamp(texture(depth_tex, uv.xy).r, 0.0, 1.0);
    uint n = uint(d * 16777215.0);
    vec3 c = vec3(float((n & 0xFF00u) >> 8u), float(n >> 16u), float(n & 0xFFu)) / 255.0;
    out_color = PlaneOutput(c, is_uv);
}
)";

}  // namespace

// Locations 0 and 1 are the attribute indices that Draw feeds from the quad's buffer.
const ConverterShaderSource kDefaultPassthroughVert{"DefaultPassthrough.vert", std::string(kHeader) + R"(
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_uv;
out vec3 uv;

void main() {
    uv = in_uv;
    gl_Position = vec4(in_position, 1.0);
}
)",
                                                    GL_VERTEX_SHADER};

const ConverterShaderSource kDefaultNoOPFrag = Fragment("DefaultNoOP.frag", {R"(
void main() {
    out_color = vec4(0.0, 0.0, 0.0, 0.0);
}
)"});

const ConverterShaderSource kI420ToRGBAFrag = Fragment("I420ToRGBA.frag", {kI420Main});
const ConverterShaderSource kNV12ToRGBAFrag = Fragment("NV12ToRGBA.frag", {kNV12Main});
const ConverterShaderSource kRGBAToI420Frag = Fragment("RGBAToI420NV12.frag", {kRgbaMain});
const ConverterShaderSource kRGBAToNV12Frag = Fragment("RGBAToI420NV12.frag", {kRgbaMain});
// Depth 0.5 gives n = 8388607 (0x7FFFFF), hence red 255, green 127 and blue 255, each divided by
// 255.
const ConverterShaderSource kDEPTHToI420Frag = Fragment("DEPTHToI420NV12.frag", {kDepthMain});
const ConverterShaderSource kDEPTHToNV12Frag = Fragment("DEPTHToI420NV12.frag", {kDepthMain});

}  // namespace qv::codec
