// bench_frame_intake: one client frame's whole cycle, stage by stage. The program's application runs in this process
// with its window (a display is needed: tools/testing/with-xvfb.sh) and the overlay's frame rate (-s), hosting the
// graphics view device at 120 updates a second; the stand-in server runs as a child process; the client stand-in runs
// on a thread and answers contracts at 60 and at 120 a second with 2 x 1280 x 960 RGBA8 frames, at each rate shared
// by the default serializer (the pixels through the channel's shared memory) and right after by the GPU serializer
// (exported GPU memory; the client's surfaces in an OpenGL context of its own).
//
// Every stage is timed on the steady clock, which all threads and processes of the machine share: in the client
// (clientlite's FrameClient) the contract request and its reply, the drawing, the write into the frame-buffer channel
// and the announcement; in the device the wait from the announcement to the update that receives the frame, the
// receive (the resource viewer's Sync: the link's read and the deserialisation into the device's surface), the
// submit and frame end (the copy into the window's back slot, finished, until the triple buffer's publication) and
// the time from that frame end until the client holds its next contract; in the window the time from publication to
// the pass that draws the frame (taken at the start of the pass, shown when its overlay is drawn, before the swap),
// the loop's period and its draw. Each stage prints p50 and p95 over the run, beside the frames a second of the
// client (frames announced per second, and its own rate_hz), of the window (frames taken per second) and of the
// overlay's FPS, and beside memcpy and each serializer's copy floor measured in the same run: memcpy + upload for the
// default serializer (the link's read and the upload into the device's surface), one GPU copy of the frame for the GPU
// serializer. One line per serializer and rate starts with "summary " for grep.
//
//   tools/testing/with-xvfb.sh build/sparsedevices/mockqvxsparsedevice/bench_frame_intake [FRAMES] [--rate HZ]...
//       [--serializer default|gpu]...
// FRAMES: frames per run (300); --rate and --serializer pick runs (default: 60 and 120, both serializers).
// scripts/display-figures.sh runs it with the other figures of the display road.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/graphicshelper/ViewportsRender.h"
#include "logging/testing/Figures.h"
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "tools/clientlite/FrameClient.h"

namespace {

using qvtest::LoadAverage;

using Clock = std::chrono::steady_clock;
using FrameTimes = clientlite::FrameClient::FrameTimes;
constexpr double kDeviceHertz = 120.0;
// The window wakes on a publication, so its pass may start before the publication hook has taken the time.
constexpr auto kPassStartBeforeHook = std::chrono::milliseconds(1);

// A receive that brought a frame: the contract of its colour surface and the Sync's start and end.
struct Receive {
    Clock::time_point start;
    Clock::time_point end;
};

// A window pass that took a new frame: its start (the frame is taken first), when its overlay was drawn and the slot
// it took.
struct WindowDraw {
    Clock::time_point taken;
    Clock::time_point drawn;
    uint32_t slot = 0;
};

// A frame the device handed over to the window: when, and in which slot.
struct Publication {
    Clock::time_point at;
    uint32_t slot = 0;
};

// What the threads record during one run.
struct Timeline {
    std::mutex mutex;
    std::vector<FrameTimes> client;
    std::map<uint64_t, Receive> received;  // by contract id
    std::vector<Publication> published;
    std::vector<WindowDraw> drawn;
    std::vector<Clock::time_point> passStarts;
    std::vector<double> passTakeMs;  // pass start -> the draw starts (the frame taken and blitted, events polled)
    std::vector<double> passDrawMs;  // the draw's start -> overlay drawn (the eyes' quads and the overlay)
    std::vector<double> passSwapMs;  // overlay drawn -> the pass's end, in passes that overran the loop's period
    std::vector<std::pair<Clock::time_point, float>> overlayFps;

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        client.clear();
        received.clear();
        published.clear();
        drawn.clear();
        passStarts.clear();
        passTakeMs.clear();
        passDrawMs.clear();
        passSwapMs.clear();
        overlayFps.clear();
    }
};

Timeline g_timeline;

// The program's frame source, timed: every Sync that brought a colour frame, seen as a ready colour surface whose
// contract differs from the one that surface held after the Sync before (or a surface not ready then). A frame that
// stays ready (for a second, also the last one of the previous run) is not counted again.
class TimedFrameSource : public ContractFrameSource {
public:
    explicit TimedFrameSource(std::shared_ptr<ContractFrameSource> source) : source_(std::move(source)) {}

    void SetReceiveSources(const std::vector<std::string>& addresses) override {
        source_->SetReceiveSources(addresses);
    }
    void Sync() override {
        syncStart_ = Clock::now();
        source_->Sync();
        syncEnd_ = Clock::now();
        examined_ = false;
    }
    std::vector<ReadySurface> GetReadySurfaces() override {
        std::vector<ReadySurface> surfaces = source_->GetReadySurfaces();
        if (examined_)
            return surfaces;
        examined_ = true;
        std::vector<std::pair<const void*, uint64_t>> contracts;
        for (const ReadySurface& ready : surfaces) {
            // A colour surface, as the device takes one: RGBA8 or sRGB RGBA8 (what clientlite shares).
            const auto format = ready.surface->GetFormat();
            if (!ready.context.has_contract_info() || (format != qv::graphics::DriverInterface::TextureFormat::RGBA8 &&
                                                       format != qv::graphics::DriverInterface::TextureFormat::SRGBA8))
                continue;
            const uint64_t id = ready.context.contract_info().contract_id();
            contracts.emplace_back(ready.surface.get(), id);
            if (std::find(contracts_.begin(), contracts_.end(), contracts.back()) == contracts_.end()) {
                std::lock_guard<std::mutex> lock(g_timeline.mutex);
                g_timeline.received.emplace(id, Receive{syncStart_, syncEnd_});
            }
        }
        contracts_ = std::move(contracts);
        return surfaces;
    }
    void Shutdown() override { source_->Shutdown(); }

private:
    std::shared_ptr<ContractFrameSource> source_;
    Clock::time_point syncStart_;
    Clock::time_point syncEnd_;
    // Whether the last Sync's surfaces were looked at, and each ready colour surface's contract after it.
    bool examined_ = true;
    std::vector<std::pair<const void*, uint64_t>> contracts_;
};

class BenchApplication : public MockQVXSparseDeviceApplication {
public:
    NativeWindowGraphics& WindowGraphics() { return windowGraphics_; }

protected:
    std::shared_ptr<ContractFrameSource> CreateFrameSource() override {
        auto source = MockQVXSparseDeviceApplication::CreateFrameSource();
        return source ? std::make_shared<TimedFrameSource>(source) : nullptr;
    }

    bool OnUpdate() override {
        if (!drawHookAdded_ && windowRender_) {
            // First of the draw; after the overlay's own callback: everything of the pass is drawn, only the swap
            // is left.
            auto& before = windowRender_->PreDrawCallbacks();
            before.insert(before.begin(), [this] { drawStarted_ = Clock::now(); });
            windowRender_->PostDrawCallbacks().push_back([this] { overlayDrawn_ = Clock::now(); });
            drawHookAdded_ = true;
        }
        const Clock::time_point start = Clock::now();
        const int64_t lastPassNs = lastUpdateTimeNs_;
        drawStarted_ = {};
        overlayDrawn_ = {};
        const uint32_t frontBefore = FrameTripleBuffer::Front(windowGraphics_.GetFrameState());
        const float fpsBefore = fps_;
        const bool ok = MockQVXSparseDeviceApplication::OnUpdate();
        // The loop's pacing wait ends the pass; a pass that took longer than the period did not wait, and its end
        // (the pacing's time stamp) follows the swap.
        const double passMs = double(lastUpdateTimeNs_ - lastPassNs) / 1e6;
        const bool overran = passMs > 1000.0 / kDeviceHertz * 1.05;
        std::lock_guard<std::mutex> lock(g_timeline.mutex);
        g_timeline.passStarts.push_back(start);
        if (drawStarted_ != Clock::time_point{} && overlayDrawn_ != Clock::time_point{}) {
            g_timeline.passTakeMs.push_back(Milliseconds(drawStarted_ - start));
            g_timeline.passDrawMs.push_back(Milliseconds(overlayDrawn_ - drawStarted_));
            if (overran)
                g_timeline.passSwapMs.push_back(Milliseconds(Clock::now() - overlayDrawn_));
        }
        // Only the window's acquisition moves the front slot.
        const uint32_t front = FrameTripleBuffer::Front(windowGraphics_.GetFrameState());
        if (front != frontBefore)
            g_timeline.drawn.push_back(
                {start, overlayDrawn_ != Clock::time_point{} ? overlayDrawn_ : Clock::now(), front});
        if (fps_ != fpsBefore)
            g_timeline.overlayFps.emplace_back(Clock::now(), fps_);
        return ok;
    }

private:
    static double Milliseconds(Clock::duration duration) {
        return std::chrono::duration<double, std::milli>(duration).count();
    }

    bool drawHookAdded_ = false;
    Clock::time_point drawStarted_;
    Clock::time_point overlayDrawn_;
};

// Every publication as the device makes it, timed on its thread.
void RecordPublications(BenchApplication& application) {
    application.WindowGraphics().SetPublishHook([](uint32_t slot) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(g_timeline.mutex);
        g_timeline.published.push_back({now, slot});
    });
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Stats {
    double p50 = 0, p95 = 0;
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
            (void)surface->Release();
    }
    if (upload)
        (void)upload->Release();
    (void)context->Release();
    return floors;
}

const char* NameOf(clientlite::FrameSerializer serializer) {
    return serializer == clientlite::FrameSerializer::GPU ? "gpu" : "default";
}

// Frames a second between the first and the last of a list of times.
double RateOf(const std::vector<Clock::time_point>& times) {
    if (times.size() < 2)
        return 0.0;
    const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
    return seconds > 0 ? double(times.size() - 1) / seconds : 0.0;
}

// The stages of every frame of the run, matched through the contract id and the order of publications and draws.
struct Stages {
    std::vector<double> request, draw, write, announce, waitForUpdate, receive, submitAndEnd, toNextContract, toDrawn,
        cycle, announcedToPublished, announcedToDrawn;
    size_t unreceived = 0, unpublished = 0, dropped = 0;
};

Stages Match(const Timeline& timeline) {
    Stages stages;
    const auto& frames = timeline.client;
    const auto& published = timeline.published;
    const auto& drawn = timeline.drawn;
    for (size_t k = 0; k < frames.size(); ++k) {
        const FrameTimes& frame = frames[k];
        stages.request.push_back(Milliseconds(frame.started - frame.requested));
        stages.draw.push_back(Milliseconds(frame.drawn - frame.started));
        stages.write.push_back(Milliseconds(frame.written - frame.drawn));
        stages.announce.push_back(Milliseconds(frame.announced - frame.written));
        if (k + 1 < frames.size())
            stages.cycle.push_back(Milliseconds(frames[k + 1].started - frame.started));
        const auto received = timeline.received.find(frame.contractId);
        if (received == timeline.received.end()) {
            ++stages.unreceived;
            continue;
        }
        stages.waitForUpdate.push_back(Milliseconds(received->second.start - frame.announced));
        stages.receive.push_back(Milliseconds(received->second.end - received->second.start));
        const auto publication = std::lower_bound(published.begin(), published.end(), received->second.end,
                                                  [](const Publication& p, Clock::time_point at) { return p.at < at; });
        if (publication == published.end()) {
            ++stages.unpublished;
            continue;
        }
        stages.submitAndEnd.push_back(Milliseconds(publication->at - received->second.end));
        stages.announcedToPublished.push_back(Milliseconds(publication->at - frame.announced));
        if (k + 1 < frames.size())
            stages.toNextContract.push_back(Milliseconds(frames[k + 1].started - publication->at));
        // The pass that took this frame: the first to take its slot after the publication (a pass that wakes on the
        // publication may start a moment before the hook has noted it), unless a later publication came first: the
        // window always takes the newest.
        auto draw = std::lower_bound(drawn.begin(), drawn.end(), publication->at - kPassStartBeforeHook,
                                     [](const WindowDraw& d, Clock::time_point at) { return d.taken < at; });
        while (draw != drawn.end() && draw->slot != publication->slot && draw->taken < publication->at)
            ++draw;  // a pass just before that took the frame before
        const auto nextPublication = publication + 1;
        if (draw == drawn.end() || draw->slot != publication->slot ||
            (nextPublication != published.end() && nextPublication->at <= draw->taken)) {
            ++stages.dropped;
            continue;
        }
        stages.toDrawn.push_back(Milliseconds(draw->drawn - publication->at));
        stages.announcedToDrawn.push_back(Milliseconds(draw->drawn - frame.announced));
    }
    return stages;
}

void PrintStage(const char* name, const std::vector<double>& values) {
    const Stats stats = Summarise(values);
    std::printf("  %-44s %8.2f %8.2f %7zu\n", name, stats.p50, stats.p95, stats.count);
}

struct Floors {
    double memcpyMs = 0;
    CopyFloors gpu;
    double For(clientlite::FrameSerializer serializer) const {
        return serializer == clientlite::FrameSerializer::GPU ? gpu.gpuCopyMs : memcpyMs + gpu.uploadMs;
    }
};

// One run at a rate with a serializer; false when the client failed.
bool RunAt(double rateHz, clientlite::FrameSerializer serializer, uint64_t frames, const Floors& floors) {
    g_timeline.Clear();
    clientlite::ClientOptions options;
    options.rateHz = rateHz;
    options.frames = frames;
    options.intervalMs = 0;  // the device's full time-out: a slow frame is measured, not lost
    options.quiet = true;
    options.serializer = serializer;
    const char* serializerName = NameOf(serializer);
    options.name = "bench-client-" + std::string(serializerName) + "-" + std::to_string(int(rateHz));
    clientlite::FrameClient client(options);
    client.SetFrameHook([](const FrameTimes& times) {
        std::lock_guard<std::mutex> lock(g_timeline.mutex);
        g_timeline.client.push_back(times);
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
    const Stages stages = Match(g_timeline);
    // The window's rate over the frames of this run: from the first draw after the first announcement to the last.
    std::vector<Clock::time_point> draws;
    const Clock::time_point first =
        g_timeline.client.empty() ? Clock::time_point{} : g_timeline.client.front().announced;
    const Clock::time_point last = g_timeline.client.empty() ? Clock::time_point{} : g_timeline.client.back().announced;
    for (const WindowDraw& draw : g_timeline.drawn) {
        if (draw.taken >= first && draw.taken <= last + std::chrono::milliseconds(100))
            draws.push_back(draw.taken);
    }
    const double windowFps = RateOf(draws);
    std::vector<Clock::time_point> announcements;
    for (const FrameTimes& frame : g_timeline.client)
        announcements.push_back(frame.announced);
    const double clientFps = RateOf(announcements);
    // The overlay's values computed over whole seconds of this run's frames.
    std::vector<double> overlay;
    for (const auto& [at, fps] : g_timeline.overlayFps) {
        if (at >= first + std::chrono::milliseconds(1100) && at <= last)
            overlay.push_back(fps);
    }
    const double overlayFps = Summarise(overlay).p50;
    std::vector<double> periods;
    for (size_t i = 1; i < g_timeline.passStarts.size(); ++i) {
        if (g_timeline.passStarts[i - 1] >= first && g_timeline.passStarts[i] <= last)
            periods.push_back(Milliseconds(g_timeline.passStarts[i] - g_timeline.passStarts[i - 1]));
    }
    const double load = LoadAverage();
    const double floor = floors.For(serializer);
    const double receiveP50 = Summarise(stages.receive).p50;
    const double drawnP50 = Summarise(stages.announcedToDrawn).p50;

    std::printf(
        "%s serializer (%s at the end), rate %.0f Hz: %llu frames (contracts %llu..%llu, %llu timed out, "
        "%llu pending answers), load average %.1f\n",
        serializerName, summary.serializer.c_str(), rateHz, static_cast<unsigned long long>(summary.frames),
        static_cast<unsigned long long>(summary.firstContract), static_cast<unsigned long long>(summary.lastContract),
        static_cast<unsigned long long>(summary.timedOut), static_cast<unsigned long long>(summary.waited), load);
    std::printf("  %-44s %8s %8s %7s\n", "stage (ms)", "p50", "p95", "frames");
    PrintStage("client: contract request -> reply", stages.request);
    PrintStage("client: draw the frame", stages.draw);
    PrintStage("client: write into the frame-buffer channel", stages.write);
    PrintStage("client: announce", stages.announce);
    PrintStage("device: announced -> its update's receive", stages.waitForUpdate);
    PrintStage("device: receive", stages.receive);
    PrintStage("device: submit + frame end (published)", stages.submitAndEnd);
    PrintStage("client: frame end -> next contract", stages.toNextContract);
    PrintStage("window: published -> drawn", stages.toDrawn);
    PrintStage("window: loop period", periods);
    PrintStage("window: take + blit + events (every pass)", g_timeline.passTakeMs);
    PrintStage("window: draw eyes + overlay (every pass)", g_timeline.passDrawMs);
    PrintStage("window: swap (passes past the period)", g_timeline.passSwapMs);
    PrintStage("cycle: contract -> next contract", stages.cycle);
    PrintStage("announced -> published", stages.announcedToPublished);
    PrintStage("announced -> drawn", stages.announcedToDrawn);
    std::printf("  frames: %zu never received, %zu never published, %zu published but replaced before a draw\n",
                stages.unreceived, stages.unpublished, stages.dropped);
    std::printf(
        "summary serializer=%s rate=%.0f client_fps=%.1f rate_hz=%.1f window_fps=%.1f overlay_fps=%.1f "
        "announced_drawn_p50_ms=%.2f receive_p50_ms=%.2f copy_floor_ms=%.2f receive_x_floor=%.2f "
        "timed_out=%llu load=%.1f\n",
        serializerName, rateHz, clientFps, summary.rateHz, windowFps, overlayFps, drawnP50, receiveP50, floor,
        floor > 0 ? receiveP50 / floor : 0.0, static_cast<unsigned long long>(summary.timedOut), load);
    const double fpsGoal = rateHz <= 60 ? 55 : 75;
    std::printf(
        "  goals: window >= %.0f frames/s %s; announced -> drawn p50 <= 33 ms %s; receive p50 <= 1.3 x floor "
        "%s\n",
        fpsGoal, windowFps >= fpsGoal ? "met" : "MISSED", drawnP50 <= 33 ? "met" : "MISSED",
        floor > 0 && receiveP50 <= 1.3 * floor ? "met" : "MISSED");
    std::fflush(stdout);
    return summary.frames > 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t frames = 300;
    std::vector<double> rates;
    std::vector<clientlite::FrameSerializer> serializers;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--rate" && i + 1 < argc) {
            rates.push_back(std::strtod(argv[++i], nullptr));
            usage = usage || !(rates.back() > 0);
        } else if (word == "--serializer" && i + 1 < argc) {
            const std::string name = argv[++i];
            usage = usage || (name != "default" && name != "gpu");
            serializers.push_back(name == "gpu" ? clientlite::FrameSerializer::GPU
                                                : clientlite::FrameSerializer::Default);
        } else {
            frames = std::strtoull(word.c_str(), nullptr, 10);
            usage = usage || frames == 0;
        }
    }
    if (rates.empty())
        rates = {60.0, 120.0};
    if (serializers.empty())
        serializers = {clientlite::FrameSerializer::Default, clientlite::FrameSerializer::GPU};
    if (usage || !qvtest::HasDisplay()) {
        std::fprintf(stderr,
                     "usage: bench_frame_intake [FRAMES] [--rate HZ]... [--serializer default|gpu]...   (needs a "
                     "display: tools/testing/with-xvfb.sh)\n");
        return 2;
    }
    std::string error;
    const auto server = qvtest::StartServer(&error);
    if (!server) {
        std::fprintf(stderr, "bench_frame_intake: %s\n", error.c_str());
        return 1;
    }
    setenv("QV_DOV_ADDRESS", server->Addresses().address.c_str(), 1);
    const std::string manifest = qvtest::WriteHomeFile(
        "bench-manifest.json", qvtest::GraphicsViewManifest("FrameIntakeBench", int(kDeviceHertz)));

    // The program's command line with its window and the overlay's frame rate, run in this process; -V2: only
    // warnings and errors.
    std::vector<std::string> words = {"bench_frame_intake"};
    for (const std::string& argument : qvtest::WindowedProgramArguments(manifest))
        words.push_back(argument);
    words.push_back("-s");
    words.push_back("-V2");
    std::vector<char*> arguments = qvtest::ArgumentPointers(words);
    BenchApplication application;
    if (!application.Initialize(static_cast<int>(words.size()), arguments.data()))
        return 1;

    Floors floors;
    floors.memcpyMs = MemcpyMs();
    std::atomic<bool> failed{false};
    RecordPublications(application);
    std::thread driver([&] {
        floors.gpu = MeasureCopyFloors();
        std::printf(
            "bench_frame_intake: %llu frames of 2 x 1280 x 960 RGBA8 per run; device at %.0f Hz; load average %.1f\n"
            "copies of one frame (median of 21): memcpy %.2f ms, upload %.2f ms, GPU copy %.2f ms; copy floor of the "
            "receive: default serializer (memcpy + upload) %.2f ms, GPU serializer (GPU copy) %.2f ms\n"
            "a contract takes at least two device updates (each update answers the waiting requests before it takes "
            "frames in: the one that answers a contract is past its frame intake, the next ends the contract, and the "
            "one after answers the next contract): at most %.0f frames a second\n",
            static_cast<unsigned long long>(frames), kDeviceHertz, LoadAverage(), floors.memcpyMs, floors.gpu.uploadMs,
            floors.gpu.gpuCopyMs, floors.For(clientlite::FrameSerializer::Default),
            floors.For(clientlite::FrameSerializer::GPU), kDeviceHertz / 2);
        std::fflush(stdout);
        // Each rate's serializers one after the other, so that both meet much the same load.
        for (const double rate : rates) {
            for (const auto serializer : serializers) {
                if (!failed && !RunAt(rate, serializer, frames, floors))
                    failed = true;
            }
        }
        application.RequestExit();
    });
    application.Run();
    driver.join();
    return failed ? 1 : 0;
}
