// A running device's channels and its questions to the server, called on the device thread against the stand-in
// server: making, registering and unregistering channels, channels named by configuration properties, the server's
// channel list, device and channel queries, channel producers by priority with the mapping query's retries, and
// request pipes to other devices.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"
#include "vdsrequests.pb.h"

namespace {

using frameworktest::Record;
using qvtest::DovliteFixture;
using Host = SparseDeviceMule<FrameworkTestDevice>;
using Names = std::vector<std::string>;

// Alpha1 starts first, so its channel factory does not know Bravo2's channel until it asks the server again.
class DeviceChannelsAndQueries : public ::testing::Test {
protected:
    // The server is up first because both devices register with it while starting. A fatal failure
    // here skips the test body, but TearDown still runs, so it can be reached with devices that
    // were not started.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ManifestProcessor::ManifestData alphaEntry = frameworktest::MakeEntry("Alpha1", 100.0f);
        // These properties serve the lookups by property name: OwnChannel names a channel Alpha1
        // already produces, WatchedChannel one of Bravo2's, and MadeChannel one that nobody has
        // until a test makes it.
        qv::cfg::Variant text;
        text.set_string_value("Alpha1Transform");
        alphaEntry.configuration.SetValue("OwnChannel", text);
        text.set_string_value("Bravo2Transform");
        alphaEntry.configuration.SetValue("WatchedChannel", text);
        text.set_string_value("Alpha1Made");
        alphaEntry.configuration.SetValue("MadeChannel", text);
        ASSERT_TRUE(alpha.StartDevice(alphaEntry, nullptr, std::make_shared<TestDeviceControls>()));
        ASSERT_TRUE(bravo.StartDevice(frameworktest::MakeEntry("Bravo2", 100.0f), nullptr,
                                      std::make_shared<TestDeviceControls>()));
    }

    void TearDown() override {
        // The devices stop while the server is still up, the reverse of the starting order.
        alpha.StopDevice();
        bravo.StopDevice();
        server.Stop();
    }

    // Runs the body on Alpha1's device thread and waits for it (the test's time limit bounds the wait).
    bool OnAlpha(const std::function<void(FrameworkTestDevice&)>& body) {
        // The lambda refers to `body`, and the bodies refer to locals of the test. This holds only
        // because get() below blocks until the device thread is done with them.
        std::future<bool> done = alpha.Async([this, &body] {
            std::shared_ptr<FrameworkTestDevice> device = alpha.GetTypedDevice().lock();
            // Without a device the body does not run and the result is false. Callers wrap the
            // call in ASSERT_TRUE, since otherwise a skipped body would look like a body whose
            // checks all held.
            if (!device) {
                return false;
            }
            // A fatal assertion in the body returns from the body alone: OnAlpha still gives true,
            // and the test goes on after the call with the failure recorded.
            body(*device);
            return true;
        });
        return done.get();
    }

    // Takes the first registration reply the server sent. That is Alpha1's because SetUp starts it
    // before Bravo2; swapping the two would give the wrong id. Without such a reply the result is
    // -1.
    int AlphaDeviceId() {
        for (const Record& record : server.Trace()) {
            if (record["dir"] == "out" && record["type"] == "qv.dov.RegisterSparseDevice.Reply") {
                return record["fields"]["device_id"].asInt();
            }
        }
        return -1;
    }

    // The argument is an optional "-n count", the request's name, what to do with it (error,
    // typed-error, drop) and a text. With a count the fault ends by itself after that many
    // requests; without one the tests end it with ClearFaults. ASSERT_EQ leaves only this helper,
    // so the calling test carries on after a failed command.
    void Fault(const std::string& arguments) { ASSERT_EQ(server.Command("fault " + arguments), "ok"); }
    void ClearFaults() { ASSERT_EQ(server.Command("clear-faults"), "ok"); }

    // Declared before the two hosts and therefore destroyed after them.
    DovliteFixture server;
    Host alpha;
    Host bravo;
};

// The steps build on each other: the server's record is compared at the end with exactly the
// channels made here, in this order, so another successful make or unregister in the body changes
// those expectations too.
TEST_F(DeviceChannelsAndQueries, ChannelsMadeWhileRunningAreRegisteredAndUnregisteredAtOnce) {
    qvtest::LogCapture log(kLogLevelVerbose);
    int32_t madeId = -1;
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        // The manifest's channel: found, handed out again, refused under another type.
        Channel* own = device.FindProducerChannel("Alpha1Transform");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(device.MakeProducerChannel("Alpha1Transform"), own);
        EXPECT_EQ(device.MakeProducerChannel("Alpha1Transform", "Transform"), own);
        EXPECT_EQ(device.MakeProducerChannel("Alpha1Transform", "Vec3"), nullptr);
        // The type must match when the name is asked for as an observer as well. The refusal
        // leaves nothing behind, and the producer of that name is not returned as an observer, as
        // the next lookup shows.
        EXPECT_EQ(device.MakeObserverChannel("Alpha1Transform", "Vec3"), nullptr);
        EXPECT_EQ(device.FindObserverChannel("Alpha1Transform"), nullptr);

        // A channel of a type the factory did not know by that name: made, registered with the server at once.
        Channel* made = device.MakeProducerChannel("Alpha1Extra", "Vec3");
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->descriptor->type, "Vec3");
        EXPECT_EQ(device.FindProducerChannel("Alpha1Extra"), made);
        // Copied out for the comparison with the server's record, which happens after the channel
        // has been unregistered.
        madeId = made->channelId;
        // Nobody added a mapping by hand. The registration asked the server to map producer
        // channels by itself, and this answer shows that it did.
        EXPECT_EQ(device.GetChannelProviderDeviceName("Alpha1Extra"), "Alpha1");
        // The second argument chooses the side: false lists what the device produces, true what it
        // observes. An empty third argument filters nothing.
        EXPECT_EQ(device.FindDeviceChannels("Alpha1", false, ""), (Names{"Alpha1Transform", "Alpha1Extra"}));

        // An observer of a channel another device made later: unknown until the server's list is read again.
        EXPECT_EQ(device.MakeObserverChannel("Bravo2Transform"), nullptr);
        // Without this call the factory keeps the list it read while starting, when Bravo2 was not
        // there yet, and the observer below would be refused again.
        ASSERT_TRUE(device.UpdateKnownChannels());
        Channel* watched = device.MakeObserverChannel("Bravo2Transform");
        ASSERT_NE(watched, nullptr);
        // No type was passed to MakeObserverChannel; the descriptor has it because the channel is
        // now a known one.
        EXPECT_EQ(watched->descriptor->type, "Transform");
        EXPECT_EQ(device.MakeObserverChannel("Bravo2Transform"), watched);
        EXPECT_EQ(device.MakeObserverChannel("Bravo2Transform", "Transform"), watched);
        EXPECT_EQ(device.FindObserverChannel("Bravo2Transform"), watched);
        EXPECT_EQ(device.FindDeviceChannels("Alpha1", true, ""), Names{"Bravo2Transform"});

        // The same object twice is kept once; a second object of a registered name is deleted (the sanitizer
        // build sees a leak or a double delete otherwise).
        auto* observer = static_cast<ChannelObserver*>(watched);
        EXPECT_EQ(device.RegisterChannel(observer), watched);
        // The duplicates come straight from the factory, so the device has not seen these objects
        // before. RegisterChannel takes them over and returns the channel that counts; after the
        // call only that result may be used, not `duplicate`.
        auto* duplicate = dynamic_cast<ChannelObserver*>(
            device.GetChannelFactory()->CreateChannel("Bravo2Transform", qv::ch::ChannelRole_Observer));
        ASSERT_NE(duplicate, nullptr);
        EXPECT_EQ(device.RegisterChannel(duplicate), watched);
        auto* duplicateProducer = dynamic_cast<ChannelProducer*>(
            device.GetChannelFactory()->CreateChannel("Alpha1Transform", qv::ch::ChannelRole_Producer));
        ASSERT_NE(duplicateProducer, nullptr);
        EXPECT_EQ(device.RegisterChannel(duplicateProducer), own);
        // One observer (Bravo2Transform) and two producers (Alpha1Transform and Alpha1Extra):
        // neither duplicate was added.
        EXPECT_EQ(device.GetObserverChannels().size(), 1u);
        EXPECT_EQ(device.GetProducerChannels().size(), 2u);

        // A channel the device does not hold is refused and deleted.
        auto* stranger = dynamic_cast<ChannelObserver*>(
            device.GetChannelFactory()->CreateChannel("Bravo2Transform", qv::ch::ChannelRole_Observer));
        ASSERT_NE(stranger, nullptr);
        // The stranger has the name of a registered channel but is another object. Unregistering
        // goes by the object, so `watched` keeps its place; going by name would remove the wrong
        // channel.
        EXPECT_FALSE(device.UnregisterChannel(stranger));
        EXPECT_EQ(device.FindObserverChannel("Bravo2Transform"), watched);

        // Unregistering takes the channel out here and at the server, with its mapping.
        EXPECT_TRUE(device.UnregisterChannel(static_cast<ChannelProducer*>(made)));
        EXPECT_EQ(device.FindProducerChannel("Alpha1Extra"), nullptr);
        EXPECT_EQ(device.GetChannelProviderDeviceName("Alpha1Extra"), "");
        EXPECT_EQ(device.FindDeviceChannels("Alpha1", false, ""), Names{"Alpha1Transform"});
        // `observer` and `watched` are the same object, so this ends the use of both. The checks
        // that follow go by name.
        EXPECT_TRUE(device.UnregisterChannel(observer));
        EXPECT_EQ(device.FindObserverChannel("Bravo2Transform"), nullptr);
        EXPECT_EQ(device.FindDeviceChannels("Alpha1", true, ""), Names{});
    }));

    // Several calls above return the same thing for different reasons: registering `watched` again
    // and registering a duplicate both give `watched`. The level and text of the message tell such
    // cases apart, a warning for the first and an error for the second.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get producer channel Alpha1Transform, invalid channel descriptor"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get observer channel Alpha1Transform, invalid channel descriptor"));
    EXPECT_TRUE(log.Has(kLogLevelWarning,
                        "Failed to register channel, device already registered observer channel "
                        "for Bravo2Transform - ignoring second registration"));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "Failed to register channel, device already contains an observer channel for "
                        "Bravo2Transform - deleting new channel"));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "Failed to register channel, device already contains a producer channel for "
                        "Alpha1Transform - deleting new channel"));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "Failed to unregister channel, channel not registered with the device - "
                        "deleting unregistered channel"));
    // This comes from asking for the provider of Alpha1Extra after it was unregistered, when its
    // mapping had gone too.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "No producer for channel Alpha1Extra"));
    const int deviceId = AlphaDeviceId();
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "channel registration device id " + std::to_string(deviceId)));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "channel unregistration device id " + std::to_string(deviceId)));

    // What the server received: one registration per new channel with automapping, and the unregistration by id.
    std::vector<Record> registrations = frameworktest::ReceivedOfType(server, "qv.dov.RegisterSparseDeviceChannels");
    std::vector<std::string> registered;
    for (const Record& record : registrations) {
        // The server's record holds Bravo2's registration as well, so only the requests with
        // Alpha1's id are counted.
        if (record["fields"]["device_id"].asInt() != deviceId)
            continue;
        // One channel per request: the manifest's entry has a single channel, and each channel
        // made later is sent by itself as soon as it is made.
        ASSERT_EQ(record["fields"]["channels"].size(), 1u);
        registered.push_back(record["fields"]["channels"][0]["name"].asString());
        EXPECT_TRUE(record["fields"]["automap_producer_channels"].asBool());
    }
    // Handing out a channel again, refusing a type and dropping a duplicate all leave the server
    // alone; any request sent for them would show up here as an extra name.
    EXPECT_EQ(registered, (Names{"Alpha1Transform", "Alpha1Extra", "Bravo2Transform"}));
    // The start value was -1, so a positive id shows that the channel got one when it was
    // registered.
    EXPECT_GT(madeId, 0);
    std::vector<int> unregisteredIds;
    for (const Record& record : frameworktest::ReceivedOfType(server, "qv.dov.UnregisterSparseDeviceChannels")) {
        EXPECT_EQ(record["fields"]["device_id"].asInt(), deviceId);
        ASSERT_EQ(record["fields"]["channel_ids"].size(), 1u);
        unregisteredIds.push_back(record["fields"]["channel_ids"][0].asInt());
    }
    // The refused stranger caused no request. The two are Alpha1Extra and then the observer of
    // Bravo2Transform, in the order of the calls.
    ASSERT_EQ(unregisteredIds.size(), 2u);
    EXPECT_EQ(unregisteredIds[0], madeId);
}

TEST_F(DeviceChannelsAndQueries, ChannelsOfTheManifestAreRegisteredTogetherProducersFirst) {
    ManifestProcessor::ManifestData entry = frameworktest::MakeEntry("Charlie3", 100.0f);
    // Both channels are already at the server when Charlie3 starts, so it can observe them without
    // reading the list a second time.
    entry.observerChannels = {"Alpha1Transform", "Bravo2Transform"};
    Host charlie;
    ASSERT_TRUE(charlie.StartDevice(entry, nullptr, std::make_shared<TestDeviceControls>()));
    // This host is local to the test, and the fixture's TearDown knows nothing of it.
    charlie.StopDevice();

    int fromCharlie = 0;
    for (const Record& record : frameworktest::ReceivedOfType(server, "qv.dov.RegisterSparseDeviceChannels")) {
        const Json::Value& channels = record["fields"]["channels"];
        // Charlie3's request is recognized by its first channel, which relies on the producer
        // coming first. With another order the request would be skipped here and the count below
        // would stay 0, so the test would still fail.
        if (channels[0]["name"] != "Charlie3Transform")
            continue;
        ++fromCharlie;
        ASSERT_EQ(channels.size(), 3u);
        EXPECT_EQ(channels[0]["role"], "ChannelRole_Producer");
        EXPECT_EQ(channels[1]["name"], "Alpha1Transform");
        EXPECT_EQ(channels[1]["role"], "ChannelRole_Observer");
        EXPECT_EQ(channels[2]["name"], "Bravo2Transform");
        EXPECT_EQ(channels[2]["role"], "ChannelRole_Observer");
    }
    // All three channels travel in one request, unlike channels made while the device is running,
    // which go one by one.
    EXPECT_EQ(fromCharlie, 1);
}

TEST_F(DeviceChannelsAndQueries, AnObserverMadeWhileRunningReceivesFromTheNextPassOn) {
    // The pointer outlives the single visits to the device thread, but the channel behind it is
    // only used inside OnAlpha. The test's own thread does no more than compare the pointer with
    // null.
    ChannelObserver* watched = nullptr;
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        ASSERT_TRUE(device.UpdateKnownChannels());
        watched = dynamic_cast<ChannelObserver*>(device.MakeObserverChannel("Bravo2Transform"));
    }));
    ASSERT_NE(watched, nullptr);

    qv::ch::TransformChannelDataEvent event;
    qv::math::QVTransform* transform = event.mutable_transform();
    transform->mutable_position()->set_x(1.0f);
    transform->mutable_position()->set_y(2.0f);
    transform->mutable_position()->set_z(3.0f);
    transform->mutable_rotation()->set_x(0.0f);
    transform->mutable_rotation()->set_y(0.0f);
    transform->mutable_rotation()->set_z(0.0f);
    // With x, y and z at 0 this is the identity rotation, a unit quaternion.
    transform->mutable_rotation()->set_w(1.0f);
    // Runs on Bravo2's device thread and waits for the result, which keeps the captured references
    // valid. It gives false when the device or its channel is missing or the data is not taken.
    auto publish = [&] {
        return bravo
            .Async([&] {
                std::shared_ptr<FrameworkTestDevice> device = bravo.GetTypedDevice().lock();
                Channel* channel = device ? device->FindProducerChannel("Bravo2Transform") : nullptr;
                auto* producer = dynamic_cast<ChannelProducer*>(channel);
                return producer != nullptr && producer->SetDataFromMessage(event);
            })
            .get();
    };
    // Bravo2 publishes until Alpha1's observer holds an item (the first ones may precede the relay's subscription).
    bool received = false;
    // A steady clock, so that setting the system time cannot shorten or stretch the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!received && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(publish());
        // An item published in this round may arrive only in a later one, so null just means
        // another round. One item is enough to end the loop; its content is not compared.
        ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice&) { received = watched->PopNewestData() != nullptr; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(received);

    // Taken out again, the observer's channel is gone and the device passes on without it.
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) { EXPECT_TRUE(device.UnregisterChannel(watched)); }));
    // Bravo2 goes on publishing to a channel that Alpha1 no longer observes. Each OnAlpha call has
    // to be served by the device thread, so three answered rounds show that the thread keeps
    // working without the observer.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(publish());
        ASSERT_TRUE(OnAlpha(
            [&](FrameworkTestDevice& device) { EXPECT_EQ(device.FindObserverChannel("Bravo2Transform"), nullptr); }));
    }
    EXPECT_TRUE(alpha.IsRunning());
}

TEST_F(DeviceChannelsAndQueries, ChannelsNamedByConfigurationProperties) {
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        EXPECT_EQ(device.GetProducerChannelForProperty("OwnChannel"), device.FindProducerChannel("Alpha1Transform"));
        // Two null results would satisfy the comparison above as well; this rules that out.
        EXPECT_NE(device.GetProducerChannelForProperty("OwnChannel"), nullptr);
        // Lookup only: nothing is made.
        EXPECT_EQ(device.GetObserverChannelForProperty("WatchedChannel"), nullptr);
        // Checked before the list is read again and before the first Make call, so an observer
        // found here could only have come from the lookup.
        EXPECT_TRUE(device.GetObserverChannels().empty());

        ASSERT_TRUE(device.UpdateKnownChannels());
        // The channel is known by now and is a Transform, so it is the type that causes the
        // refusal. It comes before the successful call, while there is no observer that could be
        // handed out.
        EXPECT_EQ(device.MakeObserverChannelFromProperty("WatchedChannel", "Vec3"), nullptr);
        Channel* watched = device.MakeObserverChannelFromProperty("WatchedChannel");
        ASSERT_NE(watched, nullptr);
        EXPECT_EQ(watched->descriptor->name, "Bravo2Transform");
        EXPECT_EQ(device.GetObserverChannelForProperty("WatchedChannel"), watched);
        EXPECT_EQ(device.MakeObserverChannelFromProperty("WatchedChannel", "Transform"), watched);

        // The type has to be given, since there is no channel "Alpha1Made" anywhere to take it
        // from. The second call can leave it out because it finds the channel the first one made.
        Channel* made = device.MakeProducerChannelFromProperty("MadeChannel", "Integer");
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->descriptor->name, "Alpha1Made");
        EXPECT_EQ(device.MakeProducerChannelFromProperty("MadeChannel"), made);

        // A property that holds no text, or is not there, names no channel.
        EXPECT_EQ(device.MakeProducerChannelFromProperty("Speed"), nullptr);
        EXPECT_EQ(device.MakeObserverChannelFromProperty("Missing"), nullptr);
        EXPECT_EQ(device.GetProducerChannelForProperty("Missing"), nullptr);
    }));
}

TEST_F(DeviceChannelsAndQueries, ServerQueriesAndTheirFailures) {
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        EXPECT_EQ(device.FindChannelsOfType("Transform", true), (Names{"Alpha1Transform", "Bravo2Transform"}));
        // No channel here has this type. An empty list is then an ordinary answer, not a failure.
        EXPECT_EQ(device.FindChannelsOfType("Vec3", false), Names{});
        EXPECT_EQ(device.FindDevicesOfType(SparseDeviceType::Generic), (Names{"Alpha1", "Bravo2"}));
        EXPECT_EQ(device.FindDeviceChannels("Bravo2", false, ""), Names{"Bravo2Transform"});
        // Part of a text is enough for the filter: "Trans" keeps Bravo2Transform, while "Eye"
        // leaves nothing.
        EXPECT_EQ(device.FindDeviceChannels("Bravo2", false, "Trans"), Names{"Bravo2Transform"});
        EXPECT_EQ(device.FindDeviceChannels("Bravo2", false, "Eye"), Names{});
        EXPECT_EQ(device.FindDeviceChannels("Bravo2", true, ""), Names{});
        // An unknown device gives the same empty list as the line above, where a known device
        // observes nothing. Only the logged error tells the two apart.
        EXPECT_EQ(device.FindDeviceChannels("Nobody", false, ""), Names{});

        qv::dov::GetDeviceInfo_Reply info;
        ASSERT_TRUE(device.GetDeviceInfo("Bravo2", info));
        EXPECT_EQ(info.info().name(), "Bravo2");
        ASSERT_EQ(info.info().producer_channels_size(), 1);
        EXPECT_EQ(info.info().producer_channels(0), "Bravo2Transform");
        qv::dov::GetDeviceInfo_Reply none;
        EXPECT_FALSE(device.GetDeviceInfo("Nobody", none));
        qv::dov::GetDeviceInfos_Reply infos;
        ASSERT_TRUE(device.GetDeviceInfos(infos));
        EXPECT_EQ(infos.infos_size(), 2);
    }));
    // The two wordings come from two methods: this one from FindDeviceChannels, the next from
    // GetDeviceInfo, which puts the device's name first.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get device info unknown device 'Nobody'"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get device info for Nobody, unknown device 'Nobody'"));

    // The caller's flag and the device type's text reach the server unchanged.
    const std::vector<Record> ofType = frameworktest::ReceivedOfType(server, "qv.dov.GetChannelsOfType");
    // Two requests for the two FindChannelsOfType calls so far. This has to be read before the
    // failing queries below, which send the same request again.
    ASSERT_EQ(ofType.size(), 2u);
    EXPECT_EQ(ofType[0]["fields"]["type"], "Transform");
    EXPECT_TRUE(ofType[0]["fields"]["flag"].asBool());
    EXPECT_FALSE(ofType[1]["fields"]["flag"].asBool());
    const std::vector<Record> devicesOfType = frameworktest::ReceivedOfType(server, "qv.dov.GetDevicesOfType");
    ASSERT_EQ(devicesOfType.size(), 1u);
    EXPECT_EQ(devicesOfType[0]["fields"]["type"], "Generic");

    // A server that answers with an error: every query logs and gives its empty result.
    struct Case {
        std::string request;
        std::function<bool(FrameworkTestDevice&)> emptyResult;
        std::string logged;
    };
    // Each row names the request the server will refuse, a query that depends on it, and the error
    // expected in the log. GetDeviceInfo appears twice because two methods send it and word their
    // errors differently.
    const Case cases[] = {
        {"GetChannelsOfType", [](FrameworkTestDevice& d) { return d.FindChannelsOfType("Transform", false).empty(); },
         "Failed to get channel list"},
        {"GetDevicesOfType",
         [](FrameworkTestDevice& d) { return d.FindDevicesOfType(SparseDeviceType::Generic).empty(); },
         "Failed to get device list"},
        {"GetDeviceInfo", [](FrameworkTestDevice& d) { return d.FindDeviceChannels("Bravo2", false, "").empty(); },
         "Failed to get device info."},
        {"GetDeviceInfo",
         [](FrameworkTestDevice& d) {
             qv::dov::GetDeviceInfo_Reply reply;
             return !d.GetDeviceInfo("Bravo2", reply);
         },
         "Failed to get device info for Bravo2"},
        {"GetDeviceInfos",
         [](FrameworkTestDevice& d) {
             qv::dov::GetDeviceInfos_Reply reply;
             return !d.GetDeviceInfos(reply);
         },
         "Failed to get device infos"},
        {"GetChannelInfos", [](FrameworkTestDevice& d) { return !d.UpdateKnownChannels(); },
         "Failed to get channel infos from the DOV"},
        {"GetDeviceRequestReplyAddress",
         [](FrameworkTestDevice& d) { return d.GetDeviceRequestReplyPipe("Bravo2", "alpha-peer") == nullptr; },
         "Failed to get the address of Bravo2 from the DOV"},
        {"AddChannelMappings", [](FrameworkTestDevice& d) { return !d.AddChannelProducerFromSelf("Alpha1Other"); },
         "Failed to send channel map."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.logged);
        // No count is given, so the refusal holds for as long as the row runs, including any
        // repeated attempt. ClearFaults at the end of the row keeps it from reaching the next one.
        Fault(row.request + " error refused");
        // Emptied for each row, so that a similar message from an earlier row cannot satisfy the
        // check.
        log.Clear();
        ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) { EXPECT_TRUE(row.emptyResult(device)); }));
        EXPECT_TRUE(log.Has(kLogLevelError, row.logged)) << log.Dump();
        ClearFaults();
    }
}

TEST_F(DeviceChannelsAndQueries, ChannelProducerByPriorityAndTheMappingsADeviceAdds) {
    // Three producers of one channel, in this order at the server, none of them a running device.
    frameworktest::ServerClient tool;
    ASSERT_TRUE(tool.IsConnected());
    qv::dov::AddChannelMappings add;
    // The order matters twice: a plain lookup gives the first producer, DevA, and a lookup by
    // priority that matches nobody gives the last, DevD.
    for (const char* producer : {"DevA", "DevB", "DevD"}) {
        qv::dov::DeviceAndChannel* mapping = add.add_mappings();
        mapping->set_device_name(producer);
        mapping->set_channel_name("Shared");
    }
    qv::dov::AddChannelMappings_Reply added;
    ASSERT_TRUE(tool.Send(add, added));

    struct Case {
        Names priorities;
        std::string expected;
    };
    // The caller's order decides, not the server's: {DevB, DevA} gives DevB although DevA comes
    // first at the server. A name that is no producer is passed over, as in {DevE, DevB}. An empty
    // list gives no device at all and does not fall back to the last one.
    const Case cases[] = {
        {{"DevB", "DevA"}, "DevB"}, {{"DevA", "DevB"}, "DevA"},
        {{"DevE"}, "DevD"},  // no listed producer: the last one at the server
        {{"DevE", "DevB"}, "DevB"}, {{}, ""},
    };
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        for (const Case& row : cases) {
            SCOPED_TRACE(testing::PrintToString(row.priorities));
            EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Shared", row.priorities), row.expected);
        }
        // Without priorities the first producer at the server is taken, whereas the fallback by
        // priority takes the last.
        EXPECT_EQ(device.GetChannelProviderDeviceName("Shared"), "DevA");
        EXPECT_EQ(device.GetChannelProviderDeviceName("Unmapped"), "");
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Unmapped", {"DevA"}), "");

        // The device makes itself a producer of channels it does not even hold.
        EXPECT_TRUE(device.AddChannelProducersFromSelf({"Shared", "Alpha1Other"}));
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Shared", {"Alpha1"}), "Alpha1");
        // Alpha1 was added behind DevD and is now the last producer, so the same question that
        // gave DevD before now gives Alpha1.
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Shared", {"DevE"}), "Alpha1");
        EXPECT_EQ(device.GetChannelProviderDeviceName("Alpha1Other"), "Alpha1");
    }));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Attempting to retrieve pipe for DevB"));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "No producer for channel Unmapped"));
    EXPECT_TRUE(log.Has(kLogLevelInfo, "Shared: Starting channel request..."));
    EXPECT_TRUE(log.Has(kLogLevelInfo, "Shared: Finished channel request..."));
    // Each query so far was answered at the first attempt; a channel without a producer is an
    // answer too and is not asked for again.
    EXPECT_EQ(log.Count(kLogLevelInfo, "Shared: Retrying..."), 0);

    const std::vector<Record> mappings = frameworktest::ReceivedOfType(server, "qv.dov.AddChannelMappings");
    // The tool's request with three mappings is in the record as well, so the device's is the last
    // one. It carries both channels in a single request.
    ASSERT_FALSE(mappings.empty());
    const Json::Value& own = mappings.back()["fields"]["mappings"];
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0]["device_name"], "Alpha1");
    EXPECT_EQ(own[0]["channel_name"], "Shared");
    EXPECT_EQ(own[1]["channel_name"], "Alpha1Other");
    // None so far, so the message expected at the end can only come from the refusal that follows.
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to set channel map"), 0);

    // A server that refuses mappings names them in its typed error: the device says how many and fails.
    Fault("-n 1 AddChannelMappings typed-error refused");
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        EXPECT_FALSE(device.AddChannelProducersFromSelf({"Refused1", "Refused2"}));
    }));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to set channel map for 2 channels")) << log.Dump();
}

TEST_F(DeviceChannelsAndQueries, MappingQueryTriesFiveTimes) {
    qvtest::LogCapture log(kLogLevelInfo);
    // The messages of the query begin with the channel's name, so counting them per step shows how
    // many attempts were made for this channel.
    auto countOf = [&](const std::string& text) { return log.Count(kLogLevelInfo, "Alpha1Transform: " + text); };

    // Four refusals, then an answer.
    Fault("-n 4 GetChannelMappings error busy");
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        EXPECT_EQ(device.GetChannelProviderDeviceName("Alpha1Transform"), "Alpha1");
    }));
    // Four refused attempts and one answered: five starts, four retries, one finish. The earlier
    // failures leave no error in the log once an attempt succeeds.
    EXPECT_EQ(countOf("Starting channel request..."), 5);
    EXPECT_EQ(countOf("Retrying..."), 4);
    EXPECT_EQ(countOf("Finished channel request..."), 1);
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to get channel mapping for Alpha1Transform"), 0);

    // Five refusals: the query gives up, with either form of the lookup.
    for (bool byPriority : {false, true}) {
        SCOPED_TRACE(byPriority);
        log.Clear();
        Fault("-n 5 GetChannelMappings error busy");
        ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
            EXPECT_EQ(byPriority ? device.GetChannelProviderDeviceNameByPriority("Alpha1Transform", {"Alpha1"})
                                 : device.GetChannelProviderDeviceName("Alpha1Transform"),
                      "");
        }));
        EXPECT_EQ(countOf("Starting channel request..."), 5);
        // "Retrying..." is logged after each failed attempt, the fifth included, although no sixth
        // follows. That gives five here and four above.
        EXPECT_EQ(countOf("Retrying..."), 5);
        EXPECT_EQ(countOf("Finished channel request..."), 0);
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get channel mapping for Alpha1Transform"));
        ClearFaults();
    }

    // An unanswered query is given up after its own time-out (2 s, not the usual 15 s) and asked again on the
    // same pipe.
    const size_t before = frameworktest::ReceivedOfType(server, "qv.dov.GetChannelMappings").size();
    Fault("-n 1 GetChannelMappings drop");
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        EXPECT_EQ(device.GetChannelProviderDeviceName("Alpha1Transform"), "Alpha1");
    }));
    const std::vector<Record> queries = frameworktest::ReceivedOfType(server, "qv.dov.GetChannelMappings");
    // The record held `before` queries, so index `before` is the one the server dropped and
    // `before` + 1 is the repeat. Exactly two more means that a single repeat was enough.
    ASSERT_EQ(queries.size(), before + 2);
    const double gap = queries[before + 1]["t"].asDouble() - queries[before]["t"].asDouble();
    // The times are in milliseconds. The lower bound leaves 100 ms of tolerance under the 2 s
    // time-out; the upper one allows for a slow machine and still stays below the usual 15 s.
    EXPECT_GE(gap, 1900.0);
    EXPECT_LE(gap, 10000.0);
}

TEST_F(DeviceChannelsAndQueries, RequestPipesToOtherDevices) {
    qvtest::LogCapture log(kLogLevelVerbose);
    ASSERT_TRUE(OnAlpha([&](FrameworkTestDevice& device) {
        AMessagePipeRequestReply* pipe = device.GetDeviceRequestReplyPipe("Bravo2", "alpha-peer");
        ASSERT_NE(pipe, nullptr);
        // The pipe is kept after the first request, and each further way of asking for Bravo2 with
        // the same peer name gives this same object.
        EXPECT_EQ(device.GetDeviceRequestReplyPipe("Bravo2", "alpha-peer"), pipe);
        // Finds the channel's provider first and then that device's pipe. An empty priority list
        // means no preference here, unlike in GetChannelProviderDeviceNameByPriority, where it
        // gives no device.
        EXPECT_EQ(device.GetChannelProviderDeviceRequestReplyPipe("Bravo2Transform", {}, "alpha-peer"), pipe);
        // DevE produces nothing, so the lookup falls back to the channel's last producer, which is
        // Bravo2, the only one.
        EXPECT_EQ(device.GetChannelProviderDeviceRequestReplyPipe("Bravo2Transform", {"DevE"}, "alpha-peer"), pipe);

        // The pipe reaches Bravo2's request handling.
        qv::sd::GetDeviceMaximumUpdateRate_Reply rate;
        ASSERT_TRUE(MessageUtils::SendReceive(pipe, qv::sd::GetDeviceMaximumUpdateRate(), rate, 5000, nullptr));
        // 100 is the rate in Bravo2's manifest entry, so the answer comes from the device itself.
        EXPECT_FLOAT_EQ(rate.rate(), 100.0f);

        // There is no provider for this channel, so no address is looked up. For "Nobody" the
        // address lookup is made and fails.
        EXPECT_EQ(device.GetChannelProviderDeviceRequestReplyPipe("Unmapped", {}, "alpha-peer"), nullptr);
        EXPECT_EQ(device.GetDeviceRequestReplyPipe("Nobody", "alpha-peer"), nullptr);
        // An empty address, one without the expected form, and one whose port is not a number.
        for (const char* address : {"", "garbage", "SOCKET:localhost:notaport"}) {
            SCOPED_TRACE(address);
            EXPECT_EQ(device.GetDeviceRequestReplyPipeFromAddress("Bravo2", address, "alpha-peer"), nullptr);
        }
    }));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Attempting to retrieve pipe address for Bravo2"));
    EXPECT_TRUE(log.Mentions("Sparse Device Address for Bravo2 [host]: SOCKET:"));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "no req/rep pipe for Unmapped"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get the address of Nobody from the DOV"));
    // One for each of the three bad addresses. "Unmapped" and "Nobody" fail earlier, before a pipe
    // would be created, and must not add to this count.
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to create device request reply pipe"), 3);

    const std::vector<Record> lookups = frameworktest::ReceivedOfType(server, "qv.dov.GetDeviceRequestReplyAddress");
    bool askedForBravo = false;
    for (const Record& record : lookups) {
        if (record["fields"]["device_name"] == "Bravo2") {
            askedForBravo = true;
            EXPECT_FALSE(record["fields"]["flag"].asBool());
        }
    }
    // The check in the loop runs only for lookups of Bravo2; without this one the test would also
    // pass if there had been none.
    EXPECT_TRUE(askedForBravo);
}

}  // namespace

namespace {

// Before its communication is set up a device has no channel factory and no server: nothing is made, every query
// gives its empty result.
TEST(DeviceWithoutComms, MakesNoChannelsAndAnswersEveryQueryEmpty) {
    qvtest::PrivateHome();  // nothing here should look at the per-user directory; if it does, not the real one
    qvtest::LogCapture log(kLogLevelVerbose);
    // Constructed directly instead of through a host, so StartDevice has not run and the calls
    // below are made on the test's own thread.
    FrameworkTestDevice device(std::make_shared<TestDeviceControls>());
    EXPECT_EQ(device.GetChannelFactory(), nullptr);
    EXPECT_EQ(device.MakeProducerChannel("Loose"), nullptr);
    EXPECT_EQ(device.MakeObserverChannel("Loose"), nullptr);
    // Naming the type makes no difference: without a factory there is nothing that could create
    // the channel.
    EXPECT_EQ(device.MakeProducerChannel("Loose", "Vec3"), nullptr);
    EXPECT_EQ(device.MakeObserverChannel("Loose", "Vec3"), nullptr);
    EXPECT_EQ(device.MakeObserverChannelFromProperty("Missing"), nullptr);
    EXPECT_FALSE(device.UpdateKnownChannels());
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to update known channels, channel factory is null"));

    EXPECT_EQ(device.FindChannelsOfType("Transform", false), Names{});
    EXPECT_EQ(device.FindDevicesOfType(SparseDeviceType::Generic), Names{});
    EXPECT_EQ(device.FindDeviceChannels("Other", false, ""), Names{});
    qv::dov::GetDeviceInfo_Reply info;
    EXPECT_FALSE(device.GetDeviceInfo("Other", info));
    qv::dov::GetDeviceInfos_Reply infos;
    EXPECT_FALSE(device.GetDeviceInfos(infos));
    EXPECT_EQ(device.GetChannelProviderDeviceName("Loose"), "");
    EXPECT_EQ(device.GetChannelProviderDeviceRequestReplyPipe("Loose", {"Other"}, "peer"), nullptr);
    EXPECT_EQ(device.GetDeviceRequestReplyPipe("Other", "peer"), nullptr);
    // This address is well formed, unlike those refused in the test of request pipes, and there is
    // still no pipe while communication is not set up.
    EXPECT_EQ(device.GetDeviceRequestReplyPipeFromAddress("Other", "SOCKET:localhost:1", "peer"), nullptr);
    EXPECT_FALSE(device.AddChannelProducerFromSelf("Loose"));
    // The errors are the same as on a running device whose server refuses the request, so the log
    // does not tell a missing connection from a refusal.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get channel mapping for Loose"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to create device request reply pipe"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to send channel map."));
}

}  // namespace
