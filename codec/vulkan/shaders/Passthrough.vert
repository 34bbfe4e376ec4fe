#version 450
// The full-screen quad of the format converters: position as given, the texture coordinate passed on. The uniform
// block at binding 0 belongs to the converters' descriptor layout; nothing reads it.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_uv;
layout(location = 0) out vec3 uv;
layout(set = 0, binding = 0) uniform UniformBufferObject {
    int convert_mat_index;
};

void main() {
    uv = in_uv;
    gl_Position = vec4(in_position, 1.0);
}
