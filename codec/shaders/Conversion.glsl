// The codec's colour arithmetic, shared by the OpenGL and the Vulkan conversion shaders: ITU-R BT.709 weights
// with the analog U/V scale, full range, and the sRGB transfer steps. Plain GLSL: no version, no bindings.

// Luma, U and V weights of (R, G, B).
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);
const vec3 kUWeights = vec3(-0.09991, -0.33609, 0.436);
const vec3 kVWeights = vec3(0.615, -0.55861, -0.05639);

// sRGB-encoded to linear.
float CStoCL(float c) {
    return c > 0.04045 ? pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
}

// Linear to sRGB-encoded.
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

// The weights by pass index: 0 luma, 1 U, any other V.
vec3 WeightsOf(int index) {
    return index == 0 ? kLumaWeights : (index == 1 ? kUWeights : kVWeights);
}

// Full-range YUV (chroma centred on 0) to RGB, then linear, alpha 1.
vec4 YuvToLinearRgba(float y, float u, float v) {
    vec3 rgb = vec3(y + 1.28033 * v, y - 0.21482 * u - 0.38059 * v, y + 2.12798 * u);
    return vec4(CStoCL(rgb.r), CStoCL(rgb.g), CStoCL(rgb.b), 1.0);
}

// One pass of a planar output: index 0 writes luma to red; 1 writes U + 0.5 to red and V + 0.5 to green (the U plane,
// or the interleaved chroma plane); 2 writes V + 0.5 to both (the V plane).
vec4 PlaneOutput(vec3 colour, int index) {
    float value = dot(colour, WeightsOf(index));
    if (index == 0) {
        return vec4(value, 0.0, 0.0, 0.0);
    }
    return vec4(value + 0.5, dot(colour, kVWeights) + 0.5, 0.0, 0.0);
}
