// End-to-end support of the device tests: the stand-in server runs as a child process, the device under test runs
// in this process on its own host thread (as the program hosts it), requests come from the control client sdctl
// run as a child process, and the channel data the server relays is read from its broadcast with raw ZeroMQ (so
// that the bytes on the wire are what the tests check).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace qvtest {

// One channel event taken from the broadcast.
struct BroadcastEvent {
    std::string type;     // "qv.ch.TransformChannelDataEvent"
    std::string channel;  // channel name
    int32_t channelId = 0;
    std::string payload;  // serialized message
    std::chrono::steady_clock::time_point received;

    // Parses the payload; false when it does not parse or lacks a required field.
    bool Decode(google::protobuf::MessageLite& message) const;
};

struct SdctlResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The stand-in server plus the listener of its broadcast. One per test.
class ServerHarness {
public:
    ServerHarness();
    ~ServerHarness();
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    // Starts the server and points QV_DOV_ADDRESS of this process at it.
    bool Start(std::string* error = nullptr);
    qvtest::DovliteFixture& Server() { return *server; }

    // Subscribes to every channel event of the broadcast except the keep-alives.
    bool Listen();
    // Waits until the channel's producer has been heard (its keep-alive), so that no later event is missed.
    bool WaitForChannel(const std::string& channel, int timeoutMs = 20000);
    // Every event that arrives within the time, in order of arrival.
    std::vector<BroadcastEvent> Collect(int waitMs);
    // Waits up to firstTimeoutMs for an event, then collects what else arrives within quietMs: the events that
    // one change made, without guessing how long a loaded machine takes to deliver the first.
    std::vector<BroadcastEvent> CollectSettled(int quietMs = 300, int firstTimeoutMs = 20000);
    // Every event that arrives until the events on the channel so far are enough, or timeoutMs passed: a stream of
    // the length a test needs, without guessing how long a loaded machine takes to relay it.
    std::vector<BroadcastEvent> CollectUntil(const std::string& channel,
                                             const std::function<bool(const std::vector<BroadcastEvent>&)>& enough,
                                             int timeoutMs = 20000);
    // Every event until at least count events arrived on the channel, or timeoutMs passed.
    std::vector<BroadcastEvent> CollectUntil(const std::string& channel, size_t count, int timeoutMs = 20000);
    // Waits up to timeoutMs for the first event on the channel (events of other channels are kept).
    bool WaitForEvent(const std::string& channel, BroadcastEvent* event, int timeoutMs = 20000);
    // Takes the events received so far without waiting.
    std::vector<BroadcastEvent> Drain();

    // Runs sdctl against this server; its answer and exit code. sdctl waits up to kSdctlReplyMs for each answer and
    // is killed (a test failure) after timeoutMs: generous, as a loaded machine or a sanitizer build starts and
    // answers slowly.
    static constexpr int kSdctlReplyMs = 30000;
    SdctlResult Sdctl(const std::vector<std::string>& arguments, int timeoutMs = 60000);
    // Registers a device of that name and type with the server (it answers no requests) and returns its id, 0
    // (with a test failure) when the server refuses: a peer whose sparse-device events the devices receive.
    int32_t RegisterPeerDevice(const std::string& name, const std::string& type);
    // Sends a sparse-device event as the device of that id, which the server passes on to the other devices.
    void SendDeviceEvent(int32_t deviceId, const std::string& typeName, const std::string& data);

    // Publishes channel events as a device does: the server relays them to its broadcast, so the observer
    // channels of the devices under test receive them. OpenPublisher binds the data address the server hands out.
    bool OpenPublisher();
    bool Publish(const std::string& channel, const google::protobuf::MessageLite& event);

private:
    bool ReceiveOne(int timeoutMs, BroadcastEvent* event, bool* isHello, std::string* helloChannel);
    // One channel event other than a keep-alive; false when the time ran out or a keep-alive came instead.
    bool ReceiveData(int timeoutMs, BroadcastEvent* event);

    std::unique_ptr<qvtest::DovliteFixture> server;
    std::unique_ptr<zmq::context_t> zmqContext;
    std::unique_ptr<zmq::socket_t> subscriber;
    std::unique_ptr<zmq::socket_t> publisher;
    std::vector<BroadcastEvent> kept;  // received while waiting for something else
};

// A test with its own stand-in server, whose broadcast it hears from the start.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness.Start(&error)) << error;
        ASSERT_TRUE(harness.Listen());
    }

    ServerHarness harness;
};

// The entry of `deviceName` from a manifest text; false (with a test failure) when it does not parse.
bool LoadManifestEntry(const std::string& manifestJson, const std::string& deviceName,
                       ManifestProcessor::ManifestData* entry);

// The value of the field in sdctl's text output ("success: true" gives "true"); empty when absent.
std::string TextField(const std::string& output, const std::string& field);

// Protobuf text format of bytes, every byte as an octal escape: how sdctl is handed a bytes field.
std::string TextBytes(const std::string& bytes);

// The bytes of a base64 text (as the server's trace keeps bytes fields).
std::string Base64Decode(const std::string& text);

// The event of a trace record of SendSparseDeviceEvent (DovliteFixture::ReceivedDeviceEvent) parsed from its data.
bool DecodeDeviceEvent(const Json::Value& record, google::protobuf::MessageLite& event);

}  // namespace qvtest
