// bench_frame_intake: how long a client's frame takes from its announcement to the window. The program's
// application runs in this process with its window (a display is needed: tools/testing/with-xvfb.sh), hosting the
// graphics view device; the stand-in server runs as a child process; the client stand-in runs on a thread and sends
// 2 x 1280 x 960 RGBA8 frames at 60 and at 120 contracts a second, at each rate shared by the default serializer (the
// pixels through the channel's shared memory) and right after by the GPU serializer (exported GPU memory; the client's
// surfaces in an OpenGL context of its own). For each frame it measures the time from the client's announcement to the
// frame's publication to the window (the device's hand-over into the triple buffer) and to the window taking and
// drawing it, counts the frames the window never took (a newer one replaced them), and measures the device's receive of
// each frame (the resource viewer's Sync that brought it: the link's read and the deserialisation into the device's
// surface), next to memcpy of one frame in the same run.
//
// The announcement comes after the client's own share of the work (writing the pixels, or the GPU copy into the
// exported memory), and the device takes a frame on its next update after it: the time to publication is bounded by
// the device's period whatever the client did first, so the receive time is the measure of the intake's own work: the
// GPU serializer's goal (at least 2 x faster than the default one at p50) is read on it, both runs of a rate in turn.
//
//   tools/testing/with-xvfb.sh build/sparsedevices/mockqvxsparsedevice/bench_frame_intake [FRAMES]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "tools/clientlite/FrameClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kDeviceHertz = 120.0;

// Times of the frames' hand-overs: publications seen by a watcher of the triple buffer's state, acquisitions by the
// window's own pass; and the duration of each receive that brought a frame.
struct Timeline {
    std::mutex mutex;
    std::vector<Clock::time_point> announced;
    std::vector<Clock::time_point> published;
    std::vector<Clock::time_point> drawn;
    std::vector<double> receivedMs;

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        announced.clear();
        published.clear();
        drawn.clear();
        receivedMs.clear();
    }
};

Timeline g_timeline;

// The program's frame source, timed: the duration of every Sync that brought a colour frame, seen as a ready colour
// surface whose contract differs from the one that surface held after the Sync before (or a surface not ready then).
// A frame that stays ready (for a second, also the last one of the previous run) is not counted again.
class TimedFrameSource : public ContractFrameSource {
public:
    explicit TimedFrameSource(std::shared_ptr<ContractFrameSource> source) : source_(std::move(source)) {}

    void SetReceiveSources(const std::vector<std::string>& addresses) override {
        source_->SetReceiveSources(addresses);
    }
    void Sync() override {
        const auto start = Clock::now();
        source_->Sync();
        lastSync_ = Clock::now() - start;
        examined_ = false;
    }
    std::vector<ReadySurface> GetReadySurfaces() override {
        std::vector<ReadySurface> surfaces = source_->GetReadySurfaces();
        if (examined_)
            return surfaces;
        examined_ = true;
        std::vector<std::pair<const void*, uint64_t>> contracts;
        bool brought = false;
        for (const ReadySurface& ready : surfaces) {
            if (!ready.context.has_contract_info() ||
                ready.surface->GetFormat() != qv::graphics::DriverInterface::TextureFormat::RGBA8)
                continue;
            const uint64_t id = ready.context.contract_info().contract_id();
            contracts.emplace_back(ready.surface.get(), id);
            brought = brought || std::find(contracts_.begin(), contracts_.end(), contracts.back()) == contracts_.end();
        }
        contracts_ = std::move(contracts);
        if (brought) {
            std::lock_guard<std::mutex> lock(g_timeline.mutex);
            g_timeline.receivedMs.push_back(std::chrono::duration<double, std::milli>(lastSync_).count());
        }
        return surfaces;
    }
    void Shutdown() override { source_->Shutdown(); }

private:
    std::shared_ptr<ContractFrameSource> source_;
    Clock::duration lastSync_{};
    // Whether the last Sync's surfaces were looked at, and each ready colour surface's contract after it.
    bool examined_ = true;
    std::vector<std::pair<const void*, uint64_t>> contracts_;
};

class BenchApplication : public MockQVXSparseDeviceApplication {
public:
    uint8_t FrameState() const { return windowGraphics_.GetFrameState(); }

protected:
    std::shared_ptr<ContractFrameSource> CreateFrameSource() override {
        auto source = MockQVXSparseDeviceApplication::CreateFrameSource();
        return source ? std::make_shared<TimedFrameSource>(source) : nullptr;
    }

    bool OnUpdate() override {
        const uint32_t frontBefore = FrameTripleBuffer::Front(windowGraphics_.GetFrameState());
        const bool ok = MockQVXSparseDeviceApplication::OnUpdate();
        // Only the window's acquisition moves the front slot; by now the frame is blitted into the window.
        if (FrameTripleBuffer::Front(windowGraphics_.GetFrameState()) != frontBefore) {
            std::lock_guard<std::mutex> lock(g_timeline.mutex);
            g_timeline.drawn.push_back(Clock::now());
        }
        return ok;
    }
};

// Only the device's publication moves the back slot.
void WatchPublications(const BenchApplication& application, const std::atomic<bool>& stop) {
    uint32_t back = FrameTripleBuffer::Back(application.FrameState());
    while (!stop.load()) {
        const uint32_t now = FrameTripleBuffer::Back(application.FrameState());
        if (now != back) {
            back = now;
            std::lock_guard<std::mutex> lock(g_timeline.mutex);
            g_timeline.published.push_back(Clock::now());
        }
        std::this_thread::yield();
    }
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Stats {
    double p50 = 0, p95 = 0, max = 0;
    size_t count = 0;
};

Stats Summarise(std::vector<double> values) {
    Stats stats;
    stats.count = values.size();
    if (values.empty())
        return stats;
    std::sort(values.begin(), values.end());
    auto at = [&](double quantile) { return values[std::min(values.size() - 1, size_t(quantile * values.size()))]; };
    stats.p50 = at(0.5);
    stats.p95 = at(0.95);
    stats.max = values.back();
    return stats;
}

// Median time of memcpy of one 2 x 1280 x 960 RGBA8 frame between two warm buffers.
double MemcpyMs() {
    const size_t bytes = size_t{2} * 1280 * 960 * 4;
    std::vector<uint8_t> source(bytes, 1);
    std::vector<uint8_t> target(bytes, 2);
    std::vector<double> times;
    for (int round = 0; round < 21; ++round) {
        source[round] = static_cast<uint8_t>(round);
        const auto start = Clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        times.push_back(Milliseconds(Clock::now() - start));
    }
    volatile uint8_t sink = target[bytes / 2];
    (void)sink;
    return Summarise(times).p50;
}

// The copies that each serializer's receive cannot do without, timed on this machine's OpenGL driver in a context of
// their own (median of 21, each finished): one GPU copy of a frame between two surfaces, all the GPU serializer's
// receive copies (layer by layer, as it does), and one upload of a frame from host memory, the default serializer's
// second copy after the link's memcpy. Zeros when no context can be made.
struct CopyFloors {
    double gpuCopyMs = 0;
    double uploadMs = 0;
};

CopyFloors MeasureCopyFloors() {
    namespace di = qv::graphics::DriverInterface;
    CopyFloors floors;
    const std::shared_ptr<di::RenderDeviceContext> context = di::CreateGLRenderDevice()->CreateRenderDeviceContext();
    if (!context || !context->MakeCurrent())
        return floors;
    const auto source = context->CreateSurfaceResource(1280, 960, di::TextureFormat::RGBA8, 2);
    const auto target = context->CreateSurfaceResource(1280, 960, di::TextureFormat::RGBA8, 2);
    const auto upload = context->CreateTextureUploadTask();
    if (source && target && upload) {
        std::vector<uint8_t> pixels(source->GetSize(), 7);
        std::vector<double> uploads;
        std::vector<double> copies;
        for (int round = 0; round < 21; ++round) {
            pixels[round] = static_cast<uint8_t>(round);
            auto start = Clock::now();
            upload->Upload(source, pixels.data(), di::TextureFormat::RGBA8);
            glFinish();
            uploads.push_back(Milliseconds(Clock::now() - start));
            start = Clock::now();
            for (uint32_t layer = 0; layer < source->GetLayers(); ++layer)
                target->CopyFrom(source, 0, 0, layer, 0, 0, layer, source->GetWidth(), source->GetHeight(), 1);
            glFinish();
            copies.push_back(Milliseconds(Clock::now() - start));
        }
        floors.gpuCopyMs = Summarise(copies).p50;
        floors.uploadMs = Summarise(uploads).p50;
    }
    for (const auto& surface : {source, target}) {
        if (surface)
            surface->Release();
    }
    if (upload)
        upload->Release();
    context->Release();
    return floors;
}

// The load average of the last minute (the machine is shared; figures under load are not those of an idle one).
double LoadAverage() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// The medians of one run, for the comparison of the two serializers at the end.
struct RunResult {
    clientlite::FrameSerializer serializer;
    double rateHz;
    double publishedP50;
    double receivedP50;
};
std::vector<RunResult> g_results;

// Prints, for each rate, how many times faster the GPU serializer's path is than the default one at p50 (goal: 2).
void CompareSerializers() {
    for (const RunResult& gpu : g_results) {
        if (gpu.serializer != clientlite::FrameSerializer::GPU)
            continue;
        for (const RunResult& byDefault : g_results) {
            if (byDefault.serializer != clientlite::FrameSerializer::Default || byDefault.rateHz != gpu.rateHz)
                continue;
            const double received = gpu.receivedP50 > 0 ? byDefault.receivedP50 / gpu.receivedP50 : 0.0;
            const double published = gpu.publishedP50 > 0 ? byDefault.publishedP50 / gpu.publishedP50 : 0.0;
            std::printf(
                "rate %5.0f Hz: gpu vs default at p50: receive (device) %.2f x (goal 2 x: %s), announced -> "
                "published %.2f x\n",
                gpu.rateHz, received, received >= 2.0 ? "met" : "MISSED", published);
        }
    }
    std::fflush(stdout);
}

// One run at a rate with a serializer; false when the client failed.
bool RunAt(double rateHz, clientlite::FrameSerializer serializer, uint64_t frames, double memcpyMs) {
    g_timeline.Clear();
    clientlite::ClientOptions options;
    options.rateHz = rateHz;
    options.frames = frames;
    options.intervalMs = 0;  // the device's full time-out: a slow frame is measured, not lost
    options.quiet = true;
    options.serializer = serializer;
    const char* serializerName = serializer == clientlite::FrameSerializer::GPU ? "gpu" : "default";
    options.name = "bench-client-" + std::string(serializerName) + "-" + std::to_string(int(rateHz));
    clientlite::FrameClient client(options);
    client.SetAnnounceHook([](uint64_t, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(g_timeline.mutex);
        g_timeline.announced.push_back(at);
    });
    std::string error;
    const std::atomic<bool> stop{false};
    if (!client.Start(error) || !client.Run(stop, error)) {
        std::fprintf(stderr, "bench_frame_intake: the client failed: %s\n", error.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frame reaches the window
    client.Close();
    const clientlite::ClientSummary summary = client.Summary();

    std::lock_guard<std::mutex> lock(g_timeline.mutex);
    // Frame k: the first publication after its announcement (and before the next one), then the first
    // acquisition after that publication, unless a later publication came first (the frame was dropped).
    std::vector<double> toPublished;
    std::vector<double> toDrawn;
    size_t dropped = 0;
    size_t unpublished = 0;
    const auto& announced = g_timeline.announced;
    const auto& published = g_timeline.published;
    const auto& drawn = g_timeline.drawn;
    for (size_t k = 0; k < announced.size(); ++k) {
        const Clock::time_point nextAnnounced = k + 1 < announced.size() ? announced[k + 1] : Clock::time_point::max();
        auto publication = std::lower_bound(published.begin(), published.end(), announced[k]);
        if (publication == published.end() || *publication >= nextAnnounced) {
            ++unpublished;
            continue;
        }
        toPublished.push_back(Milliseconds(*publication - announced[k]));
        auto acquisition = std::lower_bound(drawn.begin(), drawn.end(), *publication);
        const auto nextPublication = publication + 1;
        if (acquisition == drawn.end() || (nextPublication != published.end() && *nextPublication <= *acquisition)) {
            ++dropped;
            continue;
        }
        toDrawn.push_back(Milliseconds(*acquisition - announced[k]));
    }
    const Stats published50 = Summarise(toPublished);
    const Stats drawn50 = Summarise(toDrawn);
    const Stats received = Summarise(g_timeline.receivedMs);
    const double goal = 1000.0 / kDeviceHertz + 6 * memcpyMs;
    std::printf(
        "%s serializer (%s), rate %5.0f Hz: %llu frames (contracts %llu..%llu, %llu timed out, %.1f frames/s), "
        "load average %.1f\n"
        "  announced -> published: p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu frames, %zu never published)\n"
        "  announced -> drawn:     p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu frames, %zu dropped)\n"
        "  receive (device):       p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu frames)\n"
        "  goal: p50 <= one device period + 6 memcpy = %.2f + 6 x %.2f = %.2f ms: published %s, drawn %s\n",
        serializerName, summary.serializer.c_str(), rateHz, static_cast<unsigned long long>(summary.frames),
        static_cast<unsigned long long>(summary.firstContract), static_cast<unsigned long long>(summary.lastContract),
        static_cast<unsigned long long>(summary.timedOut), summary.rateHz, LoadAverage(), published50.p50,
        published50.p95, published50.max, published50.count, unpublished, drawn50.p50, drawn50.p95, drawn50.max,
        drawn50.count, dropped, received.p50, received.p95, received.max, received.count, 1000.0 / kDeviceHertz,
        memcpyMs, goal, published50.p50 <= goal ? "met" : "MISSED", drawn50.p50 <= goal ? "met" : "MISSED");
    std::fflush(stdout);
    RunResult result{serializer, rateHz, published50.p50, received.p50};
    g_results.push_back(result);
    return summary.frames > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    if (frames == 0 || !mockqvx::testing::HasDisplay()) {
        std::fprintf(stderr, "usage: bench_frame_intake [FRAMES]   (needs a display: tools/testing/with-xvfb.sh)\n");
        return 2;
    }
    std::string error;
    const auto server = mockqvx::testing::StartServer(&error);
    if (!server) {
        std::fprintf(stderr, "bench_frame_intake: %s\n", error.c_str());
        return 1;
    }
    setenv("QV_DOV_ADDRESS", server->Addresses().address.c_str(), 1);
    const std::string manifest = mockqvx::testing::WriteHomeFile(
        "bench-manifest.json", mockqvx::testing::GraphicsViewManifest("FrameIntakeBench", int(kDeviceHertz)));

    // The program's command line with its window, run in this process; -V2: only warnings and errors.
    std::vector<std::string> words = {"bench_frame_intake"};
    for (const std::string& argument : mockqvx::testing::WindowedProgramArguments(manifest))
        words.push_back(argument);
    words.push_back("-V2");
    std::vector<char*> arguments = mockqvx::testing::ArgumentPointers(words);
    BenchApplication application;
    if (!application.Initialize(static_cast<int>(words.size()), arguments.data()))
        return 1;

    const double memcpyMs = MemcpyMs();
    std::printf(
        "bench_frame_intake: %llu frames of 2 x 1280 x 960 RGBA8 per rate; device at %.0f Hz; memcpy of one "
        "frame %.2f ms (median of 21)\n",
        static_cast<unsigned long long>(frames), kDeviceHertz, memcpyMs);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread watcher([&] { WatchPublications(application, stop); });
    std::thread driver([&] {
        const CopyFloors floors = MeasureCopyFloors();
        std::printf(
            "copies of one frame on this OpenGL driver (median of 21): GPU copy %.2f ms (the GPU serializer's "
            "receive), upload %.2f ms (the default one's, after the link's memcpy): the copies alone allow "
            "(memcpy + upload) / GPU copy = %.2f x\n",
            floors.gpuCopyMs, floors.uploadMs,
            floors.gpuCopyMs > 0 ? (memcpyMs + floors.uploadMs) / floors.gpuCopyMs : 0.0);
        std::fflush(stdout);
        // Each rate's two serializers one after the other, so that both meet much the same load.
        for (const double rate : {60.0, 120.0}) {
            for (const auto serializer : {clientlite::FrameSerializer::Default, clientlite::FrameSerializer::GPU}) {
                if (!failed && !RunAt(rate, serializer, frames, memcpyMs))
                    failed = true;
            }
        }
        CompareSerializers();
        application.RequestExit();
    });
    application.Run();
    driver.join();
    stop = true;
    watcher.join();
    return failed ? 1 : 0;
}
