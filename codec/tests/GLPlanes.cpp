/*
 * Carries test pictures from host memory to the GPU and back, and judges the result. The
 * generators build planes from a seed or a fixed texel, Upload puts them on surfaces, a test draws
 * into a surface from Target, and Download returns its bytes. PlaneWithin then compares these with
 * one or more reference planes, and PlaneMatches is the same check with a single reference. The
 * fixture's methods work through its GL context, while the generators and checks touch host memory
 * only.
 */
#include "codec/tests/GLPlanes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace codectest {

namespace {

// Describes host bytes by their channel count. Every count other than 1 and 2 is taken as four
// bytes per texel, so planes must have 1, 2 or 4 channels.
di::TextureFormat FormatOfChannels(uint32_t channels) {
    switch (channels) {
        case 1:
            return di::TextureFormat::R8;
        case 2:
            return di::TextureFormat::RG8;
        default:
            return di::TextureFormat::RGBA8;
    }
}

}  // namespace

// The host format comes from the plane's channels, not from the surface: an SRGBA8 surface is
// given its bytes labelled RGBA8, the counterpart of what Download does.
std::shared_ptr<di::SurfaceResource> GLPlanesTest::Upload(const BytePlane& plane, di::TextureFormat format) {
    auto surface = Surface(plane.width, plane.height, format);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return nothing and cannot be used
    // in a function that returns a value.
    EXPECT_NE(surface, nullptr);
    auto task = context_->CreateTextureUploadTask();
    EXPECT_TRUE(task->Upload(surface, plane.bytes.data(), FormatOfChannels(plane.channels)));
    task->Release();
    return surface;
}

std::shared_ptr<di::SurfaceResource> GLPlanesTest::Upload(const DepthPlane& plane) {
    auto surface = Surface(plane.width, plane.height, di::TextureFormat::Depth32F);
    EXPECT_NE(surface, nullptr);
    auto task = context_->CreateTextureUploadTask();
    EXPECT_TRUE(task->Upload(surface, plane.depths.data(), di::TextureFormat::Depth32F));
    task->Release();
    return surface;
}

std::shared_ptr<di::SurfaceResource> GLPlanesTest::Target(uint32_t width, uint32_t height, di::TextureFormat format) {
    auto surface = Surface(width, height, format);
    EXPECT_NE(surface, nullptr);
    return surface;
}

BytePlane GLPlanesTest::Download(const std::shared_ptr<di::SurfaceResource>& surface) {
    // Asking for RGBA8 gives the stored sRGB bytes without decoding, which is what the references
    // for sRGB targets are compared with.
    const di::TextureFormat format =
        surface->GetFormat() == di::TextureFormat::SRGBA8 ? di::TextureFormat::RGBA8 : surface->GetFormat();
    // Bytes per texel serve as the channel count, which holds for formats with one byte per
    // channel.
    BytePlane plane{surface->GetWidth(), surface->GetHeight(), di::BytesPerTexel(format), {}};
    plane.bytes.resize(size_t{plane.width} * plane.height * plane.channels);
    // Finished work only: the converters queue their passes and leave the waiting to the caller.
    glFinish();
    auto task = context_->CreateTextureDownloadTask();
    EXPECT_TRUE(task->Download(surface, plane.bytes.data(), format));
    task->Release();
    return plane;
}

::testing::AssertionResult PlaneMatches(const BytePlane& actual, const ExpectedPlane& expected, int tolerance) {
    return PlaneWithin(actual, {expected}, tolerance);
}

::testing::AssertionResult PlaneWithin(const BytePlane& actual, const std::vector<ExpectedPlane>& expected,
                                       int tolerance) {
    // Sizes are checked before any texel is read, because the loops below index every expected
    // plane with the actual plane's coordinates.
    for (const ExpectedPlane& plane : expected) {
        if (actual.width != plane.width || actual.height != plane.height) {
            return ::testing::AssertionFailure() << "plane of " << actual.width << "x" << actual.height << ", expected "
                                                 << plane.width << "x" << plane.height;
        }
    }
    // Only channels present on both sides are compared. The list of references must not be empty,
    // as its first plane is read here.
    const uint32_t channels = std::min(actual.channels, expected.front().channels);
    // Starting below zero makes the first texel count as the worst even when it matches. Later
    // ones replace it only when strictly worse, so the message names the first of equals.
    int worst = -1;
    std::ostringstream where;
    for (uint32_t y = 0; y < actual.height; ++y) {
        for (uint32_t x = 0; x < actual.width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                // The bounds start crossed over, so the first reference plane sets both.
                int low = 255;
                int high = 0;
                for (const ExpectedPlane& plane : expected) {
                    low = std::min(low, plane.Byte(x, y, c));
                    high = std::max(high, plane.Byte(x, y, c));
                }
                const int value = actual.At(x, y, c);
                // Distance to the range, 0 inside it. With low 100 and high 103, a value of 98
                // gives max(0, 2, -5) = 2, 105 gives 2 and 101 gives 0.
                const int difference = std::max({0, low - value, value - high});
                if (difference > worst) {
                    worst = difference;
                    where.str({});
                    where << "texel (" << x << ", " << y << ") channel " << c << ": " << value << ", expected " << low
                          << (high != low ? " to " + std::to_string(high) : std::string()) << " ("
                          << expected.front().At(x, y, c) * 255.0 << ")";
                }
            }
        }
    }
    if (worst > tolerance) {
        return ::testing::AssertionFailure() << "off by " << worst << " at " << where.str();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PlaneIs(const BytePlane& actual, std::vector<int> texel, int tolerance) {
    // Stops at the first texel that is off, unlike PlaneWithin. Channels beyond the given texel
    // values go unchecked, so three values leave the alpha of an RGBA plane out.
    for (uint32_t i = 0; i < actual.width * actual.height; ++i) {
        for (uint32_t c = 0; c < actual.channels && c < texel.size(); ++c) {
            const int value = actual.bytes[size_t{i} * actual.channels + c];
            if (std::abs(value - texel[c]) > tolerance) {
                return ::testing::AssertionFailure()
                       << "texel " << i << " channel " << c << " is " << value << ", expected " << texel[c];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

BytePlane RandomPlane(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    BytePlane plane{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
    for (uint8_t& byte : plane.bytes) {
        byte = static_cast<uint8_t>(random() & 0xFF);
    }
    return plane;
}

BytePlane UniformPlane(uint32_t width, uint32_t height, std::vector<uint8_t> texel) {
    BytePlane plane{width, height, static_cast<uint32_t>(texel.size()), {}};
    for (uint32_t i = 0; i < width * height; ++i) {
        plane.bytes.insert(plane.bytes.end(), texel.begin(), texel.end());
    }
    return plane;
}

BytePlane SmoothPlane(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    // The standard fixes the numbers of mt19937 but not how this distribution uses them, so the
    // waves may differ between standard libraries. The references are computed from the same
    // plane, so the comparison still holds.
    std::uniform_real_distribution<double> angle(0.0, 6.283185307);
    BytePlane plane{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
    // Channels are filled one after another from one generator, so channel 0 is the same for a
    // given size and seed however many channels follow.
    for (uint32_t c = 0; c < channels; ++c) {
        const double direction = angle(random);
        const double phase = angle(random);
        // In radians per texel, a wave of about 42 texels. The wave changes by at most 110 x 0.15
        // = 16.5 between neighbours, and the noise adds at most 8.
        const double frequency = 0.15;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const double wave = std::sin(frequency * (std::cos(direction) * x + std::sin(direction) * y) + phase);
                const double noise = static_cast<double>(random() % 9) - 4.0;
                // The sum stays between 128 - 114 = 14 and 128 + 114 = 242, so the clamp does not
                // flatten the wave; it guards the cast if the amplitudes are raised.
                plane.bytes[(size_t{y} * width + x) * channels + c] =
                    static_cast<uint8_t>(std::clamp(128.0 + 110.0 * wave + noise, 0.0, 255.0));
            }
        }
    }
    return plane;
}

DepthPlane SmoothDepths(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    DepthPlane plane{width, height, std::vector<float>(size_t{width} * height)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // A neighbour differs by 1 from its coordinate and by -1, 0 or 1 from the random bit,
            // so by 0 to 2 in all. A sixteenth of one step of j is 256 units, which leaves the low
            // byte at 128. Keep j at 4095 or less, or the depth passes 1.0.
            const uint32_t j = 1000 + x + y + static_cast<uint32_t>(random() % 2);
            // The extra half puts the depth in the middle of its 24-bit unit. Below 0.5 rounding
            // to float moves it by at most a quarter of a unit, so the integer part still ends in
            // 128. At j = 1000 the depth is about 0.2441.
            plane.depths[size_t{y} * width + x] = static_cast<float>((4096.0 * j + 128.5) / 16777215.0);
        }
    }
    return plane;
}

}  // namespace codectest
