// The CPU converters next to libyuv's conversions of the same pictures.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "codec/FormatConvertersCPU.h"
#include "codec/bench/ConverterBench.h"

namespace {

using namespace qv::codec;
using codecbench::kHeight;
using codecbench::kWidth;

// 1280 x 1920 gives 2457600 luma bytes and 640 x 960 gives 614400 for each chroma plane, together
// the 3686400 bytes that an I420 ImageBuffer of this size reports.
constexpr int kLumaSize = int(kWidth * kHeight);
constexpr int kChromaSize = int(kWidth / 2 * (kHeight / 2));

void RgbaToI420Cpu(benchmark::State& state) {
    // A copy of the shared picture, because ImageBuffer::data points to mutable bytes.
    std::vector<uint8_t> rgba = codecbench::RandomRgba();
    ImageBuffer source;
    InitImageBufferWithHostMemory(source, kWidth, kHeight, TextureFormat::RGBA8, rgba.data());
    ImageBuffer target;
    // Described with a null pointer first to learn the size; the memory is attached once it is
    // allocated, before the timed loop.
    InitImageBufferWithHostMemory(target, kWidth, kHeight, TextureFormat::I420, nullptr);
    std::vector<uint8_t> planes(target.size);
    target.data = planes.data();
    FormatConverterRGBAToI420CPU converter;
    for (auto _ : state) {
        // Convert describes the target anew with the same size, format and pointer, so each
        // iteration starts from the same state. The two benchmark calls keep the compiler from
        // discarding the result and the plane writes.
        benchmark::DoNotOptimize(converter.Convert(source, target));
        benchmark::ClobberMemory();
    }
    codecbench::ReportPixelRate(state);
}
BENCHMARK(RgbaToI420Cpu)->Name("RGBAToI420/CPU")->Unit(benchmark::kMillisecond);

void RgbaToI420Libyuv(benchmark::State& state) {
    std::vector<uint8_t> rgba = codecbench::RandomRgba();
    std::vector<uint8_t> planes(kLumaSize + 2 * kChromaSize);
    uint8_t* y = planes.data();
    uint8_t* u = y + kLumaSize;
    uint8_t* v = u + kChromaSize;
    for (auto _ : state) {
        // libyuv names its formats by the word's value, high byte first, so its ABGR is R, G, B, A
        // in memory, the order the CPU converter reads. Strides are in bytes, hence four times the
        // width for the source.
        benchmark::DoNotOptimize(libyuv::ABGRToI420(rgba.data(), int(kWidth * 4), y, int(kWidth), u, int(kWidth / 2), v,
                                                    int(kWidth / 2), int(kWidth), int(kHeight)));
        benchmark::ClobberMemory();
    }
    codecbench::ReportPixelRate(state);
}
BENCHMARK(RgbaToI420Libyuv)->Name("RGBAToI420/libyuv")->Unit(benchmark::kMillisecond);

void RgbaToNv12Libyuv(benchmark::State& state) {
    std::vector<uint8_t> rgba = codecbench::RandomRgba();
    std::vector<uint8_t> planes(kLumaSize + 2 * kChromaSize);
    uint8_t* y = planes.data();
    uint8_t* uv = y + kLumaSize;
    for (auto _ : state) {
        // The interleaved chroma stride is the full width: 640 pairs of two bytes make 1280.
        benchmark::DoNotOptimize(libyuv::ABGRToNV12(rgba.data(), int(kWidth * 4), y, int(kWidth), uv, int(kWidth),
                                                    int(kWidth), int(kHeight)));
        benchmark::ClobberMemory();
    }
    codecbench::ReportPixelRate(state);
}
BENCHMARK(RgbaToNv12Libyuv)->Name("RGBAToNV12/libyuv")->Unit(benchmark::kMillisecond);

}  // namespace
