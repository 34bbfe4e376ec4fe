/*
 * Helpers that check converted planes against references and that make input planes. The checks
 * return a gtest result whose message names a texel that is off, so a test can assert on them
 * directly. The generators depend only on their size, seed or texel arguments, so a failing case
 * can be repeated. ChromaRange supplies several references for one conversion, and PlaneWithin
 * accepts values anywhere between them.
 */
#include "codec/testing/PlaneChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

namespace qvtest {

::testing::AssertionResult PlaneMatches(const BytePlane& actual, const ExpectedPlane& expected, int tolerance) {
    return PlaneWithin(actual, {expected}, tolerance);
}

::testing::AssertionResult PlaneWithin(const BytePlane& actual, const std::vector<ExpectedPlane>& expected,
                                       int tolerance) {
    // Sizes are compared before any texel is read, because At does no bounds check.
    for (const ExpectedPlane& plane : expected) {
        if (actual.width != plane.width || actual.height != plane.height) {
            return ::testing::AssertionFailure() << "plane of " << actual.width << "x" << actual.height << ", expected "
                                                 << plane.width << "x" << plane.height;
        }
    }
    // The list must not be empty. Only channels that both sides have are compared, and every
    // further reference needs at least as many channels as this minimum.
    const uint32_t channels = std::min(actual.channels, expected.front().channels);
    // Starting below zero makes the first texel compared fill in the message even when it matches.
    // A plane without texels leaves -1, which passes for any tolerance from 0 up.
    int worst = -1;
    std::ostringstream where;
    for (uint32_t y = 0; y < actual.height; ++y) {
        for (uint32_t x = 0; x < actual.width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                // The bounds start crossed, so the first reference sets both of them.
                int low = 255;
                int high = 0;
                for (const ExpectedPlane& plane : expected) {
                    low = std::min(low, plane.Byte(x, y, c));
                    high = std::max(high, plane.Byte(x, y, c));
                }
                const int value = actual.At(x, y, c);
                // Distance to the nearer end of the range, 0 inside it: with 100 to 103 expected,
                // 98 and 105 are both off by 2 and 101 is off by 0.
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
    for (uint32_t i = 0; i < actual.width * actual.height; ++i) {
        // Channels beyond the given texel are not checked, so a shorter texel tests only the
        // leading channels.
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
    // The C++ standard fixes this engine's sequence, so a seed gives the same bytes with any
    // standard library.
    std::mt19937 random(seed);
    BytePlane plane{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
    for (uint8_t& byte : plane.bytes) {
        byte = static_cast<uint8_t>(random() & 0xFF);
    }
    return plane;
}

BytePlane UniformPlane(uint32_t width, uint32_t height, std::vector<uint8_t> texel) {
    // The length of the texel sets the channel count; the bytes start empty and grow by one texel
    // at a time.
    BytePlane plane{width, height, static_cast<uint32_t>(texel.size()), {}};
    for (uint32_t i = 0; i < width * height; ++i) {
        plane.bytes.insert(plane.bytes.end(), texel.begin(), texel.end());
    }
    return plane;
}

BytePlane SmoothPlane(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    // Angles up to a full turn. Unlike the engine, the distribution's algorithm is left to the
    // library, so the same seed may give another plane elsewhere.
    std::uniform_real_distribution<double> angle(0.0, 6.283185307);
    BytePlane plane{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
    for (uint32_t c = 0; c < channels; ++c) {
        const double direction = angle(random);
        const double phase = angle(random);
        const double frequency = 0.15;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // A sine wave running in a random direction for each channel. At 0.15 radians per
                // texel a period is about 42 texels, so neighbours differ by at most about 16.5
                // levels before noise.
                const double wave = std::sin(frequency * (std::cos(direction) * x + std::sin(direction) * y) + phase);
                // Noise from -4 to 4; the cast comes before the subtraction because the unsigned
                // remainder would wrap below zero. Together with the wave, values stay within 14
                // to 242.
                const double noise = static_cast<double>(random() % 9) - 4.0;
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
            const uint32_t j = 1000 + x + y + static_cast<uint32_t>(random() % 2);
            // Makes the packed depth j * 4096 + 128: j = 1000 gives 0x3E8080. The extra half keeps
            // the value away from an integer edge, where a small float error would change the
            // truncated result. Blends with weights in sixteenths shift it by multiples of 256, so
            // the low byte holds still. Width plus height may reach 3096 before j passes 4095 and
            // the depth could exceed 1.
            plane.depths[size_t{y} * width + x] = static_cast<float>((4096.0 * j + 128.5) / 16777215.0);
        }
    }
    return plane;
}

DepthPlane BlockDepths(uint32_t width, uint32_t height, uint32_t seed) {
    DepthPlane plane{width, height, std::vector<float>(size_t{width} * height)};
    const uint32_t start = std::mt19937(seed)() & 0xFFFFFFu;
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t column = 0; column < width; ++column) {
            // Integer division gives each 2x2 block one value, so a half-size output, sampling at
            // block centres, blends four equal depths and no packed byte is disturbed. With start
            // 0, column 3 and row 2 give 263 + 9973 = 10236. The mask wraps the sum to 24 bits,
            // which a float holds exactly.
            const uint32_t n = (start + column / 2 * 263u + row / 2 * 9973u) & 0xFFFFFFu;
            plane.depths[size_t{row} * width + column] = static_cast<float>(n) / 16777215.0f;
        }
    }
    return plane;
}

std::vector<ExpectedPlane> ChromaRange(const BytePlane& y, const BytePlane& chroma, const BytePlane* vPlane,
                                       bool srgb) {
    // Raising both chroma samples lifts red and blue but lowers green, so neither end is the lower
    // bound for every channel; PlaneWithin takes the minimum and maximum per channel. The first
    // entry is also the one whose unrounded value its message prints.
    return {YuvToRgba(y, chroma, vPlane, srgb, -1.0 / 255.0), YuvToRgba(y, chroma, vPlane, srgb),
            YuvToRgba(y, chroma, vPlane, srgb, 1.0 / 255.0)};
}

}  // namespace qvtest
