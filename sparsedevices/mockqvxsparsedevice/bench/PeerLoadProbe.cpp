// probe_peer_load: what a careless or hostile local peer costs the program, measured against the real program with
// its default manifest and no window (-x), beside the stand-in server, both child processes with a private HOME.
//
// unread: a peer stores a configuration of about 240 KB on a device (SetDeviceConfiguration), then asks for it
//   (GetDeviceConfiguration) many times over 16 DEALER connections and never reads a reply (its sockets take one
//   message each and a small kernel buffer, so that what is unread stays with the program). The program's resident
//   size (/proc) is taken before, at its peak, while the peer still holds its connections and after it has closed
//   them; meanwhile a well-behaved client (REQ, each reply read before the next request) asks the same device for
//   its update rate every 20 ms, each request given 2 s.
// junk: for a while (60 s) a DEALER connection on the request port of every device sends messages without a request
//   envelope, requests with too few and too many frames, unknown request types and requests with bad payloads, as
//   fast as the program takes them, reading what comes back. The program logs into --logfile in a temporary folder:
//   the bytes and lines written meanwhile, the kinds of line that were written most and the first lines.
//
//   build/sparsedevices/mockqvxsparsedevice/probe_peer_load [unread] [junk] [--program PATH] [--seconds N]
//       [--connections N] [--requests N] [--device NAME]
// Without a mode both run. --program: another build of MockQVXSparseDevice (a "before" build, with its data/ folder
// beside it). Lines that start with "summary " carry the figures for grep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "configurationsettings.pb.h"
#include "logging/testing/Figures.h"
#include "logging/testing/TestEnvironment.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/mockqvxsparsedevice/testing/ProgramHarness.h"
#include "tools/dovlite/wire/WireFormat.h"

#ifndef MOCKQVX_PROGRAM_PATH
#error "MOCKQVX_PROGRAM_PATH must name the program"
#endif

namespace {

using qvtest::Percentile;

using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::string>;

constexpr const char* kIdentity = "probe_peer_load";

struct Options {
    std::string program = MOCKQVX_PROGRAM_PATH;
    bool unread = false;
    bool junk = false;
    int seconds = 60;
    int connections = 16;
    int requests = 1500;  // per connection: above ZeroMQ's default queue of 1000 messages
    std::string device = "IdentitySparseDevice";
};

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}

// The resident size of a process in MB (VmRSS); -1 when it cannot be read.
double RssMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1;
}

// CPU seconds of the process's threads whose name starts with the (kernel-shortened) thread name.
double ThreadCpuSeconds(pid_t pid, const std::string& threadName) {
    const std::string prefix = threadName.substr(0, 15);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr)
        return 0;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (index == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        seconds += static_cast<double>(utime + stime) / ticks;
    }
    closedir(directory);
    return seconds;
}

std::string Payload(const google::protobuf::MessageLite& message) {
    return message.SerializeAsString();
}

// A request's three frames, behind the empty delimiter a DEALER must send itself.
Frames DealerRequest(const std::string& type, const std::string& payload) {
    return {"", kIdentity, type, payload};
}

bool SendFrames(zmq::socket_t& socket, const Frames& frames, zmq::send_flags last = zmq::send_flags::none) {
    for (size_t index = 0; index < frames.size(); ++index) {
        const bool more = index + 1 < frames.size();
        // Only the first frame may fail to queue; the rest of a message follows it whole.
        const auto flags = more ? (index == 0 ? last | zmq::send_flags::sndmore : zmq::send_flags::sndmore)
                                : (index == 0 ? last : zmq::send_flags::none);
        if (!socket.send(zmq::buffer(frames[index]), flags))
            return false;
    }
    return true;
}

// Reads one whole message that is already there; empty when none is.
Frames ReceiveFrames(zmq::socket_t& socket, zmq::recv_flags flags = zmq::recv_flags::dontwait) {
    Frames frames;
    zmq::message_t part;
    if (!socket.recv(part, flags))
        return frames;
    frames.push_back(part.to_string());
    while (part.more()) {
        if (!socket.recv(part, zmq::recv_flags::none))
            break;
        frames.push_back(part.to_string());
    }
    return frames;
}

// One request on a REQ socket and its reply's frames (identity, type, payload); empty after the time.
Frames Exchange(zmq::socket_t& socket, const std::string& type, const std::string& payload, int timeoutMs) {
    if (!SendFrames(socket, {kIdentity, type, payload}))
        return {};
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0)
        return {};
    return ReceiveFrames(socket);
}

std::unique_ptr<zmq::socket_t> ReqSocket(zmq::context_t& context, const std::string& endpoint) {
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::req);
    socket->set(zmq::sockopt::linger, 0);
    socket->connect(endpoint);
    return socket;
}

struct Device {
    std::string name;
    std::string endpoint;
};

std::vector<Device> RegisteredDevices(qvtest::DovliteFixture& server) {
    std::vector<Device> devices;
    const Json::Value list = server.CommandJson("devices");
    for (const Json::Value& entry : list) {
        Device device;
        device.name = entry["name"].asString();
        if (qv::wire::ConnectEndpoint(entry["request_address"].asString(), device.endpoint))
            devices.push_back(device);
    }
    return devices;
}

// A client that reads each reply before it asks again: its latencies, and the requests that got no reply in time.
class WellBehavedClient {
public:
    WellBehavedClient(zmq::context_t& context, std::string endpoint)
        : context_(context), endpoint_(std::move(endpoint)), thread_([this] { Run(); }) {}
    ~WellBehavedClient() { Stop(); }

    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::string Report() const {
        char text[256];
        std::snprintf(text, sizeof text, "requests=%zu answered=%zu failed=%d p50_ms=%.1f p95_ms=%.1f max_ms=%.1f",
                      latencies_.size() + static_cast<size_t>(failed_), latencies_.size(), failed_,
                      Percentile(latencies_, 0.5), Percentile(latencies_, 0.95), Percentile(latencies_, 1.0));
        return text;
    }
    int Failed() const { return failed_; }
    double P50() const { return Percentile(latencies_, 0.5); }

private:
    void Run() {
        const std::string type = qv::sd::GetDeviceMaximumUpdateRate().GetTypeName();
        const std::string reply = qv::sd::GetDeviceMaximumUpdateRate_Reply().GetTypeName();
        auto socket = ReqSocket(context_, endpoint_);
        while (!stop_) {
            const auto start = Clock::now();
            const Frames answer = Exchange(*socket, type, "", 2000);
            if (answer.size() == 3 && answer[1] == reply) {
                latencies_.push_back(Ms(Clock::now() - start));
            } else {
                ++failed_;
                socket = ReqSocket(context_, endpoint_);  // a REQ whose reply is lost can send no more
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    zmq::context_t& context_;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::vector<double> latencies_;
    int failed_ = 0;
    std::thread thread_;
};

std::unique_ptr<qvtest::ProgramRunner> StartProgram(const Options& options, const std::vector<std::string>& extra,
                                                    std::string* error) {
    qvtest::ProgramRunner::Options runner;
    runner.program = options.program;
    runner.arguments = {"-x"};
    runner.arguments.insert(runner.arguments.end(), extra.begin(), extra.end());
    runner.unset = {"QV_DEBUG_DOV", "QV_DOV_ADDRESS", "QV_DOV_NAME", "QV_DOV_DATA"};
    auto program = std::make_unique<qvtest::ProgramRunner>(runner);
    if (!program->Start(error))
        return nullptr;
    if (!program->WaitForOutput(qvtest::kProgramPrompt, qvtest::kProgramStartMs)) {
        *error = "the program's devices did not start in time:\n" + program->Output();
        return nullptr;
    }
    return program;
}

const Device* FindDevice(const std::vector<Device>& devices, const std::string& name) {
    for (const Device& device : devices) {
        if (device.name == name)
            return &device;
    }
    return nullptr;
}

// The peer that never reads its replies. Returns 0 when measured.
int MeasureUnread(const Options& options, qvtest::DovliteFixture& server) {
    std::string error;
    auto program = StartProgram(options, {}, &error);
    if (!program) {
        std::fprintf(stderr, "probe_peer_load: %s\n", error.c_str());
        return 1;
    }
    const pid_t pid = program->Pid();
    const std::vector<Device> devices = RegisteredDevices(server);
    const Device* device = FindDevice(devices, options.device);
    if (device == nullptr) {
        std::fprintf(stderr, "probe_peer_load: no device %s among %zu\n", options.device.c_str(), devices.size());
        return 1;
    }
    zmq::context_t context;

    // About 240 KB of settings: 15 of 16,000 bytes, each within the 16 KiB a setting may take.
    qv::sd::SetDeviceConfiguration store;
    for (int index = 0; index < 15; ++index) {
        qv::cfg::ConfigurationSetting* setting = store.add_settings();
        setting->set_name("BenchPeerLoad" + std::to_string(index));
        setting->mutable_value()->set_string_value(std::string(16000, static_cast<char>('a' + index)));
    }
    auto client = ReqSocket(context, device->endpoint);
    const Frames stored = Exchange(*client, store.GetTypeName(), Payload(store), 10000);
    if (stored.size() != 3 || stored[1] != qv::sd::SetDeviceConfiguration_Reply().GetTypeName()) {
        std::fprintf(stderr, "probe_peer_load: the configuration was not stored (%s)\n",
                     stored.size() == 3 ? stored[1].c_str() : "no reply");
        return 1;
    }
    const std::string ask = qv::sd::GetDeviceConfiguration().GetTypeName();
    client = ReqSocket(context, device->endpoint);
    const Frames sample = Exchange(*client, ask, "", 10000);
    const size_t replyBytes = sample.size() == 3 ? sample[2].size() : 0;
    client.reset();

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = RssMb(pid);
    std::printf("unread: %s, reply of %zu bytes, %d connections x %d requests, never read   (%s)\n",
                device->name.c_str(), replyBytes, options.connections, options.requests, Load().c_str());

    WellBehavedClient wellBehaved(context, device->endpoint);
    std::vector<std::unique_ptr<zmq::socket_t>> peers;
    for (int index = 0; index < options.connections; ++index) {
        auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::rcvhwm, 1);
        socket->set(zmq::sockopt::rcvbuf, 4096);
        socket->set(zmq::sockopt::sndhwm, 0);
        socket->connect(device->endpoint);
        peers.push_back(std::move(socket));
    }
    const Frames request = DealerRequest(ask, "");
    const auto attackStart = Clock::now();
    for (int round = 0; round < options.requests; ++round) {
        for (auto& peer : peers)
            SendFrames(*peer, request);
    }

    // The device works through the requests: until its thread has been nearly idle for two seconds.
    double peak = before;
    double cpu = ThreadCpuSeconds(pid, device->name);
    int idleSeconds = 0;
    const auto workDeadline = Clock::now() + std::chrono::seconds(300);
    while (idleSeconds < 2 && Clock::now() < workDeadline) {
        for (int tick = 0; tick < 10; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak = std::max(peak, RssMb(pid));
        }
        const double now = ThreadCpuSeconds(pid, device->name);
        idleSeconds = now - cpu < 0.1 ? idleSeconds + 1 : 0;
        cpu = now;
    }
    const double worked = Ms(Clock::now() - attackStart) / 1000.0 - idleSeconds;
    const double held = RssMb(pid);

    peers.clear();  // the peer leaves
    for (int tick = 0; tick < 30; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, RssMb(pid));
    }
    const double after = RssMb(pid);
    wellBehaved.Stop();

    std::printf("unread: rss_mb before=%.1f peak=%.1f held=%.1f after=%.1f (the device worked %.1f s)   (%s)\n", before,
                peak, held, after, worked, Load().c_str());
    std::printf("unread: well-behaved client meanwhile: %s\n", wellBehaved.Report().c_str());
    std::printf(
        "summary unread before_mb=%.1f peak_mb=%.1f after_mb=%.1f peak_growth_mb=%.1f after_growth_mb=%.1f "
        "client_failed=%d client_p50_ms=%.1f\n",
        before, peak, after, peak - before, after - before, wellBehaved.Failed(), wellBehaved.P50());
    if (!qvtest::QuitProgram(*program))
        std::fprintf(stderr, "probe_peer_load: the program did not end in time\n");
    return 0;
}

// The junk messages, in turn: broken framing, unknown types, and requests whose content each device refuses.
std::vector<Frames> JunkMessages() {
    qv::sd::SetDeviceMaximumUpdateRate notANumber;
    notANumber.set_rate(std::nanf(""));
    qv::sd::SetDeviceConfiguration unknownSetting;
    qv::cfg::ConfigurationSetting* setting = unknownSetting.add_settings();
    setting->set_name("BenchPeerLoadJunk");
    setting->mutable_value()->set_string_value("junk");
    qv::sd::DeserializeDeviceConfiguration notJson;
    notJson.set_json("{ junk");
    qv::sd::DeserializeDeviceConfiguration notAManifest;
    notAManifest.set_json("{}");
    qv::sd::SetLogParameters badLogOptions;
    badLogOptions.add_parameters("--verbosity");
    badLogOptions.add_parameters("junk");
    const std::string rate = qv::sd::GetDeviceMaximumUpdateRate().GetTypeName();
    return {
        {"no envelope"},  // no empty delimiter at all
        {"no", "envelope", "either"},
        {"", kIdentity},                                 // too few frames behind the envelope
        {"", kIdentity, rate, "", "surplus", "frames"},  // too many
        DealerRequest("qv.junk.NoSuchRequest", "\x01\x02\x03"),
        DealerRequest(notANumber.GetTypeName(), Payload(notANumber)),
        DealerRequest(unknownSetting.GetTypeName(), Payload(unknownSetting)),
        DealerRequest(unknownSetting.GetTypeName(), "\xff\xff\xff\xff\xff junk"),  // does not parse
        DealerRequest(notJson.GetTypeName(), Payload(notJson)),
        DealerRequest(notAManifest.GetTypeName(), Payload(notAManifest)),
        DealerRequest(badLogOptions.GetTypeName(), Payload(badLogOptions)),
    };
}

struct LogFile {
    uintmax_t bytes = 0;
    size_t lines = 0;
};

LogFile ReadLog(const std::string& path, std::string* text = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogFile log;
    log.bytes = all.size();
    log.lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
    if (text != nullptr)
        *text = std::move(all);
    return log;
}

// A line's kind: its message without the time, process, thread, level and source line ("12.3 <Program~Thread> W
// [File.cpp:12] text"), digits folded; a line that continues the one before (a tab first) is one kind.
std::string KindOf(const std::string& line) {
    static const std::regex prefix(R"(^[0-9.]+ <[^>]*> \S +(\[[^\]]*\] )?)");
    static const std::regex numbers("[0-9]+");
    if (!line.empty() && line[0] == '\t')
        return "(a line's continuation)";
    std::string kind = std::regex_replace(std::regex_replace(line, prefix, ""), numbers, "N");
    if (kind.size() > 110)
        kind = kind.substr(0, 110) + "...";
    return kind;
}

// A message of junk on every device's request port for the time. Returns 0 when measured.
int MeasureJunk(const Options& options, qvtest::DovliteFixture& server) {
    const std::string logPath = qvtest::PrivateHome() + "/junk-program.log";
    std::string error;
    auto program = StartProgram(options, {"--logfile", logPath}, &error);
    if (!program) {
        std::fprintf(stderr, "probe_peer_load: %s\n", error.c_str());
        return 1;
    }
    const std::vector<Device> devices = RegisteredDevices(server);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const LogFile start = ReadLog(logPath);
    const size_t consoleStart = program->Output().size();
    std::printf("junk: %zu request ports for %d s   (%s)\n", devices.size(), options.seconds, Load().c_str());

    zmq::context_t context;
    const std::vector<Frames> junk = JunkMessages();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> answers{0};
    std::vector<std::thread> peers;
    for (const Device& device : devices) {
        peers.emplace_back([&, endpoint = device.endpoint] {
            zmq::socket_t socket(context, zmq::socket_type::dealer);
            socket.set(zmq::sockopt::linger, 0);
            socket.connect(endpoint);
            size_t next = 0;
            while (!stop) {
                if (SendFrames(socket, junk[next % junk.size()], zmq::send_flags::dontwait)) {
                    ++next;
                    ++sent;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                while (!ReceiveFrames(socket).empty())
                    ++answers;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    stop = true;
    for (std::thread& peer : peers)
        peer.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::string text;
    const LogFile end = ReadLog(logPath, &text);
    const size_t consoleBytes = program->Output().size() - consoleStart;
    const std::string written = text.substr(std::min<size_t>(start.bytes, text.size()));
    std::map<std::string, size_t> kinds;
    std::vector<std::string> first;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        ++kinds[KindOf(line)];
        if (first.size() < 12)
            first.push_back(line.substr(0, 200));
    }
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const auto& [kind, count] : kinds)
        ranked.emplace_back(count, kind);
    std::sort(ranked.rbegin(), ranked.rend());

    std::printf("junk: %llu messages sent, %llu answers read   (%s)\n", static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(answers.load()), Load().c_str());
    std::printf("junk: log file +%llu bytes, +%zu lines; console +%zu bytes\n",
                static_cast<unsigned long long>(end.bytes - start.bytes), end.lines - start.lines, consoleBytes);
    std::printf("junk: the kinds written most:\n");
    for (size_t index = 0; index < ranked.size() && index < 25; ++index)
        std::printf("  %8zu  %s\n", ranked[index].first, ranked[index].second.c_str());
    std::printf("junk: the first lines:\n");
    for (const std::string& line : first)
        std::printf("  %s\n", line.c_str());
    std::printf("summary junk seconds=%d ports=%zu messages=%llu log_bytes=%llu log_lines=%zu console_bytes=%zu\n",
                options.seconds, devices.size(), static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(end.bytes - start.bytes), end.lines - start.lines, consoleBytes);
    if (!qvtest::QuitProgram(*program))
        std::fprintf(stderr, "probe_peer_load: the program did not end in time\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "unread") {
            options.unread = true;
        } else if (word == "junk") {
            options.junk = true;
        } else if (word == "--program" && hasValue) {
            options.program = argv[++i];
        } else if (word == "--device" && hasValue) {
            options.device = argv[++i];
        } else if (word == "--seconds" && hasValue) {
            options.seconds = std::atoi(argv[++i]);
            usage = usage || options.seconds <= 0;
        } else if (word == "--connections" && hasValue) {
            options.connections = std::atoi(argv[++i]);
            usage = usage || options.connections <= 0;
        } else if (word == "--requests" && hasValue) {
            options.requests = std::atoi(argv[++i]);
            usage = usage || options.requests <= 0;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: probe_peer_load [unread] [junk] [--program PATH] [--seconds N] [--connections N] "
                     "[--requests N] [--device NAME]\n");
        return 2;
    }
    if (!options.unread && !options.junk)
        options.unread = options.junk = true;
    std::printf("program %s\n", options.program.c_str());

    qvtest::DovliteFixture::Options serverOptions;
    serverOptions.traceAll = false;
    qvtest::PrivateHome();  // the server and the program find each other through its registry
    qvtest::DovliteFixture server(serverOptions);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "probe_peer_load: the stand-in server did not start: %s\n", error.c_str());
        return 1;
    }
    int result = 0;
    if (options.unread)
        result = MeasureUnread(options, server);
    if (result == 0 && options.junk)
        result = MeasureJunk(options, server);
    server.Stop();
    return result;
}
