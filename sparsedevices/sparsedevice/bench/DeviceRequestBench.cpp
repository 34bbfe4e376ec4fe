// Time from a request reaching a device to its reply, at several update rates, next to the device's period (a
// request waits for the device's next pass, so the period bounds the answer time). Runs the stand-in server as a
// child process and the device in this process; everything stays on the loopback interface.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/Logger.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

qvtest::DovliteFixture& Server() {
    static qvtest::DovliteFixture* server = [] {
        auto* fixture = new qvtest::DovliteFixture();
        if (!fixture->Start()) {
            std::fprintf(stderr, "bench_device: the stand-in server did not start\n");
            std::exit(1);
        }
        return fixture;
    }();
    return *server;
}

// Starts the bench's device and connects a client to it; null (the benchmark skipped with the reason) when either
// fails.
std::unique_ptr<frameworktest::DeviceClient> StartDeviceWithClient(benchmark::State& state,
                                                                   SparseDeviceMule<FrameworkTestDevice>& host,
                                                                   const std::string& name, float rateHz) {
    if (!host.StartDevice(frameworktest::MakeEntry(name, rateHz), nullptr, std::make_shared<TestDeviceControls>())) {
        state.SkipWithError("device did not start");
        return nullptr;
    }
    auto client = std::make_unique<frameworktest::DeviceClient>(name);
    if (!client->IsConnected()) {
        state.SkipWithError("no client");
        return nullptr;
    }
    return client;
}

void BM_RequestReplyAtUpdateRate(benchmark::State& state) {
    const float rate = static_cast<float>(state.range(0));
    Server();
    SparseDeviceMule<FrameworkTestDevice> host;
    const std::string name = "BenchDevice" + std::to_string(state.range(0));
    const auto client = StartDeviceWithClient(state, host, name, rate);
    if (!client) {
        return;
    }
    std::vector<double> samplesUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
        if (!client->Send(qv::sd::GetDeviceMaximumUpdateRate(), reply)) {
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

// The resident size of this process (device and client), in MiB.
double ResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0.0;
}

// A SetDeviceConfiguration of `settings` settings of one string each, or, with `strings` above 0, of settings holding
// that many strings each, in wire form.
std::string OversizedRequest(int64_t settings, int64_t strings) {
    qv::sd::SetDeviceConfiguration request;
    for (int64_t i = 0; i < settings; ++i) {
        qv::cfg::ConfigurationSetting* setting = request.add_settings();
        setting->set_name("Key" + std::to_string(i));
        for (int64_t k = 0; k < std::max<int64_t>(1, strings); ++k) {
            setting->mutable_value()->mutable_string_list()->add_values("s");
        }
    }
    return request.SerializeAsString();
}

// A peer's SetDeviceConfiguration far beyond what a device takes: range(0) settings of one string each, or, with
// range(1) above 0, one setting holding that many strings. The answer's time, the time the device then takes to
// answer the next request, and the resident size before the request and after both answers (the device thread
// decodes the request; what it frees should go back to the system).
void BM_OversizedConfigurationRequest(benchmark::State& state) {
    Server();
    SparseDeviceMule<FrameworkTestDevice> host;
    const std::string name = "ConfiguredDevice";
    const auto client = StartDeviceWithClient(state, host, name, 120.0f);
    if (!client) {
        return;
    }
    std::vector<double> answerMs;
    std::vector<double> nextAnswerMs;
    double before = 0.0;
    double after = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // Built and gone before the request is sent: the peer is another process.
        const std::string bytes = OversizedRequest(state.range(0), state.range(1));
        state.counters["request_mib"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
        before = ResidentMiB();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::string answerType;
        std::string error;
        if (!client->SendRaw(qv::sd::SetDeviceConfiguration().GetTypeName(), bytes, answerType, error, 600000)) {
            state.SkipWithError("no answer");
            break;
        }
        const auto answered = std::chrono::steady_clock::now();
        answerMs.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
        // The next request waits for whatever the device thread still does after answering.
        qv::sd::GetDeviceMaximumUpdateRate_Reply rate;
        if (!client->Send(qv::sd::GetDeviceMaximumUpdateRate(), rate)) {
            state.SkipWithError("no answer to the next request");
            break;
        }
        nextAnswerMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answered).count());
        state.PauseTiming();
        if (answerType != "qv.sd.SetDeviceConfiguration.Error") {
            state.SkipWithError(("answered " + answerType).c_str());
            break;
        }
        after = ResidentMiB();
        state.ResumeTiming();
    }
    host.StopDevice();
    if (answerMs.empty()) {
        return;
    }
    state.counters["answer_ms"] = *std::max_element(answerMs.begin(), answerMs.end());
    state.counters["next_answer_ms"] = *std::max_element(nextAnswerMs.begin(), nextAnswerMs.end());
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = after;
}

BENCHMARK(BM_OversizedConfigurationRequest)
    ->Args({3000, 0})
    ->Args({1000000, 0})
    ->Args({1, 5000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    Logger::Instance().SetLevel(kLogLevelWarning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Server().Stop();
    return 0;
}
