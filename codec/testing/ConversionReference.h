// A float reference of the GPU converters' arithmetic, for tests: each output texel computed in double precision
// from the same formulas as the conversion shaders, with the inputs sampled as a texture unit samples them (linear
// filtering, clamped edges, texel centres at half-integers). Tests compare a converter's 8-bit output with
// round(255 * reference) within one or two steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

// Texels of one plane as stored: rows in the order of the texture's rows, `channels` bytes per texel (or floats for
// depth, see DepthPlane).
struct BytePlane {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 1;
    std::vector<uint8_t> bytes;

    uint8_t At(uint32_t x, uint32_t y, uint32_t channel) const {
        return bytes[(size_t{y} * width + x) * channels + channel];
    }
};

struct DepthPlane {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> depths;
};

// Expected output texels: `channels` values in 0 ... 1 per texel (not yet limited), rows as in the planes.
struct ExpectedPlane {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 1;
    std::vector<double> values;

    double At(uint32_t x, uint32_t y, uint32_t channel) const {
        return values[(size_t{y} * width + x) * channels + channel];
    }
    // The 8-bit value a unorm target stores: limited to 0 ... 1, scaled by 255 and rounded.
    int Byte(uint32_t x, uint32_t y, uint32_t channel) const;
};

// The shaders' sRGB steps (CStoCL and CLtoCS), and the exact curves that sRGB textures and framebuffers use.
double SrgbToLinear(double c);
double LinearToSrgb(double c);
double SrgbDecode(double c);
double SrgbEncode(double c);

// The BT.709 rows with the analog U/V scale: index 0 Y, 1 U, 2 V.
double YuvRow(int index, double r, double g, double b);

// RGBA (4 channels) to one output plane of `width` x `height` with `channels` (1 or 2) channels: the pass with
// `index` (0 Y, 1 U, 2 V). `srgbSource`: the texels are sRGB-encoded, decoded by the texture unit before filtering.
ExpectedPlane RgbaToYuvPass(const BytePlane& rgba, bool srgbSource, int index, uint32_t width, uint32_t height,
                            uint32_t channels);

// Depth to one output plane: the depth packed into three bytes (green high, red middle, blue low), then the pass.
ExpectedPlane DepthToYuvPass(const DepthPlane& depth, int index, uint32_t width, uint32_t height, uint32_t channels);

// Planar YUV to RGBA at the size of the Y plane. `chroma` holds either one plane with U in channel 0 and V in
// channel 1 (NV12), or the U plane, with `vPlane` the V plane (I420). `srgbTarget`: the target encodes on write.
// `chromaOffset` is added to both filtered chroma samples: a texture unit filters 8-bit texels to about 8 bits, and
// the formulas multiply a step of blue's chroma by up to 2.13 and the sRGB step by up to 2.4 again, so tests bound
// the output by the references one chroma step either side (see ExpectedRange).
ExpectedPlane YuvToRgba(const BytePlane& y, const BytePlane& chroma, const BytePlane* vPlane, bool srgbTarget,
                        double chromaOffset = 0.0);

// The 24-bit integer that the depth shader makes of a depth, in single precision as the GPU computes it.
uint32_t PackDepth(double depth);

}  // namespace qvtest
