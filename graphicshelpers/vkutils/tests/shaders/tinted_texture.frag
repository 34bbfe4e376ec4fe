#version 450
// The texel of binding 1, times the tint of the uniform buffer at binding 0, times the push-constant scale.
layout(location = 0) in vec2 fragmentCoordinate;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform Tint {
    vec4 tint;
};
layout(set = 0, binding = 1) uniform sampler2D source;
layout(push_constant) uniform Scale {
    float scale;
};

void main() {
    colour = texture(source, fragmentCoordinate) * tint * scale;
}
