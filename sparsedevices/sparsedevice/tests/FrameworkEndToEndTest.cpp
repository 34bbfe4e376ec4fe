// The device framework against the stand-in server running as a separate process: registration, keep-alive,
// requests, statistics, quitting, pruning, recording, event relay, the log-parameter requests, resetting, writing and
// reading configurations, and the refresh and quit requests that reach the owning application.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "logging/Logger.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ConfigurationRequests.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"
#include "vdsrequests.pb.h"

namespace {

using frameworktest::DeviceClient;
using frameworktest::IndexOf;
using frameworktest::IsDeviceEventOf;
using frameworktest::IsReceived;
using frameworktest::MakeEntry;
using frameworktest::Record;
using qvtest::DovliteFixture;
using Host = SparseDeviceMule<FrameworkTestDevice>;

// Runs devices on host threads in this process against a server in another one, and checks them
// from three sides: the server's trace, the answers a client gets from a device, and the controls
// object of each device. Events queued by one device travel to the server and are relayed to the
// other, whose controls record them. Each test starts the server first, then its devices, then a
// client named after the device it talks to. Since the effects cross threads and processes, tests
// poll up to a limit, such as these ten seconds, before they check counts and order.
constexpr int kWaitMs = 10000;

// The server is not started in a SetUp, because a test may need its own server arguments. Each
// test gets a new fixture, so trace positions and registration indexes count from the start of
// that test.
class FrameworkEndToEnd : public ::testing::Test {
protected:
    // The arguments go to the server's command line; the delay test uses them to slow down one
    // kind of answer.
    void StartServer(std::vector<std::string> arguments = {}) {
        DovliteFixture::Options options;
        options.arguments = std::move(arguments);
        server = std::make_unique<DovliteFixture>(options);
        std::string error;
        ASSERT_TRUE(server->Start(&error)) << error;
    }

    // Starts a device that belongs to no application. The returned controls are the test's way to
    // change the running device, such as its largest rate, and to read its counters and the events
    // it received.
    std::shared_ptr<TestDeviceControls> StartDevice(Host& host, const std::string& name, float rate) {
        auto controls = std::make_shared<TestDeviceControls>();
        EXPECT_TRUE(host.StartDevice(MakeEntry(name, rate), nullptr, controls));
        return controls;
    }

    // Both hosts stop while the server still runs, so that their devices can unregister. The
    // server pointer is null if a test ended before StartServer made one.
    void TearDown() override {
        first.StopDevice();
        second.StopDevice();
        if (server) {
            server->Stop();
        }
    }

    // Takes the id from the server's replies, in the order they were sent and across all devices:
    // index 0 is the first registration of the test, 1 the next, whoever asked. Gives -1 when
    // there are not that many replies; callers check for an id above 0.
    int DeviceIdOfRegistration(int index) {
        std::vector<Record> replies;
        for (const Record& record : server->Trace()) {
            if (record["dir"] == "out" && record["type"] == "qv.dov.RegisterSparseDevice.Reply") {
                replies.push_back(record);
            }
        }
        return index < static_cast<int>(replies.size())
                   ? replies[static_cast<size_t>(index)]["fields"]["device_id"].asInt()
                   : -1;
    }

    // The device's settings by name, each value in its text form (strings quoted).
    std::map<std::string, std::string> Settings(DeviceClient& client) {
        qv::sd::GetDeviceConfiguration_Reply current;
        EXPECT_TRUE(client.Send(qv::sd::GetDeviceConfiguration(), current));
        return SettingsOf(current.settings());
    }

    // Turns a list of settings into a map, so that comparisons do not depend on the order in which
    // a message lists them. If a name occurs twice, the later value wins.
    template <class RepeatedSettings>
    static std::map<std::string, std::string> SettingsOf(const RepeatedSettings& settings) {
        std::map<std::string, std::string> byName;
        for (const qv::cfg::ConfigurationSetting& setting : settings) {
            byName[setting.name()] = Shown(setting.value());
        }
        return byName;
    }

    // Works on the repeated field and not on a message, so that one helper fills the set request,
    // the save request and the per-device entries of the multi-device save. Names are not checked
    // for duplicates.
    static void AddSetting(google::protobuf::RepeatedPtrField<qv::cfg::ConfigurationSetting>* settings,
                           const std::string& name, const qv::cfg::Variant& value) {
        qv::cfg::ConfigurationSetting* setting = settings->Add();
        setting->set_name(name);
        *setting->mutable_value() = value;
    }

    // The quotes keep a text apart from a number that reads the same. Expected values in the tests
    // pass through here too, so no test depends on how a float is printed.
    static std::string Shown(const qv::cfg::Variant& value) { return VariantToString(value, true); }

    static qv::cfg::Variant Float(float value) {
        qv::cfg::Variant variant;
        variant.set_float_value(value);
        return variant;
    }

    static qv::cfg::Variant Text(const std::string& value) {
        qv::cfg::Variant variant;
        variant.set_string_value(value);
        return variant;
    }

    // Declared before the hosts: a device may hold it until its host stops.
    std::unique_ptr<SparseDeviceApplication> application;
    // Empty until StartServer is called. Being declared before the hosts, it is also destroyed
    // after them.
    std::unique_ptr<DovliteFixture> server;
    Host first;
    Host second;
};

// Follows one device from its first request to its regular hellos. The start sequence is checked
// for order, the two registrations for content, and the hellos for their pace.
TEST_F(FrameworkEndToEnd, RegistersInOrderAndKeepsAlive) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    ASSERT_TRUE(server->WaitForTrace(IsReceived("qv.dov.ReportSparseDeviceInitialized"), kWaitMs));

    const std::vector<Record> trace = server->Trace();
    const char* const order[] = {"qv.dov.GetServerEventAddress",
                                 "qv.dov.GetServerDataEventBroadcastAddress",
                                 "qv.dov.RegisterSparseDevice",
                                 "qv.dov.CreateServerDataEventListenerAddress",
                                 "qv.dov.GetChannelInfos",
                                 "qv.dov.RegisterSparseDeviceChannels",
                                 "qv.dov.ReportSparseDeviceInitialized"};
    int at = 0;
    for (const char* type : order) {
        SCOPED_TRACE(type);
        // Each search starts where the previous type was found, so other messages may lie in
        // between but none of the listed ones may come early. A missing type gives a negative
        // index and ends the test.
        at = IndexOf(trace, IsReceived(type), at);
        ASSERT_GE(at, 0);
    }

    // The loop above has already found this type, so the index is not negative when it is cast to
    // size_t.
    const Record registration = trace[static_cast<size_t>(IndexOf(trace, IsReceived("qv.dov.RegisterSparseDevice")))];
    const Json::Value& description = registration["fields"]["description"];
    EXPECT_EQ(description["name"], "FrameworkDevice");
    EXPECT_EQ(description["label"], "FrameworkDevice Label");
    EXPECT_EQ(description["type"], "Generic");
    EXPECT_EQ(description["application_id"].asUInt(), 0u);
    // rfind with position 0 tries only the start of the text, so 0 means that the address begins
    // with this prefix.
    EXPECT_EQ(registration["fields"]["request_reply_address"].asString().rfind("SOCKET:", 0), 0u);
    const int deviceId = DeviceIdOfRegistration(0);
    ASSERT_GT(deviceId, 0);

    const Record channels =
        trace[static_cast<size_t>(IndexOf(trace, IsReceived("qv.dov.RegisterSparseDeviceChannels")))];
    // The channels are registered under the id that the server handed out in its reply to the
    // device's registration.
    EXPECT_EQ(channels["fields"]["device_id"].asInt(), deviceId);
    ASSERT_EQ(channels["fields"]["channels"].size(), 1u);
    EXPECT_EQ(channels["fields"]["channels"][0]["name"], "FrameworkDeviceTransform");
    EXPECT_EQ(channels["fields"]["channels"][0]["type"], "Transform");
    EXPECT_EQ(channels["fields"]["channels"][0]["role"], "ChannelRole_Producer");
    EXPECT_TRUE(channels["fields"]["automap_producer_channels"].asBool());

    // Hellos: the channel's, then the device's own with its id, every 250 ms.
    std::vector<double> deviceHellos;
    int channelHellos = 0;
    // Reads the whole trace again at each poll, so the list and the counter are cleared first;
    // otherwise earlier hellos would be counted again. It is done at seven device hellos, which
    // give six gaps.
    const auto readHellos = [&] {
        deviceHellos.clear();
        channelHellos = 0;
        for (const Record& record : server->Trace()) {
            if (record["dir"] != "relay" || record["type"] != "qv.ch.HelloDataEvent") {
                continue;
            }
            // A hello without a channel name is the device's own and carries the device id; one
            // with a name comes from that channel.
            if (record["channel"] == "") {
                EXPECT_EQ(record["fields"]["value"].asInt(), deviceId);
                EXPECT_EQ(record["fields"]["text"].asString().size(), 67u);
                deviceHellos.push_back(record["t"].asDouble());
            } else {
                EXPECT_EQ(record["channel"], "FrameworkDeviceTransform");
                EXPECT_EQ(record["fields"]["text"].asString().size(), 74u);
                ++channelHellos;
            }
        }
        return deviceHellos.size() >= 7;
    };
    ASSERT_TRUE(qvtest::WaitFor(readHellos, std::chrono::milliseconds(30000)));
    // The two kinds go out together, but the trace is read while hellos are still arriving, so the
    // channel's count may be one behind.
    EXPECT_GE(channelHellos, static_cast<int>(deviceHellos.size()) - 1);
    // The median gap: a loaded machine may hold one hello back and relay it together with the next.
    std::vector<double> gaps;
    for (size_t i = 1; i < deviceHellos.size(); ++i) {
        gaps.push_back(deviceHellos[i] - deviceHellos[i - 1]);
    }
    // Puts the middle gap in its sorted place without sorting the rest. With six gaps that is
    // index 3, the fourth smallest.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double medianGap = gaps[gaps.size() / 2];
    // Wide limits around the 250 ms period: they catch hellos sent at every update pass, about 33
    // ms apart, as well as ones that all but stop.
    EXPECT_GE(medianGap, 150.0);
    EXPECT_LE(medianGap, 1000.0);
}

// Covers requests the device does not know, update rates it takes, adjusts or refuses, and a
// request it cannot parse. Each rate is read back with a second request, so the test sees what was
// stored and not just the answer.
TEST_F(FrameworkEndToEnd, AnswersUnknownAndUpdateRateRequests) {
    StartServer();
    const std::shared_ptr<TestDeviceControls> controls = StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());

    std::string error;
    qv::dov::Ping_Reply pong;
    // Send returns true when an answer came, even if that answer is an error. The refusal itself
    // is in the error text, which is empty after a success; the other tests read it the same way.
    ASSERT_TRUE(client.Send(qv::dov::Ping(), pong, &error));
    EXPECT_EQ(error, "unhandled request: unknown command type: qv.dov.Ping");

    struct Case {
        float set;
        float expected;
    };
    // A rate below one is raised to one, so 0.25 reads back as 1, while 120 and 1001 are kept as
    // given. The last row puts the rate back to 30, which the refusals below expect to find
    // unchanged.
    for (const Case& row : {Case{0.25f, 1.0f}, Case{120.0f, 120.0f}, Case{1001.0f, 1001.0f}, Case{30.0f, 30.0f}}) {
        SCOPED_TRACE(row.set);
        qv::sd::SetDeviceMaximumUpdateRate set;
        set.set_rate(row.set);
        qv::sd::SetDeviceMaximumUpdateRate_Reply setReply;
        ASSERT_TRUE(client.Send(set, setReply, &error));
        EXPECT_EQ(error, "");
        qv::sd::GetDeviceMaximumUpdateRate_Reply rate;
        ASSERT_TRUE(client.Send(qv::sd::GetDeviceMaximumUpdateRate(), rate, &error));
        EXPECT_FLOAT_EQ(rate.rate(), row.expected);
    }
    // A rate that is no number of passes per second is refused and the device keeps its rate (a NaN stored here
    // made the update loop spin).
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        // Each of the three values must leave the 30 from the last row above in place; NaN needs
        // its own refusal, since comparisons with a limit are false for it.
        SCOPED_TRACE(bad);
        qv::sd::SetDeviceMaximumUpdateRate set;
        set.set_rate(bad);
        qv::sd::SetDeviceMaximumUpdateRate_Reply setReply;
        ASSERT_TRUE(client.Send(set, setReply, &error));
        EXPECT_EQ(error, "The update rate must be a finite number of updates per second");
        qv::sd::GetDeviceMaximumUpdateRate_Reply rate;
        ASSERT_TRUE(client.Send(qv::sd::GetDeviceMaximumUpdateRate(), rate, &error));
        EXPECT_FLOAT_EQ(rate.rate(), 30.0f);
    }
    // A device that cannot run faster than its largest rate refuses a faster one, with one warning.
    controls->maximumUpdateHertz = 2000.0f;
    {
        qvtest::LogCapture log;
        qv::sd::SetDeviceMaximumUpdateRate set;
        // Just above the limit, and a value that a float holds exactly, so it appears in the log
        // line as 2000.5.
        set.set_rate(2000.5f);
        qv::sd::SetDeviceMaximumUpdateRate_Reply setReply;
        ASSERT_TRUE(client.Send(set, setReply, &error));
        EXPECT_EQ(error, "The update rate must be at most 2000 updates per second");
        EXPECT_EQ(log.CountMentions("Refused the update rate 2000.5"), 1) << log.Dump();
        qv::sd::GetDeviceMaximumUpdateRate_Reply rate;
        ASSERT_TRUE(client.Send(qv::sd::GetDeviceMaximumUpdateRate(), rate, &error));
        EXPECT_FLOAT_EQ(rate.rate(), 30.0f);
        // The limit itself is still accepted: only rates above it are refused.
        set.set_rate(2000.0f);
        ASSERT_TRUE(client.Send(set, setReply, &error));
        EXPECT_EQ(error, "");
    }

    // A request the handler cannot parse is still answered (the decode result is advisory).
    qv::sd::StopRecording_Reply stopped;
    qv::sd::StopRecording stop;
    stop.set_recording("r");
    ASSERT_TRUE(client.Send(stop, stopped, &error));
    // has_result tells an answer that says false from one that leaves the field out.
    EXPECT_TRUE(stopped.has_result());
    EXPECT_FALSE(stopped.result());
}

// A peer's text reaches log lines and error answers escaped and cut short: it can neither forge a log line nor
// send terminal codes, nor make a line or an answer as long as it likes.
TEST_F(FrameworkEndToEnd, PeerTextInLogLinesAndErrorAnswersIsEscapedAndCapped) {
    // The device runs in this process, so the capture below sees the lines that the device writes
    // about the client's requests.
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());
    qvtest::LogCapture log(kLogLevelVerbose);

    const std::string prefix = "unhandled request: unknown command type: ";
    struct Case {
        std::string type;
        std::string shown;
    };
    // Three kinds of unwanted text. A line feed and terminal codes become a backslash, an x and
    // two hex digits each, so byte 0x0a is shown as \x0a. A type name of 1,048,576 letters is cut
    // to 256 and three dots. Bytes that are not valid UTF-8 are escaped one by one.
    const Case cases[] = {
        {"qv.sd.X\nE [12:00:00.000] [SparseDevice::Update] forged\x1b[2J\x1b]0;owned\x07",
         "qv.sd.X\\x0aE [12:00:00.000] [SparseDevice::Update] forged\\x1b[2J\\x1b]0;owned\\x07"},
        {std::string(1 << 20, 'A'), std::string(256, 'A') + "..."},
        {"\xff\xfe\x80", "\\xff\\xfe\\x80"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.shown);
        std::string answerType;
        std::string error;
        // Sent with the type name as plain text and no payload, because no message class has such
        // a name.
        ASSERT_TRUE(client.SendRaw(row.type, "", answerType, error));
        EXPECT_EQ(answerType, "qv.dov.Error");
        EXPECT_EQ(error, prefix + row.shown);
        // One line per refused request, with the same escaped text as the answer. The dump is cut
        // to 2000 characters so that a failure does not flood the test output.
        EXPECT_EQ(log.CountMentions(prefix + row.shown), 1) << log.Dump().substr(0, 2000);
    }
    for (const std::string& message : log.Messages()) {
        // Looks at all captured lines and not just the expected one, so a raw byte that slips into
        // some other message is found as well.
        EXPECT_EQ(message.find_first_of("\x1b\x07\xff"), std::string::npos) << message.substr(0, 300);
        if (message.find("forged") != std::string::npos) {
            // Only lines with the forged text are checked for a line feed; other messages are not
            // the subject here.
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
        if (message.find("AAAAAAAA") != std::string::npos) {
            // 256 letters and the fixed words around them stay well below 1024, while an uncut
            // name would be about a thousand times that.
            EXPECT_LT(message.size(), 1024u);
        }
    }
}

// Collection is off until a client asks for it, so the count must be zero before the request is
// sent.
TEST_F(FrameworkEndToEnd, SendsStatisticsEveryFiveSecondsOnceEnabled) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    EXPECT_EQ(server->CountTrace(IsReceived("qv.dov.SparseDeviceStatsUpdate")), 0u);
    DeviceClient client("FrameworkDevice");
    qv::sd::EnableAutomaticStatsCollection enable;
    enable.set_enable(true);
    qv::sd::EnableAutomaticStatsCollection_Reply reply;
    ASSERT_TRUE(client.Send(enable, reply));

    // Two updates are needed to measure one gap. At five seconds each, the second is due after
    // about ten, which leaves four in reserve.
    ASSERT_TRUE(qvtest::WaitFor([&] { return server->CountTrace(IsReceived("qv.dov.SparseDeviceStatsUpdate")) >= 2; },
                                std::chrono::milliseconds(14000)));
    const std::vector<Record> updates = frameworktest::ReceivedOfType(*server, "qv.dov.SparseDeviceStatsUpdate");
    // Both times are the server's, in milliseconds. The window is wider above 5000 than below,
    // because a busy machine makes an update late rather than early.
    const double gap = updates[1]["t"].asDouble() - updates[0]["t"].asDouble();
    EXPECT_GE(gap, 4500.0);
    EXPECT_LE(gap, 7000.0);
    EXPECT_EQ(updates[0]["fields"]["device_name"], "FrameworkDevice");
    bool hasUpdateCalls = false;
    // Looks for the counter by name, since its place in the list is not part of what is promised.
    for (const Json::Value& counter : updates[0]["fields"]["stats"]["counters"]) {
        hasUpdateCalls = hasUpdateCalls || counter["name"] == "SparseDevice_UpdateCalls";
    }
    EXPECT_TRUE(hasUpdateCalls);

    // The request form gives the same collection at once.
    qv::sd::RequestStats_Reply stats;
    ASSERT_TRUE(client.Send(qv::sd::RequestStats(), stats));
    EXPECT_GT(stats.stats().timers_size(), 0);
}

TEST_F(FrameworkEndToEnd, QuitDeviceStopsWithoutSpinningAndUnregisters) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    qv::sd::QuitDevice_Reply reply;
    std::string error;
    // The request is answered without an error before the device goes down, so the client is not
    // left waiting for a reply.
    ASSERT_TRUE(client.Send(qv::sd::QuitDevice(), reply, &error));
    EXPECT_EQ(error, "");
    // Stopping and running are separate states: the device has ended its work, while the host's
    // thread is still there until StopDevice.
    ASSERT_TRUE(qvtest::WaitFor([&] { return first.IsStopping(); }, std::chrono::milliseconds(3000)));
    EXPECT_TRUE(first.IsRunning());  // until the application stops the host

    // The host keeps passing for its posted tasks, but without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Half a second has passed in the stopping state. A loop that no longer paused between passes
    // would go far beyond the 2000 checked below, while one at 30 passes per second makes only
    // about 15 in that time.
    first.StopDevice();
    EXPECT_FALSE(first.IsRunning());
    EXPECT_LT(first.GetStats().GetTimer(kStatsSparseDeviceMuleUpdateLoopRun).count, 2000);

    ASSERT_TRUE(server->WaitForTrace(IsReceived("qv.dov.UnregisterSparseDevice"), kWaitMs));
    // The wait above has proved that there is at least one such record, so front has something to
    // return.
    const Record unregister = frameworktest::ReceivedOfType(*server, "qv.dov.UnregisterSparseDevice").front();
    EXPECT_EQ(unregister["fields"]["device_id"].asInt(), DeviceIdOfRegistration(0));
    EXPECT_EQ(unregister["fields"]["device_name"], "FrameworkDevice");
}

// When the server drops a registration, the device has to come back by itself, without a new start
// by the host. The test then makes sure that the second round of initialisation left no doubled
// callbacks behind.
TEST_F(FrameworkEndToEnd, PrunedDeviceRegistersAgainWithANewIdAndOneConfigurationCallback) {
    StartServer();
    auto controls = StartDevice(first, "FrameworkDevice", 30.0f);
    // Makes the server forget the device as if it had stopped answering; the device itself is not
    // touched.
    ASSERT_EQ(server->Command("prune FrameworkDevice"), "ok");
    // The first report belongs to the normal start, so the second one shows that the new
    // registration went all the way through.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return frameworktest::ReceivedOfType(*server, "qv.dov.ReportSparseDeviceInitialized").size() >= 2; },
        std::chrono::milliseconds(kWaitMs)));
    EXPECT_NE(DeviceIdOfRegistration(1), DeviceIdOfRegistration(0));
    EXPECT_GT(DeviceIdOfRegistration(1), 0);
    // The server had already dropped the old id, so the device does not try to give it back.
    EXPECT_EQ(server->CountTrace(IsReceived("qv.dov.UnregisterSparseDevice")), 0u);
    EXPECT_TRUE(qvtest::WaitFor([&] { return controls->postInits.load() >= 1; }, std::chrono::milliseconds(3000)));
    // One call for the start and one for the registration after the pruning.
    EXPECT_EQ(controls->initCalls.load(), 2);

    // The re-initialised device reports a configuration change once, not once per registration.
    DeviceClient client("FrameworkDevice");
    qv::sd::SetDeviceConfiguration set;
    qv::cfg::ConfigurationSetting* setting = set.add_settings();
    setting->set_name("Speed");
    setting->mutable_value()->set_float_value(2.5f);
    qv::sd::SetDeviceConfiguration_Reply reply;
    std::string error;
    ASSERT_TRUE(client.Send(set, reply, &error));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(server->WaitForTrace(IsDeviceEventOf("qv.sd.ConfigurationChangedEvent"), kWaitMs));
    // The wait above ends at the first event; a second one from a leftover callback would follow
    // shortly, so the count has to hold for another half second.
    EXPECT_TRUE(qvtest::StaysTrueFor(
        [&] { return server->CountTrace(IsDeviceEventOf("qv.sd.ConfigurationChangedEvent")) == 1u; },
        std::chrono::milliseconds(500)));
    EXPECT_EQ(server->CountTrace(IsDeviceEventOf("qv.sd.ConfigurationChangedEvent")), 1u);

    // A value the property's type cannot take is refused with the typed error; the setting keeps its value.
    qv::sd::SetDeviceConfiguration bad;
    qv::cfg::ConfigurationSetting* wrong = bad.add_settings();
    wrong->set_name("Speed");
    wrong->mutable_value()->set_string_value("fast");
    qv::sd::SetDeviceConfiguration_Error typed;
    // SendWithError reads the refusal into the request's own error message and not into a plain
    // text.
    ASSERT_TRUE(client.SendWithError(bad, reply, typed));
    EXPECT_EQ(typed.message(), "Cannot set property 'Speed' to incompatible value fast; type is float");
    qv::sd::GetDeviceConfiguration_Reply current;
    ASSERT_TRUE(client.Send(qv::sd::GetDeviceConfiguration(), current));
    // The refused value neither replaced the setting nor added another one.
    ASSERT_EQ(current.settings_size(), 1);
    EXPECT_FLOAT_EQ(current.settings(0).value().float_value(), 2.5f);
}

// The device name of an unregistration can be the device's own while the id is another one: a later registration
// under the same name (a restarted program) that the server then prunes. The running device is not pruned by it.
TEST_F(FrameworkEndToEnd, AnUnregistrationOfTheOwnNameUnderAnotherIdLeavesTheDeviceRunning) {
    StartServer();
    auto controls = StartDevice(first, "FrameworkDevice", 30.0f);
    // Needed only as the sender of the marker event further down.
    StartDevice(second, "Listener2", 30.0f);
    const int deviceId = DeviceIdOfRegistration(0);
    ASSERT_GT(deviceId, 0);

    // A tool registers the name again, which the server takes as the newer registration, then that one is pruned.
    frameworktest::ServerClient tool;
    ASSERT_TRUE(tool.IsConnected());
    qv::dov::RegisterSparseDevice again;
    qv::descriptors::data::SparseDeviceDescription* description = again.mutable_description();
    description->set_name("FrameworkDevice");
    description->set_label("FrameworkDevice Label");
    description->set_type("Generic");
    description->set_application_id(0);
    description->set_shim_application_id(0);
    again.set_request_reply_address("");
    qv::dov::RegisterSparseDevice_Reply registered;
    // The server answers with a new id for a name it already knows. From here on the name stands
    // for that registration, so the prune command below hits it and not the running device.
    ASSERT_TRUE(tool.Send(again, registered));
    ASSERT_GT(registered.device_id(), 0);
    ASSERT_NE(registered.device_id(), deviceId);
    ASSERT_EQ(server->Command("prune FrameworkDevice"), "ok");

    // An event of the other device, published after the unregistration: once the device has it, it has handled
    // the unregistration too.
    {
        auto other = second.GetTypedDevice().lock();
        // The host hands out only a weak reference, so it has to be locked and checked. The block
        // ends the shared ownership as soon as the marker is queued.
        ASSERT_TRUE(other);
        qv::sd::CancelUserMessageEvent marker;
        marker.set_message_id(7);
        other->QueueEvent(marker);
    }
    // Recognises the marker by its sender and its type. Without it, the checks below could pass
    // simply because the unregistration had not reached the device yet.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& event : controls->DeviceEvents()) {
                if (event.device_name() == "Listener2" && event.type_name() == "qv.sd.CancelUserMessageEvent")
                    return true;
            }
            return false;
        },
        std::chrono::milliseconds(kWaitMs)));

    auto device = first.GetTypedDevice().lock();
    ASSERT_TRUE(device);
    // A device that took the unregistration for its own would leave the Running state or call Init
    // a second time, so both are watched for a whole second.
    EXPECT_TRUE(qvtest::StaysTrueFor(
        [&] { return device->GetState() == SparseDeviceState::Running && controls->initCalls.load() == 1; },
        std::chrono::milliseconds(1000)))
        << "state " << static_cast<int>(device->GetState()) << ", Init calls " << controls->initCalls.load();
    EXPECT_EQ(device->GetDeviceId(), deviceId);
    EXPECT_TRUE(first.IsRunning());
    EXPECT_FALSE(first.IsStopping());

    // The server no longer knows the device's id, so its unregistration on the way out is refused.
    qvtest::LogCapture log;
    // Gives up this test's own reference before the stop, so that the host is not left with a
    // device that someone else keeps alive.
    device.reset();
    first.StopDevice();
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to unregister sparse device from Virtual Device Server")) << log.Dump();
}

// A failed second initialisation has to be undone in full: the device unregisters, announces no
// channels, pauses and then tries again from the start.
TEST_F(FrameworkEndToEnd, FailedReinitialisationRegistersNoChannelsAndRetries) {
    StartServer();
    auto controls = StartDevice(first, "FrameworkDevice", 30.0f);
    // The start has already used the first call. The second is the one after the pruning, and the
    // third, the retry, succeeds.
    controls->failInitOnCall = 2;
    ASSERT_EQ(server->Command("prune FrameworkDevice"), "ok");
    // The failed attempt sends no such report, so the second one comes from the retry.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return frameworktest::ReceivedOfType(*server, "qv.dov.ReportSparseDeviceInitialized").size() >= 2; },
        std::chrono::milliseconds(kWaitMs)));

    const std::vector<Record> trace = server->Trace();
    // Each search begins at the previous find, which picks out the sequence of first report,
    // failed registration, unregistration and retry. The three asserts below come before any of
    // these positions is used to read the trace.
    const int firstReport = IndexOf(trace, IsReceived("qv.dov.ReportSparseDeviceInitialized"));
    const int failedRegistration = IndexOf(trace, IsReceived("qv.dov.RegisterSparseDevice"), firstReport);
    const int unregistration = IndexOf(trace, IsReceived("qv.dov.UnregisterSparseDevice"), failedRegistration);
    const int retried = IndexOf(trace, IsReceived("qv.dov.RegisterSparseDevice"), unregistration);
    ASSERT_GE(failedRegistration, 0);
    ASSERT_GE(unregistration, 0);
    ASSERT_GE(retried, 0);
    // The first channel registration after the failed attempt is the same record as the first one
    // after the retry, so there is none between the two.
    EXPECT_EQ(IndexOf(trace, IsReceived("qv.dov.RegisterSparseDeviceChannels"), failedRegistration),
              IndexOf(trace, IsReceived("qv.dov.RegisterSparseDeviceChannels"), retried));
    // The one-second pause is counted from the start of the failed pass, before the failed registration was sent;
    // a loaded machine delivers that registration (and the unregistration after it) late, which eats into the gap
    // the server sees. An immediate retry would come within milliseconds, so half the pause still tells them apart.
    EXPECT_GE(trace[static_cast<size_t>(retried)]["t"].asDouble() -
                  trace[static_cast<size_t>(failedRegistration)]["t"].asDouble(),
              500.0);
    // The start, the failed attempt and the retry.
    EXPECT_EQ(controls->initCalls.load(), 3);
}

TEST_F(FrameworkEndToEnd, StartRecordingAnnouncesChannelsThroughTheRelay) {
    StartServer();
    StartDevice(first, "Recorder1", 30.0f);
    // The second device takes part only as a receiver: its controls collect the events that the
    // server passes on.
    auto listener = StartDevice(second, "Listener2", 30.0f);
    DeviceClient client("Recorder1");
    qv::sd::StartRecording start;
    start.set_recording("session");
    start.set_archive("archive");
    qv::sd::StartRecording_Reply reply;
    std::string error;
    ASSERT_TRUE(client.Send(start, reply, &error));
    EXPECT_EQ(error, "");

    // Checked in two steps: the event first has to reach the server, then the other device. A
    // failure shows on which leg it was lost.
    ASSERT_TRUE(server->WaitForTrace(IsDeviceEventOf("qv.sd.AddChannelsEvent"), kWaitMs));
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& event : listener->DeviceEvents()) {
                if (event.type_name() == "qv.sd.AddChannelsEvent")
                    return true;
            }
            return false;
        },
        std::chrono::milliseconds(kWaitMs)));
    for (const auto& event : listener->DeviceEvents()) {
        // The listener can receive other events too, which say nothing about the recording.
        if (event.type_name() != "qv.sd.AddChannelsEvent")
            continue;
        EXPECT_EQ(event.device_name(), "Recorder1");
        qv::sd::AddChannelsEvent channels;
        // The relayed event carries the original message as bytes, so it is decoded again to look
        // at the channel list.
        ASSERT_TRUE(channels.ParseFromString(event.data()));
        ASSERT_EQ(channels.channels_size(), 1);
        EXPECT_EQ(channels.channels(0).channel_name(), "Recorder1Transform");
        EXPECT_EQ(channels.channels(0).channel_type(), "Transform");
    }
}

TEST_F(FrameworkEndToEnd, QueuedEventsDoNotWaitForTheServerAndKeepTheirOrder) {
    // Each event's answer comes 2 s late: a queue call that waited with the device thread would take most of that,
    // far above the 1 s ceiling below, which leaves a loaded machine room.
    StartServer({"--fault", "SendSparseDeviceEvent:delay:2000"});
    StartDevice(first, "FrameworkDevice", 30.0f);
    auto listener = StartDevice(second, "Listener2", 30.0f);
    auto device = first.GetTypedDevice().lock();
    ASSERT_TRUE(device);
    // The message id serves as a sequence number, by which the receiving side can tell the order.
    auto queue = [&](uint64_t id) {
        qv::sd::CancelUserMessageEvent event;
        event.set_message_id(id);
        device->QueueEvent(event);
    };
    queue(1);
    queue(2);
    // The first event has arrived and its answer is held back, so the device thread is now waiting
    // in the send. Only from this moment does the measurement below mean anything.
    ASSERT_TRUE(server->WaitForTrace(IsDeviceEventOf("qv.sd.CancelUserMessageEvent"), kWaitMs));
    // The device thread now waits for the server's delayed answer; queueing must not wait with it.
    const auto before = std::chrono::steady_clock::now();
    queue(3);
    queue(4);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    device.reset();

    std::vector<uint64_t> order;
    // Four answers at two seconds each take about eight seconds, well inside the thirty allowed.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            // The listener's full list is read at each poll, so the result starts empty each time.
            order.clear();
            for (const auto& event : listener->DeviceEvents()) {
                qv::sd::CancelUserMessageEvent cancel;
                // The type is compared before parsing, because the bytes of another event could
                // happen to parse as this one.
                if (event.type_name() == cancel.GetTypeName() && cancel.ParseFromString(event.data())) {
                    order.push_back(cancel.message_id());
                }
            }
            return order.size() >= 4;
        },
        std::chrono::milliseconds(30000)));
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// A client may change how the device logs, but it may neither choose a path nor set a uselessly
// small file size. Options the device does not know are passed over and do not spoil the rest of
// the request.
TEST_F(FrameworkEndToEnd, LogParametersFromAPeerStayInsideTheUserDirectory) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    // The logger is a single instance for the whole process, tests included, so the old level is
    // kept and put back at the end.
    const int level = Logger::Instance().GetLevel();

    struct Case {
        std::vector<std::string> arguments;
        std::string errorPart;  // empty: success
    };
    const Case cases[] = {
        {{"--logfile", "../escape.txt"}, "Refused log file name '../escape.txt'"},
        {{"--logfile", "/tmp/elsewhere.txt"}, "only a plain file name is allowed"},
        {{"--logfile-maxsize", "1000"}, "Refused log file maximum size 1000"},
        {{"--verbosity"}, ""},  // a missing value is an unknown option to the scanner: reported, then ignored
        {{"--verbosity", "4"}, ""},
        {{"--no-such-option", "--verbosity", "3"}, ""},
    };
    // The rows run against the same device one after another, so a refused request must not keep
    // the next from being answered.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.front());
        qv::sd::SetLogParameters request;
        for (const std::string& argument : row.arguments)
            request.add_parameters(argument);
        qv::sd::SetLogParameters_Reply reply;
        std::string error;
        ASSERT_TRUE(client.Send(request, reply, &error));
        if (row.errorPart.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
        }
    }
    // The fifth row set the level to 4 and the last one to 3, so the option after the unknown one
    // did take effect.
    EXPECT_EQ(Logger::Instance().GetLevel(), 3);

    qv::sd::GetLogParameters_Reply parameters;
    ASSERT_TRUE(client.Send(qv::sd::GetLogParameters(), parameters));
    Logger::Instance().SetLevel(level);
}

TEST_F(FrameworkEndToEnd, ResetDeviceConfigurationRestoresDefaultsOrRemoves) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());
    // Stores one setting that the device has a property for and one that it has none for, because
    // a reset treats the two differently.
    auto set = [&](const qv::cfg::Variant& speed, const std::string& extra) {
        qv::sd::SetDeviceConfiguration request;
        AddSetting(request.mutable_settings(), "Speed", speed);
        AddSetting(request.mutable_settings(), "Extra", Text(extra));  // no property of that name
        qv::sd::SetDeviceConfiguration_Reply reply;
        std::string error;
        ASSERT_TRUE(client.Send(request, reply, &error));
        ASSERT_EQ(error, "");
    };
    // The flag chooses between the two ways to reset: false brings properties back to their
    // defaults, true takes the named settings out.
    auto reset = [&](std::vector<std::string> keys, bool remove) {
        qv::sd::ResetDeviceConfiguration request;
        for (const std::string& key : keys)
            request.add_keys(key);
        request.set_force_remove(remove);
        qv::sd::ResetDeviceConfiguration_Reply reply;
        std::string error;
        ASSERT_TRUE(client.Send(request, reply, &error));
        EXPECT_EQ(error, "");
    };
    const std::string speedDefault = Shown(Float(1.0f));

    {
        qvtest::LogCapture log(kLogLevelVerbose);
        set(Float(2.5f), "x");
        ASSERT_EQ(Settings(client),
                  (std::map<std::string, std::string>{{"Extra", Shown(Text("x"))}, {"Speed", Shown(Float(2.5f))}}));
        // Keeping: a property's setting goes back to its default, a setting without property goes.
        reset({"Speed", "Extra"}, false);
        EXPECT_EQ(Settings(client), (std::map<std::string, std::string>{{"Speed", speedDefault}}));
        // Two settings were stored; Extra has no default to return to and is dropped, so one is
        // left.
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "Before ResetDeviceConfiguration: 2 keys"));
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "After ResetDeviceConfiguration: 1 keys"));
    }

    // Removing: the named setting goes, property or not; other settings stay.
    set(Float(3.0f), "y");
    reset({"Speed"}, true);
    // Speed is gone although its property has a default: the flag takes precedence over it.
    EXPECT_EQ(Settings(client), (std::map<std::string, std::string>{{"Extra", Shown(Text("y"))}}));

    // No names, or names of absent settings, change nothing.
    set(Float(4.0f), "z");
    // Taken once, after both settings are stored again, and compared after each group of resets
    // that should have no effect.
    const std::map<std::string, std::string> before = Settings(client);
    reset({}, false);
    reset({}, true);
    reset({"Absent"}, true);
    EXPECT_EQ(Settings(client), before);
    reset({"Absent"}, false);
    EXPECT_EQ(Settings(client), before);
}

// Each stored setting sends the server an event holding the whole configuration: a request longer than the limit
// is answered with an error before anything is stored or sent.
TEST_F(FrameworkEndToEnd, ConfigurationRequestsBeyondTheLimitAreRefusedWithAnError) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());

    qv::sd::SetDeviceConfiguration set;
    qv::sd::ResetDeviceConfiguration reset;
    // The loop includes the limit itself, so it adds Key0 to Key64: 65 names, one more than the 64
    // allowed.
    for (int i = 0; i <= PeerConfigurationLimits::kSettingsPerRequest; ++i) {
        AddSetting(set.mutable_settings(), "Key" + std::to_string(i), Float(1.0f));
        reset.add_keys("Key" + std::to_string(i));
    }
    qv::sd::SetDeviceConfiguration_Reply reply;
    qv::sd::SetDeviceConfiguration_Error typed;
    ASSERT_TRUE(client.SendWithError(set, reply, typed));
    EXPECT_EQ(typed.message(), "Refused 65 settings in one request: at most 64 are taken");
    qv::sd::ResetDeviceConfiguration_Reply resetReply;
    std::string error;
    ASSERT_TRUE(client.Send(reset, resetReply, &error));
    EXPECT_EQ(error, "Refused 65 keys in one request: at most 64 are taken");
    // The request is refused as a whole; the first 64 settings are not stored either.
    EXPECT_TRUE(Settings(client).empty());

    // The device still answers, and a request within the limit is stored and reported.
    set.mutable_settings()->RemoveLast();
    // With the last entry removed, exactly 64 are left, which shows that the limit itself is
    // allowed.
    ASSERT_TRUE(client.Send(set, reply, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(Settings(client).size(), static_cast<size_t>(PeerConfigurationLimits::kSettingsPerRequest));
    // Waits for exactly 64 events, one for each stored setting. An event sent for the refused
    // request would push the count past that.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            return server->CountTrace(IsDeviceEventOf("qv.sd.ConfigurationChangedEvent")) ==
                   static_cast<size_t>(PeerConfigurationLimits::kSettingsPerRequest);
        },
        std::chrono::milliseconds(kWaitMs)));
}

TEST_F(FrameworkEndToEnd, ConfigurationsAreWrittenAndReadBackWithoutTouchingTheDevice) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());
    // Kept for the comparison at the very end: saving and loading only turn messages into text and
    // back, and must not alter the device that does the work.
    const std::map<std::string, std::string> deviceSettings = Settings(client);

    // One device: written, then read back.
    qv::sd::SerializeDeviceConfiguration save;
    save.set_device_name("Saved");
    save.set_device_label("Saved Label");
    AddSetting(save.mutable_settings(), "Speed", Float(2.5f));
    AddSetting(save.mutable_settings(), "Mode", Text("fast"));
    qv::sd::SerializeDeviceConfiguration_Reply saved;
    std::string error;
    ASSERT_TRUE(client.Send(save, saved, &error));
    ASSERT_EQ(error, "");
    qv::sd::DeserializeDeviceConfiguration load;
    load.set_json(saved.json());
    qv::sd::DeserializeDeviceConfiguration_Reply loaded;
    ASSERT_TRUE(client.Send(load, loaded, &error));
    ASSERT_EQ(error, "");
    EXPECT_EQ(loaded.device_name(), "Saved");
    EXPECT_EQ(loaded.device_label(), "Saved Label");
    // Compared as maps, so the text may hold the settings in another order than the request.
    EXPECT_EQ(SettingsOf(loaded.settings()), SettingsOf(save.settings()));

    // No settings: null settings and an empty device type in the text; read back with none.
    qv::sd::SerializeDeviceConfiguration bare;
    bare.set_device_name("Bare");
    bare.set_device_label("Bare Label");
    ASSERT_TRUE(client.Send(bare, saved, &error));
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(saved.json(), json)) << saved.json();
    EXPECT_TRUE(json["ConfigurationSettings"].isNull());
    EXPECT_EQ(json["DeviceType"], "");
    EXPECT_EQ(json["ManifestType"], "Configuration");
    load.set_json(saved.json());
    ASSERT_TRUE(client.Send(load, loaded, &error));
    EXPECT_EQ(loaded.device_name(), "Bare");
    EXPECT_EQ(loaded.device_label(), "Bare Label");
    // The reply object still held two settings from the first load, so zero also shows that it is
    // filled anew and not added to.
    EXPECT_EQ(loaded.settings_size(), 0);

    // Several devices: read back sorted by name; the one-device form answers with the first of them.
    qv::sd::SerializeMultiDeviceConfiguration saveAll;
    // Given in reverse alphabetical order on purpose, so that the sorting on the way back shows.
    for (const char* name : {"Zeta", "Alpha"}) {
        qv::sd::DeviceConfigurationData* device = saveAll.add_devices();
        device->set_device_name(name);
        device->set_device_label(std::string(name) + " Label");
        // The value depends on the name, 7 for Zeta and 8 for Alpha, so settings that end up with
        // the wrong device are noticed.
        AddSetting(device->mutable_settings(), "Speed", Float(name[0] == 'Z' ? 7.0f : 8.0f));
    }
    qv::sd::SerializeMultiDeviceConfiguration_Reply savedAll;
    ASSERT_TRUE(client.Send(saveAll, savedAll, &error));
    ASSERT_EQ(error, "");
    ASSERT_TRUE(Json::Reader().parse(savedAll.json(), json)) << savedAll.json();
    EXPECT_EQ(json["Version"], 2);
    ASSERT_EQ(json["Manifests"].size(), 2u);
    // The text keeps the order of the request; the sorting happens only when it is read.
    EXPECT_EQ(json["Manifests"][0]["DeviceName"], "Zeta");
    qv::sd::DeserializeMultiDeviceConfiguration loadAll;
    loadAll.set_json(savedAll.json());
    qv::sd::DeserializeMultiDeviceConfiguration_Reply loadedAll;
    ASSERT_TRUE(client.Send(loadAll, loadedAll, &error));
    ASSERT_EQ(error, "");
    ASSERT_EQ(loadedAll.devices_size(), 2);
    EXPECT_EQ(loadedAll.devices(0).device_name(), "Alpha");
    EXPECT_EQ(loadedAll.devices(0).device_label(), "Alpha Label");
    EXPECT_EQ(SettingsOf(loadedAll.devices(0).settings()),
              (std::map<std::string, std::string>{{"Speed", Shown(Float(8.0f))}}));
    EXPECT_EQ(loadedAll.devices(1).device_name(), "Zeta");
    EXPECT_EQ(SettingsOf(loadedAll.devices(1).settings()),
              (std::map<std::string, std::string>{{"Speed", Shown(Float(7.0f))}}));
    // The same text with two devices goes to the request that can return only one.
    load.set_json(savedAll.json());
    ASSERT_TRUE(client.Send(load, loaded, &error));
    EXPECT_EQ(loaded.device_name(), "Alpha");

    // Text that is no manifest is answered with the error, by both forms.
    for (const std::string& text : {std::string("not json"), std::string("{\"Manifests\": 5}"), std::string()}) {
        // Covers text that is not JSON, valid JSON whose manifest list is a number, and no text at
        // all.
        SCOPED_TRACE(text);
        load.set_json(text);
        // True although the text is bad: the client does get an answer, and the refusal is in the
        // error text.
        EXPECT_TRUE(client.Send(load, loaded, &error));
        EXPECT_EQ(error, "manifest parse error (see log)");
        loadAll.set_json(text);
        EXPECT_TRUE(client.Send(loadAll, loadedAll, &error));
        EXPECT_EQ(error, "manifest parse error (see log)");
    }

    EXPECT_EQ(Settings(client), deviceSettings);
}

// Refresh and quit are meant for the application that owns the device. The device only passes them
// on as flags, which the application picks up in its own time.
TEST_F(FrameworkEndToEnd, RefreshAndQuitApplicationReachTheOwningApplication) {
    StartServer();
    application = std::make_unique<SparseDeviceApplication>();
    // Started directly and not through the helper, since the helper passes no application.
    ASSERT_TRUE(first.StartDevice(MakeEntry("FrameworkDevice", 30.0f), application.get(),
                                  std::make_shared<TestDeviceControls>()));
    DeviceClient client("FrameworkDevice");
    ASSERT_TRUE(client.IsConnected());
    // Reading the flag also clears it. One set during the start is taken away here, so the next
    // true can only stem from the refresh request.
    application->ConsumeUpdateRequest();

    std::string error;
    qv::sd::RefreshDevice_Reply refreshed;
    ASSERT_TRUE(client.Send(qv::sd::RefreshDevice(), refreshed, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(qvtest::WaitFor([&] { return application->ConsumeUpdateRequest(); }, std::chrono::milliseconds(3000)));
    // A refresh asks for an update and nothing more: neither the application nor the device may
    // begin to end.
    EXPECT_FALSE(application->IsExitRequested());
    EXPECT_FALSE(first.IsStopping());

    qv::sd::QuitApplication_Reply quit;
    ASSERT_TRUE(client.Send(qv::sd::QuitApplication(), quit, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(qvtest::WaitFor([&] { return application->IsExitRequested(); }, std::chrono::milliseconds(3000)));
    // Quitting sets the application's exit flag and also stops the device that received the
    // request.
    EXPECT_TRUE(qvtest::WaitFor([&] { return first.IsStopping(); }, std::chrono::milliseconds(3000)));
    // The quit leaves an update request as well, so an application that waits for one notices the
    // exit.
    EXPECT_TRUE(application->ConsumeUpdateRequest());
    first.StopDevice();
    ASSERT_TRUE(server->WaitForTrace(IsReceived("qv.dov.UnregisterSparseDevice"), kWaitMs));

    // A device without an application stops by itself on the same request.
    StartDevice(second, "Lonely2", 30.0f);
    // Uses the second host, because the first one's device has already been stopped and
    // unregistered.
    DeviceClient lonely("Lonely2");
    ASSERT_TRUE(lonely.Send(qv::sd::QuitApplication(), quit, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(qvtest::WaitFor([&] { return second.IsStopping(); }, std::chrono::milliseconds(3000)));
}

// The device has to notice by itself that the server is going away, and its own shutdown must then
// not hang on requests that no one will answer.
TEST_F(FrameworkEndToEnd, ServerStopStopsTheDevice) {
    StartServer();
    StartDevice(first, "FrameworkDevice", 30.0f);
    ASSERT_TRUE(server->Stop());
    // The test sends the device no stop request, so the state can only change through what the
    // device sees of the server.
    EXPECT_TRUE(qvtest::WaitFor([&] { return first.IsStopping(); }, std::chrono::milliseconds(5000)));
    // Only the stop is measured, not the time the device took to notice that the server had ended.
    const auto before = std::chrono::steady_clock::now();
    first.StopDevice();
    // The unregistration waits 1 ms for a server that is gone, not 15 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count(),
              10000);
}

}  // namespace
