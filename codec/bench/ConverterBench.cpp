/*
 * Generates one seeded random picture on first use and shares it between callers, turns iteration
 * counts into a pixel rate, and supplies the main function that runs the registered benchmarks.
 */
#include "codec/bench/ConverterBench.h"

#include <random>

namespace codecbench {

const std::vector<uint8_t>& RandomRgba() {
    static const std::vector<uint8_t> pixels = [] {
        std::mt19937 random(7);
        std::vector<uint8_t> bytes(size_t{kWidth} * kHeight * 4);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        return bytes;
    }();
    return pixels;
}

void ReportPixelRate(benchmark::State& state) {
    // 2.4576 for 1280 x 1920.
    const double megapixels = double{kWidth} * kHeight / 1e6;
    state.counters["Mpx/s"] = benchmark::Counter(megapixels * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace codecbench

BENCHMARK_MAIN();
