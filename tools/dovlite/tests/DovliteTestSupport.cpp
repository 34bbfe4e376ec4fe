/*
 * Gives each test its own server process and messaging context, and plays a device against that
 * server. SetUp starts the server and takes the context for its address; Client, Listen and
 * TestDevice all build on these two, so they need a successful StartServer first.
 * TestDevice::Register then collects the pipes and the device id that the channel, initialisation
 * and unregister requests use. The pipe pointers are raw and nothing here deletes them. Failures
 * in the fixture are recorded as gtest failures, while TestDevice reports them by returning false.
 */
#include "tools/dovlite/tests/DovliteTestSupport.h"

namespace dovtest {

// The arguments are read here, so a derived fixture has to fill serverArguments before this runs,
// for instance in its constructor.
void DovliteTest::SetUp() {
    StartServer(serverArguments);
}

// A second call within a test destroys the previous fixture object before the new server is
// started, and replaces the context. Pipes obtained earlier still belong to the old context.
void DovliteTest::StartServer(std::vector<std::string> arguments) {
    DovliteFixture::Options options;
    // current_test_info() is null outside a running test, so this may be called only from SetUp,
    // the test body or TearDown. For the test StopRemovesTheBlocks the name is
    // dovlite-StopRemovesTheBlocks.
    options.name = "dovlite-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    options.arguments = std::move(arguments);
    options.traceAll = traceAll;
    server = std::make_unique<DovliteFixture>(options);
    std::string error;
    // A fatal assertion leaves only this function. When it fails under SetUp, gtest skips the test
    // body; when a test body called StartServer itself, that body carries on.
    ASSERT_TRUE(server->Start(&error)) << error;
    context = GetMessageManager()->CreateContext(ServerAddress());
    ASSERT_NE(context, nullptr);
}

void DovliteTest::TearDown() {
    // A test may have stopped the server itself, or the start may have failed; neither case is
    // stopped a second time here.
    if (server && server->IsRunning()) {
        EXPECT_TRUE(server->Stop()) << server->LogText();
    }
}

AMessagePipeRequestReply* DovliteTest::Client(const std::string& identity) {
    AMessagePipeRequestReply* pipe = Provider().GetRequestReplyClient(ServerAddress(), identity);
    EXPECT_NE(pipe, nullptr);
    return pipe;
}

AMessagePipeEventListener* DovliteTest::Listen(const std::string& addressText, const std::string& prefix,
                                               const std::string& identity) {
    AMessagePipeEventListener* listener =
        Provider().GetEventListener(MessageAddress::FromString(addressText), identity, 1);
    EXPECT_NE(listener, nullptr) << addressText;
    if (listener != nullptr)
        listener->Subscribe(prefix);
    return listener;
}

std::unique_ptr<AChannelMessage> DovliteTest::NextEvent(AMessagePipeEventListener* listener, const std::string& type,
                                                        int64_t timeoutMs) {
    // One deadline covers the whole call, so a stream of unwanted events can't prolong the wait.
    // The steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool timedOut = false;
        // The cast rounds down, so with 0.4 ms left the count is 0; the lower bound turns that
        // into a 1 ms wait.
        std::unique_ptr<AMessage> message(listener->ReceiveNext(std::max<int64_t>(1, left.count()), &timedOut));
        if (!message)
            continue;
        // Events of other types are destroyed when the loop goes round, so a later call can't find
        // them. Tests must wait for events in the order in which they arrive.
        if (message->GetType() == type) {
            return std::unique_ptr<AChannelMessage>(dynamic_cast<AChannelMessage*>(message.release()));
        }
    }
    return nullptr;
}

// Each step needs results of earlier ones, and the first failure returns at once, leaving the
// members set so far as they are.
bool TestDevice::Register(uint32_t applicationId) {
    AMessagePipeProvider& provider = test->Provider();
    client = provider.GetRequestReplyClient(test->ServerAddress(), name);
    if (client == nullptr)
        return false;
    qv::dov::GetServerEventAddress_Reply events;
    if (!MessageUtils::SendReceive(client, qv::dov::GetServerEventAddress(), events, kWaitMs, nullptr))
        return false;
    serverEvents = provider.GetEventListener(MessageAddress::FromString(events.address()), name, 1);
    if (serverEvents == nullptr)
        return false;
    serverEvents->Subscribe("qv.dov");
    qv::dov::GetServerDataEventBroadcastAddress_Reply broadcast;
    // Only the arrival of this reply matters; the address in it isn't used.
    if (!MessageUtils::SendReceive(client, qv::dov::GetServerDataEventBroadcastAddress(), broadcast, kWaitMs,
                                   nullptr)) {
        return false;
    }
    const MessageAddress server = test->ServerAddress();
    // The device's own request server has to exist before the registration, which carries its
    // address. It shares the server's kind and endpoint and differs in the last part: a device
    // named HeadPose gets sparseDevice.HeadPose.
    requestServer = provider.GetRequestReplyServer(
        MessageAddress(server.GetKind(), server.GetEndpoint(), "sparseDevice." + name), "");
    if (requestServer == nullptr)
        return false;

    qv::dov::RegisterSparseDevice registration;
    registration.mutable_description()->set_name(name);
    registration.mutable_description()->set_label(name + " label");
    registration.mutable_description()->set_type(type);
    registration.mutable_description()->set_application_id(applicationId);
    registration.mutable_description()->set_shim_application_id(0);
    registration.set_request_reply_address(requestServer->GetAddress().ToString());
    qv::dov::RegisterSparseDevice_Reply registered;
    if (!MessageUtils::SendReceive(client, registration, registered, kWaitMs, nullptr))
        return false;
    id = registered.device_id();
    automaticStats = registered.automatic_stats_collection();
    // A reply can arrive complete and still carry no usable id; zero counts as a failed
    // registration.
    if (id == 0)
        return false;

    // The listener address is asked for per device, so this must follow the registration that
    // supplied the id.
    qv::dov::CreateServerDataEventListenerAddress listen;
    listen.set_device_id(id);
    qv::dov::CreateServerDataEventListenerAddress_Reply listenReply;
    if (!MessageUtils::SendReceive(client, listen, listenReply, kWaitMs, nullptr))
        return false;
    dataAddress = listenReply.address();
    dataSender = provider.GetEventSender(MessageAddress::FromString(dataAddress), "", 0);
    return dataSender != nullptr;
}

// Needs the client and id from Register. The device names itself as default producer of every
// channel, whatever the channel's role.
bool TestDevice::RegisterChannels(const std::vector<Channel>& channels, bool automap) {
    qv::dov::RegisterSparseDeviceChannels request;
    request.set_device_id(id);
    request.set_automap_producer_channels(automap);
    for (const Channel& channel : channels) {
        auto* description = request.add_channels();
        description->set_name(channel.name);
        description->set_type(channel.type);
        description->set_default_producer(name);
        description->set_resizable(false);
        description->set_user_visible(true);
        description->set_role(channel.role);
    }
    qv::dov::RegisterSparseDeviceChannels_Reply reply;
    if (!MessageUtils::SendReceive(client, request, reply, kWaitMs, nullptr))
        return false;
    // Replaces the ids of an earlier call rather than adding to them, in the order of the reply.
    channelIds.assign(reply.channel_ids().begin(), reply.channel_ids().end());
    return true;
}

bool TestDevice::ReportInitialized() {
    qv::dov::ReportSparseDeviceInitialized request;
    request.set_device_id(id);
    qv::dov::ReportSparseDeviceInitialized_Reply reply;
    return MessageUtils::SendReceive(client, request, reply, kWaitMs, nullptr);
}

// Leaves the id and the pipes untouched, so a test can send further requests under the old id
// afterwards.
bool TestDevice::Unregister() {
    qv::dov::UnregisterSparseDevice request;
    request.set_device_id(id);
    request.set_device_name(name);
    qv::dov::UnregisterSparseDevice_Reply reply;
    return MessageUtils::SendReceive(client, request, reply, kWaitMs, nullptr);
}

}  // namespace dovtest
