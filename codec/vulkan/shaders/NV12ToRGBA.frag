#version 450
#extension GL_GOOGLE_include_directive : require
// A luma plane and an interleaved chroma plane (U in red, V in green) to linear RGBA.
#include "Conversion.glsl"
layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D i420Y_tex;
layout(set = 0, binding = 2) uniform sampler2D i420UV_tex;

void main() {
    float y = texture(i420Y_tex, uv.xy).r;
    vec2 chroma = texture(i420UV_tex, uv.xy).rg - vec2(0.5, 0.5);
    out_color = YuvToLinearRgba(y, chroma.x, chroma.y);
}
