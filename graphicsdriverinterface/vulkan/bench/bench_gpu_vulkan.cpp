// The Vulkan back end's transfers of one frame (2 views of 1280 x 960 RGBA8: 9.8 MB) in bytes per second, next to
// memcpy of the same bytes in the same run: a surface-to-surface copy (recorded, flushed, waited for), an upload and
// a download through a task. Then the cost of one task's fence round trip (a fence made and imported into every
// context of the group, a flush, the wait, its release) with 1, 2 and 4 contexts in the group.
//
// Run it on lavapipe like the tests: VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace {

using namespace qv::graphics::DriverInterface;
using Group = qvtest::VulkanGroup;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 960;
constexpr uint32_t kViews = 2;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * kViews * 4;

// Submits what is recorded and waits for it, as the tasks do.
bool FlushAndWait(VulkanRenderDeviceContext& context) {
    auto fence = context.CreateFenceResource({});
    const bool done = fence && context.Flush(fence, {}) && fence->Wait();
    if (fence) {
        (void)fence->Release();
    }
    return done;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> source(kFrameBytes, 1);
    std::vector<uint8_t> destination(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SurfaceCopy(benchmark::State& state) {
    Group group(1);
    auto source =
        group.Ok() ? group.Context()->CreateSurfaceResource(kWidth, kHeight, TextureFormat::RGBA8, kViews) : nullptr;
    auto destination =
        group.Ok() ? group.Context()->CreateSurfaceResource(kWidth, kHeight, TextureFormat::RGBA8, kViews) : nullptr;
    if (!source || !destination) {
        state.SkipWithError("no Vulkan surfaces");
        return;
    }
    for (auto _ : state) {
        if (!destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, kWidth, kHeight, kViews) ||
            !FlushAndWait(*group.Context())) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
    (void)source->Release();
    (void)destination->Release();
}
BENCHMARK(BM_SurfaceCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

template <bool Upload>
void BM_Transfer(benchmark::State& state) {
    Group group(1);
    auto surface =
        group.Ok() ? group.Context()->CreateSurfaceResource(kWidth, kHeight, TextureFormat::RGBA8, kViews) : nullptr;
    if (!surface) {
        state.SkipWithError("no Vulkan surface");
        return;
    }
    auto upload = group.Context()->CreateTextureUploadTask();
    auto download = group.Context()->CreateTextureDownloadTask();
    std::vector<uint8_t> host(kFrameBytes, 7);
    upload->Upload(surface, host.data(), TextureFormat::RGBA8);
    for (auto _ : state) {
        const bool done = Upload ? upload->Upload(surface, host.data(), TextureFormat::RGBA8)
                                 : download->Download(surface, host.data(), TextureFormat::RGBA8);
        if (!done) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
    (void)upload->Release();
    (void)download->Release();
    (void)surface->Release();
}
BENCHMARK(BM_Transfer<true>)->Name("BM_Upload")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transfer<false>)->Name("BM_Download")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FenceRoundTrip(benchmark::State& state) {
    Group group(static_cast<size_t>(state.range(0)));
    if (!group.Ok()) {
        state.SkipWithError("no Vulkan group");
        return;
    }
    for (auto _ : state) {
        if (!FlushAndWait(*group.Context())) {
            state.SkipWithError("fence round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_FenceRoundTrip)->ArgName("contexts")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
