// Shared helpers of the dovlite tests: the stand-in runs as a child process (DovliteFixture) and the project's
// messaging layer plays the application and its devices against it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "descriptors.pb.h"
#include "logging/testing/Wait.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MessageUtils.h"
#include "tools/dovlite/testing/DovliteFixture.h"
#include "tools/dovlite/testing/RawRequest.h"
#include "vdsrequests.pb.h"

namespace dovtest {

using qvtest::DovliteFixture;
using qvtest::RawRequest;

// The ceiling of a reply wait, scaled for the build.
inline const int64_t kWaitMs = qvtest::ScaledWaitMs(5000);

// A gtest fixture with a running stand-in server and a messaging context for its address.
class DovliteTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;
    // Starts the server with more options (for tests that need them from the start).
    void StartServer(std::vector<std::string> arguments);

    MessageAddress ServerAddress() const { return MessageAddress::FromString(server->Addresses().address); }
    AMessagePipeProvider& Provider() const { return *context->GetPipeProvider(); }
    // A request/reply client to the server with that identity (one per identity and thread).
    AMessagePipeRequestReply* Client(const std::string& identity = std::string());

    template <class Request, class Reply>
    bool Call(const Request& request, Reply& reply, AMessagePipeRequestReply* pipe = nullptr,
              int64_t timeoutMs = kWaitMs, bool* timedOut = nullptr) {
        return MessageUtils::SendReceive(pipe != nullptr ? pipe : Client(), request, reply, timeoutMs, timedOut);
    }
    template <class Request, class Reply, class Third>
    bool Call3(const Request& request, Reply& reply, Third& third, AMessagePipeRequestReply* pipe = nullptr) {
        return MessageUtils::SendReceive(pipe != nullptr ? pipe : Client(), request, reply, third, kWaitMs, nullptr);
    }

    // An event listener connected to an address text, subscribed to the prefix.
    AMessagePipeEventListener* Listen(const std::string& addressText, const std::string& prefix,
                                      const std::string& identity);
    // The next event of the wanted type from the listener (others are skipped), or null.
    std::unique_ptr<AChannelMessage> NextEvent(AMessagePipeEventListener* listener, const std::string& type,
                                               int64_t timeoutMs = kWaitMs);

    std::unique_ptr<DovliteFixture> server;
    AMessageContext* context = nullptr;
    std::vector<std::string> serverArguments;
    bool traceAll = true;  // false: the trace in proportion, as outside the tests
};

// One sparse device as the device framework starts it: addresses, its own request server, registration, data
// publisher, channels and the initialisation report, all through the messaging layer.
struct TestDevice {
    struct Channel {
        std::string name;
        std::string type;
        qv::ch::ChannelRole role = qv::ch::ChannelRole_Producer;
    };

    TestDevice(DovliteTest* test, std::string name, std::string type = "Headpose")
        : test(test), name(std::move(name)), type(std::move(type)) {}

    // Steps up to and including RegisterSparseDevice and the data publisher. False at the first failing step.
    bool Register(uint32_t applicationId = 0);
    bool RegisterChannels(const std::vector<Channel>& channels, bool automap = true);
    bool ReportInitialized();
    bool Unregister();

    AMessagePipeRequestReply* client = nullptr;         // to the server
    AMessagePipeEventListener* serverEvents = nullptr;  // "qv.dov"
    AMessagePipeRequestReply* requestServer = nullptr;  // the device's own REP
    AMessagePipeEventSender* dataSender = nullptr;      // bound at the server's listener address
    std::string dataAddress;
    int32_t id = 0;
    bool automaticStats = false;
    std::vector<int32_t> channelIds;

    DovliteTest* test;
    std::string name;
    std::string type;
};

}  // namespace dovtest
