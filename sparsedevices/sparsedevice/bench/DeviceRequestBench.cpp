// Time from a request reaching a device to its reply, at several update rates, next to the device's period (a
// request waits for the device's next pass, so the period bounds the answer time). Runs the stand-in server as a
// child process and the device in this process; everything stays on the loopback interface.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/Logger.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

dovlite::testing::DovliteFixture& Server() {
    static dovlite::testing::DovliteFixture* server = [] {
        auto* fixture = new dovlite::testing::DovliteFixture();
        if (!fixture->Start()) {
            std::fprintf(stderr, "bench_device: the stand-in server did not start\n");
            std::exit(1);
        }
        return fixture;
    }();
    return *server;
}

void BM_RequestReplyAtUpdateRate(benchmark::State& state) {
    const float rate = static_cast<float>(state.range(0));
    Server();
    SparseDeviceMule<FrameworkTestDevice> host;
    const std::string name = "BenchDevice" + std::to_string(state.range(0));
    if (!host.StartDevice(frameworktest::MakeEntry(name, rate), nullptr, std::make_shared<TestDeviceControls>())) {
        state.SkipWithError("device did not start");
        return;
    }
    frameworktest::DeviceClient client(name);
    if (!client.IsConnected()) {
        state.SkipWithError("no client");
        return;
    }
    std::vector<double> samplesUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
        if (!client.Send(qv::sd::GetDeviceMaximumUpdateRate(), reply)) {
            state.SkipWithError("request failed");
            break;
        }
        samplesUs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    host.StopDevice();
    if (samplesUs.empty()) {
        return;
    }
    std::sort(samplesUs.begin(), samplesUs.end());
    auto at = [&](double q) {
        return samplesUs[std::min(samplesUs.size() - 1, static_cast<size_t>(q * samplesUs.size()))];
    };
    double sum = 0;
    for (double sample : samplesUs)
        sum += sample;
    const double periodUs = static_cast<double>(static_cast<int32_t>(1000000.0f / rate));
    state.counters["period_us"] = periodUs;
    state.counters["mean_us"] = sum / static_cast<double>(samplesUs.size());
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = samplesUs.back();
    state.counters["max_over_period"] = samplesUs.back() / periodUs;
}

BENCHMARK(BM_RequestReplyAtUpdateRate)
    ->Arg(30)
    ->Arg(120)
    ->Arg(1001)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    Logger::Instance().SetLevel(kLogLevelWarning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Server().Stop();
    return 0;
}
