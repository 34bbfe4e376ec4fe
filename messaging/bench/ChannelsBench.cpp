// Channel throughput: a frame written by this process and read by another through a shared-buffer channel, next to
// a plain memcpy of the same size (the physical reference); what mapping the block at every lock would cost; and
// the publish rate of small channel events.
//
// Round trip: this process locks the block, copies the frame in, raises the generation and announces the write;
// the helper process receives the announcement, locks at that generation, copies the frame out, unlocks and
// acknowledges on its standard output, which this process waits for. The raw round trip does the same two copies
// through the same kind of shared memory with no channel at all (the handoff is a line on the helper's standard
// input): the floor that the channel's round trip stands on. Both copy in one memcpy, or in 64 KiB slices: the
// frame-buffer packages of the graphics view device's channel are copied in those slices (CopyInSlices).
//
// Both round trips report where a frame's time goes, per frame, from steady-clock readings of the two processes:
// copy_in_us (this process's copy), handoff_us (from the end of that copy until the helper has the announcement or
// the line), read_us (the helper's lock, copy and unlock) and ack_us (until this process has the answer); they add
// up to the round trip but for the write lock. publish_us is this process's own share of the write beside its copy
// (lock, unlock and announcement, or writing the line): the write lock and a part of the handoff. The helper may
// have the line before the write that woke it returns, so the two overlap.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "channels.pb.h"
#include "logging/testing/TestEnvironment.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "messaging/tests/FrameCopy.h"
#include "shared/utils/SocketUtils.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kFrameBytes = 1920 * 1080 * 4;  // 8,294,400: one RGBA frame
constexpr int64_t kSliceBytes = kCopySliceBytes;  // the slices of frame-buffer packages

std::vector<uint8_t> Filled(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 31);
    }
    return bytes;
}

// The phases of the round trips, summed over frames (nanoseconds on messagingtest::SteadyNowNs).
class Phases {
public:
    // One frame: this process began writing at `writeNs`, copied from `copyNs` to `copiedNs`, was done writing at
    // `sentNs` and had the helper's answer at `answeredNs`; `answer` holds the helper's readings after a first word.
    void Add(int64_t writeNs, int64_t copyNs, int64_t copiedNs, int64_t sentNs, const std::string& answer,
             int64_t answeredNs) {
        std::istringstream in(answer);
        std::string first;
        int64_t receivedNs = 0;
        int64_t readNs = 0;
        if (!(in >> first >> receivedNs >> readNs)) {
            return;
        }
        sums[0] += copiedNs - copyNs;
        sums[1] += (copyNs - writeNs) + (sentNs - copiedNs);
        sums[2] += receivedNs - copiedNs;
        sums[3] += readNs - receivedNs;
        sums[4] += answeredNs - readNs;
        ++frames;
    }

    void Report(benchmark::State& state) const {
        static constexpr const char* kNames[] = {"copy_in_us", "publish_us", "handoff_us", "read_us", "ack_us"};
        for (size_t i = 0; i < std::size(kNames); ++i) {
            state.counters[kNames[i]] = frames > 0 ? static_cast<double>(sums[i]) / 1e3 / frames : 0.0;
        }
    }

private:
    int64_t sums[5] = {};
    int64_t frames = 0;
};

// The round trip beside a memcpy of the same frame timed in the same repetition, right after it (the body of
// BM_Memcpy: one private buffer into another, warm): memcpy_us and x_memcpy, the round trip in memcpys.
void ReportAgainstMemcpy(benchmark::State& state, const std::vector<uint8_t>& frame, double roundTripUs) {
    constexpr int kWarmCopies = 2;
    constexpr int kTimedCopies = 20;
    std::vector<uint8_t> target(frame.size(), 0);
    double copiesUs = 0;
    for (int i = 0; i < kWarmCopies + kTimedCopies; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(target.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
        if (i >= kWarmCopies) {
            copiesUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
    }
    const double memcpyUs = copiesUs / kTimedCopies;
    state.counters["memcpy_us"] = memcpyUs;
    state.counters["x_memcpy"] = memcpyUs > 0 ? roundTripUs / memcpyUs : 0.0;
}

void BM_Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> source = Filled(size, 1);
    std::vector<uint8_t> target(size, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(kFrameBytes)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// The stand-in server, the helper process reading the channel and this process's producer, made once.
class RoundTrip {
public:
    // One helper and channel per way of copying.
    static RoundTrip& Get(size_t slice) {
        static std::map<size_t, std::unique_ptr<RoundTrip>> instances;
        auto& instance = instances[slice];
        if (!instance) {
            instance.reset(new RoundTrip(slice));
        }
        return *instance;
    }

    bool Ready() const { return ready; }

    // One frame through the channel; false when the helper did not acknowledge this frame's generation.
    bool Send(const std::vector<uint8_t>& frame) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t startNs = SteadyNowNs();
        descriptor.set_buffersize(frame.size());
        uint64_t generation = 0;
        int64_t copyStartNs = 0;
        int64_t copiedNs = 0;
        {
            MonitoredSharedMemoryLock lock(producer.get(), &descriptor, 5000, nullptr);
            if (lock.memory == nullptr) {
                return false;
            }
            copyStartNs = SteadyNowNs();
            CopyFrame(lock.memory, frame.data(), frame.size(), slice);
            copiedNs = SteadyNowNs();
            lock.offset = 0;
            lock.size = frame.size();
            lock.modified = true;
        }
        if (auto* announced = dynamic_cast<SharedBufferDataChannelData*>(producer->data.get())) {
            generation = announced->generation;
        }
        const auto written = std::chrono::steady_clock::now();
        const int64_t writtenNs = SteadyNowNs();
        auto ack = helper->ReadLine("QVH ack ", 10s);
        const int64_t answeredNs = SteadyNowNs();
        writeSeconds += std::chrono::duration<double>(written - start).count();
        waitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
        if (!ack || std::stoull(*ack) != generation) {
            return false;
        }
        phases.Add(startNs, copyStartNs, copiedNs, writtenNs, *ack, answeredNs);
        return true;
    }

    // Time spent writing (lock, copy in, unlock, announce) and waiting for the reader (receive, lock, copy out,
    // acknowledge), summed over every Send.
    double writeSeconds = 0;
    double waitSeconds = 0;
    Phases phases;

private:
    explicit RoundTrip(size_t slice) : slice(slice), serverAddress("QV_DOV_ADDRESS", responder.AddressText()) {
        Logger::Instance().SetLevel(kLogLevelError);
        AMessageContext* context = GetMessageManager()->CreateContext(responder.Address());
        unsigned port = 0;
        if (!GetEphemeralPort(port)) {
            return;
        }
        AMessagePipeEventSender* sender = context->GetPipeProvider()->GetEventSender(
            MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(port)), "", 0);
        const std::string name = "BenchFrames" + std::to_string(slice);
        channel = std::make_unique<ChannelDescriptor>(name, name, "Shared Buffer Data", "", true, true);
        producer = std::make_unique<SharedBufferChannelProducerTemplate>(context, channel.get());
        producer->SetEventSender(sender);
        descriptor.mutable_raw_buffer();
        helper = std::make_unique<ChildProcess>(
            std::vector<std::string>{ChannelsHelperPath(), name, "1", "0", std::to_string(port)});
        if (!helper->Started() || !helper->ReadLine("QVH ready", 10s) || !helper->WriteLine("waithello 10000")) {
            return;
        }
        bool seen = false;
        for (int i = 0; i < 500 && !seen; ++i) {
            producer->SendHello();
            seen = helper->ReadLine("QVH hello-seen 1", 20ms).has_value();
        }
        ready = seen && helper->WriteLine("serve 1000000000 10000 " + std::to_string(slice));
    }

    size_t slice;
    SharedMemoryResponder responder;
    ScopedEnvironment serverAddress;
    std::unique_ptr<ChannelDescriptor> channel;
    std::unique_ptr<SharedBufferChannelProducerTemplate> producer;
    std::unique_ptr<ChildProcess> helper;
    qv::bd::BufferDescriptor descriptor;
    bool ready = false;
};

void BM_SharedBufferRoundTrip(benchmark::State& state) {
    RoundTrip& roundTrip = RoundTrip::Get(static_cast<size_t>(state.range(1)));
    if (!roundTrip.Ready()) {
        state.SkipWithError("helper process not connected");
        return;
    }
    const std::vector<uint8_t> frame = Filled(static_cast<size_t>(state.range(0)), 7);
    if (!roundTrip.Send(frame)) {  // the first write of a size may create or resize the block
        state.SkipWithError("first frame not acknowledged");
        return;
    }
    roundTrip.writeSeconds = 0;
    roundTrip.waitSeconds = 0;
    roundTrip.phases = Phases();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!roundTrip.Send(frame)) {
            state.SkipWithError("frame not acknowledged");
            break;
        }
    }
    const double loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(state.iterations() * state.range(0));
    const double perFrameUs = 1e6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["write_us"] = roundTrip.writeSeconds * perFrameUs;
    state.counters["read_ack_us"] = roundTrip.waitSeconds * perFrameUs;
    roundTrip.phases.Report(state);
    ReportAgainstMemcpy(state, frame, loopSeconds * perFrameUs);
}
BENCHMARK(BM_SharedBufferRoundTrip)
    ->ArgNames({"bytes", "slice"})
    ->Args({kFrameBytes, 0})
    ->Args({kFrameBytes, kSliceBytes})
    ->Args({64 * 1024, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same two copies with no channel: this process copies the frame into a file-backed block (the kind a
// resizable channel block is) and writes "next" to the helper, which copies the block out and answers. With
// zeromq:1 the "next" goes as a bare ZeroMQ message (a PUB bound here, the helper's SUB connected, over TCP
// loopback as channel events go) instead of a line: the transport's own share of the channel's handoff.
void BM_RawTwoProcessRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t slice = static_cast<size_t>(state.range(1));
    const bool overZeroMq = state.range(2) != 0;
    const std::string name = "BenchRawFrames" + std::to_string(slice) + (overZeroMq ? "Z" : "");
    auto block = SharedMemory::Make(name, size, SharedMemory::FILE);
    void* view = block->Create() ? block->Attach(SharedMemory::ReadWrite) : nullptr;
    // No socket (and so no I/O thread) beside the pipe's round trip.
    zmq::context_t zeroMqContext;
    std::optional<zmq::socket_t> publisher;
    if (overZeroMq) {
        publisher.emplace(zeroMqContext, zmq::socket_type::pub);
    }
    const int port = publisher ? BindLoopback(*publisher) : 0;
    ChildProcess helper({ChannelsHelperPath(), name, "0", "0", "0"});
    if (view == nullptr || !helper.ReadLine("QVH ready", 10s) ||
        !helper.WriteLine("rawserve " + name + " " + std::to_string(size) + " " + std::to_string(SharedMemory::FILE) +
                          " " + std::to_string(slice) + (overZeroMq ? " " + std::to_string(port) : "")) ||
        helper.ReadLine("QVH rawready ", 10s) != "1") {
        state.SkipWithError("helper could not map the block");
        return;
    }
    // A subscriber misses what was published before its connection was made: probe until it hears.
    bool heard = !overZeroMq;
    for (int i = 0; i < 500 && !heard; ++i) {
        SendFrames(*publisher, {"probe"});
        heard = helper.ReadLine("QVH rawprobe", 20ms).has_value();
    }
    if (!heard) {
        state.SkipWithError("helper did not hear the publisher");
        return;
    }
    const auto request = [&](const std::string& text) {
        if (!overZeroMq) {
            return helper.WriteLine(text);
        }
        SendFrames(*publisher, {text});
        return true;
    };
    const std::vector<uint8_t> frame = Filled(size, 5);
    Phases phases;
    const auto roundTrip = [&] {
        const int64_t copyNs = SteadyNowNs();
        CopyFrame(view, frame.data(), size, slice);
        const int64_t copiedNs = SteadyNowNs();
        if (!request("next")) {
            return false;
        }
        const int64_t sentNs = SteadyNowNs();
        const auto answer = helper.ReadLine("QVH rawack ", 10s);
        if (!answer) {
            return false;
        }
        phases.Add(copyNs, copyNs, copiedNs, sentNs, *answer, SteadyNowNs());
        return true;
    };
    // The first frame touches every page of the block and of the helper's copy: out of the measurement, as the
    // channel's first frame is.
    if (!roundTrip()) {
        state.SkipWithError("first frame not acknowledged");
        return;
    }
    phases = Phases();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("frame not acknowledged");
            break;
        }
    }
    const double loopUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    request("quit");
    if (overZeroMq) {
        helper.WriteLine("quit");
    }
    helper.Finish(10s);
    block->Close();
    state.SetBytesProcessed(state.iterations() * state.range(0));
    phases.Report(state);
    ReportAgainstMemcpy(state, frame,
                        loopUs / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}
// 64 KiB: the handoff alone, beside the channel's round trip of 64 KiB.
BENCHMARK(BM_RawTwoProcessRoundTrip)
    ->ArgNames({"bytes", "slice", "zeromq"})
    ->Args({kFrameBytes, 0, 0})
    ->Args({kFrameBytes, kSliceBytes, 0})
    ->Args({kFrameBytes, kSliceBytes, 1})
    ->Args({64 * 1024, 0, 0})
    ->Args({64 * 1024, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What a lock would cost if it mapped the block afresh and the unlock unmapped it: the copy into a new mapping
// pays a page fault per page. The accessor keeps its mapping between locks; this is the cost it avoids.
class MappedBlock {
public:
    explicit MappedBlock(uint64_t size) : memory(SharedMemory::Make("BenchMapping", size, SharedMemory::PAGEFILE)) {
        created = memory->Create();
    }
    ~MappedBlock() { memory->Close(); }
    std::shared_ptr<SharedMemory> memory;
    bool created = false;
};

void BM_FrameCopyIntoFreshMapping(benchmark::State& state) {
    MappedBlock block(kFrameBytes);
    const std::vector<uint8_t> frame = Filled(kFrameBytes, 3);
    for (auto _ : state) {
        void* view = block.memory->Attach(SharedMemory::ReadWrite);
        if (view == nullptr) {
            state.SkipWithError("cannot map");
            break;
        }
        std::memcpy(view, frame.data(), frame.size());
        benchmark::ClobberMemory();
        block.memory->Detach();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_FrameCopyIntoFreshMapping)->Unit(benchmark::kMicrosecond);

void BM_FrameCopyIntoKeptMapping(benchmark::State& state) {
    MappedBlock block(kFrameBytes);
    const std::vector<uint8_t> frame = Filled(kFrameBytes, 3);
    void* view = block.memory->Attach(SharedMemory::ReadWrite);
    if (view == nullptr) {
        state.SkipWithError("cannot map");
        return;
    }
    std::memcpy(view, frame.data(), frame.size());  // the first touch, once
    for (auto _ : state) {
        std::memcpy(view, frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    block.memory->Detach();
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_FrameCopyIntoKeptMapping)->Unit(benchmark::kMicrosecond);

// Small events: a transform change published by a producer channel to a subscriber that drains them.
void BM_SmallEventPublish(benchmark::State& state) {
    using TransformData = ProtoMessageDataTemplate<qv::ch::TransformChannelDataEvent>;
    TestContext context;
    RawSubscriber subscriber;
    AMessagePipeEventSender* sender = context.context->GetPipeProvider()->GetEventSender(subscriber.Address(), "", 1);
    ChannelDescriptor channel("BenchPose", "BenchPose", "Transform", "", false, true);
    ChannelProducerTemplate<qv::ch::TransformChannelDataEvent, TransformData> producer(context.context.get(), &channel);
    producer.SetEventSender(sender);
    Frames frames;
    while (!(producer.SendHello() && subscriber.Receive(frames, 20ms))) {
    }

    auto item = std::make_shared<TransformData>();
    auto* transform = item->event.mutable_transform();
    transform->mutable_position()->set_x(1);
    transform->mutable_position()->set_y(2);
    transform->mutable_position()->set_z(3);
    transform->mutable_rotation()->set_x(0);
    transform->mutable_rotation()->set_y(0);
    transform->mutable_rotation()->set_z(0);
    transform->mutable_rotation()->set_w(1);
    item->event.set_absolute_position(true);
    auto* contributor = item->event.add_contributors();
    contributor->set_contributor_id(1);
    contributor->set_sequence(1);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    std::thread drain([&] {
        Frames got;
        while (!stop) {
            if (subscriber.Receive(got, 10ms)) {
                ++received;
            }
        }
    });
    for (auto _ : state) {
        producer.PushData(item);
    }
    std::this_thread::sleep_for(100ms);
    stop = true;
    drain.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["received"] = static_cast<double>(received.load());
    state.counters["payload_bytes"] = static_cast<double>(item->event.ByteSizeLong());
}
BENCHMARK(BM_SmallEventPublish)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Nothing of the user's own: channels live in the per-user directory, and the helper inherits this HOME. The
    // private HOME goes at exit with what the run left on tmpfs.
    qvtest::PrivateHome();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
