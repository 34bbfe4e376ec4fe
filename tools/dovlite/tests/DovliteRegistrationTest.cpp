// Registration of applications, devices and channels against a running stand-in, through the messaging layer.
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>

#include "dov.pb.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"
#include "vdsevents.pb.h"

namespace dovtest {
namespace {

using Registration = DovliteTest;

// The registry entry, the message manager's lookup and the server's own answer have to agree with
// the addresses the fixture knows, since a client may come by any of these ways.
TEST_F(Registration, RegistryEntryLeadsClientsToTheServer) {
    ServerDescriptor entry;
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().FindServerByName(server->Name(), entry, 5000));
    EXPECT_EQ(entry.address.ToString(), server->Addresses().address);
    EXPECT_EQ(entry.heartbeatAddress.ToString(), server->Addresses().heartbeat);
    EXPECT_EQ(entry.memoryEventAddress.ToString(), server->Addresses().memoryEvents);
    EXPECT_EQ(entry.pid, static_cast<uint32_t>(server->Pid()));
    EXPECT_EQ(entry.protocol, 1);
    // The message manager's lookup (one registered server) picks it.
    EXPECT_EQ(GetMessageManager()->GetServerAddress().ToString(), server->Addresses().address);

    // Asks the server itself for the address that the registry entry gave above; both have to lead
    // to the same heartbeat socket.
    qv::dov::GetServerHeartbeatEventAddress_Reply heartbeat;
    ASSERT_TRUE(Call(qv::dov::GetServerHeartbeatEventAddress(), heartbeat));
    EXPECT_EQ(heartbeat.address(), server->Addresses().heartbeat);
}

TEST_F(Registration, ApplicationRegistersReportsAndUnregisters) {
    qv::dov::RegisterDeviceApplication request;
    request.set_name("MockApp");
    request.set_label("Mock Application");
    // 4294967280, which is above the largest signed 32-bit value: were the id narrowed to 32
    // signed bits on its way through the server, it would come back as -16 in the infos below.
    request.set_process_id(0xFFFFFFF0ll);
    qv::dov::RegisterDeviceApplication_Reply registered;
    qv::dov::RegisterDeviceApplication_Error refused;
    ASSERT_TRUE(Call3(request, registered, refused));
    ASSERT_TRUE(registered.has_application_id());
    EXPECT_EQ(registered.application_id(), 1u);

    qv::dov::ReportDeviceApplicationInitialized report;
    report.set_application_id(registered.application_id());
    qv::dov::ReportDeviceApplicationInitialized_Reply reported;
    qv::dov::ReportDeviceApplicationInitialized_Error reportError;
    ASSERT_TRUE(Call3(report, reported, reportError));
    // Call3 also succeeds when the typed error is what came, so the absence of its message is what
    // shows that the report was accepted.
    EXPECT_FALSE(reportError.has_message());

    qv::dov::GetDeviceApplicationInfos_Reply infos;
    ASSERT_TRUE(Call(qv::dov::GetDeviceApplicationInfos(), infos));
    ASSERT_EQ(infos.infos_size(), 1);
    EXPECT_EQ(infos.infos(0).description().name(), "MockApp");
    EXPECT_EQ(infos.infos(0).description().process_id(), 0xFFFFFFF0ll);
    EXPECT_TRUE(infos.infos(0).initialized());

    // An id the server never gave: the request's own Error.
    report.set_application_id(77);
    reported.Clear();
    // The error message was left empty by the first report, so the text checked next can only come
    // from this answer.
    ASSERT_TRUE(Call3(report, reported, reportError));
    EXPECT_EQ(reportError.message(), "unknown application id 77");

    qv::dov::UnregisterDeviceApplication unregister;
    unregister.set_application_id(registered.application_id());
    qv::dov::UnregisterDeviceApplication_Reply unregistered;
    EXPECT_TRUE(Call(unregister, unregistered));
    EXPECT_FALSE(Call(unregister, unregistered));  // a second time: qv.dov.Error
}

// Applications built against the SDK register apart from device applications; the list shows them in order of
// their ids, with no devices.
TEST_F(Registration, SdkApplicationsRegisterListAndUnregister) {
    qv::dov::GetQVSDKApplicationInfos_Reply infos;
    ASSERT_TRUE(Call(qv::dov::GetQVSDKApplicationInfos(), infos));
    EXPECT_EQ(infos.infos_size(), 0);

    // Filled in the order of registration, so ids[0] belongs to Viewer and ids[1] to Painter; the
    // unregistration further down relies on this.
    uint32_t ids[2] = {0, 0};
    const char* names[2] = {"Viewer", "Painter"};
    for (int index = 0; index < 2; ++index) {
        qv::dov::RegisterQVSDKApplication request;
        request.set_name(names[index]);
        // 4000 and 4001 need not belong to running processes: the server accepts and reports them
        // as given.
        request.set_process_id(4000 + index);
        qv::dov::RegisterQVSDKApplication_Reply registered;
        ASSERT_TRUE(Call(request, registered));
        ids[index] = registered.application_id();
    }
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    ASSERT_TRUE(Call(qv::dov::GetQVSDKApplicationInfos(), infos));
    ASSERT_EQ(infos.infos_size(), 2);
    // Positions count from 0 and ids from 1, so Painter, the second to register, is at position 1
    // with id 2.
    EXPECT_EQ(infos.infos(1).application_id(), 2u);
    EXPECT_EQ(infos.infos(1).description().name(), "Painter");
    EXPECT_EQ(infos.infos(1).description().process_id(), 4001);
    EXPECT_EQ(infos.infos(1).device_ids_size(), 0);

    qv::dov::UnregisterQVSDKApplication unregister;
    unregister.set_application_id(ids[0]);
    qv::dov::UnregisterQVSDKApplication_Reply unregistered;
    EXPECT_TRUE(Call(unregister, unregistered));
    EXPECT_FALSE(Call(unregister, unregistered));  // a second time: qv.dov.Error
    ASSERT_TRUE(Call(qv::dov::GetQVSDKApplicationInfos(), infos));
    // With Viewer gone, Painter moves from position 1 to position 0. Code that reads this list
    // should therefore go by id or name and not by a remembered position.
    ASSERT_EQ(infos.infos_size(), 1);
    EXPECT_EQ(infos.infos(0).description().name(), "Painter");
}

// Follows one device from its registration through its channels to the lookups that other clients
// make: infos, request address, mappings and devices by type. The later checks build on the three
// channels registered near the start.
TEST_F(Registration, DeviceStartsUpAsTheFrameworkDoes) {
    // The listener comes before the registration because a published event is not kept for those
    // who subscribe later.
    AMessagePipeEventListener* events = Listen(server->Addresses().events, "qv.dov.DeviceRegisteredEvent", "watcher");
    TestDevice device(this, "HeadPose");
    // No application has been registered in this test. The server takes the application id 1 as it
    // is given and returns it unchanged in the device info further down.
    ASSERT_TRUE(device.Register(1));
    EXPECT_EQ(device.id, 1);
    EXPECT_FALSE(device.automaticStats);

    auto registeredEvent = NextEvent(events, "qv.dov.DeviceRegisteredEvent");
    ASSERT_NE(registeredEvent, nullptr);
    // The event concerns no data channel, which shows as an empty channel name and the channel id
    // 0.
    EXPECT_EQ(registeredEvent->GetChannelName(), "");
    EXPECT_EQ(registeredEvent->GetChannelId(), 0);
    qv::dov::DeviceRegisteredEvent registered;
    ASSERT_TRUE(context->DecodeMessage(registeredEvent.get(), registered));
    EXPECT_EQ(registered.device_name(), "HeadPose");
    EXPECT_EQ(registered.device_label(), "HeadPose label");
    EXPECT_EQ(registered.device_id(), 1u);

    // Producers then observers; ids one per channel, in order.
    ASSERT_TRUE(device.RegisterChannels({{"HeadTransform", "Transform", qv::ch::ChannelRole_Producer},
                                         {"HeadTrackingState", "Head Tracking State", qv::ch::ChannelRole_Producer},
                                         {"WorldTransform", "Transform", qv::ch::ChannelRole_Observer}}));
    // Checked with ASSERT because the lines below index the vector; with fewer ids they would read
    // past its end.
    ASSERT_EQ(device.channelIds.size(), 3u);
    EXPECT_NE(device.channelIds[0], device.channelIds[1]);
    EXPECT_NE(device.channelIds[1], device.channelIds[2]);
    ASSERT_TRUE(device.ReportInitialized());

    qv::dov::GetChannelInfos_Reply infos;
    ASSERT_TRUE(Call(qv::dov::GetChannelInfos(), infos, device.client));
    ASSERT_EQ(infos.infos_size(), 3);
    for (const auto& info : infos.infos()) {
        // True when the required fields of the info are set, also for the channels whose values
        // are not compared below.
        EXPECT_TRUE(info.IsInitialized());
        if (info.name() == "HeadTransform") {
            EXPECT_EQ(info.id(), device.channelIds[0]);
            EXPECT_EQ(info.type(), "Transform");
            EXPECT_EQ(info.default_producer(), "HeadPose");
        }
    }

    qv::dov::GetDeviceInfo askInfo;
    askInfo.set_device_name("HeadPose");
    qv::dov::GetDeviceInfo_Reply info;
    qv::dov::GetDeviceInfo_Error infoError;
    ASSERT_TRUE(Call3(askInfo, info, infoError));
    ASSERT_TRUE(info.has_info());
    // The type is "Headpose" and the name "HeadPose": they differ in one capital letter, and
    // lookups by name and by type each need their own spelling.
    EXPECT_EQ(info.info().type(), "Headpose");
    EXPECT_EQ(info.info().application_id(), 1u);
    // ElementsAre compares the order too: the channels are listed in the order in which the device
    // registered them, with the observer channel kept in a list of its own.
    EXPECT_THAT(
        std::vector<std::string>(info.info().producer_channels().begin(), info.info().producer_channels().end()),
        ::testing::ElementsAre("HeadTransform", "HeadTrackingState"));
    EXPECT_THAT(
        std::vector<std::string>(info.info().observer_channels().begin(), info.info().observer_channels().end()),
        ::testing::ElementsAre("WorldTransform"));
    askInfo.set_device_name("NoSuchDevice");
    // Drops the info of HeadPose, so that the reply holds nothing from the earlier lookup when the
    // error comes.
    info.Clear();
    ASSERT_TRUE(Call3(askInfo, info, infoError));
    EXPECT_EQ(infoError.message(), "unknown device 'NoSuchDevice'");

    qv::dov::GetDeviceRequestReplyAddress askAddress;
    askAddress.set_device_name("HeadPose");
    askAddress.set_flag(false);
    qv::dov::GetDeviceRequestReplyAddress_Reply address;
    ASSERT_TRUE(Call(askAddress, address));
    // The server hands out the device's own address, so requests to a device go straight to it and
    // do not pass through the server.
    EXPECT_EQ(address.address(), device.requestServer->GetAddress().ToString());

    // Automatic mapping made the device the producer of its producer channels, and of those only.
    qv::dov::GetChannelMappings_Reply mappings;
    ASSERT_TRUE(Call(qv::dov::GetChannelMappings(), mappings));
    std::vector<std::string> mapped;
    for (const auto& mapping : mappings.mappings())
        mapped.push_back(mapping.device_name() + "/" + mapping.channel_name());
    // The order of the mappings is left open here, unlike that of the channel lists above.
    // WorldTransform must be missing, as the device merely observes it.
    EXPECT_THAT(mapped, ::testing::UnorderedElementsAre("HeadPose/HeadTransform", "HeadPose/HeadTrackingState"));

    qv::dov::GetDevicesOfType ofType;
    ofType.set_type("Headpose");
    qv::dov::GetDevicesOfType_Reply names;
    ASSERT_TRUE(Call(ofType, names));
    EXPECT_THAT(std::vector<std::string>(names.device_names().begin(), names.device_names().end()),
                ::testing::ElementsAre("HeadPose"));
}

TEST_F(Registration, DeviceRegisteringAgainFindsItsChannels) {
    AMessagePipeEventListener* events = Listen(server->Addresses().events, "qv.dov.DeviceUnregisteredEvent", "w");
    TestDevice device(this, "EyeTracker", "EyeTracking");
    ASSERT_TRUE(device.Register());
    ASSERT_TRUE(device.RegisterChannels({{"FixationTransform", "Transform"}, {"EyeState", "Eye Tracking State"}}));
    // Copies, because registering again overwrites these members of the device and the comparison
    // at the end needs the values of the first round.
    const std::vector<int32_t> firstIds = device.channelIds;
    const std::string firstDataAddress = device.dataAddress;
    const int32_t firstId = device.id;
    ASSERT_TRUE(device.Unregister());

    auto unregisteredEvent = NextEvent(events, "qv.dov.DeviceUnregisteredEvent");
    ASSERT_NE(unregisteredEvent, nullptr);
    qv::dov::DeviceUnregisteredEvent unregistered;
    ASSERT_TRUE(context->DecodeMessage(unregisteredEvent.get(), unregistered));
    EXPECT_EQ(unregistered.device_name(), "EyeTracker");
    // The event carries the device id unsigned while the test device holds it signed, hence the
    // cast. It is the id the device had before it left.
    EXPECT_EQ(unregistered.device_id(), static_cast<uint32_t>(firstId));

    qv::dov::GetDeviceInfos_Reply devices;
    ASSERT_TRUE(Call(qv::dov::GetDeviceInfos(), devices));
    EXPECT_EQ(devices.infos_size(), 0);
    // The channels stay known, so a device that comes back finds them among the channel infos.
    qv::dov::GetChannelInfos_Reply infos;
    ASSERT_TRUE(Call(qv::dov::GetChannelInfos(), infos));
    EXPECT_EQ(infos.infos_size(), 2);

    ASSERT_TRUE(device.Register());
    // A device gets a new id with its new registration, whereas its channels are found again by
    // name and keep theirs. A device id held from before the unregistration is therefore stale,
    // but a channel id is still good.
    EXPECT_NE(device.id, firstId);
    EXPECT_EQ(device.dataAddress, firstDataAddress);  // the same listener, so the bound publisher is reused
    ASSERT_TRUE(device.RegisterChannels({{"FixationTransform", "Transform"}, {"EyeState", "Eye Tracking State"}}));
    EXPECT_EQ(device.channelIds, firstIds);
}

// A device name held by another application whose process runs is refused; one held by an application whose
// process is gone (a crashed program) or by the same application is taken over.
TEST_F(Registration, ANameHeldByAnotherLiveApplicationIsRefused) {
    // Yields the id of a process that has certainly ended, to play the crashed program.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        // _exit and not exit, so that the child does not run the exit handlers or flush the
        // buffers it inherited from the test program.
        _exit(0);
    }
    // The child has to be reaped: until then it remains as a zombie, whose process id still exists
    // for a check by signal 0, and the application would seem to be running.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    auto registerApplication = [&](const std::string& label, int64_t processId) {
        qv::dov::RegisterDeviceApplication request;
        request.set_name(label);
        request.set_label(label);
        request.set_process_id(processId);
        qv::dov::RegisterDeviceApplication_Reply reply;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return an id.
        EXPECT_TRUE(Call(request, reply));
        return reply.application_id();
    };
    const uint32_t running = registerApplication("Running", getpid());
    const uint32_t crashed = registerApplication("Crashed", ended);
    // Has the same process id as "Running" but an application id of its own. The refusal below
    // thus shows that the server tells holders apart by application and not by process.
    const uint32_t newcomer = registerApplication("Newcomer", getpid());

    TestDevice held(this, "Held");
    ASSERT_TRUE(held.Register(running));
    TestDevice second(this, "Held");
    EXPECT_FALSE(second.Register(newcomer));
    TestDevice again(this, "Held");
    EXPECT_TRUE(again.Register(running));  // the holder itself registers anew
    EXPECT_NE(again.dataAddress, "");

    // Sends the refused registration once more by hand, because the device's Register tells just
    // that it failed, and the wording of the answer is to be checked.
    qv::dov::RegisterSparseDevice request;
    request.mutable_description()->set_name("Held");
    request.mutable_description()->set_label("Held");
    request.mutable_description()->set_type("Headpose");
    request.mutable_description()->set_application_id(newcomer);
    request.mutable_description()->set_shim_application_id(0);
    request.set_request_reply_address("SOCKET:localhost:1");
    zmq::context_t raw(1);
    const std::vector<std::string> answer =
        RawRequest(raw, server->Addresses().address, {"", request.GetTypeName(), request.SerializeAsString()});
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[1], "qv.dov.Error");
    qv::dov::Error error;
    ASSERT_TRUE(error.ParseFromString(answer[2]));
    // The text names the holder by label, id and process, so that a user can find the program to
    // stop. The ids come from variables, as the process id differs from run to run.
    EXPECT_EQ(error.message(), "device name 'Held' is already registered by application 'Running' (id " +
                                   std::to_string(running) + ", process " + std::to_string(getpid()) +
                                   "), which is still running; stop it first or register the device under another "
                                   "name");

    TestDevice orphan(this, "Orphan");
    ASSERT_TRUE(orphan.Register(crashed));
    TestDevice successor(this, "Orphan");
    EXPECT_TRUE(successor.Register(newcomer));
    const Json::Value devices = server->CommandJson("devices");
    // Four registrations succeeded, two for each name. A takeover replaces the entry of that name,
    // so two devices are left.
    ASSERT_EQ(devices.size(), 2u);
    for (const Json::Value& device : devices) {
        // Held stays with its first holder, untouched by the newcomer's two refused attempts,
        // while Orphan has passed from the crashed application to the newcomer.
        EXPECT_EQ(device["application_id"].asUInt(), device["name"] == "Held" ? running : newcomer);
    }
}

TEST_F(Registration, RequestsForUnknownDevicesAndBadRequestsAreRefused) {
    // The server of this test has registered no device, so the id 42 is unknown to it.
    qv::dov::RegisterSparseDeviceChannels channels;
    channels.set_device_id(42);
    qv::dov::RegisterSparseDeviceChannels_Reply channelIds;
    EXPECT_FALSE(Call(channels, channelIds));

    qv::dov::SendSparseDeviceEvent event;
    event.set_device_id(42);
    event.set_type_name("qv.sd.HeadposeResetEvent");
    // Sets the field although it is empty: the request then counts as complete, and the device id
    // is what it is refused for.
    event.set_data("");
    qv::dov::SendSparseDeviceEvent_Reply sent;
    qv::dov::SendSparseDeviceEvent_Error eventError;
    // This request has an error type of its own, so the exchange succeeds and carries the reason;
    // the channel registration above and the address lookup below fail as exchanges instead.
    ASSERT_TRUE(Call3(event, sent, eventError));
    EXPECT_EQ(eventError.message(), "unknown device id 42");

    qv::dov::GetDeviceRequestReplyAddress address;
    address.set_device_name("Nobody");
    address.set_flag(false);
    qv::dov::GetDeviceRequestReplyAddress_Reply addressReply;
    EXPECT_FALSE(Call(address, addressReply));

    // Below the messaging layer: a request without its required fields, a type nobody serves, and a request of
    // two frames each get qv.dov.Error, so the REQ peer stays in step.
    zmq::context_t raw(1);
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        const char* errorText;
    } cases[] = {
        {"missing fields",
         {"", "qv.dov.RegisterSparseDevice", ""},
         "malformed request: qv.dov.RegisterSparseDevice does not parse or lacks required fields"},
        {"unknown type", {"", "qv.dov.NoSuchRequest", ""}, "unhandled request: qv.dov.NoSuchRequest"},
        {"two frames", {"qv.dov.Ping", ""}, "malformed request: expected 3 frames, got 2"},
        {"four frames", {"", "qv.dov.Ping", "", "extra"}, "malformed request: expected 3 frames, got 4"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // RawRequest opens a new socket for each call, so a case that got no answer could not put
        // the next one out of step.
        const std::vector<std::string> answer = RawRequest(raw, server->Addresses().address, entry.frames);
        ASSERT_EQ(answer.size(), 3u);
        // The answer has the usual three frames with an empty first one, even when the request had
        // two or four.
        EXPECT_EQ(answer[0], "");
        EXPECT_EQ(answer[1], "qv.dov.Error");
        qv::dov::Error error;
        ASSERT_TRUE(error.ParseFromString(answer[2]));
        EXPECT_EQ(error.message(), entry.errorText);
    }
    // The server still answers well-formed requests.
    const std::vector<std::string> ping = RawRequest(raw, server->Addresses().address, {"", "qv.dov.Ping", ""});
    ASSERT_EQ(ping.size(), 3u);
    EXPECT_EQ(ping[1], "qv.dov.Ping.Reply");
}

}  // namespace
// A peer's bytes come back in error answers escaped and cut short, and the trace stays JSON Lines (valid UTF-8,
// one object a line) whatever bytes the peer sent.
TEST_F(Registration, PeerBytesAreEscapedInAnswersAndTheTraceStaysJsonLines) {
    zmq::context_t raw(1);
    qv::dov::GetDeviceRequestReplyAddress address;
    // Two kinds of bytes that are not UTF-8: 0xff, which cannot occur in it, and 0xc3, which opens
    // a sequence of two bytes but is followed by a bracket. The line feed would start a new line
    // in a log if it were passed on as it is.
    address.set_device_name("\xff\xc3(\nE forged");
    address.set_flag(false);
    struct Case {
        // The second case sends a type of 1048576 letters and gets back the first 256 and three
        // dots. The third has a first frame that is not empty and is still served, up to the
        // lookup of the device.
        std::vector<std::string> frames;
        std::string errorText;
    } cases[] = {
        {{"", "qv.dov.\xff\xfe\n\x1b[2J", ""}, "unhandled request: qv.dov.\\xff\\xfe\\x0a\\x1b[2J"},
        {{"", std::string(1 << 20, 'A'), ""}, "unhandled request: " + std::string(256, 'A') + "..."},
        {{"\xc0\x80", "qv.dov.GetDeviceRequestReplyAddress", address.SerializeAsString()},
         "unknown device '\\xff\\xc3(\\x0aE forged'"},
    };
    for (const Case& entry : cases) {
        // Cuts the label to 60 characters, so that a failure in the long case does not fill the
        // output.
        SCOPED_TRACE(entry.errorText.substr(0, 60));
        const std::vector<std::string> answer = RawRequest(raw, server->Addresses().address, entry.frames);
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer[1], "qv.dov.Error");
        qv::dov::Error error;
        ASSERT_TRUE(error.ParseFromString(answer[2]));
        EXPECT_EQ(error.message(), entry.errorText);
    }

    std::ifstream trace(server->TracePath(), std::ios::binary);
    std::string line;
    int lines = 0;
    int escapedTypes = 0;
    while (std::getline(trace, line)) {
        ++lines;
        // Steps from one character to the next by the length of its sequence, so the loop header
        // advances nothing itself.
        for (size_t at = 0; at < line.size();) {
            const size_t length = Utf8SequenceLength(line, at);
            // Besides reporting the bad byte, ASSERT ends the test here: with a length of 0 the
            // position would stand still and the loop would not end.
            ASSERT_NE(length, 0u) << "line " << lines << " is not UTF-8 at byte " << at;
            at += length;
        }
        Json::Value record;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        // Parses the line by itself. A raw line feed inside a record would have split it in two,
        // and neither half would be a complete object.
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &record, &errors)) << errors;
        // Parsing turns the JSON escapes back into a real line feed and escape character, while
        // the bytes 0xff and 0xfe remain the written text \xff\xfe. This differs from the error
        // answer, which spells out the line feed as \x0a too.
        escapedTypes += record["type"] == "qv.dov.\\xff\\xfe\n\x1b[2J" ? 1 : 0;
    }
    // Three requests and their three answers make six records at least; the server may trace other
    // things besides.
    EXPECT_GE(lines, 6);
    EXPECT_EQ(escapedTypes, 1) << "the type as received, its bytes that are not UTF-8 written as \\xHH";
}

}  // namespace dovtest
