// What the rows of bench_converters share: the picture size, its pixels and the rate they report. Each converter
// family adds its rows in a source file of its own; each row is named "<conversion>/<converter>".
#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace codecbench {

// Two eye layers of 1280 x 960 stacked, as the encoder takes them.
inline constexpr uint32_t kWidth = 1280;
inline constexpr uint32_t kHeight = 1920;

// A picture of random RGBA pixels of that size (the same in every run).
const std::vector<uint8_t>& RandomRgba();

// Reports the rate of the pixels converted, as "Mpx/s".
void ReportPixelRate(benchmark::State& state);

}  // namespace codecbench
