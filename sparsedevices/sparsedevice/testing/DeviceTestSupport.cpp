#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "shared/utils/Process.h"
#include "tools/dovlite/wire/WireFormat.h"

namespace qvtest {

namespace {

// ReceiveOne compares the header's type with this exactly; an event of another type counts as
// data.
constexpr const char* kHelloType = "qv.ch.HelloDataEvent";

// The steady clock keeps a change of the system time from shortening or stretching a wait.
std::chrono::steady_clock::time_point DeadlineIn(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// The time left until the deadline, at least 1 ms so that a late poll still looks once.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions: 0.4 ms left gives 0, and a passed deadline can give a negative
    // count. Both become 1 below.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(1, static_cast<int>(left.count()));
}

}  // namespace

bool BroadcastEvent::Decode(google::protobuf::MessageLite& message) const {
    // ParseFromString clears the message first, so a reused message keeps nothing of an earlier
    // event.
    return message.ParseFromString(payload);
}

ServerHarness::ServerHarness() = default;

// The sockets go before their context, because ending a ZeroMQ context blocks while one of its
// sockets is open. The server goes last, and a harness that was never started has none to stop.
ServerHarness::~ServerHarness() {
    publisher.reset();
    subscriber.reset();
    zmqContext.reset();
    if (server && server->IsRunning()) {
        server->Stop();
    }
}

bool ServerHarness::Start(std::string* error) {
    qvtest::DovliteFixture::Options options;
    // Null outside a running test; the name is then "dovlite-device".
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    options.name = "dovlite-" + std::string(test != nullptr ? test->name() : "device");
    server = std::make_unique<qvtest::DovliteFixture>(options);
    if (!server->Start(error)) {
        return false;
    }
    // The setting is process-wide, so the Start of a later harness replaces it. QV_DOV_NAME is
    // removed so that an inherited name does not stand beside this address.
    setenv("QV_DOV_ADDRESS", server->Addresses().address.c_str(), 1);
    unsetenv("QV_DOV_NAME");
    return true;
}

bool ServerHarness::Listen() {
    std::string endpoint;
    // On failure the subscriber stays unset, and the receiving methods need it.
    if (!qv::wire::ConnectEndpoint(server->Addresses().broadcast, endpoint)) {
        return false;
    }
    zmqContext = std::make_unique<zmq::context_t>();
    subscriber = std::make_unique<zmq::socket_t>(*zmqContext, zmq::socket_type::sub);
    subscriber->set(zmq::sockopt::linger, 0);
    // The filter is a prefix of a message's first frame. The keep-alive type begins with it as
    // well, so WaitForChannel gets to see keep-alives.
    subscriber->set(zmq::sockopt::subscribe, "qv.ch.");
    // Connecting goes on in the background. What is broadcast before the subscription takes effect
    // is lost, hence WaitForChannel.
    subscriber->connect(endpoint);
    return true;
}

// Takes at most one message. A keep-alive fills helloChannel and leaves the event alone; data
// fills the event and leaves helloChannel alone. On false no output has been written, so callers
// initialize isHello themselves.
bool ServerHarness::ReceiveOne(int timeoutMs, BroadcastEvent* event, bool* isHello, std::string* helloChannel) {
    zmq::pollitem_t item{subscriber->handle(), 0, ZMQ_POLLIN, 0};
    // A timeout of 0 looks once without waiting, which Drain relies on.
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) {
        return false;
    }
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(*subscriber, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        return false;
    }
    qv::wire::EventHeader header;
    // An event is exactly a header frame and a payload frame. Anything else fails the test and is
    // dropped, and the caller sees it as no event.
    if (frames.size() != 2 || !qv::wire::ParseEventHeader(frames[0].to_string(), header)) {
        ADD_FAILURE() << "malformed broadcast event of " << frames.size() << " frames";
        return false;
    }
    *isHello = header.type == kHelloType;
    if (*isHello) {
        *helloChannel = header.channelName;
        return true;
    }
    event->type = header.type;
    event->channel = header.channelName;
    event->channelId = header.channelId;
    event->payload = frames[1].to_string();
    // The time of reading, not of arrival: an event that waited in the socket gets the later time.
    event->received = std::chrono::steady_clock::now();
    return true;
}

bool ServerHarness::ReceiveData(int timeoutMs, BroadcastEvent* event) {
    bool isHello = false;
    std::string helloChannel;
    // A keep-alive uses up the call before the time is over, so callers repeat it until their own
    // deadline instead of taking false for a timeout.
    return ReceiveOne(timeoutMs, event, &isHello, &helloChannel) && !isHello;
}

// Data read on the way is kept for later calls; keep-alives of other channels are dropped. With a
// timeout of 0 nothing is read and the result is false.
bool ServerHarness::WaitForChannel(const std::string& channel, int timeoutMs) {
    const auto deadline = DeadlineIn(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        BroadcastEvent event;
        bool isHello = false;
        std::string helloChannel;
        if (!ReceiveOne(MillisecondsLeft(deadline), &event, &isHello, &helloChannel)) {
            continue;
        }
        if (isHello && helloChannel == channel) {
            return true;
        }
        if (!isHello) {
            kept.push_back(event);
        }
    }
    return false;
}

// Lasts the whole waitMs even when events come at once, since nothing tells it that the last one
// has arrived.
std::vector<BroadcastEvent> ServerHarness::Collect(int waitMs) {
    std::vector<BroadcastEvent> events = Drain();
    const auto deadline = DeadlineIn(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        BroadcastEvent event;
        if (ReceiveData(MillisecondsLeft(deadline), &event)) {
            events.push_back(event);
        }
    }
    return events;
}

// The quiet time is one fixed window after the first event, not a gap between events. With quietMs
// 300, an event 350 ms after the first is left for a later call even if another came at 250 ms.
std::vector<BroadcastEvent> ServerHarness::CollectSettled(int quietMs, int firstTimeoutMs) {
    std::vector<BroadcastEvent> events = Drain();
    if (events.empty()) {
        const auto deadline = DeadlineIn(firstTimeoutMs);
        while (events.empty() && std::chrono::steady_clock::now() < deadline) {
            BroadcastEvent event;
            if (ReceiveData(MillisecondsLeft(deadline), &event)) {
                events.push_back(event);
            }
        }
    }
    if (!events.empty()) {
        for (BroadcastEvent& event : Collect(quietMs)) {
            events.push_back(event);
        }
    }
    return events;
}

// `enough` is shown only the channel's events, while the result holds those of other channels too.
// It is asked before the first wait, so events already waiting can satisfy it. On a timeout the
// result is what came so far, so callers check it themselves.
std::vector<BroadcastEvent> ServerHarness::CollectUntil(
    const std::string& channel, const std::function<bool(const std::vector<BroadcastEvent>&)>& enough, int timeoutMs) {
    std::vector<BroadcastEvent> events = Drain();
    std::vector<BroadcastEvent> onChannel;
    for (const BroadcastEvent& event : events) {
        if (event.channel == channel) {
            onChannel.push_back(event);
        }
    }
    const auto deadline = DeadlineIn(timeoutMs);
    while (!enough(onChannel) && std::chrono::steady_clock::now() < deadline) {
        BroadcastEvent event;
        if (ReceiveData(MillisecondsLeft(deadline), &event)) {
            events.push_back(event);
            if (event.channel == channel) {
                onChannel.push_back(event);
            }
        }
    }
    return events;
}

// Can return more than count: Drain takes whatever is waiting, so a count of 2 with five queued
// events gives all five.
std::vector<BroadcastEvent> ServerHarness::CollectUntil(const std::string& channel, size_t count, int timeoutMs) {
    return CollectUntil(
        channel, [count](const std::vector<BroadcastEvent>& events) { return events.size() >= count; }, timeoutMs);
}

// Looks through the kept events first, oldest first, and removes only the match. Without this an
// event read by an earlier wait would be missed.
bool ServerHarness::WaitForEvent(const std::string& channel, BroadcastEvent* found, int timeoutMs) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->channel == channel) {
            *found = *it;
            kept.erase(it);
            return true;
        }
    }
    const auto deadline = DeadlineIn(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        BroadcastEvent event;
        if (!ReceiveData(MillisecondsLeft(deadline), &event)) {
            continue;
        }
        if (event.channel == channel) {
            *found = event;
            return true;
        }
        // Appended, so that `kept` stays in order of arrival.
        kept.push_back(event);
    }
    return false;
}

// The swap empties `kept` and puts its older events in front. ReceiveOne is used rather than
// ReceiveData because a keep-alive must be skipped here, not end the loop.
std::vector<BroadcastEvent> ServerHarness::Drain() {
    std::vector<BroadcastEvent> events;
    events.swap(kept);
    BroadcastEvent event;
    bool isHello = false;
    std::string helloChannel;
    while (ReceiveOne(0, &event, &isHello, &helloChannel)) {
        if (!isHello) {
            events.push_back(event);
        }
    }
    return events;
}

// By default sdctl gives up on an answer after 30 s and is killed after 60 s, so a single missing
// answer is reported by sdctl itself.
SdctlResult ServerHarness::Sdctl(const std::vector<std::string>& arguments, int timeoutMs) {
    std::vector<std::string> command = {SDCTL_BINARY_PATH, "--server", server->Addresses().address, "--timeout",
                                        std::to_string(kSdctlReplyMs)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    SdctlResult result;
    try {
        Process process = ProcessFactory(command).CaptureOutput().Spawn();
        ProcessResult outcome = process.Wait(static_cast<uint64_t>(timeoutMs));
        // Still running after Wait means that the time ran out. The outcome of Kill replaces the
        // old one, so that Finalize is given an ended process.
        if (outcome.status == ProcessStatus::Running) {
            outcome = process.Kill();
            ADD_FAILURE() << "sdctl did not end within " << timeoutMs << " ms";
        }
        outcome = process.Finalize(outcome);
        // A process that did not exit by itself gives -1, as does one that could not be started,
        // so a check for 0 fails in both cases.
        result.exitCode = outcome.status == ProcessStatus::Exited ? outcome.code : -1;
        result.out = outcome.stdoutText;
        result.err = outcome.stderrText;
    } catch (const ProcessException& failure) {
        ADD_FAILURE() << "cannot run sdctl: " << failure.what();
    }
    return result;
}

// The name and type go between quotes unescaped, so they must hold no quote or backslash.
int32_t ServerHarness::RegisterPeerDevice(const std::string& name, const std::string& type) {
    const SdctlResult registered =
        Sdctl({"server", "RegisterSparseDevice",
               "description { name: \"" + name + "\" label: \"peer\" type: \"" + type +
                   "\" application_id: 0 shim_application_id: 0 } request_reply_address: \"SOCKET:localhost:1\""});
    EXPECT_EQ(registered.exitCode, 0) << registered.out << registered.err;
    // atoi gives 0 for the empty text of an absent field, which the check below turns into a
    // failure.
    const int32_t id = std::atoi(TextField(registered.out, "device_id").c_str());
    EXPECT_GT(id, 0) << registered.out;
    return id;
}

// The data may hold any bytes, as TextBytes escapes them; typeName is inserted as it is.
void ServerHarness::SendDeviceEvent(int32_t deviceId, const std::string& typeName, const std::string& data) {
    const SdctlResult sent = Sdctl({"server", "SendSparseDeviceEvent",
                                    "device_id: " + std::to_string(deviceId) + " type_name: \"" + typeName +
                                        "\" data: \"" + TextBytes(data) + "\""});
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
}

bool ServerHarness::OpenPublisher() {
    const SdctlResult created = Sdctl({"server", "CreateServerDataEventListenerAddress", "device_id: 0"});
    const std::string address = TextField(created.out, "address");
    // "SOCKET:localhost:<port>" (quoted in the text format): the server connects there, the publisher binds it.
    const size_t colon = address.rfind(':');
    if (created.exitCode != 0 || colon == std::string::npos) {
        ADD_FAILURE() << "no data listener address: " << created.out << created.err;
        return false;
    }
    // Takes what lies between the last colon and the closing quote: "SOCKET:localhost:5123" gives
    // 5123. Without a closing quote substr stops at the end of the text.
    const std::string port = address.substr(colon + 1, address.find('"', colon) - colon - 1);
    // Shares the subscriber's context if there is one. Listen makes a new context, so it has to
    // run before this method.
    if (!zmqContext) {
        zmqContext = std::make_unique<zmq::context_t>();
    }
    publisher = std::make_unique<zmq::socket_t>(*zmqContext, zmq::socket_type::pub);
    publisher->set(zmq::sockopt::linger, 0);
    publisher->bind("tcp://127.0.0.1:" + port);
    return true;
}

// True means handed to the socket, not received: a ZeroMQ publisher drops messages while no
// subscriber is connected.
bool ServerHarness::Publish(const std::string& channel, const google::protobuf::MessageLite& event) {
    if (!publisher) {
        return false;
    }
    const std::string header = qv::wire::EncodeEventHeader({event.GetTypeName(), channel, 0});
    // The partial form skips the check for required fields, so an event that lacks one can be sent
    // too.
    const std::string payload = event.SerializePartialAsString();
    // sndmore joins the two frames into one message.
    publisher->send(zmq::buffer(header), zmq::send_flags::sndmore);
    publisher->send(zmq::buffer(payload), zmq::send_flags::none);
    return true;
}

// The first entry of that name is taken; on failure `entry` is left as it was.
bool LoadManifestEntry(const std::string& manifestJson, const std::string& deviceName,
                       ManifestProcessor::ManifestData* entry) {
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(manifestJson)) {
        ADD_FAILURE() << "manifest does not parse";
        return false;
    }
    for (const ManifestProcessor::ManifestData& data : processor.GetDatas()) {
        if (data.deviceName == deviceName) {
            *entry = data;
            return true;
        }
    }
    ADD_FAILURE() << "no manifest entry " << deviceName;
    return false;
}

// Each character adds six bits, and once eight are gathered the oldest eight leave as a byte.
// "TWE=" has the values 19, 22 and 4: 12 bits give 77 ('M') with 4 left, 18 bits give 97 ('a')
// with 2 left, which are dropped.
std::string Base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) {
            continue;  // padding
        }
        // At most 6 unused bits wait here, so what the shift pushes off the top has already been
        // written out.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

// The fixed three digits keep a following digit from being read as part of the escape: byte 10
// gives \012, byte 255 gives \377. The loop variable is unsigned so that bytes above 127 do not
// turn negative.
std::string TextBytes(const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\%03o", byte);
        text += escaped;
    }
    return text;
}

// Compares at a line's first non-space character, so indented fields are found too, and the first
// match wins. The colon belongs to the key, so "device" does not match "device_id: 7". Text values
// keep their quotes.
std::string TextField(const std::string& output, const std::string& field) {
    const std::string key = field + ": ";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        const size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, key.size(), key) == 0) {
            return line.substr(at + key.size());
        }
        start = end + 1;
    }
    return "";
}

// A record without the field gives an empty text, which parses as a message with no field set.
bool DecodeDeviceEvent(const Json::Value& record, google::protobuf::MessageLite& event) {
    return event.ParseFromString(Base64Decode(record["fields"]["data"].asString()));
}

}  // namespace qvtest
