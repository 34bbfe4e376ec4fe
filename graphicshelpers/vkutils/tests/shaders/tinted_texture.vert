#version 450
// A position and a texture coordinate per vertex (two 3-float attributes, stride 24), as the format converters
// lay out their vertices.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 textureCoordinate;
layout(location = 0) out vec2 fragmentCoordinate;

void main() {
    fragmentCoordinate = textureCoordinate.xy;
    gl_Position = vec4(position, 1.0);
}
