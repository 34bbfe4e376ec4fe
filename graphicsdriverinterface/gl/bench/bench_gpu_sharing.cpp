// Sharing between processes: the hand-over of an emulated semaphore (signal here, wait there, and back: half a round
// trip), and frames per second of a ping-pong of two 2 x 1280 x 960 RGBA8 surfaces, where this process (OpenGL)
// signals A and the other (Vulkan) waits for it, copies A into B on the GPU and signals B.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicsdriverinterface/gl/tests/SharingPeerProcess.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "graphicshelpers/glutils/EglContext.h"

namespace {

namespace di = qv::graphics::DriverInterface;

// A HostWait that fails is tried again, up to 30 times, so a single failed wait does not end the
// measurement. The first success returns at once; false means 30 failures in a row.
bool PatientWait(di::VulkanSemaphoreResource& semaphore) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (semaphore.HostWait()) {
            return true;
        }
    }
    return false;
}

// One iteration is one hand-over each way; the median and p99 of the hand-over go into counters.
void SemaphoreHandOver(benchmark::State& state) {
    constexpr int kRounds = 2000;
    di::VulkanSemaphoreResource ping;
    di::VulkanSemaphoreResource pong;
    if (!ping.Init() || !pong.Init()) {
        state.SkipWithError("no semaphores");
        return;
    }
    std::vector<double> handOverUs;
    for (auto _ : state) {
        // The samples start afresh in each iteration, so the counters computed after the loop
        // describe the last iteration alone. With the one iteration registered below, that is the
        // whole run of 2000 samples.
        handOverUs.clear();
        // The peer is told the same number of rounds as the loop below runs, and the token of the
        // semaphore signalled here comes before that of the semaphore awaited here.
        qvtest::PeerProcess echo(
            {"echo", std::to_string(kRounds), std::to_string(ping.GetToken()), std::to_string(pong.GetToken())});
        // Waiting for "ready" keeps the start of the peer out of the first round's time.
        if (echo.Answer() != "ready") {
            state.SkipWithError("the peer did not start");
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            ping.HostSignal();
            if (!PatientWait(pong)) {
                state.SkipWithError("no answer");
                return;
            }
            const std::chrono::duration<double, std::micro> roundTrip = std::chrono::steady_clock::now() - start;
            // The clock covers two hand-overs, there and back, so a round trip of 30 us is
            // recorded as 15 us.
            handOverUs.push_back(roundTrip.count() / 2);
        }
        echo.Wait();
    }
    // The counters pick samples by rank, which needs them in ascending order: of 2000 samples the
    // median is index 1000 and the p99 is index 1980.
    std::sort(handOverUs.begin(), handOverUs.end());
    state.counters["handover_median_us"] = handOverUs[handOverUs.size() / 2];
    state.counters["handover_p99_us"] = handOverUs[handOverUs.size() * 99 / 100];
}
// The body runs its own 2000 rounds, so the iteration count is fixed at one instead of letting the
// library repeat it to fill its minimum time.
BENCHMARK(SemaphoreHandOver)->Iterations(1)->Unit(benchmark::kMillisecond);

void PingPongFrames(benchmark::State& state) {
    auto window = qv::EglContext::CreateHeadless();
    if (!window || !window->MakeCurrent()) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    auto device = di::CreateGLRenderDevice();
    auto context = device->CreateRenderDeviceContextFromNative(nullptr);
    auto a = context->CreateSurfaceResourceFromExternalMemory(1280, 960, di::TextureFormat::RGBA8, 2, 0, 0, 0);
    auto b = context->CreateSurfaceResourceFromExternalMemory(1280, 960, di::TextureFormat::RGBA8, 2, 0, 0, 0);
    if (!a || !b) {
        state.SkipWithError("no shared surfaces");
        return;
    }
    constexpr int kMaxFrames = 1000000;
    {
        // The relay lives in a block of its own, so it is gone before the surfaces are released.
        // The library chooses how many frames the loop runs; kMaxFrames is the count handed to the
        // peer.
        qvtest::PeerProcess relay(
            qvtest::Arguments({{"relay", std::to_string(kMaxFrames)}, qvtest::Describe(a), qvtest::Describe(b)}));
        if (relay.Answer() != "ready") {
            state.SkipWithError("the peer did not start");
            return;
        }
        int64_t frames = 0;
        for (auto _ : state) {
            // One frame is under way at a time: the next signal of A waits until B has come back.
            // The rate is therefore that of full round trips, not of overlapping frames.
            a->GetExternalMemory()->SignalSemaphore();
            bool back = false;
            for (int attempt = 0; attempt < 30 && !back; ++attempt) {
                back = b->GetExternalMemory()->WaitSemaphore();
            }
            if (!back) {
                state.SkipWithError("no frame came back");
                break;
            }
            ++frames;
        }
        // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time: 500
        // frames in 2 s give 250. CPU time would leave out the time spent blocked in waits.
        state.counters["frames_per_second"] =
            benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
        // Each frame counts the size of one surface, for the one copy of A into B.
        state.SetBytesProcessed(frames * static_cast<int64_t>(a->GetSize()));
    }
    (void)a->Release();
    (void)b->Release();
    (void)context->Release();
    // The context stays current until the surfaces and the device context are released, since
    // their OpenGL objects can only be deleted with it.
    window->ReleaseCurrent();
}
BENCHMARK(PingPongFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
