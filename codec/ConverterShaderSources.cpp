#include "codec/ConverterShaderSources.h"

#include <initializer_list>

namespace qv::codec {

namespace {

// GLSL 4.00 core has no precision qualifiers of its own: the macros let sources written with them compile.
constexpr const char* kHeader = R"(#version 400 core
#define lowp
#define mediump
#define highp
)";

constexpr const char* kFragmentInterface = R"(
in vec3 uv;
layout(location = 0) out vec4 out_color;
)";

// sRGB-encoded channel to linear.
constexpr const char* kSrgbToLinear = R"(
float CStoCL(float c) {
    return c > 0.04045 ? pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
}
)";

// Linear channel to sRGB-encoded, limited to 0 ... 1.
constexpr const char* kLinearToSrgb = R"(
float CLtoCS(float c) {
    if (c <= 0.0) {
        return 0.0;
    }
    if (c < 0.0031308) {
        return 12.92 * c;
    }
    if (c < 1.0) {
        return 1.055 * pow(c, 0.41666) - 0.055;
    }
    return 1.0;
}
)";

// The Y, U and V rows (BT.709 luma weights, analog U/V scale). Index 0 gives (Y, 0, 0, 0); 1 and 2 give their row
// plus 0.5 in red and V plus 0.5 in green, so that one pass fills a U or V plane (red) or the UV plane of NV12.
constexpr const char* kRgbToYuv = R"(
const vec3 kYuvRows[3] = vec3[3](vec3(0.2126, 0.7152, 0.0722),
                                 vec3(-0.09991, -0.33609, 0.436),
                                 vec3(0.615, -0.55861, -0.05639));

vec4 YuvOutput(vec3 c, int index) {
    int row = clamp(index, 0, 2);
    float value = dot(c, kYuvRows[row]);
    if (row == 0) {
        return vec4(value, 0.0, 0.0, 0.0);
    }
    return vec4(value + 0.5, dot(c, kYuvRows[2]) + 0.5, 0.0, 0.0);
}
)";

// BT.709 inverse on y and the centred u, v, each channel then taken from sRGB to linear.
constexpr const char* kYuvToRgba = R"(
vec4 YuvToRgba(float y, float u, float v) {
    float r = y + 1.28033 * v;
    float g = y - 0.21482 * u - 0.38059 * v;
    float b = y + 2.12798 * u;
    return vec4(CStoCL(r), CStoCL(g), CStoCL(b), 1.0);
}
)";

ConverterShaderSource Fragment(const char* name, std::initializer_list<const char*> parts) {
    std::string source = std::string(kHeader) + kFragmentInterface;
    for (const char* part : parts) {
        source += part;
    }
    return {name, source, GL_FRAGMENT_SHADER};
}

constexpr const char* kI420Main = R"(
uniform sampler2D i420Y_tex;
uniform sampler2D i420U_tex;
uniform sampler2D i420V_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    float u = texture(i420U_tex, uv.xy).r - 0.5;
    float v = texture(i420V_tex, uv.xy).r - 0.5;
    out_color = YuvToRgba(y, u, v);
}
)";

constexpr const char* kNV12Main = R"(
uniform sampler2D i420Y_tex;
uniform sampler2D i420UV_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    vec2 uvSample = texture(i420UV_tex, uv.xy).rg - vec2(0.5, 0.5);
    out_color = YuvToRgba(y, uvSample.x, uvSample.y);
}
)";

constexpr const char* kRgbaMain = R"(
uniform sampler2D rgba_tex;
uniform int convert_mat_index;

void main() {
    vec3 c = texture(rgba_tex, uv.xy).rgb;
    c = vec3(CLtoCS(c.r), CLtoCS(c.g), CLtoCS(c.b));
    out_color = YuvOutput(c, convert_mat_index);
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
    out_color = YuvOutput(c, is_uv);
}
)";

}  // namespace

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

const ConverterShaderSource kI420ToRGBAFrag = Fragment("I420ToRGBA.frag", {kSrgbToLinear, kYuvToRgba, kI420Main});
const ConverterShaderSource kNV12ToRGBAFrag = Fragment("NV12ToRGBA.frag", {kSrgbToLinear, kYuvToRgba, kNV12Main});
const ConverterShaderSource kRGBAToI420Frag = Fragment("RGBAToI420NV12.frag", {kLinearToSrgb, kRgbToYuv, kRgbaMain});
const ConverterShaderSource kRGBAToNV12Frag = Fragment("RGBAToI420NV12.frag", {kLinearToSrgb, kRgbToYuv, kRgbaMain});
const ConverterShaderSource kDEPTHToI420Frag = Fragment("DEPTHToI420NV12.frag", {kRgbToYuv, kDepthMain});
const ConverterShaderSource kDEPTHToNV12Frag = Fragment("DEPTHToI420NV12.frag", {kRgbToYuv, kDepthMain});

}  // namespace qv::codec
