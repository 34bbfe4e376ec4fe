// sdctl: talks to sparse devices and the server as a client application would, and prints what devices publish.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <json/reader.h>
#include <json/writer.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels.pb.h"
#include "dov.pb.h"
#include "logging/Logger.h"
#include "shared/utils/MessageAddress.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "tools/dovlite/wire/EmbeddedSchemas.h"
#include "tools/dovlite/wire/ReadableJson.h"
#include "tools/dovlite/wire/WireFormat.h"
#include "tools/sdctl/SdctlAudio.h"
#include "tools/sdctl/SdctlShortcuts.h"
#include "vdsrequests.pb.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;  // a Reply that says the request failed (success: false)

const char* const kUsageText =
    "usage: sdctl [--server ADDRESS] [--timeout MS] [--identity TEXT] [--partial] [--hex] COMMAND ...\n"
    "Sends requests to sparse devices (found through the server) and to the server, and prints the answers;\n"
    "listens to the channel data the server broadcasts.\n"
    "\n"
    "  send DEVICE TYPE [TEXT|-]     a request in protobuf text format (\"-\": read it from standard input)\n"
    "  send-raw DEVICE TYPE HEX      a request whose payload is the given bytes (e.g. \"08 05\")\n"
    "  server TYPE [TEXT|-]          a request to the server itself (a TYPE without a dot means qv.dov.TYPE)\n"
    "  server-raw TYPE HEX\n"
    "  devices | channels            the server's devices / channels\n"
    "  head [--device NAME] get-pos | set-pos X Y Z | get-orient | set-orient X Y Z W | get-conf | set-conf C |\n"
    "       get-mode | set-mode M | get-error | set-error E | reset\n"
    "  eye [--device NAME] get-pos WHICH | set-pos WHICH X Y Z | get-conf WHICH | set-conf WHICH C |\n"
    "       get-blink SIDE | set-blink SIDE 0|1 | get-error | set-error E | get-calib | set-calib S\n"
    "       (WHICH: fixation, left, right; SIDE: left, right)\n"
    "  hand [--device NAME] get-state SIDE | set-state SIDE KEYPOSE [CONFIDENCE] | create | destroy [HANDLE] |\n"
    "       set-config [HANDLE]   (SIDE: left, right, 0, 1; KEYPOSE: a number or a QVHandTrackingKeyPose name)\n"
    "  input [--device NAME] get-pos C | set-pos C X Y Z | get-orient C | set-orient C X Y Z W |\n"
    "       get-connected C | set-connected C 0|1 | get-button C B | set-button C B 0|1 | get-trigger C |\n"
    "       set-trigger C V | get-touch C T | set-touch C T X Y FORCE | get-gesture C | get-gesture-type C |\n"
    "       start-gesture|continue-gesture|end-gesture C TYPE [DIRECTION X Y FORCE SPEED DISTANCE GAP RADIUS ANGLE] |\n"
    "       gesture-active C TYPE | get-type C | set-type C T | get-dof C | set-dof C D | reset C\n"
    "       (C: controller 0 or 1; T: touch 0 or 1; B: button 0-4 or its QVInputControllerButton name)\n"
    "  gfx [--device NAME] create [FLAGS [COLOR DEPTH]] | destroy | targets | clip | hint N |\n"
    "       contract [INTERVAL_MS [PROJECTION [SCALE [NEAR FAR]]]]   (graphics client; defaults 0 1 5, 0 0 1 0.1 100)\n"
    "  device NAME quit | quit-app | refresh | stats | get-rate | set-rate HZ | get-config | get-log\n"
    "  audio [--channel NAME] [--hz RATE] wav FILE | tone FREQ [SECONDS [AMPLITUDE]]\n"
    "       publishes 48 kHz stereo 16-bit audio on the audio data channel (default AudioData) as a client does:\n"
    "       one buffer of 48000/RATE frames (RATE: the audio device's update rate, default 50) per buffer's time;\n"
    "       a WAV file must hold that format (sox converts others); a tone lasts 1 s at amplitude 0.5 by default\n"
    "  dovlite --control ADDRESS|--ready-file FILE COMMAND...   a command for the stand-in server's control\n"
    "       socket (e.g. status, devices, fault ..., stop; \"help\" lists them)\n"
    "  listen [--type PREFIX] [--channel NAME] [--count N] [--seconds S] [--json] [--server-events] [--hello]\n"
    "       prints channel events (header and decoded payload) until the count or time is reached or Ctrl-C;\n"
    "       HelloDataEvent keep-alives only with --hello; --server-events listens to the qv.dov server events\n"
    "\n"
    "Without --server the server comes from QV_DOV_ADDRESS, QV_DOV_NAME or the per-user server registry.\n"
    "Head, eye, hand, input and gfx commands without --device go to the first device of type Headpose /\n"
    "EyeTracking / HandTracking / Input / GraphicsView.\n"
    "Answers print as their type and their fields in text format. Exit code 0 for a Reply, 1 for an error\n"
    "answer or none, 2 for a wrong command line, 3 for a Reply that says the request was refused\n"
    "(success: false, e.g. a set request for a controller that does not exist).\n";

struct Options {
    std::string server;
    int timeoutMs = 5000;
    std::string identity;
    bool partial = false;
    bool hex = false;
};

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
}

void RouteProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    QV_LOG_RAW(level == google::protobuf::LOGLEVEL_FATAL ? kLogLevelError : kLogLevelVerbose, "protobuf %s:%d: %s",
               file, line, message.c_str());
}

int Usage(const std::string& reason = std::string()) {
    if (!reason.empty())
        std::fprintf(stderr, "sdctl: %s\n", reason.c_str());
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// The server to talk to: --server, QV_DOV_ADDRESS, the registered server named by QV_DOV_NAME, else the first
// registered one whose process runs. False, with the reason on stderr, when the registry lists none that runs: the
// request would only wait for its time-out.
bool ServerAddressText(const Options& options, std::string& text) {
    if (!options.server.empty()) {
        // A bare port means this machine.
        text = options.server.find(':') == std::string::npos ? "SOCKET:localhost:" + options.server : options.server;
        return true;
    }
    const MessageAddress userAddress = ServerRegistry::GetUserServerAddress();
    if (userAddress.kind != MessageAddress::NONE) {
        text = userAddress.ToString();
        return true;
    }
    std::vector<ServerDescriptor> entries;
    bool timedOut = false;
    ServerRegistry::DefaultRegistryName().GetServers(entries, ServerRegistry::kLookupTimeoutMs, &timedOut);
    if (timedOut) {
        std::fprintf(stderr, "sdctl: the server registry stayed locked for %llu ms\n",
                     static_cast<unsigned long long>(ServerRegistry::kLookupTimeoutMs));
        return false;
    }
    const char* name = std::getenv("QV_DOV_NAME");
    std::string named;
    if (name != nullptr && name[0] != '\0') {
        std::erase_if(entries, [&](const ServerDescriptor& entry) { return entry.name != name; });
        named = " named '" + PeerText(name) + "'";
    }
    if (entries.empty()) {
        const char* home = std::getenv("HOME");
        std::fprintf(stderr,
                     "sdctl: no virtual device server%s is registered (registry of HOME=%s): start one first, e.g. "
                     "the stand-in build/tools/dovlite/dovlite, or bash scripts/run.sh, which starts it with the "
                     "program; --server ADDRESS talks to a server at a known address\n",
                     named.c_str(), home != nullptr ? home : "");
        return false;
    }
    std::vector<ServerDescriptor> running;
    for (const ServerDescriptor& entry : entries) {
        if (ServerRegistry::IsRunning(entry)) {
            running.push_back(entry);
        } else {
            std::fprintf(stderr, "sdctl: %s\n", ServerRegistry::StaleEntryText(entry).c_str());
        }
    }
    if (running.empty()) {
        std::fputs(
            "sdctl: start the server again (it replaces its entry), or remove the entry with "
            "qvregistry remove NAME\n",
            stderr);
        return false;
    }
    if (running.size() > 1) {
        std::fputs("sdctl: more than one server is running: the first is used (QV_DOV_NAME or --server selects one)\n",
                   stderr);
    }
    text = running.front().address.ToString();
    return true;
}

std::string FullServerType(const std::string& type) {
    return type.find('.') == std::string::npos ? "qv.dov." + type : type;
}

// One request/reply exchange on a fresh REQ socket. Nothing: no (whole) answer in time, reason on stderr.
std::optional<qv::wire::WireMessage> Exchange(zmq::context_t& context, const Options& options,
                                              const std::string& addressText, const qv::wire::WireMessage& request) {
    std::string endpoint;
    std::string error;
    if (!qv::wire::ConnectEndpoint(addressText, endpoint, &error)) {
        std::fprintf(stderr, "sdctl: %s\n", error.c_str());
        return std::nullopt;
    }
    try {
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.send(zmq::buffer(request.identity), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(request.type), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(request.payload), zmq::send_flags::none);
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(options.timeoutMs)) <= 0) {
            std::fprintf(stderr, "sdctl: no answer to %s from %s within %d ms\n", request.type.c_str(),
                         addressText.c_str(), options.timeoutMs);
            return std::nullopt;
        }
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(socket, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
            std::fprintf(stderr, "sdctl: the answer could not be read\n");
            return std::nullopt;
        }
        if (frames.size() != 3) {
            std::fprintf(stderr, "sdctl: malformed answer of %zu frames instead of 3\n", frames.size());
            for (auto& frame : frames)
                std::fprintf(stderr, "  %s\n", qv::wire::ToHex(frame.to_string()).c_str());
            return std::nullopt;
        }
        return qv::wire::WireMessage{frames[0].to_string(), frames[1].to_string(), frames[2].to_string()};
    } catch (const zmq::error_t& failure) {
        std::fprintf(stderr, "sdctl: %s\n", failure.what());
        return std::nullopt;
    }
}

// Whether a reply says that the request failed: its field `success` is false (set requests of the devices answer
// so when they do not apply what was asked, e.g. for a controller that does not exist).
bool ReplyRefuses(const std::string& type, const std::string& payload) {
    std::unique_ptr<google::protobuf::Message> reply = qv::wire::NewMessage(type);
    if (!reply || !reply->ParsePartialFromString(payload))
        return false;
    const google::protobuf::FieldDescriptor* success = reply->GetDescriptor()->FindFieldByName("success");
    return success != nullptr && !success->is_repeated() &&
           success->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL &&
           !reply->GetReflection()->GetBool(*reply, success);
}

// Prints the answer; 0 for "<request>.Reply", 3 for one that says the request failed, 1 for anything else.
int PrintAnswer(const Options& options, const std::string& requestType, const qv::wire::WireMessage& answer) {
    std::printf("%s\n", PeerText(answer.type).c_str());
    std::string text;
    bool complete = true;
    if (qv::wire::PayloadToText(answer.type, answer.payload, text, &complete)) {
        std::fputs(text.c_str(), stdout);
        if (!complete)
            std::printf("# required fields are missing\n");
    } else {
        std::printf("# cannot decode %zu bytes as %s\n", answer.payload.size(), PeerText(answer.type).c_str());
        std::printf("bytes: %s\n", qv::wire::ToHex(answer.payload).c_str());
    }
    if (options.hex && !answer.payload.empty())
        std::printf("# bytes: %s\n", qv::wire::ToHex(answer.payload).c_str());
    if (answer.type != requestType + ".Reply" || !complete)
        return kFailed;
    if (ReplyRefuses(answer.type, answer.payload)) {
        std::fprintf(stderr, "sdctl: %s was refused (the reply says success: false)\n", requestType.c_str());
        return kRefused;
    }
    return kOk;
}

bool ReadAllStdin(std::string& text) {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    text = buffer.str();
    return !std::cin.bad();
}

// Builds the payload from text format, "-" (standard input) or hex.
bool MakePayload(const Options& options, const std::string& type, const std::string& given, bool raw,
                 std::string& payload) {
    std::string error;
    if (raw) {
        if (!qv::wire::FromHex(given, payload)) {
            std::fprintf(stderr, "sdctl: '%s' is not a list of hex bytes\n", given.c_str());
            return false;
        }
        return true;
    }
    std::string text = given;
    if (given == "-" && !ReadAllStdin(text)) {
        std::fprintf(stderr, "sdctl: cannot read standard input\n");
        return false;
    }
    if (!qv::wire::TextToPayload(type, text, payload, error, options.partial)) {
        std::fprintf(stderr, "sdctl: %s: %s\n", type.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Asks the server for a reply of the expected (lite) type; false with a message when anything else came.
template <class Reply>
bool AskServer(zmq::context_t& context, const Options& options, const google::protobuf::MessageLite& request,
               Reply& reply) {
    std::string server;
    if (!ServerAddressText(options, server))
        return false;
    auto answer =
        Exchange(context, options, server, {options.identity, request.GetTypeName(), request.SerializeAsString()});
    if (!answer)
        return false;
    if (answer->type != reply.GetTypeName() || !reply.ParseFromString(answer->payload)) {
        qv::dov::Error error;  // every error answer carries its text as field 1
        const bool isError =
            answer->type.size() >= 6 && answer->type.compare(answer->type.size() - 6, 6, ".Error") == 0;
        if (isError && error.ParseFromString(answer->payload)) {
            std::fprintf(stderr, "sdctl: %s failed: %s\n", request.GetTypeName().c_str(),
                         PeerText(error.message()).c_str());
            return false;
        }
        std::string text;
        qv::wire::PayloadToText(answer->type, answer->payload, text);
        std::fprintf(stderr, "sdctl: the server answered %s with %s %s\n", request.GetTypeName().c_str(),
                     PeerText(answer->type).c_str(), text.c_str());
        return false;
    }
    return true;
}

bool DeviceAddress(zmq::context_t& context, const Options& options, const std::string& device, std::string& address) {
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(device);
    request.set_flag(false);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    if (!AskServer(context, options, request, reply))
        return false;
    address = reply.address();
    return true;
}

bool FirstDeviceOfType(zmq::context_t& context, const Options& options, const std::string& type, std::string& name) {
    qv::dov::GetDevicesOfType request;
    request.set_type(type);
    qv::dov::GetDevicesOfType_Reply reply;
    if (!AskServer(context, options, request, reply))
        return false;
    if (reply.device_names_size() == 0) {
        std::fprintf(stderr, "sdctl: the server knows no device of type %s (name one with --device)\n", type.c_str());
        return false;
    }
    name = reply.device_names(0);
    return true;
}

int SendToDevice(zmq::context_t& context, const Options& options, const std::string& device, const std::string& type,
                 const std::string& given, bool raw) {
    std::string payload;
    if (!MakePayload(options, type, given, raw, payload))
        return kFailed;
    std::string address;
    if (!DeviceAddress(context, options, device, address))
        return kFailed;
    auto answer = Exchange(context, options, address, {options.identity, type, payload});
    return answer ? PrintAnswer(options, type, *answer) : kFailed;
}

int SendToServer(zmq::context_t& context, const Options& options, const std::string& type, const std::string& given,
                 bool raw) {
    std::string payload;
    if (!MakePayload(options, type, given, raw, payload))
        return kFailed;
    std::string server;
    if (!ServerAddressText(options, server))
        return kFailed;
    auto answer = Exchange(context, options, server, {options.identity, type, payload});
    return answer ? PrintAnswer(options, type, *answer) : kFailed;
}

// A command for the stand-in server's control socket (its address from --control or the server's --ready-file),
// sent as one line; its answer is printed as it came. Exit code 1 for an answer "error: ..." or none.
int DovliteControl(zmq::context_t& context, const Options& options, std::vector<std::string> words) {
    std::string endpoint;
    if (words.size() >= 2 && words[0] == "--control") {
        endpoint = words[1];
    } else if (words.size() >= 2 && words[0] == "--ready-file") {
        std::ifstream file(words[1]);
        Json::Value ready;
        Json::CharReaderBuilder reader;
        std::string error;
        if (!file || !Json::parseFromStream(reader, file, &ready, &error) || !ready.isObject() ||
            !ready["control"].isString()) {
            std::fprintf(stderr, "sdctl: %s is no ready file of dovlite (a JSON object with \"control\")\n",
                         words[1].c_str());
            return kFailed;
        }
        endpoint = ready["control"].asString();
    } else {
        return Usage("dovlite: --control ADDRESS or --ready-file FILE names the stand-in's control socket");
    }
    words.erase(words.begin(), words.begin() + 2);
    if (words.empty())
        return Usage("dovlite: no command");
    // A bare port means this machine.
    if (endpoint.find(':') == std::string::npos)
        endpoint = "tcp://127.0.0.1:" + endpoint;
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + word;
    try {
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.send(zmq::buffer(line), zmq::send_flags::none);
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t answer;
        if (zmq::poll(&item, 1, std::chrono::milliseconds(options.timeoutMs)) <= 0 ||
            !socket.recv(answer, zmq::recv_flags::dontwait)) {
            std::fprintf(stderr, "sdctl: no answer from the control socket %s within %d ms\n", endpoint.c_str(),
                         options.timeoutMs);
            return kFailed;
        }
        const std::string text = answer.to_string();
        // Indented for a person at a terminal; as it came (one line) for a program reading it.
        std::printf("%s\n", (isatty(STDOUT_FILENO) ? qv::wire::ReadableJson(text) : text).c_str());
        return text.rfind("error", 0) == 0 ? kFailed : kOk;
    } catch (const zmq::error_t& error) {
        std::fprintf(stderr, "sdctl: control socket %s: %s\n", endpoint.c_str(), error.what());
        return kFailed;
    }
}

int Shortcut(zmq::context_t& context, const Options& options, const std::string& command,
             std::vector<std::string> words) {
    std::string device;
    if (command != "device" && words.size() >= 2 && words[0] == "--device") {
        device = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    sdctl::ShortcutRequest request;
    std::string error;
    const bool made = command == "head"    ? sdctl::MakeHeadRequest(words, request, error)
                      : command == "eye"   ? sdctl::MakeEyeRequest(words, request, error)
                      : command == "hand"  ? sdctl::MakeHandRequest(words, request, error)
                      : command == "input" ? sdctl::MakeInputRequest(words, request, error)
                      : command == "gfx"   ? sdctl::MakeGraphicsRequest(words, request, error)
                                           : sdctl::MakeDeviceRequest(words, request, error);
    if (!made) {
        std::fprintf(stderr, "sdctl: %s\n", error.c_str());
        return kUsage;
    }
    if (command == "device")
        device = words[0];
    if (device.empty() && !FirstDeviceOfType(context, options, request.deviceType, device))
        return kFailed;
    return SendToDevice(context, options, device, request.type, request.text, false);
}

bool ParseLong(const std::string& text, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= 0;
}

// Publishes audio buffers on the channel as a client application does: through a data event sender bound at the
// address the server hands out, at the pace the device plays them (a few buffers ahead).
int PublishAudio(zmq::context_t& context, const Options& options, const sdctl::AudioCommand& command) {
    std::string samples;
    if (!command.wavPath.empty()) {
        std::ifstream file(command.wavPath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string error;
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "sdctl: cannot read %s\n", command.wavPath.c_str());
            return kFailed;
        }
        if (!sdctl::ReadWavSamples(bytes, samples, error)) {
            std::fprintf(stderr, "sdctl: %s: %s\n", command.wavPath.c_str(), error.c_str());
            return kFailed;
        }
    } else {
        samples = sdctl::MakeTone(command.toneHz, command.seconds, command.amplitude);
    }
    const size_t bufferBytes = sdctl::AudioBufferBytes(command.updateHertz);
    const std::vector<std::string> buffers = sdctl::SplitIntoBuffers(samples, bufferBytes);

    qv::dov::CreateServerDataEventListenerAddress request;
    request.set_device_id(0);
    qv::dov::CreateServerDataEventListenerAddress_Reply reply;
    if (!AskServer(context, options, request, reply))
        return kFailed;
    // "SOCKET:localhost:<port>": the server connects there, the sender binds it.
    const size_t colon = reply.address().rfind(':');
    const std::string port = colon == std::string::npos ? std::string() : reply.address().substr(colon + 1);
    long portNumber = 0;
    if (!ParseLong(port, portNumber) || portNumber < 1 || portNumber > 65535) {
        std::fprintf(stderr, "sdctl: the server handed out no usable address: %s\n", PeerText(reply.address()).c_str());
        return kFailed;
    }
    try {
        // An XPUB socket hears the server's subscription, so nothing is sent before the server listens.
        zmq::socket_t sender(context, zmq::socket_type::xpub);
        sender.set(zmq::sockopt::linger, 1000);
        sender.bind("tcp://127.0.0.1:" + port);
        zmq::pollitem_t item{sender.handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t subscription;
        if (zmq::poll(&item, 1, std::chrono::milliseconds(options.timeoutMs)) <= 0 ||
            !sender.recv(subscription, zmq::recv_flags::dontwait)) {
            std::fprintf(stderr, "sdctl: the server did not connect to port %s within %d ms\n", port.c_str(),
                         options.timeoutMs);
            return kFailed;
        }
        const std::string header =
            qv::wire::EncodeEventHeader({"qv.ch.AudioBufferChannelDataEvent", command.channel, 0});
        constexpr size_t kLeadBuffers = 3;
        const auto bufferTime = std::chrono::duration<double>(static_cast<double>(bufferBytes / 4) / 48000.0);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < buffers.size() && !interrupted; ++i) {
            if (i >= kLeadBuffers) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          bufferTime * static_cast<double>(i - kLeadBuffers)));
            }
            qv::ch::AudioBufferChannelDataEvent event;
            event.set_buffer(buffers[i]);
            sender.send(zmq::buffer(header), zmq::send_flags::sndmore);
            sender.send(zmq::buffer(event.SerializeAsString()), zmq::send_flags::none);
        }
        std::fprintf(stderr, "sdctl: published %zu buffers of %zu bytes on %s\n", buffers.size(), bufferBytes,
                     PeerText(command.channel).c_str());
        return interrupted ? kFailed : kOk;
    } catch (const zmq::error_t& error) {
        std::fprintf(stderr, "sdctl: cannot publish at port %s: %s\n", port.c_str(), error.what());
        return kFailed;
    }
}

struct ListenOptions {
    std::string prefix;
    std::string channel;
    long count = -1;
    double seconds = -1;
    bool json = false;
    bool serverEvents = false;
    bool hello = false;
};

int Listen(zmq::context_t& context, const Options& options, const ListenOptions& listen) {
    std::string address;
    if (listen.serverEvents) {
        qv::dov::GetServerEventAddress_Reply reply;
        if (!AskServer(context, options, qv::dov::GetServerEventAddress(), reply))
            return kFailed;
        address = reply.address();
    } else {
        qv::dov::GetServerDataEventBroadcastAddress_Reply reply;
        if (!AskServer(context, options, qv::dov::GetServerDataEventBroadcastAddress(), reply))
            return kFailed;
        address = reply.address();
    }
    std::string endpoint;
    std::string error;
    if (!qv::wire::ConnectEndpoint(address, endpoint, &error)) {
        std::fprintf(stderr, "sdctl: %s\n", error.c_str());
        return kFailed;
    }
    zmq::socket_t socket(context, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::subscribe, listen.prefix);
    socket.connect(endpoint);
    std::fprintf(stderr, "sdctl: listening at %s\n", address.c_str());

    const auto start = std::chrono::steady_clock::now();
    long printed = 0;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["precisionType"] = "decimal";
    writer["precision"] = 3;
    while (!interrupted && (listen.count < 0 || printed < listen.count)) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (listen.seconds >= 0 && elapsed >= listen.seconds)
            break;
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        try {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0)
                continue;
        } catch (const zmq::error_t&) {
            continue;  // interrupted by a signal
        }
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(socket, std::back_inserter(frames), zmq::recv_flags::dontwait))
            continue;
        qv::wire::EventHeader header;
        if (frames.size() != 2 || !qv::wire::ParseEventHeader(frames[0].to_string(), header)) {
            std::fprintf(stderr, "sdctl: malformed event (%zu frames): %s\n", frames.size(),
                         frames.empty() ? "" : qv::wire::ToHex(frames[0].to_string()).c_str());
            continue;
        }
        if (!listen.channel.empty() && header.channelName != listen.channel)
            continue;
        if (!listen.hello && header.type == "qv.ch.HelloDataEvent")
            continue;
        const std::string payload = frames[1].to_string();
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (listen.json) {
            Json::Value record(Json::objectValue);
            record["t"] = at;
            record["type"] = header.type;
            if (!header.channelName.empty() || header.channelId != 0) {  // server events have no channel
                record["channel"] = header.channelName;
                record["channel_id"] = header.channelId;
            }
            std::string json;
            Json::Value fields;
            Json::CharReaderBuilder reader;
            std::istringstream stream;
            if (qv::wire::PayloadToJson(header.type, payload, json)) {
                std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
                if (parser->parse(json.data(), json.data() + json.size(), &fields, nullptr))
                    record["fields"] = fields;
            } else {
                record["hex"] = qv::wire::ToHex(payload);
            }
            std::printf("%s\n", Json::writeString(writer, record).c_str());
        } else {
            if (header.channelName.empty() && header.channelId == 0) {  // server events have no channel
                std::printf("%.3f %s\n", at, PeerText(header.type).c_str());
            } else {
                std::printf("%.3f %s channel=\"%s\" id=%d\n", at, PeerText(header.type).c_str(),
                            PeerText(header.channelName).c_str(), header.channelId);
            }
            std::string text;
            if (qv::wire::PayloadToText(header.type, payload, text)) {
                std::istringstream lines(text);
                std::string line;
                while (std::getline(lines, line))
                    std::printf("  %s\n", line.c_str());
            } else {
                std::printf("  bytes: %s\n", qv::wire::ToHex(payload).c_str());
            }
        }
        std::fflush(stdout);
        ++printed;
    }
    return listen.count < 0 || printed >= listen.count ? kOk : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Logger::Instance().SetLevel(kLogLevelWarning);
    google::protobuf::SetLogHandler(&RouteProtobufLog);
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    size_t index = 0;
    for (; index < args.size() && (args[index].rfind("--", 0) == 0 || args[index] == "-h"); ++index) {
        const std::string& option = args[index];
        auto value = [&](std::string& out) {
            if (index + 1 >= args.size())
                return false;
            out = args[++index];
            return true;
        };
        std::string text;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsageText, stdout);
            return kOk;
        } else if (option == "--server") {
            if (!value(options.server))
                return Usage("--server needs an address");
        } else if (option == "--timeout") {
            long timeout = 0;
            if (!value(text) || !ParseLong(text, timeout) || timeout < 1 || timeout > 600000) {
                return Usage("--timeout needs milliseconds from 1 to 600000");
            }
            options.timeoutMs = static_cast<int>(timeout);
        } else if (option == "--identity") {
            if (!value(options.identity))
                return Usage("--identity needs a text");
        } else if (option == "--partial") {
            options.partial = true;
        } else if (option == "--hex") {
            options.hex = true;
        } else {
            return Usage("unknown option " + option);
        }
    }
    if (index >= args.size())
        return Usage("no command");
    const std::string command = args[index++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(index), args.end());

    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    zmq::context_t context(1);

    if (command == "send" || command == "send-raw") {
        const bool raw = command == "send-raw";
        if (rest.size() != (raw ? 3u : 2u) && !(!raw && rest.size() == 3))
            return Usage(command + ": wrong arguments");
        return SendToDevice(context, options, rest[0], rest[1], rest.size() == 3 ? rest[2] : std::string(), raw);
    }
    if (command == "server" || command == "server-raw") {
        const bool raw = command == "server-raw";
        if (rest.size() != (raw ? 2u : 1u) && !(!raw && rest.size() == 2))
            return Usage(command + ": wrong arguments");
        return SendToServer(context, options, FullServerType(rest[0]), rest.size() == 2 ? rest[1] : std::string(), raw);
    }
    if (command == "devices" && rest.empty())
        return SendToServer(context, options, "qv.dov.GetDeviceInfos", "", false);
    if (command == "channels" && rest.empty())
        return SendToServer(context, options, "qv.dov.GetChannelInfos", "", false);
    if (command == "dovlite")
        return DovliteControl(context, options, rest);
    if (command == "head" || command == "eye" || command == "hand" || command == "input" || command == "gfx" ||
        command == "device")
        return Shortcut(context, options, command, rest);
    if (command == "audio") {
        sdctl::AudioCommand audio;
        std::string error;
        if (!sdctl::ParseAudioCommand(rest, audio, error))
            return Usage(error);
        return PublishAudio(context, options, audio);
    }
    if (command == "listen") {
        ListenOptions listen;
        for (size_t at = 0; at < rest.size(); ++at) {
            const std::string& word = rest[at];
            const bool hasValue = at + 1 < rest.size();
            if (word == "--type" && hasValue) {
                listen.prefix = rest[++at];
            } else if (word == "--channel" && hasValue) {
                listen.channel = rest[++at];
            } else if (word == "--count" && hasValue) {
                if (!ParseLong(rest[++at], listen.count))
                    return Usage("--count needs a number");
            } else if (word == "--seconds" && hasValue) {
                char* end = nullptr;
                listen.seconds = std::strtod(rest[++at].c_str(), &end);
                if (*end != '\0' || listen.seconds < 0)
                    return Usage("--seconds needs a number");
            } else if (word == "--json") {
                listen.json = true;
            } else if (word == "--server-events") {
                listen.serverEvents = true;
            } else if (word == "--hello") {
                listen.hello = true;
            } else {
                return Usage("listen: unknown argument " + word);
            }
        }
        return Listen(context, options, listen);
    }
    return Usage("unknown command " + command);
}
