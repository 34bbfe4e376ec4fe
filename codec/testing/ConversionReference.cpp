/*
 * Computes in double precision what each conversion pass should give. A pass hands Render a
 * function for one texel; Render calls it with the normalised centre of each output texel, and the
 * function samples the inputs through Bilinear and writes its channels straight into the result.
 * Colour and depth sources share the YUV step in YuvOutput. Results stay unlimited until Byte
 * turns them into 8 bits, and no state is kept between calls.
 */
#include "codec/testing/ConversionReference.h"

#include <algorithm>
#include <cmath>

namespace qvtest {

namespace {

// A texture fetch with linear filtering and clamped edges at normalised (u, v) over texels given by `texel`.
template <typename Texel>
double Bilinear(uint32_t width, uint32_t height, double u, double v, Texel texel) {
    // Texel centres lie at half-integers, hence the shift. With width 4, u = 0.375 gives x = 1.0,
    // exactly texel 1, and u = 0.5 gives 1.5, halfway between texels 1 and 2.
    const double x = u * width - 0.5;
    const double y = v * height - 0.5;
    const double x0 = std::floor(x);
    const double y0 = std::floor(y);
    const double fx = x - x0;
    const double fy = y - y0;
    auto clamped = [](double value, uint32_t size) {
        // Limited while still a double, because x0 can be -1 at the left edge and converting a
        // negative double to unsigned is undefined. At u = 0 both columns become texel 0, so the
        // weights no longer matter. The size must be at least 1, or the bounds of the clamp cross.
        return static_cast<uint32_t>(std::clamp(value, 0.0, static_cast<double>(size) - 1.0));
    };
    const uint32_t xa = clamped(x0, width);
    const uint32_t xb = clamped(x0 + 1, width);
    const uint32_t ya = clamped(y0, height);
    const uint32_t yb = clamped(y0 + 1, height);
    const double top = texel(xa, ya) * (1 - fx) + texel(xb, ya) * fx;
    const double bottom = texel(xa, yb) * (1 - fx) + texel(xb, yb) * fx;
    return top * (1 - fy) + bottom * fy;
}

double SampleBytes(const BytePlane& plane, uint32_t channel, double u, double v, bool srgb) {
    return Bilinear(plane.width, plane.height, u, v, [&](uint32_t x, uint32_t y) {
        const double stored = plane.At(x, y, channel) / 255.0;
        // Decoding each texel before the blend matters: halfway between 0 and 255 this gives 0.5,
        // while decoding the blended value would give about 0.214.
        return srgb ? SrgbDecode(stored) : stored;
    });
}

double SampleDepth(const DepthPlane& plane, double u, double v) {
    return Bilinear(plane.width, plane.height, u, v, [&](uint32_t x, uint32_t y) {
        return static_cast<double>(plane.depths[size_t{y} * plane.width + x]);
    });
}

// Index 0 writes (Y, 0); any other writes (row + 0.5, V + 0.5).
void YuvOutput(double r, double g, double b, int index, uint32_t channels, double* out) {
    const double value = YuvRow(index, r, g, b);
    if (index == 0) {
        out[0] = value;
        if (channels > 1) {
            out[1] = 0.0;
        }
        return;
    }
    // Chroma is signed, so 0.5 moves it into the unsigned range: pure blue has U = 0.436 and is
    // written as 0.936. With two channels, index 1 gives U and V together, as NV12 stores them.
    out[0] = value + 0.5;
    if (channels > 1) {
        out[1] = YuvRow(2, r, g, b) + 0.5;
    }
}

template <typename PerTexel>
ExpectedPlane Render(uint32_t width, uint32_t height, uint32_t channels, PerTexel perTexel) {
    ExpectedPlane plane{width, height, channels, std::vector<double>(size_t{width} * height * channels)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The pointer leads into the plane's own storage, so the function must write no more
            // than `channels` values.
            perTexel((x + 0.5) / width, (y + 0.5) / height, &plane.values[(size_t{y} * width + x) * channels]);
        }
    }
    return plane;
}

}  // namespace

int ExpectedPlane::Byte(uint32_t x, uint32_t y, uint32_t channel) const {
    // Limiting comes first, so overshoot ends at 0 or 255 instead of leaving the byte range.
    // Halves round up: 0.5 becomes 127.5 and then 128.
    return static_cast<int>(std::lround(std::clamp(At(x, y, channel), 0.0, 1.0) * 255.0));
}

double SrgbToLinear(double c) {
    // Negative input, which the YUV matrix can produce, takes the linear branch and so never
    // reaches pow with a negative base.
    return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
}

double LinearToSrgb(double c) {
    if (c <= 0.0) {
        return 0.0;
    }
    if (c < 0.0031308) {
        return 12.92 * c;
    }
    if (c < 1.0) {
        // The exponent is the rounded 0.41666, where SrgbEncode uses 1 / 2.4, so the two differ
        // slightly; keep them apart.
        return 1.055 * std::pow(c, 0.41666) - 0.055;
    }
    return 1.0;
}

double SrgbDecode(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double SrgbEncode(double c) {
    c = std::clamp(c, 0.0, 1.0);
    return c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

double YuvRow(int index, double r, double g, double b) {
    // The Y row sums to 1 and both chroma rows to 0, so a grey input keeps its level as Y and has
    // no chroma. An index outside 0 to 2 takes the nearest row.
    static constexpr double kRows[3][3] = {
        {0.2126, 0.7152, 0.0722}, {-0.09991, -0.33609, 0.436}, {0.615, -0.55861, -0.05639}};
    const double* row = kRows[std::clamp(index, 0, 2)];
    return row[0] * r + row[1] * g + row[2] * b;
}

ExpectedPlane RgbaToYuvPass(const BytePlane& rgba, bool srgbSource, int index, uint32_t width, uint32_t height,
                            uint32_t channels) {
    return Render(width, height, channels, [&](double u, double v, double* out) {
        // The encode step runs for either kind of source. For an sRGB source it nearly undoes the
        // decoding, so a uniform colour keeps its stored level; otherwise a stored 0.5 rises to
        // about 0.735.
        const double r = LinearToSrgb(SampleBytes(rgba, 0, u, v, srgbSource));
        const double g = LinearToSrgb(SampleBytes(rgba, 1, u, v, srgbSource));
        const double b = LinearToSrgb(SampleBytes(rgba, 2, u, v, srgbSource));
        YuvOutput(r, g, b, index, channels, out);
    });
}

uint32_t PackDepth(double depth) {
    const float d = std::clamp(static_cast<float>(depth), 0.0f, 1.0f);
    // Truncates rather than rounds: depth 0.5 gives 8388607.5 and so 0x7FFFFF. Depth 1 gives
    // 0xFFFFFF, so the result always fits in 24 bits.
    return static_cast<uint32_t>(d * 16777215.0f);
}

ExpectedPlane DepthToYuvPass(const DepthPlane& depth, int index, uint32_t width, uint32_t height, uint32_t channels) {
    return Render(width, height, channels, [&](double u, double v, double* out) {
        // The depth is filtered first and packed afterwards; blending packed bytes would ignore
        // the carries between them. For 0x7FFFFF, green is 0x7F and red and blue are 0xFF.
        const uint32_t n = PackDepth(SampleDepth(depth, u, v));
        const double r = ((n & 0xFF00u) >> 8) / 255.0;
        const double g = (n >> 16) / 255.0;
        const double b = (n & 0xFFu) / 255.0;
        YuvOutput(r, g, b, index, channels, out);
    });
}

ExpectedPlane YuvToRgba(const BytePlane& y, const BytePlane& chroma, const BytePlane* vPlane, bool srgbTarget,
                        double chromaOffset) {
    return Render(y.width, y.height, 4, [&](double u, double v, double* out) {
        const double luma = SampleBytes(y, 0, u, v, false);
        // Chroma is sampled at the luma texel's normalised position, so a smaller chroma plane is
        // stretched by the filter. Subtracting 0.5 undoes the shift made in YuvOutput.
        const double cu = SampleBytes(chroma, 0, u, v, false) + chromaOffset - 0.5;
        const double cv =
            (vPlane != nullptr ? SampleBytes(*vPlane, 0, u, v, false) : SampleBytes(chroma, 1, u, v, false)) +
            chromaOffset - 0.5;
        const double rgb[3] = {luma + 1.28033 * cv, luma - 0.21482 * cu - 0.38059 * cv, luma + 2.12798 * cu};
        for (int c = 0; c < 3; ++c) {
            const double linear = SrgbToLinear(rgb[c]);
            // For an sRGB target the encoding brings the value back close to the matrix result,
            // limited to 0 ... 1; otherwise the linear value is kept, even outside that range.
            out[c] = srgbTarget ? SrgbEncode(linear) : linear;
        }
        out[3] = 1.0;
    });
}

}  // namespace qvtest
