// Messaging costs next to raw ZeroMQ in the same run, over TCP loopback:
// - request/reply round trip through MessageUtils::SendReceive against a ROUTER echo peer, next to a raw REQ/REP
//   ping-pong of the same payload sizes;
// - publishing a small transform event through MessageUtils::SendEvent, next to a raw PUB loop that serializes the
//   same event and sends the same two frames.
// A summary of layer/raw ratios follows the usual benchmark table (medians of the repetitions), then the same
// comparisons in paired blocks, the figure to trust on a shared machine.
//
// Publishing is measured in batches that the subscriber takes in whole before the next one starts (untimed): a PUB
// socket drops what exceeds its high-water mark, and a publisher that keeps the connection full measures how often it
// was dropped (cheap) rather than what a publish costs. A device publishes a few events per pass, not a flood.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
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
    // The events still on their way arrive before the counts start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return subscriber.received > 0;
}

// Events published between waits for the subscriber: well below the PUB socket's high-water mark of 1000.
constexpr int kPublishBatch = 500;

// What a subscriber was sent and how much of it has not come. A wait ends when everything came, or when nothing more
// comes for a while: PUB may still drop an event now and then (the publisher learns how far its peer has read only in
// steps of half the high-water mark), and what is missing is counted rather than waited for.
class Delivery {
public:
    explicit Delivery(CountingSubscriber& subscriber) : subscriber(subscriber), expected(subscriber.received) {}

    void Sent(int count = 1) {
        expected += count;
        sent += count;
    }

    void Wait() {
        using Clock = std::chrono::steady_clock;
        int64_t seen = subscriber.received;
        auto lastChange = Clock::now();
        while (seen + lost < expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            const int64_t now = subscriber.received;
            if (now != seen) {
                seen = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::milliseconds(50)) {
                lost = expected - seen;
            }
        }
    }

    double DeliveredFraction() const {
        return sent == 0 ? 1.0 : 1.0 - static_cast<double>(lost) / static_cast<double>(sent);
    }
    int64_t Lost() const { return lost; }
    int64_t SentCount() const { return sent; }

private:
    CountingSubscriber& subscriber;
    int64_t expected;
    int64_t sent = 0;
    int64_t lost = 0;
};

// The benchmark loop of a publisher: every kPublishBatch events the timer stops until the subscriber has them.
template <class Publish>
void PublishInBatches(benchmark::State& state, CountingSubscriber& subscriber, Publish&& publishOne) {
    Delivery delivery(subscriber);
    int inBatch = 0;
    for (auto _ : state) {
        if (!publishOne()) {
            state.SkipWithError("publish failed");
            break;
        }
        delivery.Sent();
        if (++inBatch == kPublishBatch) {
            inBatch = 0;
            state.PauseTiming();
            delivery.Wait();
            state.ResumeTiming();
        }
    }
    delivery.Wait();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["delivered"] = delivery.DeliveredFraction();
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
    PublishInBatches(state, subscriber,
                     [&] { return MessageUtils::SendEvent(sender, 7, "P", event, kMessageWaitForeverMs, nullptr); });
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
    PublishInBatches(state, subscriber, [&] {
        publish();
        return true;
    });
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
// Paired blocks: layer and raw alternate in short blocks (layer first in one pair, raw first in the next), so load
// that comes and goes on a shared machine touches both alike. Each pair gives a ratio; the median of those ratios is
// the figure, and their quartiles say how far one can trust it.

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

// The value at fraction `at` (0..1) of the sorted values.
double Quantile(std::vector<double> values, double at) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(at * static_cast<double>(values.size() - 1) + 0.5)];
}

// One side of a comparison: a block of operations, then what must happen before the next block (untimed).
struct PairedSide {
    std::function<BlockTime()> block;
    std::function<void()> settle = [] {};
};

// Runs `pairs` pairs of blocks and prints the medians of both sides and the median (with quartiles) of the pairs'
// layer/raw ratios, for wall and CPU time.
void ComparePaired(const std::string& label, int pairs, const PairedSide& layer, const PairedSide& raw) {
    const auto run = [](const PairedSide& side) {
        const BlockTime time = side.block();
        side.settle();
        return time;
    };
    run(layer);  // warm-up, not counted
    run(raw);
    std::vector<double> layerWall, layerCpu, rawWall, rawCpu, wallRatios, cpuRatios;
    for (int pair = 0; pair < pairs; ++pair) {
        BlockTime l, r;
        if (pair % 2 == 0) {
            l = run(layer);
            r = run(raw);
        } else {
            r = run(raw);
            l = run(layer);
        }
        layerWall.push_back(l.wallUs);
        layerCpu.push_back(l.cpuUs);
        rawWall.push_back(r.wallUs);
        rawCpu.push_back(r.cpuUs);
        wallRatios.push_back(l.wallUs / r.wallUs);
        cpuRatios.push_back(l.cpuUs / r.cpuUs);
    }
    std::printf(
        "  %-26s wall: layer %9.3f us raw %9.3f us ratio %.3f (%.3f-%.3f) | cpu: layer %8.3f us raw %8.3f us "
        "ratio %.3f (%.3f-%.3f)\n",
        label.c_str(), Quantile(layerWall, 0.5), Quantile(rawWall, 0.5), Quantile(wallRatios, 0.5),
        Quantile(wallRatios, 0.25), Quantile(wallRatios, 0.75), Quantile(layerCpu, 0.5), Quantile(rawCpu, 0.5),
        Quantile(cpuRatios, 0.5), Quantile(cpuRatios, 0.25), Quantile(cpuRatios, 0.75));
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
    const int perBlock = size >= 1024 * 1024 ? 10 : 200;
    ComparePaired("round trip " + std::to_string(size) + " B", 25, {[&] { return TimeBlock(perBlock, layerOnce); }},
                  {[&] { return TimeBlock(perBlock, rawOnce); }});
    Provider().DisposePipe(pipe);
    if (failed) {
        std::printf("  (round trips of %lld B FAILED)\n", static_cast<long long>(size));
    }
}

// Each block publishes kPublishBatch events; before the next block the subscriber takes them all.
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
    if (!WaitForSubscriber(layerSubscriber, layerOnce) || !WaitForSubscriber(rawSubscriber, rawOnce)) {
        std::printf("  (publishing: a subscriber never connected)\n");
        Provider().DisposePipe(sender);
        return;
    }
    Delivery layerDelivery(layerSubscriber);
    Delivery rawDelivery(rawSubscriber);
    const auto batch = [](Delivery& delivery, auto& publishOne) {
        const BlockTime time = TimeBlock(kPublishBatch, publishOne);
        delivery.Sent(kPublishBatch);
        return time;
    };
    const PairedSide layer{[&] { return batch(layerDelivery, layerOnce); }, [&] { layerDelivery.Wait(); }};
    const PairedSide raw{[&] { return batch(rawDelivery, rawOnce); }, [&] { rawDelivery.Wait(); }};
    ComparePaired("publish transform event", 401, layer, raw);
    Provider().DisposePipe(sender);
    std::printf("  (events not delivered: layer %lld of %lld, raw %lld of %lld)\n",
                static_cast<long long>(layerDelivery.Lost()), static_cast<long long>(layerDelivery.SentCount()),
                static_cast<long long>(rawDelivery.Lost()), static_cast<long long>(rawDelivery.SentCount()));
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

    std::printf(
        "\nlayer / raw in paired blocks (per operation: medians of the blocks; ratio: median of the pairs' ratios "
        "(quartiles))\n");
    for (int64_t size : kSizes) {
        PairedRoundTrips(size);
    }
    PairedPublishing();

    GetMessageManager()->Shutdown();
    return 0;
}
