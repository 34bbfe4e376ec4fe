// probe_unsignalled_semaphore: what a client whose GPU entries name a semaphore it never signals costs the others.
// The stand-in server and the program (with its window: a display is needed, tools/testing/with-xvfb.sh) run as
// child processes with the graphics view device alone at 120 updates a second. Two runs of the same length follow
// each other: a well-behaved clientlite (a child process) alone, then the same clientlite beside a hostile client.
// Through both, a third client sends a small request to the graphics view device (GetDeviceMaximumUpdateRate, with
// raw ZeroMQ) every 20 ms on schedule and times each answer, so that the latencies show how long the device's
// thread was kept from its requests.
//
// The hostile client runs on a thread of this process and speaks as a client application does, without a graphics
// client of its own (it never asks for contracts): it registers, opens the frame-buffer channel and, spread over
// the run, announces packages of one GPU entry each, under a new resource id every time, that name exported memory
// and its semaphore (a sealed page, served by this process's handle broker, so the device accepts and imports it)
// and never signals that semaphore.
//
// It prints clientlite's rate_hz (its summary) and the device's request latency (p50, p95) for each run, the share
// of its rate that clientlite kept beside the hostile client, how often the program's log says it waited out the
// semaphore ("glWaitSemaphoreEXT timeout"), the load average, and the goals (at least 90 % of the rate kept, the
// device answering in under 50 ms p50). One line starts with "summary " for grep.
//
//   tools/testing/with-xvfb.sh build/sparsedevices/mockqvxsparsedevice/probe_unsignalled_semaphore [--seconds S]
//       [--hostile-frames N] [--serializer default|gpu]
// S: length of each run (20); N: the hostile client's packages in the second run (20); --serializer: how clientlite
// shares its frames (default).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "logging/testing/Figures.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "tools/clientlite/FrameChannel.h"
#include "tools/clientlite/GraphicsClientSession.h"
#include "tools/dovlite/testing/RawRequest.h"
#include "tools/dovlite/wire/WireFormat.h"
#include "vdsrequests.pb.h"

namespace {

using qvtest::LoadAverage;
using qvtest::Percentile;

namespace di = qv::graphics::DriverInterface;
namespace rss = qv::graphics::ResourceSharingService;
using Clock = std::chrono::steady_clock;

constexpr int kDeviceHertz = 120;
constexpr auto kRequestPause = std::chrono::milliseconds(20);
constexpr int kRequestTimeoutMs = 10000;
constexpr const char* kWaitTimeoutLine = "glWaitSemaphoreEXT timeout";

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// The request/reply address of the first graphics view device the server knows; empty when none is found.
std::string FindDeviceAddress(zmq::context_t& zmq, const std::string& serverAddress) {
    qv::dov::GetDevicesOfType devices;
    devices.set_type("GraphicsView");
    const auto listed = qvtest::RawRequest(zmq, serverAddress, {"", devices.GetTypeName(), devices.SerializeAsString()},
                                           kRequestTimeoutMs);
    qv::dov::GetDevicesOfType_Reply names;
    if (listed.size() != 3 || !names.ParseFromString(listed[2]) || names.device_names_size() == 0)
        return {};
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(names.device_names(0));
    request.set_flag(false);
    request.set_client_identity("probe-timer");
    const auto answer = qvtest::RawRequest(zmq, serverAddress, {"", request.GetTypeName(), request.SerializeAsString()},
                                           kRequestTimeoutMs);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (answer.size() != 3 || !reply.ParseFromString(answer[2]))
        return {};
    return reply.address();
}

// The third client: one small request to the device every kRequestPause until stopped, sent on schedule whether or
// not the earlier ones were answered (a DEALER socket; the device answers each connection's requests in order), so
// that a device kept from its requests for a second delays every request of that second. Each is timed from its
// send to its answer; one still unanswered at the end counts with the time it has waited.
class RequestTimer {
public:
    explicit RequestTimer(std::string deviceAddress) : address_(std::move(deviceAddress)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~RequestTimer() { Stop(); }

    std::vector<double> Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return latencies_;
    }
    size_t Unanswered() const { return unanswered_; }

private:
    void Run() {
        std::string endpoint;
        if (!qv::wire::ConnectEndpoint(address_, endpoint))
            return;
        zmq::context_t zmq(1);
        zmq::socket_t socket(zmq, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        const qv::sd::GetDeviceMaximumUpdateRate request;
        const std::string type = request.GetTypeName();
        const std::string payload = request.SerializeAsString();
        std::deque<Clock::time_point> pending;
        Clock::time_point next = Clock::now();
        while (!stop_) {
            if (Clock::now() >= next) {
                // The envelope a REQ socket would add (an empty delimiter), then the request's three frames.
                socket.send(zmq::message_t(), zmq::send_flags::sndmore);
                socket.send(zmq::message_t(), zmq::send_flags::sndmore);
                socket.send(zmq::buffer(type), zmq::send_flags::sndmore);
                socket.send(zmq::buffer(payload), zmq::send_flags::none);
                pending.push_back(Clock::now());
                next += kRequestPause;
            }
            zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            if (zmq::poll(&item, 1, std::max(wait, std::chrono::milliseconds(0))) <= 0)
                continue;
            std::vector<zmq::message_t> parts;
            if (!zmq::recv_multipart(socket, std::back_inserter(parts), zmq::recv_flags::dontwait) || pending.empty())
                continue;
            latencies_.push_back(Milliseconds(Clock::now() - pending.front()));
            pending.pop_front();
        }
        for (const Clock::time_point sent : pending) {
            latencies_.push_back(Milliseconds(Clock::now() - sent));
            ++unanswered_;
        }
    }

    std::string address_;
    std::atomic<bool> stop_{false};
    std::vector<double> latencies_;
    size_t unanswered_ = 0;
    std::thread thread_;
};

// The hostile client's thread: a client application's registration and frame-buffer channel, an OpenGL context of
// its own with one exported surface whose semaphore it never signals, and `frames` packages naming it, the first a
// second after the start and the others spread evenly until two seconds before `end`.
class HostileClient {
public:
    HostileClient(uint64_t frames, Clock::time_point end) : frames_(frames), end_(end) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HostileClient() { Join(); }

    void Join() {
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t Sent() const { return sent_; }
    const std::string& Error() const { return error_; }

private:
    void Run() {
        clientlite::SessionSettings settings;
        settings.applicationName = "probe-hostile";
        clientlite::GraphicsClientSession session(settings);
        clientlite::FrameChannel channel;
        const Clock::time_point first = Clock::now() + std::chrono::seconds(1);
        if (!session.Connect(error_) || !channel.Open(session, "FrameBuffer", 20000, error_))
            return;
        const auto context = di::CreateGLRenderDevice()->CreateRenderDeviceContext();
        if (!context || !context->MakeCurrent()) {
            error_ = "no OpenGL context";
            return;
        }
        // Exported memory and a new semaphore, which nothing signals.
        const auto surface =
            context->CreateSurfaceResourceFromExternalMemory(64, 64, di::TextureFormat::RGBA8, 1, 0, 0, 0);
        if (!surface || !surface->GetExternalMemory()) {
            error_ = "no exported surface";
            (void)context->Release();
            return;
        }
        const auto memory = surface->GetExternalMemory();
        const uint64_t gpuHash = context->GetRenderDevice()->GetGPUInfo().GetHash();
        const std::array<uint8_t, 8> payload{};
        const auto count = static_cast<int64_t>(frames_);
        const Clock::duration spacing =
            count > 1 ? (end_ - std::chrono::seconds(2) - first) / (count - 1) : Clock::duration{};
        for (int64_t frame = 0; frame < count; ++frame) {
            std::this_thread::sleep_until(first + spacing * frame);
            rss::SerializedResource entry;
            const Uuid id;  // a new resource every time: barring ids alone would not hold it back
            rss::DescribeSurface(id, *surface, qv::rss::SurfaceResourceFormat_RGBA8,
                                 qv::rss::ResourceSerializerType_GPU, &entry.description);
            qv::rss::GPUResourceSerializerInfo* info = entry.description.mutable_serializer()->mutable_gpu_info();
            info->set_memory_handle(memory->GetMemoryHandle());
            info->set_semaphore_handle(memory->GetSemaphoreHandle());
            info->set_memory_size(memory->GetMemorySize());
            info->set_gpu_hash(gpuHash);
            entry.description.mutable_context()->mutable_contract_info()->set_contract_id(0);
            entry.data = payload.data();
            entry.size = payload.size();
            if (!channel.Send({entry}, error_))
                break;
            ++sent_;
        }
        // The device may still be importing the last one: the tokens stay served a little longer.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)surface->Release();
        (void)context->Release();
        session.Close();
    }

    uint64_t frames_;
    Clock::time_point end_;
    std::atomic<uint64_t> sent_{0};
    std::string error_;
    std::thread thread_;
};

struct RunResult {
    qvtest::ClientResult client;
    std::vector<double> latencies;
    size_t unanswered = 0;
    uint64_t hostileSent = 0;
    std::string hostileError;
    size_t waits = 0;  // "glWaitSemaphoreEXT timeout" lines the program wrote during the run
    double load = 0.0;
};

RunResult RunOnce(qvtest::ProgramRunner& program, const std::string& clientlite, const std::string& serverAddress,
                  const std::string& deviceAddress, double seconds, uint64_t hostileFrames,
                  const std::string& serializer, const std::string& name) {
    RunResult result;
    const size_t waitsBefore = Occurrences(program.Output(), kWaitTimeoutLine);
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    RequestTimer timer(deviceAddress);
    std::unique_ptr<HostileClient> hostile;
    if (hostileFrames > 0)
        hostile = std::make_unique<HostileClient>(hostileFrames, end);
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.1f", seconds);
    result.client = qvtest::RunClientToEnd(qvtest::ClientProcess(
        clientlite, serverAddress, {"--seconds", secondsText, "--quiet", "--name", name, "--serializer", serializer}));
    result.latencies = timer.Stop();
    result.unanswered = timer.Unanswered();
    if (hostile) {
        hostile->Join();
        result.hostileSent = hostile->Sent();
        result.hostileError = hostile->Error();
    }
    result.waits = Occurrences(program.Output(), kWaitTimeoutLine) - waitsBefore;
    result.load = LoadAverage();
    return result;
}

void Print(const char* what, const RunResult& run) {
    const double rate = run.client.summary ? run.client.summary->rateHz : 0.0;
    std::printf("%s: clientlite rc %d, %s\n", what, run.client.exitCode,
                run.client.summary ? run.client.summary->ToString().c_str() : "no summary");
    std::printf(
        "  rate_hz %.1f; device requests: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu requests, %zu unanswered)\n", rate,
        Percentile(run.latencies, 0.5), Percentile(run.latencies, 0.95), Percentile(run.latencies, 1.0),
        run.latencies.size(), run.unanswered);
    std::printf("  hostile packages announced: %llu%s%s; semaphore waits timed out in the device: %zu; load %.1f\n",
                static_cast<unsigned long long>(run.hostileSent), run.hostileError.empty() ? "" : " (stopped: ",
                run.hostileError.empty() ? "" : (run.hostileError + ")").c_str(), run.waits, run.load);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20.0;
    uint64_t hostileFrames = 20;
    std::string serializer = "default";
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
            usage = usage || !(seconds >= 5.0);
        } else if (word == "--hostile-frames" && i + 1 < argc) {
            hostileFrames = std::strtoull(argv[++i], nullptr, 10);
            usage = usage || hostileFrames == 0;
        } else if (word == "--serializer" && i + 1 < argc) {
            serializer = argv[++i];
            usage = usage || (serializer != "default" && serializer != "gpu");
        } else {
            usage = true;
        }
    }
    if (usage || !qvtest::HasDisplay()) {
        std::fprintf(stderr,
                     "usage: probe_unsignalled_semaphore [--seconds S (>= 5)] [--hostile-frames N] [--serializer "
                     "default|gpu]   (needs a display: tools/testing/with-xvfb.sh)\n");
        return 2;
    }
    std::string error;
    const auto server = qvtest::StartServer(&error);
    if (!server) {
        std::fprintf(stderr, "probe_unsignalled_semaphore: %s\n", error.c_str());
        return 1;
    }
    const std::string serverAddress = server->Addresses().address;
    // The hostile client finds the server as clientlite's --server does.
    setenv("QV_DOV_ADDRESS", serverAddress.c_str(), 1);
    const std::string manifest = qvtest::WriteHomeFile(
        "probe-manifest.json", qvtest::GraphicsViewManifest("UnsignalledSemaphoreProbe", kDeviceHertz));
    std::string window;
    const auto program =
        qvtest::StartWindowedProgram(qvtest::WindowedProgramOptions(MOCKQVX_PROGRAM_PATH, manifest), &window, &error);
    if (!program) {
        std::fprintf(stderr, "probe_unsignalled_semaphore: the program did not start: %s\n", error.c_str());
        return 1;
    }
    zmq::context_t zmq(1);
    const std::string deviceAddress = FindDeviceAddress(zmq, serverAddress);
    if (deviceAddress.empty()) {
        std::fprintf(stderr, "probe_unsignalled_semaphore: the server named no graphics view device\n");
        qvtest::QuitProgram(*program);
        return 1;
    }
    std::printf(
        "probe_unsignalled_semaphore: runs of %.1f s, clientlite at 60 Hz (%s serializer), device at %d Hz, "
        "%llu hostile packages in the second run; load average %.1f\n",
        seconds, serializer.c_str(), kDeviceHertz, static_cast<unsigned long long>(hostileFrames), LoadAverage());
    std::fflush(stdout);

    const RunResult alone =
        RunOnce(*program, CLIENTLITE_PATH, serverAddress, deviceAddress, seconds, 0, serializer, "probe-alone");
    Print("alone", alone);
    const RunResult beside = RunOnce(*program, CLIENTLITE_PATH, serverAddress, deviceAddress, seconds, hostileFrames,
                                     serializer, "probe-beside");
    Print("beside the hostile client", beside);
    const bool quit = qvtest::QuitProgram(*program);

    const double rateAlone = alone.client.summary ? alone.client.summary->rateHz : 0.0;
    const double rateBeside = beside.client.summary ? beside.client.summary->rateHz : 0.0;
    const double kept = rateAlone > 0 ? 100.0 * rateBeside / rateAlone : 0.0;
    const double p50 = Percentile(beside.latencies, 0.5);
    std::printf(
        "summary rate_alone_hz=%.1f rate_beside_hz=%.1f kept_pct=%.0f request_p50_alone_ms=%.1f "
        "request_p50_beside_ms=%.1f request_p95_beside_ms=%.1f semaphore_waits=%zu hostile_packages=%llu "
        "load=%.1f\n",
        rateAlone, rateBeside, kept, Percentile(alone.latencies, 0.5), p50, Percentile(beside.latencies, 0.95),
        beside.waits, static_cast<unsigned long long>(beside.hostileSent), LoadAverage());
    std::printf("  goals: clientlite keeps >= 90 %% of its rate %s; device requests p50 < 50 ms %s\n",
                kept >= 90.0 ? "met" : "MISSED", p50 < 50.0 ? "met" : "MISSED");
    if (!quit)
        std::printf("  (the program did not quit in time)\n");
    std::fflush(stdout);
    return alone.client.summary && beside.client.summary ? 0 : 1;
}
