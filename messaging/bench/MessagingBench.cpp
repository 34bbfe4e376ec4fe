// Messaging costs next to raw ZeroMQ in the same run, over TCP loopback:
// - request/reply round trip through MessageUtils::SendReceive against a ROUTER echo peer, next to a raw REQ/REP
//   ping-pong of the same payload sizes;
// - publishing a small transform event through MessageUtils::SendEvent, next to a raw PUB loop that serializes the
//   same event and sends the same two frames.
// A summary of layer/raw ratios follows the usual benchmark table (medians of the repetitions).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "logging/testing/TestEnvironment.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "vdsrequests.pb.h"

namespace {

constexpr int64_t kRequestTimeoutMs = 15000;  // what the system's server requests use
const int64_t kSizes[] = {0, 100, 10 * 1024, 1024 * 1024};

int BindLoopback(zmq::socket_t& socket) {
    socket.set(zmq::sockopt::linger, 0);
    socket.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// A peer thread that echoes every message it gets, frame for frame, until stopped.
class EchoPeer {
public:
    explicit EchoPeer(zmq::socket_type type) : socket(context, type) {
        port = BindLoopback(socket);
        thread = std::thread([this] { Run(); });
    }
    ~EchoPeer() {
        stop = true;
        thread.join();
    }
    int port = 0;

private:
    void Run() {
        std::vector<zmq::message_t> frames;
        while (!stop) {
            zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 50) <= 0) {
                continue;
            }
            frames.clear();
            do {
                frames.emplace_back();
                (void)socket.recv(frames.back(), zmq::recv_flags::none);
            } while (frames.back().more());
            for (size_t index = 0; index < frames.size(); ++index) {
                socket.send(frames[index],
                            index + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        }
    }

    zmq::context_t context{1};
    zmq::socket_t socket;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Counts the events a SUB peer receives.
class CountingSubscriber {
public:
    explicit CountingSubscriber(int port) : socket(context, zmq::socket_type::sub) {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::subscribe, "");
        socket.connect("tcp://127.0.0.1:" + std::to_string(port));
        thread = std::thread([this] { Run(); });
    }
    ~CountingSubscriber() {
        stop = true;
        thread.join();
    }
    std::atomic<int64_t> received{0};

private:
    void Run() {
        zmq::message_t frame;
        while (!stop) {
            zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 50) <= 0) {
                continue;
            }
            do {
                (void)socket.recv(frame, zmq::recv_flags::none);
            } while (frame.more());
            ++received;
        }
    }

    zmq::context_t context{1};
    zmq::socket_t socket;
    std::atomic<bool> stop{false};
    std::thread thread;
};

AMessagePipeProvider& Provider() {
    static AMessageContext* context =
        GetMessageManager()->CreateContext(GetMessageManager()->GetDefaultServerAddress());
    return *context->GetPipeProvider();
}

// ---------------------------------------------------------------------------------------------------------------
// Round trip

void BM_RoundTripLayer(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    EchoPeer peer(zmq::socket_type::router);
    AMessagePipeRequestReply* pipe = Provider().GetRequestReplyClient(
        MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(peer.port)), "bench");
    if (pipe == nullptr) {
        state.SkipWithError("no client pipe");
        return;
    }
    // The echo answers with the request's own type, so request and reply share one message type: an empty one for
    // 0 bytes, otherwise one text field of the size.
    qv::dov::Empty emptyRequest;
    qv::dov::Empty emptyReply;
    qv::dov::GetDataPath_Reply request;
    qv::dov::GetDataPath_Reply reply;
    request.set_path(std::string(size, 'x'));
    bool timedOut = false;
    for (auto _ : state) {
        const bool ok = size == 0
                            ? MessageUtils::SendReceive(pipe, emptyRequest, emptyReply, kRequestTimeoutMs, &timedOut)
                            : MessageUtils::SendReceive(pipe, request, reply, kRequestTimeoutMs, &timedOut);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    if (size != 0 && reply.path().size() != size) {
        state.SkipWithError("echo lost bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
    Provider().DisposePipe(pipe);
}

void BM_RoundTripRaw(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    EchoPeer peer(zmq::socket_type::rep);
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("tcp://127.0.0.1:" + std::to_string(peer.port));
    const std::string payload(size, 'x');
    zmq::message_t reply;
    for (auto _ : state) {
        zmq::message_t request(payload.data(), payload.size());
        socket.send(request, zmq::send_flags::none);
        if (!socket.recv(reply, zmq::recv_flags::none) || reply.size() != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

// The layer's three frames sent by hand to the same ROUTER echo: separates the framing from the layer's own cost.
void BM_RoundTripRawFramed(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    EchoPeer peer(zmq::socket_type::router);
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("tcp://127.0.0.1:" + std::to_string(peer.port));
    const std::string payload(size, 'x');
    const std::string type = "qv.dov.GetDataPath.Reply";
    zmq::message_t reply;
    for (auto _ : state) {
        zmq::message_t identity;
        zmq::message_t typeFrame(type.data(), type.size());
        zmq::message_t request(payload.data(), payload.size());
        socket.send(identity, zmq::send_flags::sndmore);
        socket.send(typeFrame, zmq::send_flags::sndmore);
        socket.send(request, zmq::send_flags::none);
        for (int frame = 0; frame < 3; ++frame) {
            (void)socket.recv(reply, zmq::recv_flags::none);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

// ---------------------------------------------------------------------------------------------------------------
// Publishing

qv::ch::TransformChannelDataEvent SmallTransformEvent() {
    qv::ch::TransformChannelDataEvent event;
    auto* rotation = event.mutable_transform()->mutable_rotation();
    rotation->set_x(0.1f);
    rotation->set_y(0.2f);
    rotation->set_z(0.3f);
    rotation->set_w(0.9f);
    auto* position = event.mutable_transform()->mutable_position();
    position->set_x(1.0f);
    position->set_y(1.5f);
    position->set_z(-2.0f);
    event.set_absolute_position(true);
    event.set_absolute_orientation(true);
    event.set_translate_relative(false);
    event.set_rotate_relative(false);
    auto* contributor = event.add_contributors();
    contributor->set_contributor_id(3);
    contributor->set_sequence(1);
    return event;
}

// Waits until the subscriber sees events, so the measured loop does not publish into a connection still forming.
bool WaitForSubscriber(CountingSubscriber& subscriber, const std::function<void()>& publishOne) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (subscriber.received == 0 && std::chrono::steady_clock::now() < deadline) {
        publishOne();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return subscriber.received > 0;
}

void ReportDelivery(benchmark::State& state, CountingSubscriber& subscriber, int64_t before) {
    // Let the last events arrive; PUB drops what exceeds its high-water mark, and the counter shows how much came.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["delivered"] = static_cast<double>(subscriber.received - before) /
                                  static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
}

void BM_PublishLayer(benchmark::State& state) {
    AMessagePipeEventSender* sender = Provider().GetEventSender(
        MessageAddress(MessageAddress::SOCKET, "localhost:17975", "bench.events"), "bench", 0);
    if (sender == nullptr) {
        state.SkipWithError("no event sender");
        return;
    }
    const std::string& endpoint = sender->GetAddress().endpoint;
    CountingSubscriber subscriber(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    const qv::ch::TransformChannelDataEvent event = SmallTransformEvent();
    const auto publish = [&] { MessageUtils::SendEvent(sender, 7, "P", event, kMessageWaitForeverMs, nullptr); };
    if (!WaitForSubscriber(subscriber, publish)) {
        state.SkipWithError("subscriber never connected");
        return;
    }
    const int64_t before = subscriber.received;
    for (auto _ : state) {
        if (!MessageUtils::SendEvent(sender, 7, "P", event, kMessageWaitForeverMs, nullptr)) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    ReportDelivery(state, subscriber, before);
    Provider().DisposePipe(sender);
}

void BM_PublishRaw(benchmark::State& state) {
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::pub);
    const int port = BindLoopback(socket);
    CountingSubscriber subscriber(port);
    const qv::ch::TransformChannelDataEvent event = SmallTransformEvent();
    const std::string type = event.GetTypeName();
    const auto publish = [&] {
        zmq::message_t header = BuildEventHeader(type, "P", 7);
        zmq::message_t payload(event.ByteSizeLong());
        event.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        socket.send(header, zmq::send_flags::sndmore);
        socket.send(payload, zmq::send_flags::none);
    };
    if (!WaitForSubscriber(subscriber, publish)) {
        state.SkipWithError("subscriber never connected");
        return;
    }
    const int64_t before = subscriber.received;
    for (auto _ : state) {
        publish();
    }
    ReportDelivery(state, subscriber, before);
}

// ---------------------------------------------------------------------------------------------------------------
// Summary

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                const std::string& args = run.run_name.args;
                medians[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = run.GetAdjustedRealTime();
            }
        }
    }

    void PrintSummary() const {
        std::printf("\nlayer / raw (median real time per operation, same unit)\n");
        for (int64_t size : kSizes) {
            Ratio("round trip " + std::to_string(size) + " B", "BM_RoundTripLayer/" + std::to_string(size),
                  "BM_RoundTripRaw/" + std::to_string(size));
        }
        Ratio("publish transform event", "BM_PublishLayer", "BM_PublishRaw");
    }

private:
    void Ratio(const std::string& label, const std::string& layer, const std::string& raw) const {
        const auto l = medians.find(layer);
        const auto r = medians.find(raw);
        if (l == medians.end() || r == medians.end() || r->second <= 0) {
            return;
        }
        std::printf("  %-26s layer %10.2f us  raw %10.2f us  ratio %.3f\n", label.c_str(), l->second, r->second,
                    l->second / r->second);
    }

    std::map<std::string, double> medians;
};

// ---------------------------------------------------------------------------------------------------------------
// Paired blocks: layer and raw alternate in short blocks, so load that comes and goes on a shared machine touches
// both alike; the ratio of the medians of the blocks is the robust figure.

// Wall time and the calling thread's CPU time per operation of one block, in microseconds. The CPU time is the
// steadier figure on a busy machine: it leaves out the waits for the peer and the I/O threads to be scheduled.
struct BlockTime {
    double wallUs = 0;
    double cpuUs = 0;
};

double ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

template <class Operation>
BlockTime TimeBlock(int count, Operation&& operation) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuUs();
    for (int index = 0; index < count; ++index) {
        operation();
    }
    BlockTime time;
    time.cpuUs = (ThreadCpuUs() - cpuStart) / count;
    time.wallUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
    return time;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Alternates blocks of the two operations and prints the medians of wall and CPU time with their ratios.
template <class Layer, class Raw>
void ComparePaired(const std::string& label, int perBlock, Layer&& layerOnce, Raw&& rawOnce) {
    TimeBlock(perBlock, layerOnce);
    TimeBlock(perBlock, rawOnce);
    std::vector<double> layerWall, layerCpu, rawWall, rawCpu;
    for (int block = 0; block < 25; ++block) {
        const BlockTime layer = TimeBlock(perBlock, layerOnce);
        const BlockTime raw = TimeBlock(perBlock, rawOnce);
        layerWall.push_back(layer.wallUs);
        layerCpu.push_back(layer.cpuUs);
        rawWall.push_back(raw.wallUs);
        rawCpu.push_back(raw.cpuUs);
    }
    const double lw = Median(layerWall), rw = Median(rawWall), lc = Median(layerCpu), rc = Median(rawCpu);
    std::printf("  %-26s wall: layer %9.3f us raw %9.3f us ratio %.3f | cpu: layer %8.3f us raw %8.3f us ratio %.3f\n",
                label.c_str(), lw, rw, lw / rw, lc, rc, lc / rc);
}

void PairedRoundTrips(int64_t size) {
    EchoPeer router(zmq::socket_type::router);
    EchoPeer rep(zmq::socket_type::rep);
    AMessagePipeRequestReply* pipe = Provider().GetRequestReplyClient(
        MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(router.port)), "paired");
    zmq::context_t context(1);
    zmq::socket_t raw(context, zmq::socket_type::req);
    raw.set(zmq::sockopt::linger, 0);
    raw.connect("tcp://127.0.0.1:" + std::to_string(rep.port));

    qv::dov::Empty emptyRequest;
    qv::dov::Empty emptyReply;
    qv::dov::GetDataPath_Reply request;
    qv::dov::GetDataPath_Reply reply;
    request.set_path(std::string(static_cast<size_t>(size), 'x'));
    const std::string payload(static_cast<size_t>(size), 'x');
    bool failed = false;
    const auto layerOnce = [&] {
        bool timedOut = false;
        const bool ok = size == 0
                            ? MessageUtils::SendReceive(pipe, emptyRequest, emptyReply, kRequestTimeoutMs, &timedOut)
                            : MessageUtils::SendReceive(pipe, request, reply, kRequestTimeoutMs, &timedOut);
        failed = failed || !ok;
    };
    const auto rawOnce = [&] {
        zmq::message_t out(payload.data(), payload.size());
        zmq::message_t in;
        raw.send(out, zmq::send_flags::none);
        failed = failed || !raw.recv(in, zmq::recv_flags::none);
    };
    ComparePaired("round trip " + std::to_string(size) + " B", size >= 1024 * 1024 ? 10 : 200, layerOnce, rawOnce);
    Provider().DisposePipe(pipe);
    if (failed) {
        std::printf("  (round trips of %lld B FAILED)\n", static_cast<long long>(size));
    }
}

void PairedPublishing() {
    AMessagePipeEventSender* sender = Provider().GetEventSender(
        MessageAddress(MessageAddress::SOCKET, "localhost:17975", "paired.events"), "paired", 0);
    const std::string& endpoint = sender->GetAddress().endpoint;
    CountingSubscriber layerSubscriber(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    CountingSubscriber rawSubscriber(BindLoopback(pub));
    const qv::ch::TransformChannelDataEvent event = SmallTransformEvent();
    const std::string type = event.GetTypeName();
    const auto layerOnce = [&] { MessageUtils::SendEvent(sender, 7, "P", event, kMessageWaitForeverMs, nullptr); };
    const auto rawOnce = [&] {
        zmq::message_t header = BuildEventHeader(type, "P", 7);
        zmq::message_t payload(event.ByteSizeLong());
        event.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        pub.send(header, zmq::send_flags::sndmore);
        pub.send(payload, zmq::send_flags::none);
    };
    WaitForSubscriber(layerSubscriber, layerOnce);
    WaitForSubscriber(rawSubscriber, rawOnce);
    ComparePaired("publish transform event", 2000, layerOnce, rawOnce);
    Provider().DisposePipe(sender);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing of the user's own: the pipe provider reads the server registry of the per-user directory. The private
    // HOME goes at exit with what the run left on tmpfs.
    qvtest::PrivateHome();
    Logger::Instance().SetLevel(kLogLevelWarning);

    // Layer and raw alternate, so drift in the machine's load touches both alike.
    const auto configure = [](benchmark::internal::Benchmark* benchmark) {
        benchmark->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
    };
    for (int64_t size : kSizes) {
        configure(benchmark::RegisterBenchmark("BM_RoundTripLayer", BM_RoundTripLayer)->Arg(size));
        configure(benchmark::RegisterBenchmark("BM_RoundTripRaw", BM_RoundTripRaw)->Arg(size));
        configure(benchmark::RegisterBenchmark("BM_RoundTripRawFramed", BM_RoundTripRawFramed)->Arg(size));
    }
    configure(benchmark::RegisterBenchmark("BM_PublishLayer", BM_PublishLayer));
    configure(benchmark::RegisterBenchmark("BM_PublishRaw", BM_PublishRaw));

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();

    std::printf("\nlayer / raw in paired blocks (medians of 25 alternating blocks, per operation)\n");
    for (int64_t size : kSizes) {
        PairedRoundTrips(size);
    }
    PairedPublishing();

    GetMessageManager()->Shutdown();
    return 0;
}
