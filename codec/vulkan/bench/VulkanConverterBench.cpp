// bench_converters rows of the Vulkan converters: one conversion of the picture uploaded once, submitted and waited
// for (on lavapipe, the CPU does the GPU's work).
#include <memory>

#include <benchmark/benchmark.h>

#include "codec/bench/ConverterBench.h"
#include "codec/vulkan/VulkanFormatConverters.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace {

using namespace qv::codec;
using codecbench::kHeight;
using codecbench::kWidth;
namespace di = qv::graphics::DriverInterface;

// Measures how long the Vulkan converters take to turn an RGBA picture into I420 or NV12, from
// recording the draws to the fence that ends them. The template makes the surfaces and uploads
// random texels before the timed loop, so an iteration pays only for its fence, Convert, Flush and
// Wait. Flush has to follow Convert, which merely records, and Wait keeps one iteration's work
// from running into the next. The registered functions pair a converter with its target format;
// the two must match, because the format alone decides which planes are made.
template <typename Converter>
void RgbaToYuvVulkan(benchmark::State& state, TextureFormat targetFormat) {
    qvtest::VulkanGroup group;
    if (!group.Ok()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const auto& context = group.Context();
    const auto rgba = group.Surface(kWidth, kHeight, TextureFormat::RGBA8);
    auto upload = context->CreateTextureUploadTask();
    upload->Upload(rgba, codecbench::RandomRgba().data(), TextureFormat::RGBA8);
    (void)upload->Release();
    const bool nv12 = targetFormat == TextureFormat::NV12;
    // Chroma is half the size each way: one two-channel plane for NV12, or two one-channel planes
    // for I420.
    ImagePlanes planes{group.Surface(kWidth, kHeight, TextureFormat::R8),
                       group.Surface(kWidth / 2, kHeight / 2, nv12 ? TextureFormat::RG8 : TextureFormat::R8),
                       nv12 ? nullptr : group.Surface(kWidth / 2, kHeight / 2, TextureFormat::R8), nullptr};
    ImageBuffer source;
    InitImageBufferWithDeviceSurface(source, TextureFormat::RGBA8, {rgba, nullptr, nullptr, nullptr});
    ImageBuffer target;
    InitImageBufferWithDeviceSurface(target, targetFormat, planes);
    {
        Converter converter(context);
        for (auto _ : state) {
            const auto fence = context->CreateFenceResource({});
            if (!converter.Convert(source, target) || !context->Flush(fence, {}) || !fence->Wait()) {
                state.SkipWithError("the conversion failed");
            }
            (void)fence->Release();
        }
    }
    codecbench::ReportPixelRate(state);
}

void RgbaToI420Vulkan(benchmark::State& state) {
    RgbaToYuvVulkan<FormatConverterRGBAToI420GPUVulkan>(state, TextureFormat::I420);
}
// Wall time is what counts here: the thread sleeps in Wait while the conversion runs elsewhere,
// and its own CPU time would miss that work.
BENCHMARK(RgbaToI420Vulkan)->Name("RGBAToI420/Vulkan")->Unit(benchmark::kMillisecond)->UseRealTime();

void RgbaToNv12Vulkan(benchmark::State& state) {
    RgbaToYuvVulkan<FormatConverterRGBAToNV12GPUVulkan>(state, TextureFormat::NV12);
}
BENCHMARK(RgbaToNv12Vulkan)->Name("RGBAToNV12/Vulkan")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
