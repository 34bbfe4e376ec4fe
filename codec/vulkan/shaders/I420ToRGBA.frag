#version 450
#extension GL_GOOGLE_include_directive : require
// Three planes (Y, U, V in the red channel of each) to linear RGBA.
#include "Conversion.glsl"
layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D i420Y_tex;
layout(set = 0, binding = 2) uniform sampler2D i420U_tex;
layout(set = 0, binding = 3) uniform sampler2D i420V_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    float u = texture(i420U_tex, uv.xy).r - 0.5;
    float v = texture(i420V_tex, uv.xy).r - 0.5;
    out_color = YuvToLinearRgba(y, u, v);
}
