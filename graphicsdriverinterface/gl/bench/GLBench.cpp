// Transfers of one frame of the window's two eyes (a 2 x 1280 x 960 RGBA8 surface) through the OpenGL back end on
// the machine's OpenGL driver: upload, download and a surface-to-surface copy, each until the driver has finished
// (glFinish), next to a memcpy of the same bytes in the same run (the physical reference). Rates in GB/s (10^9).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <glad/gl.h>

#include <benchmark/benchmark.h>

#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace {

namespace di = qv::graphics::DriverInterface;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 960;
constexpr uint32_t kLayers = 2;
// 1280 x 960 x 2 x 4 = 9830400 bytes, the amount each benchmark moves per iteration.
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * kLayers * 4;

// Called after the timed loop, when the iteration count is final. kIsRate divides the total by the
// elapsed time: 100 iterations move 0.98304 GB, which in 0.1 s reports about 9.8 GB/s.
void ReportRate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
    state.counters["GB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrameBytes / 1e9, benchmark::Counter::kIsRate);
}

// A headless context standing for the window's, wrapped as the application wraps it, with two frame surfaces.
class Frame {
public:
    Frame() {
        standIn_ = qvtest::MakeWindowStandIn();
        context_ = standIn_.context;
        // Leaves source null, which is how Ready and the destructor learn that nothing was made.
        if (!context_) {
            return;
        }
        source = context_->CreateSurfaceResource(kWidth, kHeight, di::TextureFormat::RGBA8, kLayers);
        destination = context_->CreateSurfaceResource(kWidth, kHeight, di::TextureFormat::RGBA8, kLayers);
        upload = context_->CreateTextureUploadTask();
        download = context_->CreateTextureDownloadTask();
        host.assign(kFrameBytes, 0);
        for (size_t i = 0; i < host.size(); ++i) {
            // The cast keeps the low byte, so i = 37 gives 259 and stores 3. As 7 is odd, all 256
            // byte values appear before the pattern repeats.
            host[i] = static_cast<uint8_t>(i * 7);
        }
        upload->Upload(source, host.data(), di::TextureFormat::RGBA8);
        // Finishes the first upload here, so that its cost does not run into the first timed
        // iteration.
        glFinish();
    }
    ~Frame() {
        // The surfaces are released before the context they were made in.
        if (source) {
            (void)source->Release();
            (void)destination->Release();
            (void)context_->Release();
        }
    }
    bool Ready() const { return source != nullptr && destination != nullptr; }

    std::shared_ptr<di::SurfaceResource> source;
    std::shared_ptr<di::SurfaceResource> destination;
    std::shared_ptr<di::TextureUploadTask> upload;
    std::shared_ptr<di::TextureDownloadTask> download;
    std::vector<uint8_t> host;

private:
    qvtest::WindowStandIn standIn_;
    std::shared_ptr<di::RenderDeviceContext> context_;
};

// Built on the first call and shared by the OpenGL benchmarks, so setup happens once and outside
// their timed loops. A failed setup is kept as well, and each of them then skips.
Frame& TheFrame() {
    static Frame frame;
    return frame;
}

void BM_Memcpy(benchmark::State& state) {
    // Both buffers are filled up front, so that first-touch page faults stay out of the timing.
    std::vector<uint8_t> from(kFrameBytes, 1);
    std::vector<uint8_t> to(kFrameBytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        // This and the clobber below keep the compiler from dropping a copy whose result is never
        // read.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    ReportRate(state);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
    Frame& frame = TheFrame();
    if (!frame.Ready()) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state) {
        frame.upload->Upload(frame.destination, frame.host.data(), di::TextureFormat::RGBA8);
        // OpenGL may return before the work is done; without this the loop could time little more
        // than the queueing of commands.
        glFinish();
    }
    ReportRate(state);
}
// Wall-clock time, because work done by the GPU or by driver threads does not show in this
// thread's CPU time.
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
    Frame& frame = TheFrame();
    if (!frame.Ready()) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state) {
        // Reading into host memory returns once the bytes are there, so no glFinish is needed. It
        // overwrites host with the pattern that source was filled from, which leaves the upload
        // benchmark's data as it was.
        frame.download->Download(frame.source, frame.host.data(), di::TextureFormat::RGBA8);
        benchmark::ClobberMemory();
    }
    ReportRate(state);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SurfaceCopy(benchmark::State& state) {
    Frame& frame = TheFrame();
    if (!frame.Ready()) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state) {
        // Copies the full extent of both layers from origin to origin. It writes to destination
        // only, so source keeps its pattern for the download benchmark.
        frame.destination->CopyFrom(frame.source, 0, 0, 0, 0, 0, 0, kWidth, kHeight, kLayers);
        glFinish();
    }
    ReportRate(state);
}
BENCHMARK(BM_SurfaceCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
