#version 450
#extension GL_GOOGLE_include_directive : require
// RGBA to one plane of I420 or NV12, chosen by the push constant (see PlaneOutput); the colour is sRGB-encoded
// before the weights apply.
#include "Conversion.glsl"
layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D rgba_tex;
layout(push_constant) uniform PushConstant {
    int convert_mat_index;
};

void main() {
    vec3 rgb = texture(rgba_tex, uv.xy).rgb;
    vec3 colour = vec3(CLtoCS(rgb.r), CLtoCS(rgb.g), CLtoCS(rgb.b));
    out_color = PlaneOutput(colour, convert_mat_index);
}
