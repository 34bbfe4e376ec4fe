// What the stand-in passes on: channel events to the broadcast address, device events to the other devices,
// the heartbeat, and the key/mouse requests of the application.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq_addon.hpp>

#include "KeyMouseInput.pb.h"
#include "channels.pb.h"
#include "dov.pb.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/Process.h"
#include "shared/utils/SocketUtils.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"
#include "tools/dovlite/wire/WireFormat.h"
#include "vdsevents.pb.h"

namespace dovtest {
namespace {

// Fixture for tests that drive the server from both ends inside one process: the test plays the
// devices or client applications that send, and also the observers that receive. Requests are
// answered directly, but published events are dropped until a subscription has arrived, so the
// tests publish repeatedly until the first event comes through and only then check its content or
// the server's trace.
class Relay : public DovliteTest {
protected:
    // Registers a client application of this process under the name.
    bool RegisterClient(const std::string& name, qv::dov::RegisterQVSDKApplication_Reply& registered) {
        // The id of the test process itself is registered, so the application counts as running
        // for as long as the test does.
        qv::dov::RegisterQVSDKApplication registration;
        registration.set_name(name);
        registration.set_process_id(static_cast<uint64_t>(getpid()));
        return Call(registration, registered);
    }
};

// Builds an event from constants except for x, so two calls with the same x serialize to the same
// bytes. The byte comparison of the relayed frame depends on this.
qv::ch::TransformChannelDataEvent Transform(float x) {
    qv::ch::TransformChannelDataEvent event;
    auto* transform = event.mutable_transform();
    transform->mutable_rotation()->set_x(0);
    transform->mutable_rotation()->set_y(0);
    transform->mutable_rotation()->set_z(0);
    transform->mutable_rotation()->set_w(1);
    transform->mutable_position()->set_x(x);
    transform->mutable_position()->set_y(2);
    transform->mutable_position()->set_z(3);
    event.set_absolute_position(true);
    event.set_absolute_orientation(true);
    event.set_translate_relative(false);
    event.set_rotate_relative(false);
    return event;
}

TEST_F(Relay, ChannelEventsReachObserversByteForByte) {
    // The producer publishes on its own data address while both observers connect to the server's
    // broadcast address, so whatever they receive has passed through the server.
    TestDevice producer(this, "HeadPose");
    ASSERT_TRUE(producer.Register());
    ASSERT_TRUE(producer.RegisterChannels({{"HeadTransform", "Transform"}}));

    // One observer through the messaging layer, one raw subscriber that sees the frames themselves.
    AMessagePipeEventListener* observer =
        Listen(server->Addresses().broadcast, "qv.ch.TransformChannelDataEvent", "observer");
    // The context is declared before its socket, so the socket is destroyed first; a ZeroMQ
    // context waits on destruction until its sockets are closed.
    zmq::context_t raw(1);
    zmq::socket_t rawSubscriber(raw, zmq::socket_type::sub);
    // With no linger time, closing the socket discards unsent messages instead of holding up the
    // end of the test.
    rawSubscriber.set(zmq::sockopt::linger, 0);
    // ZeroMQ matches a subscription as a prefix of the first frame, so this shorter text lets
    // through headers that begin with qv.ch.TransformChannelDataEvent.
    rawSubscriber.set(zmq::sockopt::subscribe, "qv.ch.Transform");
    std::string endpoint;
    ASSERT_TRUE(qv::wire::ConnectEndpoint(server->Addresses().broadcast, endpoint));
    rawSubscriber.connect(endpoint);

    // Publish until the subscriptions have reached the device's publisher through the server.
    std::unique_ptr<AChannelMessage> received;
    // A publisher drops what it sends while nobody is subscribed, so a single send could be lost.
    // Each round waits up to 100 ms for an event, which gives the path about 20 seconds to come up
    // before the null check below fails.
    for (int attempt = 0; attempt < 200 && !received; ++attempt) {
        ASSERT_TRUE(MessageUtils::SendEvent(producer.dataSender, producer.channelIds[0], "HeadTransform",
                                            Transform(1.5f), 1000, nullptr));
        received = NextEvent(observer, "qv.ch.TransformChannelDataEvent", 100);
    }
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetChannelName(), "HeadTransform");
    EXPECT_EQ(received->GetChannelId(), producer.channelIds[0]);
    qv::ch::TransformChannelDataEvent decoded;
    ASSERT_TRUE(context->DecodeMessage(received.get(), decoded));
    EXPECT_FLOAT_EQ(decoded.transform().position().x(), 1.5f);

    // The raw subscriber has a subscription of its own that may arrive later than the observer's,
    // so it gets its own publishing loop. The different x tells these events from those of the
    // first loop.
    std::vector<zmq::message_t> frames;
    // The poll item names a ZeroMQ socket, so its file descriptor field, here 0, is ignored.
    zmq::pollitem_t item{rawSubscriber.handle(), 0, ZMQ_POLLIN, 0};
    for (int attempt = 0; attempt < 200 && frames.empty(); ++attempt) {
        MessageUtils::SendEvent(producer.dataSender, producer.channelIds[0], "HeadTransform", Transform(2.5f), 1000,
                                nullptr);
        if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) > 0) {
            ASSERT_TRUE(zmq::recv_multipart(rawSubscriber, std::back_inserter(frames)));
        }
    }
    // An event travels as two frames, the encoded header and then the serialized message.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].to_string(), qv::wire::EncodeEventHeader(
                                         {"qv.ch.TransformChannelDataEvent", "HeadTransform", producer.channelIds[0]}));
    // Either of the two events published above; its bytes are exactly what the device sent.
    qv::ch::TransformChannelDataEvent rawDecoded;
    // An event with x = 1.5 may already have been queued here during the first loop, so the
    // payload is decoded first to learn which of the two it is.
    ASSERT_TRUE(rawDecoded.ParseFromString(frames[1].to_string()));
    const float x = rawDecoded.transform().position().x();
    EXPECT_TRUE(x == 1.5f || x == 2.5f) << x;
    // The expected bytes are rebuilt from the decoded x, so one comparison serves both possible
    // events.
    EXPECT_EQ(frames[1].to_string(), Transform(x).SerializeAsString());

    Json::Value relayed;
    // A record without a "dir" member yields a null value, which differs from "relay", so other
    // kinds of trace records are passed over.
    ASSERT_TRUE(server->WaitForTrace([](const Json::Value& r) { return r["dir"] == "relay"; }, 5000, &relayed));
    EXPECT_EQ(relayed["socket"], "device:HeadPose");
    EXPECT_EQ(relayed["channel"], "HeadTransform");
    EXPECT_EQ(relayed["type"], "qv.ch.TransformChannelDataEvent");
}

// Outside the tests the trace stays in proportion to what happens: a long bytes field by its size and hash, and of a
// channel's Hellos the first written and the others counted (their count written at the end).
class ProportionateTrace : public Relay {
protected:
    // The flag is cleared before the inherited set-up runs, so that whatever the set-up takes from
    // it is already the reduced tracing.
    void SetUp() override {
        traceAll = false;
        Relay::SetUp();
    }
};

TEST_F(ProportionateTrace, LongBytesAreSummarisedAndRepeatedHellosCounted) {
    TestDevice producer(this, "Audio");
    ASSERT_TRUE(producer.Register());
    ASSERT_TRUE(producer.RegisterChannels({{"AudioData", "Audio"}}));
    qv::ch::AudioBufferChannelDataEvent audio;
    // The two buffers lie on either side of the summarising limit: 3840 bytes are expected as size
    // and hash, the four bytes of "tiny" in full.
    audio.set_buffer(std::string(3840, '\x5a'));
    qv::ch::AudioBufferChannelDataEvent shortAudio;
    shortAudio.set_buffer("tiny");
    const auto isAudio = [](const Json::Value& r) {
        return r["dir"] == "relay" && r["type"] == "qv.ch.AudioBufferChannelDataEvent";
    };
    // Published until the server's subscription has reached the device's publisher.
    for (int attempt = 0; attempt < 100 && server->CountTrace(isAudio) == 0; ++attempt) {
        ASSERT_TRUE(
            MessageUtils::SendEvent(producer.dataSender, producer.channelIds[0], "AudioData", audio, 1000, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qv::ch::HelloDataEvent hello;
    hello.set_text("hello");
    constexpr int kHellos = 5;
    for (int index = 0; index < kHellos; ++index)
        ASSERT_TRUE(
            MessageUtils::SendEvent(producer.dataSender, producer.channelIds[0], "AudioData", hello, 1000, nullptr));
    // Sent last on the same publisher, this event marks the end of the Hellos: messages of one
    // publisher arrive in order, so once it is in the trace the Hellos before it have been handled
    // and can be counted.
    ASSERT_TRUE(
        MessageUtils::SendEvent(producer.dataSender, producer.channelIds[0], "AudioData", shortAudio, 1000, nullptr));
    Json::Value tiny;
    // The size limit separates the short event, a few bytes once serialized, from the long ones of
    // 3843 bytes that isAudio also accepts.
    ASSERT_TRUE(server->WaitForTrace([&](const Json::Value& r) { return isAudio(r) && r["bytes"].asUInt() < 100; },
                                     kWaitMs, &tiny));
    EXPECT_EQ(tiny["fields"]["buffer"], "dGlueQ==") << "short bytes stay whole (base64)";

    Json::Value whole;
    // The short event matches isAudio as well; the checks below count on getting one of the long
    // events, which were published before it.
    ASSERT_TRUE(server->WaitForTrace(isAudio, kWaitMs, &whole));
    // The serialized message is the buffer plus its framing: one byte of field tag, two bytes for
    // the length 3840 (a varint holds up to 127 in one byte) and 3840 bytes of data, 3843 in all.
    EXPECT_EQ(whole["bytes"].asUInt(), 3843u);
    // A summarised field becomes an object with "bytes" and "hash" where a short one is a plain
    // base64 string.
    EXPECT_EQ(whole["fields"]["buffer"]["bytes"].asUInt(), 3840u);
    EXPECT_EQ(whole["fields"]["buffer"]["hash"].asString().size(), 16u);
    const auto isHello = [](const Json::Value& r) {
        return r["dir"] == "relay" && r["type"] == "qv.ch.HelloDataEvent" && r["channel"] == "AudioData";
    };
    // Five Hellos were relayed, but while the server runs only the first has a record of its own.
    EXPECT_EQ(server->CountTrace(isHello), 1u);

    // The count of the repeated Hellos is written when the server ends, so the trace is read again
    // only after the stop.
    ASSERT_TRUE(server->Stop());
    int64_t repeated = 0;
    // The counts are summed, so the result does not depend on how many records they are spread
    // over. Of 5 Hellos the first was written out, which leaves 4.
    for (const Json::Value& record : server->Trace()) {
        if (isHello(record) && record.isMember("repeated"))
            repeated += record["repeated"].asInt64();
    }
    EXPECT_EQ(repeated, kHellos - 1);
}

// The port of a data address stays the server's until the client binds it: a socket that does not share its port is
// refused it (so that no other process takes it in the meantime), and the client's publisher binds it.
TEST_F(Relay, ADataAddressPortIsHeldUntilTheClientBindsIt) {
    qv::dov::RegisterQVSDKApplication_Reply registered;
    ASSERT_TRUE(RegisterClient("PortClient", registered));
    qv::dov::CreateServerDataEventListenerAddress_Reply reply;
    ASSERT_TRUE(Call(qv::dov::CreateServerDataEventListenerAddress(), reply));
    const std::string& address = reply.address();
    // The port is the text after the last colon of the address, so colons earlier in it, as after
    // a scheme, do no harm.
    const sockaddr_in at = LoopbackAddress(static_cast<unsigned>(std::stoi(address.substr(address.rfind(':') + 1))));
    // Makes a fresh TCP socket for one attempt and returns 0 or the error number. errno is saved
    // before close, which could overwrite it. The socket sets no option for sharing ports, so bind
    // fails on a port that another socket holds.
    const auto Try = [&at](bool connecting) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto* where = reinterpret_cast<const sockaddr*>(&at);
        const int result = connecting ? connect(fd, where, sizeof at) : bind(fd, where, sizeof at);
        const int error = errno;
        close(fd);
        return result == 0 ? 0 : error;
    };
    EXPECT_EQ(Try(false), EADDRINUSE) << address;
    // Getting the sender is what binds the publisher to the address, although the server still
    // holds the port at that moment.
    ASSERT_NE(Provider().GetEventSender(MessageAddress::FromString(address), "", 0), nullptr);
    // A connection succeeds only where a socket listens; a port that is merely bound would refuse
    // it.
    EXPECT_EQ(Try(true), 0) << "the client's publisher listens there";
}

// A client's data address is its own until it goes: the server's listener there closes when the client's application
// unregisters, or once its process is gone without unregistering (killed), and with it the descriptors it held (one
// left behind would connect on for good to a port that nobody binds any more). The address belongs to the application
// registered over the same request connection: of two clients, each on a connection of its own, the one leaving takes
// only its own listener along.
TEST_F(Relay, AClientsDataListenerGoesWhenItsApplicationUnregistersOrItsProcessIsGone) {
    // What the test keeps for one client: its request connection, the process id it registers
    // with, and what registration gives back. The pipes are plain pointers that Session does not
    // release.
    struct Session {
        Session(AMessagePipeRequestReply* pipe, int64_t processId) : pipe(pipe), processId(processId) {}
        AMessagePipeRequestReply* pipe;
        int64_t processId;
        uint32_t id = 0;
        std::string address;
        AMessagePipeEventSender* publisher = nullptr;
    };
    // A child process that just sleeps lends its id to the second client, so that the test can end
    // that "client" without ending itself.
    Process killed = ProcessFactory({"sleep", "600"}).Spawn();
    Session leaving{Client("leaving"), getpid()};
    Session dying{Client("dying"), killed.GetPid()};
    qv::dov::Ping_Reply pong;
    // A call on each pipe makes its connection before descriptors are counted; otherwise the
    // connections would show up later as extra descriptors and the final comparison could not
    // match.
    ASSERT_TRUE(Call(qv::dov::Ping(), pong, leaving.pipe));
    ASSERT_TRUE(Call(qv::dov::Ping(), pong, dying.pipe));
    // Both request connections are made: what the server holds without the clients' listeners.
    const int before = qvtest::OpenDescriptorCount(server->Pid());
    ASSERT_GT(before, 0);
    // Both clients register under the same name, so the name cannot tell the server whose listener
    // is whose.
    for (Session* session : {&leaving, &dying}) {
        qv::dov::RegisterQVSDKApplication registration;
        registration.set_name("FrameClient");
        registration.set_process_id(static_cast<uint64_t>(session->processId));
        qv::dov::RegisterQVSDKApplication_Reply registered;
        ASSERT_TRUE(Call(registration, registered, session->pipe));
        session->id = registered.application_id();
        qv::dov::CreateServerDataEventListenerAddress_Reply reply;
        ASSERT_TRUE(Call(qv::dov::CreateServerDataEventListenerAddress(), reply, session->pipe));
        session->address = reply.address();
        session->publisher = Provider().GetEventSender(MessageAddress::FromString(session->address), "", 0);
        ASSERT_NE(session->publisher, nullptr);
    }
    // Builds a predicate for the trace record of one session's closed listener. The reason is
    // copied because the argument is a temporary that is gone once this call's statement ends; the
    // session is held by reference and outlives the waits.
    const auto closed = [](const Session& session, const std::string& reason) {
        return [&session, reason](const Json::Value& record) {
            return record["note"] == "data listener closed" && record["address"] == session.address &&
                   record["reason"] == reason;
        };
    };

    qv::dov::UnregisterQVSDKApplication unregistration;
    unregistration.set_application_id(leaving.id);
    qv::dov::UnregisterQVSDKApplication_Reply unregistered;
    ASSERT_TRUE(Call(unregistration, unregistered, leaving.pipe));
    EXPECT_TRUE(server->WaitForTrace(closed(leaving, "application unregistered"), 5000));
    // This is wider than closed(): up to here no record may carry the other client's address in
    // its "address" member, whatever its note or reason.
    EXPECT_EQ(server->CountTrace([&dying](const Json::Value& record) { return record["address"] == dying.address; }),
              0u)
        << "the other client's listener stays while its process runs";

    // Killed: the process and its publisher are gone, and nothing unregisters.
    killed.Kill();
    // The publisher lives in the test process, so killing the child does not close it; it has to
    // be disposed of separately to look like part of the dead client.
    Provider().DisposePipe(dying.publisher);
    EXPECT_TRUE(server->WaitForTrace(closed(dying, "process gone"), 5000));
    // Descriptors may be released a little after the trace record is written, so the count is
    // polled until it equals the earlier one. The request connections are still open on both sides
    // of the comparison.
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::OpenDescriptorCount(server->Pid()) == before; }))
        << qvtest::OpenDescriptorCount(server->Pid()) << " descriptors open, " << before << " before";
}

// A graphics client is a client application, not a device: it gets a data address of its own, declares itself the
// producer of the graphics view device's frame-buffer channel and announces its frames there; the announcements reach
// the device's observer through the broadcast, and the mapping goes when the client unregisters.
TEST_F(Relay, ClientApplicationProducesTheDevicesFrameBufferChannel) {
    TestDevice graphics(this, "GraphicsView", "GraphicsView");
    ASSERT_TRUE(graphics.Register());
    // The device registers as observer of its own channel, which leaves the producing to the
    // client application.
    ASSERT_TRUE(graphics.RegisterChannels({{"FrameBuffer", "Shared Buffer Data", qv::ch::ChannelRole_Observer}}));

    qv::dov::RegisterQVSDKApplication_Reply registered;
    ASSERT_TRUE(RegisterClient("FrameClient", registered));

    qv::dov::CreateServerDataEventListenerAddress_Reply first;
    qv::dov::CreateServerDataEventListenerAddress_Reply second;
    // Both requests come over the same connection, so the address differs per request and not just
    // per client. Only the first address is used below.
    ASSERT_TRUE(Call(qv::dov::CreateServerDataEventListenerAddress(), first));
    ASSERT_TRUE(Call(qv::dov::CreateServerDataEventListenerAddress(), second));
    EXPECT_NE(first.address(), second.address()) << "every client gets an address of its own";
    EXPECT_NE(first.address(), graphics.dataAddress);
    AMessagePipeEventSender* sender = Provider().GetEventSender(MessageAddress::FromString(first.address()), "", 0);
    ASSERT_NE(sender, nullptr);

    qv::dov::AddChannelMappings mapping;
    auto* entry = mapping.add_mappings();
    // The device_name field carries the registered name of the application here, not that of a
    // device.
    entry->set_device_name("FrameClient");
    entry->set_channel_name("FrameBuffer");
    qv::dov::AddChannelMappings_Reply mapped;
    ASSERT_TRUE(Call(mapping, mapped));
    qv::dov::GetChannelMappings_Reply mappings;
    ASSERT_TRUE(Call(qv::dov::GetChannelMappings(), mappings));
    ASSERT_EQ(mappings.mappings_size(), 1);
    EXPECT_EQ(mappings.mappings(0).device_name(), "FrameClient");
    EXPECT_EQ(mappings.mappings(0).channel_name(), "FrameBuffer");

    // The announcement describes a shared buffer and the updated range in it; no frame content is
    // sent.
    qv::ch::SharedBufferChannelDataUpdatedEvent announcement;
    announcement.set_server_memory_id("FrameBuffer");
    announcement.mutable_descriptor()->mutable_frame_buffer()->set_byte_size(158);
    announcement.mutable_descriptor()->mutable_frame_buffer()->mutable_resource_package()->set_link_id(1);
    announcement.mutable_descriptor()->set_buffersize(39321600);
    announcement.set_generation(7);
    announcement.set_updated_offset(0);
    announcement.set_updated_size(158);
    AMessagePipeEventListener* observer =
        Listen(server->Addresses().broadcast, "qv.ch.SharedBufferChannelDataUpdatedEvent", "graphics");
    std::unique_ptr<AChannelMessage> received;
    for (int attempt = 0; attempt < 200 && !received; ++attempt) {  // until the subscriptions have arrived
        // The client publishes from its own address but with the channel id of the graphics
        // device, and that id is what the observer must see.
        ASSERT_TRUE(
            MessageUtils::SendEvent(sender, graphics.channelIds[0], "FrameBuffer", announcement, 1000, nullptr));
        received = NextEvent(observer, "qv.ch.SharedBufferChannelDataUpdatedEvent", 100);
    }
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetChannelName(), "FrameBuffer");
    EXPECT_EQ(received->GetChannelId(), graphics.channelIds[0]);
    qv::ch::SharedBufferChannelDataUpdatedEvent decoded;
    ASSERT_TRUE(context->DecodeMessage(received.get(), decoded));
    // Comparing the serialized forms covers all fields at once, including the nested descriptor.
    EXPECT_EQ(decoded.SerializeAsString(), announcement.SerializeAsString());

    qv::dov::UnregisterQVSDKApplication unregistration;
    unregistration.set_application_id(registered.application_id());
    qv::dov::UnregisterQVSDKApplication_Reply unregistered;
    ASSERT_TRUE(Call(unregistration, unregistered));
    // The application did not remove its mapping itself; unregistering must bring the list from
    // one entry to none.
    ASSERT_TRUE(Call(qv::dov::GetChannelMappings(), mappings));
    EXPECT_EQ(mappings.mappings_size(), 0);
}

TEST_F(Relay, DeviceEventsGoToTheOtherDevicesWithTheSendersName) {
    TestDevice sender(this, "HeadPose");
    TestDevice other(this, "HandTracking", "HandTracking");
    ASSERT_TRUE(sender.Register());
    ASSERT_TRUE(other.Register());

    // The event is handed over as a request on the sender's connection, and the server turns it
    // into a published event for the other device.
    qv::dov::SendSparseDeviceEvent request;
    request.set_device_id(sender.id);
    request.set_type_name("qv.sd.HeadposeResetEvent");
    // The length is given explicitly, so the data is taken as raw bytes by count. The server has
    // to pass it on unchanged.
    request.set_data(std::string("\x08\x01", 2));
    std::unique_ptr<AChannelMessage> event;
    // Every round sends a new request, so the other device may be sent several copies; the first
    // one received is checked.
    for (int attempt = 0; attempt < 100 && !event; ++attempt) {  // until the subscription has arrived
        qv::dov::SendSparseDeviceEvent_Reply reply;
        qv::dov::SendSparseDeviceEvent_Error refused;
        ASSERT_TRUE(Call3(request, reply, refused, sender.client));
        // The call can be answered by a reply or by an error, so a completed call alone does not
        // show that the request was accepted.
        EXPECT_FALSE(refused.has_message());
        event = NextEvent(other.serverEvents, "qv.dov.DeviceEvent", 200);
    }
    ASSERT_NE(event, nullptr);
    // A device event belongs to no channel, so its channel name is empty.
    EXPECT_EQ(event->GetChannelName(), "");
    qv::dov::DeviceEvent relayed;
    ASSERT_TRUE(context->DecodeMessage(event.get(), relayed));
    // The request named the sender by id only; the server puts the registered name in its place.
    EXPECT_EQ(relayed.device_name(), "HeadPose");
    EXPECT_EQ(relayed.type_name(), "qv.sd.HeadposeResetEvent");
    EXPECT_EQ(relayed.data(), std::string("\x08\x01", 2));
}

TEST_F(Relay, HeartbeatComesEverySecondUntilSwitchedOff) {
    AMessagePipeEventListener* heartbeat = Listen(server->Addresses().heartbeat, "qv.dov.ServerHeartbeat", "app");
    // Three seconds leave room for the subscription to arrive and for the next beat, which comes
    // once a second.
    auto first = NextEvent(heartbeat, "qv.dov.ServerHeartbeat", 3000);
    ASSERT_NE(first, nullptr);
    qv::dov::ServerHeartbeat beat;
    ASSERT_TRUE(context->DecodeMessage(first.get(), beat));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the rest of the text is left open.
    EXPECT_EQ(beat.text().rfind(server->Name() + " heartbeat ", 0), 0u) << beat.text();
    EXPECT_NE(NextEvent(heartbeat, "qv.dov.ServerHeartbeat", 3000), nullptr);

    ASSERT_EQ(server->Command("heartbeat off"), "ok");
    // Beats sent before the switch may still be queued. They are drained until 100 ms pass without
    // one, or they would spoil the check for silence.
    while (NextEvent(heartbeat, "qv.dov.ServerHeartbeat", 100)) {
    }
    // At one beat a second, 2.5 seconds of silence span at least two beats that would otherwise
    // have come.
    EXPECT_EQ(NextEvent(heartbeat, "qv.dov.ServerHeartbeat", 2500), nullptr);
    ASSERT_EQ(server->Command("heartbeat on"), "ok");
    EXPECT_NE(NextEvent(heartbeat, "qv.dov.ServerHeartbeat", 3000), nullptr);
}

TEST_F(Relay, KeyMouseDeviceRecordsTheWindowsInput) {
    qv::dov::GetDeviceRequestReplyAddress ask;
    ask.set_device_name("PeripheralKeyMouseSparseDevice");
    ask.set_flag(false);
    ask.set_client_identity("");
    qv::dov::GetDeviceRequestReplyAddress_Reply address;
    ASSERT_TRUE(Call(ask, address));
    EXPECT_EQ(address.address(), server->Addresses().keyMouse);

    // Key and mouse requests go to the device's own address, so a second request client is made
    // and passed to each call in place of the default one.
    AMessagePipeRequestReply* device =
        Provider().GetRequestReplyClient(MessageAddress::FromString(address.address()), "");
    ASSERT_NE(device, nullptr);
    qv::sd::KeyInput keys;
    auto* state = keys.add_state();
    state->set_key_code(static_cast<qv::sd::KeyCode>(65));  // the letter A
    state->set_pressed(true);
    state->mutable_key_mod()->set_mod_shift(true);
    state->mutable_key_mod()->set_mod_ctrl(false);
    state->mutable_key_mod()->set_mod_alt(false);
    state->mutable_key_mod()->set_mod_super(false);
    qv::sd::KeyInput_Reply keyReply;
    ASSERT_TRUE(Call(keys, keyReply, device));

    // The mouse event copies its modifiers through state, which points into keys, so keys must
    // stay alive and its list unchanged until then.
    qv::sd::MouseMoveInput move;
    move.set_pos_x(0.25f);
    move.set_pos_y(0.75f);
    *move.mutable_key_mod() = state->key_mod();
    qv::sd::MouseMoveInput_Reply moveReply;
    ASSERT_TRUE(Call(move, moveReply, device));

    // The server lists the inputs it recorded in order of arrival, the key press first and the
    // mouse move second.
    const Json::Value inputs = server->CommandJson("inputs");
    ASSERT_EQ(inputs.size(), 2u) << inputs.toStyledString();
    EXPECT_EQ(inputs[0]["type"], "qv.sd.KeyInput");
    // Enum values are recorded by name, so the expected text is taken from the generated name
    // function.
    EXPECT_EQ(inputs[0]["fields"]["state"][0]["key_code"].asString(),
              qv::sd::KeyCode_Name(static_cast<qv::sd::KeyCode>(65)));
    EXPECT_TRUE(inputs[0]["fields"]["state"][0]["pressed"].asBool());
    EXPECT_TRUE(inputs[0]["fields"]["state"][0]["key_mod"]["mod_shift"].asBool());
    EXPECT_EQ(inputs[1]["type"], "qv.sd.MouseMoveInput");
    // 0.75 is exact in binary, so it survives the step from float to double and can be compared
    // closely.
    EXPECT_DOUBLE_EQ(inputs[1]["fields"]["pos_y"].asDouble(), 0.75);

    // Anything else is no command of this device.
    qv::dov::Ping ping;
    qv::dov::Ping_Reply pong;
    qv::dov::Error error;
    // The device answers an unknown request with an error that names its type, so the call itself
    // still succeeds.
    ASSERT_TRUE(Call3(ping, pong, error, device));
    EXPECT_EQ(error.message(), "unhandled request: unknown command type: qv.dov.Ping");
}

}  // namespace
}  // namespace dovtest
