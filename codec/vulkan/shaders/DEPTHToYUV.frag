#version 450
#extension GL_GOOGLE_include_directive : require
// Depth to one plane of I420 or NV12, chosen by the push constant (see PlaneOutput). The depth, as a 24-bit integer,
// is packed into a colour with its middle byte as red, its high byte as green and its low byte as blue.
#include "Conversion.glsl"
layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(push_constant) uniform pushConst {
    int is_uv;
};

void main() {
    float depth = clamp(texture(depth_tex, uv.xy).r, 0.0, 1.0);
    uint n = uint(depth * 16777215.0);
    vec3 colour = vec3(float((n & 0xFF00u) >> 8), float(n >> 16), float(n & 0xFFu)) / 255.0;
    out_color = PlaneOutput(colour, is_uv);
}
