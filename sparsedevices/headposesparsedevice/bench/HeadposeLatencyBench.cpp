// bench_headpose: how long a head position set by a client takes to reach the server's data broadcast as a
// transform event, at device update rates of 30, 120 and 1001 Hz. The device runs on its own host thread in this
// process, the stand-in server as a child process; the client is a raw ZeroMQ REQ socket to the device and a SUB
// socket on the server's broadcast. Each request starts at a random point of the device's period. Goal: the
// median within one device period plus 1 ms.
//
// Counters per rate: p50_ms, p90_ms, p99_ms, max_ms of request-to-event latency, reply_p50_ms of request-to-reply
// latency, goal_ms and within_goal (1 when the median meets the goal).
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels.pb.h"
#include "headposecommands.pb.h"
#include "logging/Logger.h"
#include "logging/testing/Figures.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"
#include "tools/dovlite/wire/WireFormat.h"

namespace {

using qvtest::Percentile;

using Clock = std::chrono::steady_clock;

std::string Manifest(int64_t hertz) {
    return R"({
  "ApplicationName": "HeadposeBench",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "HeadposeSparseDevice",
    "DeviceType": "Headpose",
    "UpdateHertz": )" +
           std::to_string(hertz) + R"(,
    "ProducerChannels": ["HeadTrackingState", "HeadTransform"],
    "CustomChannels": [
      {"ChannelName": "HeadTrackingState", "ChannelType": "Head Tracking State"},
      {"ChannelName": "HeadTransform", "ChannelType": "Transform"}
    ],
    "ConfigurationSettings": {"HeadTrackingStateChannel": "HeadTrackingState", "HeadTransformChannel": "HeadTransform"}
  }]
})";
}

// Receives broadcast events until the transform event whose position x is `x`; false after the deadline.
bool AwaitTransform(zmq::socket_t& subscriber, float x, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (zmq::poll(&item, 1, std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(1))) <= 0) {
            continue;
        }
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(subscriber, std::back_inserter(frames), zmq::recv_flags::dontwait) ||
            frames.size() != 2) {
            continue;
        }
        qv::wire::EventHeader header;
        if (!qv::wire::ParseEventHeader(frames[0].to_string(), header) ||
            header.type != "qv.ch.TransformChannelDataEvent") {
            continue;
        }
        qv::ch::TransformChannelDataEvent event;
        if (event.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())) &&
            event.transform().position().x() == x) {
            return true;
        }
    }
    return false;
}

void BM_SetPositionToBroadcast(benchmark::State& state) {
    const int64_t hertz = state.range(0);
    Logger::Instance().SetLevel(kLogLevelError);

    qvtest::ServerHarness harness;
    std::string error;
    if (!harness.Start(&error)) {
        state.SkipWithError(("stand-in server: " + error).c_str());
        return;
    }
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(Manifest(hertz)) || processor.GetDatas().empty()) {
        state.SkipWithError("manifest");
        return;
    }
    SparseDeviceMule<HeadposeSparseDevice> host;
    if (!host.StartDevice(processor.GetDatas().front(), nullptr)) {
        state.SkipWithError("the device did not start");
        return;
    }
    std::string deviceAddress;
    for (const Json::Value& device : harness.Server().CommandJson("devices")) {
        if (device["name"] == "HeadposeSparseDevice") {
            deviceAddress = device["request_address"].asString();
        }
    }
    std::string deviceEndpoint;
    std::string broadcastEndpoint;
    if (!qv::wire::ConnectEndpoint(deviceAddress, deviceEndpoint) ||
        !qv::wire::ConnectEndpoint(harness.Server().Addresses().broadcast, broadcastEndpoint)) {
        state.SkipWithError("addresses");
        return;
    }

    zmq::context_t context;
    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(deviceEndpoint);
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "qv.ch.TransformChannelDataEvent");
    subscriber.connect(broadcastEndpoint);

    const std::string type = qv::sd::HeadposeSetPosition().GetTypeName();
    std::vector<double> latencies;
    std::vector<double> replies;
    float x = 0.0f;
    int lost = 0;
    auto setPosition = [&](float value, double* replyMs, double* eventMs) {
        qv::sd::HeadposeSetPosition request;
        request.mutable_position()->set_x(value);
        request.mutable_position()->set_y(1.0f);
        request.mutable_position()->set_z(2.0f);
        const Clock::time_point start = Clock::now();
        client.send(zmq::buffer(std::string("bench")), zmq::send_flags::sndmore);
        client.send(zmq::buffer(type), zmq::send_flags::sndmore);
        client.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
        std::vector<zmq::message_t> answer;
        if (!zmq::recv_multipart(client, std::back_inserter(answer))) {
            return false;
        }
        *replyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!AwaitTransform(subscriber, value, start + std::chrono::seconds(2))) {
            return false;
        }
        *eventMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return true;
    };

    // Until the subscription has reached the server, events are lost: warm up until one arrives.
    double replyMs = 0.0;
    double eventMs = 0.0;
    bool warm = false;
    for (int attempt = 0; attempt < 20 && !warm; ++attempt) {
        warm = setPosition(x -= 1.0f, &replyMs, &eventMs);
    }
    if (!warm) {
        state.SkipWithError("no transform event reached the broadcast");
        return;
    }

    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> phase(0, 1000000 / hertz);
    for (auto _ : state) {
        x += 1.0f;
        if (!setPosition(x, &replyMs, &eventMs)) {
            ++lost;
            state.SetIterationTime(2.0);
            continue;
        }
        state.SetIterationTime(eventMs / 1000.0);
        latencies.push_back(eventMs);
        replies.push_back(replyMs);
        // The next request starts at a random point of the device's period, as a client's request would: right
        // after an event it would always wait for almost a whole period.
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    }

    const double periodMs = 1000.0 / static_cast<double>(hertz);
    const double goalMs = periodMs + 1.0;
    const double median = Percentile(latencies, 0.5);
    state.counters["p50_ms"] = median;
    state.counters["p90_ms"] = Percentile(latencies, 0.9);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    state.counters["reply_p50_ms"] = Percentile(replies, 0.5);
    state.counters["goal_ms"] = goalMs;
    state.counters["within_goal"] = median <= goalMs ? 1.0 : 0.0;
    state.counters["lost"] = lost;
    host.StopDevice();
}

}  // namespace

BENCHMARK(BM_SetPositionToBroadcast)->Arg(30)->Iterations(150)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPositionToBroadcast)->Arg(120)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPositionToBroadcast)->Arg(1001)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
