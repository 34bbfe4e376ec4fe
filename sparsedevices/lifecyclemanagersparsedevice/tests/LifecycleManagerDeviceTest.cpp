// The lifecycle manager end to end: its self-info request through the stand-in server and sdctl, and its lifecycle
// commands (called in-process on its own thread, as nothing in the system sends them) against a stand-in peer
// device that produces the lifecycle event channel and replies, refuses or answers late.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dov.pb.h"
#include "lifecycle.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleCommandHandler.h"
#include "sparsedevices/lifecyclemanagersparsedevice/LifecycleManagerSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"
#include "vdsrequests.pb.h"

namespace {

using qvtest::SdctlResult;
using qvtest::TextField;

const std::string kManagerName = "LifecycleManagerSparseDevice";
const std::string kPeerName = "LifecyclePeer";
// These two texts are compared with whole log messages, so they must match the device's wording
// character for character. The quoted channel name is the default from kAllProperties.
const char* const kLookupFailure = "Failed to get 'LifecycleEvents' device request reply pipe.";
const char* const kNoReply = "Failed to receieve a reply from LifecycleSparseDevice.";

const std::string kAllProperties = R"(
      "LifecycleEventChannel": {"Type": "string", "Default": "LifecycleEvents"},
      "PackageName": {"Type": "string", "Default": "com.example.viewer"},
      "VisibleName": {"Type": "string", "Default": "Viewer"},
      "ComponentName": {"Type": "string", "Default": "MainActivity"})";

// Builds one manifest with two entries, the manager and its peer. Only the manager's properties
// vary; an empty argument leaves an empty object there, which is still valid JSON.
std::string Manifest(const std::string& managerProperties = kAllProperties) {
    return R"({
  "ApplicationName": "LifecycleTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "LifecycleManagerSparseDevice",
    "DeviceLabel": "Lifecycle Manager",
    "DeviceType": "LifecycleManager",
    "UpdateHertz": 100,
    "ConfigurationProperties": {)" +
           managerProperties + R"(}
  }, {
    "ManifestType": "SparseDevice",
    "DeviceName": "LifecyclePeer",
    "DeviceType": "Generic",
    "UpdateHertz": 100,
    "ProducerChannels": ["LifecycleEvents"],
    "CustomChannels": [
      {"ChannelName": "LifecycleEvents", "ChannelType": "Lifecycle Event", "DefaultProducer": "LifecyclePeer"}
    ]
  }]
})";
}

// ---- The stand-in peer lifecycle device -------------------------------------------------------------------------

struct PeerControls {
    // The test changes the mode and the delay while the peer's handlers may be running, hence the
    // atomics. The two vectors are guarded by the mutex instead and are read through the copying
    // accessors below.
    enum Mode { Reply, Refuse, Late };
    std::atomic<Mode> mode{Reply};
    std::atomic<int> lateMs{0};
    std::atomic<int> answered{0};  // requests whose answer (reply or error) went out
    std::mutex mutex;
    std::vector<std::string> received;  // request type names, in order
    std::vector<int32_t> reasons;       // focus-lost reasons (99: absent)

    // Returns a copy made under the lock, so a test can compare it at leisure while the peer goes
    // on appending.
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<int32_t> Reasons() {
        std::lock_guard<std::mutex> lock(mutex);
        return reasons;
    }
};

// Records each lifecycle request and then replies, refuses or delays as the shared controls say.
// The controls are held by shared pointer, so they last as long as either the fixture or this
// handler needs them.
class LifecyclePeerHandler : public ASparseDeviceCommandHandler {
public:
    explicit LifecyclePeerHandler(std::shared_ptr<PeerControls> controls) : controls_(std::move(controls)) {}

    // The peer answers just the lifecycle events listed here, so a command added to the manager
    // needs its request added here before a test can expect a reply.
    void RegisterHandlers(SupportedCommands& commands) override {
        using namespace qv::sd;
        Serve<QVLifecycleEventStopping>(commands);
        Serve<QVLifecycleEventPausing>(commands);
        Serve<QVLifecycleEventResuming>(commands);
        Serve<QVLifecycleEventUnloadingResources>(commands);
        Serve<QVLifecycleEventDeviceActive>(commands);
        Serve<QVLifecycleEventDeviceReality>(commands);
        Serve<QVLifecycleEventDeviceStandby>(commands);
        Serve<QVLifecycleEventFocusLost>(commands);
        Serve<QVLifecycleEventFocusGained>(commands);
    }

private:
    // One body serves every request type, because each names its reply as the nested
    // Request::Reply. The lambda captures this handler, which therefore has to live as long as the
    // table may call it.
    template <class Request>
    void Serve(SupportedCommands& commands) {
        RegisterHandler<Request>(commands, kDeviceHandlerKey, [this](const AMessage& message) {
            Request request;
            DecodeLeniently(message, request);
            {
                // The request is recorded before any delay or refusal, so a test can see that it
                // arrived even when the command fails. The lock ends with this block; held through
                // the sleep below, it would stall Received() for the whole delay.
                std::lock_guard<std::mutex> lock(controls_->mutex);
                controls_->received.push_back(request.GetTypeName());
                if constexpr (std::is_same_v<Request, qv::sd::QVLifecycleEventFocusLost>) {
                    // An absent reason must not look like a reason of 0, so it is recorded as 99,
                    // which is neither of the two valid values -1 and 0.
                    controls_->reasons.push_back(request.has_reason() ? request.reason() : 99);
                }
            }
            // The mode is read once per request: a test that switches it during the sleep changes
            // the answer to the next request, not to this one.
            const PeerControls::Mode mode = controls_->mode.load();
            if (mode == PeerControls::Late) {
                std::this_thread::sleep_for(std::chrono::milliseconds(controls_->lateMs.load()));
            }
            // Late differs from Reply only in the sleep above; both end in the normal reply, and
            // Refuse alone sends an error.
            const bool sent = mode == PeerControls::Refuse
                                  ? MessageUtils::SendError<qv::dov::Error>(GetReplyPipe(), "not now")
                                  : SendReply(typename Request::Reply());
            // Raised after the send and whatever its result, so a test that waits for this count
            // does not hang on an answer that could not be delivered.
            controls_->answered.fetch_add(1);
            return sent;
        });
    }

    std::shared_ptr<PeerControls> controls_;
};

// Connects its handler in the same order as the manager's constructor does: the device is set
// first, then the handler is registered under the device key. The channel it produces comes from
// its manifest entry, not from code here.
class LifecyclePeerDevice : public SparseDevice {
public:
    explicit LifecyclePeerDevice(std::shared_ptr<PeerControls> controls) : SparseDevice(SparseDeviceType::Generic) {
        auto* handler = new LifecyclePeerHandler(std::move(controls));
        handler->SetDevice(this);
        SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
    }
};

// The manager with exchanges bounded by a short time-out, so that a late peer is seen in seconds.
class QuickLifecycleManager : public LifecycleManagerSparseDevice {
public:
    // A tenth of the normal 15000 ms. The constructor can simply overwrite the base class's value,
    // because the member is read anew at each exchange and none has run yet.
    static constexpr int64_t kTimeoutMs = 1500;
    explicit QuickLifecycleManager(LifecycleCommandHandler* handler) : LifecycleManagerSparseDevice(handler) {
        exchangeTimeoutMs_ = kTimeoutMs;
    }
};

// Runs two devices side by side: the manager in the host of the base fixture and the peer in
// peerHost. The template parameter lets the same helpers drive the manager with its normal
// time-out or with the short one.
template <class Manager>
class LifecycleFixture : public qvtest::HostedDeviceTest<Manager> {
protected:
    void TearDown() override {
        // The base fixture knows nothing of the second host, so the peer has to be stopped here.
        // This also runs after tests that never started a peer.
        peerHost.StopDevice();
        qvtest::HostedDeviceTest<Manager>::TearDown();
    }

    void StartManager(const std::string& properties = kAllProperties) {
        // The base class depends on the template parameter, so its members are found only when
        // named through this->.
        ASSERT_TRUE(this->StartFromManifest(Manifest(properties), kManagerName, new LifecycleCommandHandler()));
    }

    void StartPeer() {
        ManifestProcessor::ManifestData entry;
        // The peer's entry is the same whatever properties the manager was given, so the default
        // manifest serves here even in a test that started the manager with others.
        ASSERT_TRUE(qvtest::LoadManifestEntry(Manifest(), kPeerName, &entry));
        ASSERT_TRUE(peerHost.StartDevice(entry, nullptr, peer));
    }

    // SendCommand on the manager's own thread, where its pipes live.
    bool SendCommand(int32_t type, const LifecycleCommandData* data) {
        // The shared pointer is let go before the call, so the test does not share ownership of
        // the device while the command runs. The raw pointer relies on the host to keep the device
        // alive until then.
        std::shared_ptr<Manager> device = this->Device();
        EXPECT_NE(device, nullptr);
        Manager* manager = device.get();
        device.reset();
        // The lambda copies the data pointer, not the data. Waiting for the result keeps the
        // caller's object alive for the whole command and makes successive commands run strictly
        // one after another.
        return this->host.Async([=] { return manager->SendCommand(type, data); }).get();
    }

    // Created with the fixture, so a test can set the mode before or after the peer starts; the
    // handler sees the same object.
    std::shared_ptr<PeerControls> peer = std::make_shared<PeerControls>();
    SparseDeviceMule<LifecyclePeerDevice> peerHost;
};

using LifecycleManagerTest = LifecycleFixture<LifecycleManagerSparseDevice>;
using LifecycleTimeoutTest = LifecycleFixture<QuickLifecycleManager>;

// ---- Self-info ---------------------------------------------------------------------------------------------------

TEST_F(LifecycleManagerTest, SelfInfoComesFromTheSettingsAsTheyAreAtEachRequest) {
    StartManager();
    // Checks that the first line of the output is the reply's type name, then returns the whole
    // text, from which TextField picks the single fields.
    auto selfInfo = [&] {
        const SdctlResult answer = harness.Sdctl({"send", kManagerName, "qv.sd.QVLifecycleGetSelfInfo"});
        EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
        EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), "qv.sd.QVLifecycleGetSelfInfo.Reply");
        return answer.out;
    };
    std::string info = selfInfo();
    EXPECT_EQ(TextField(info, "package_name"), "\"com.example.viewer\"");
    EXPECT_EQ(TextField(info, "visible_name"), "\"Viewer\"");
    EXPECT_EQ(TextField(info, "component_name"), "\"MainActivity\"");

    // The server changes a setting: the next reply carries it.
    const SdctlResult set = harness.Sdctl({"send", kManagerName, "qv.sd.SetDeviceConfiguration",
                                           "settings { name: \"VisibleName\" value { string_value: \"Gallery\" } }"});
    ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    info = selfInfo();
    EXPECT_EQ(TextField(info, "visible_name"), "\"Gallery\"");
    // Changing one setting must leave the others alone, so a name that was not touched is checked
    // as well.
    EXPECT_EQ(TextField(info, "package_name"), "\"com.example.viewer\"");

    // Lifecycle events are the manager's to send, not to serve.
    const SdctlResult event = harness.Sdctl({"send", kManagerName, "qv.sd.QVLifecycleEventPausing"});
    // LifecycleCommandHandler registers no handler for this event, so the request fails and sdctl
    // reports that through its exit code.
    EXPECT_EQ(event.exitCode, 1);
}

TEST_F(LifecycleManagerTest, SelfInfoWithoutTextSettingsIsThreeEmptyTextsAndCreatesTheSettings) {
    // Covers both ways of having no text: PackageName exists but holds an integer, while the other
    // two names are missing from the manifest altogether.
    StartManager(R"("PackageName": {"Type": "integer", "Default": 3})");
    // The encoded bytes are needed here, because a field set to the empty text still appears in
    // them, whereas an unset field would leave no trace.
    const SdctlResult answer = harness.Sdctl({"--hex", "send", kManagerName, "qv.sd.QVLifecycleGetSelfInfo"});
    EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
    // All three fields present, each empty.
    EXPECT_NE(answer.out.find("# bytes: 0a 00 12 00 1a 00"), std::string::npos) << answer.out;

    std::shared_ptr<LifecycleManagerSparseDevice> device = Device();
    ASSERT_NE(device, nullptr);
    LifecycleManagerSparseDevice* manager = device.get();
    device.reset();
    // The settings are read on the device's own thread. The lambda returns a bool, and the fatal
    // ASSERT macros need a function returning void, so a missing name is reported with
    // ADD_FAILURE.
    EXPECT_TRUE(host.Async([manager] {
                        ConfigurationState::SettingRegistry& settings =
                            manager->GetManifestData().configuration.GetSettings();
                        // VisibleName and ComponentName are not in this manifest; they exist by
                        // now because answering the request read them, and reading a missing
                        // setting creates it.
                        for (const char* name : {"PackageName", "VisibleName", "ComponentName"}) {
                            if (!settings.Find(name)) {
                                ADD_FAILURE() << name << " was not created";
                            }
                        }
                        return true;
                    })
                    .get());
}

// ---- Commands ----------------------------------------------------------------------------------------------------

// Each command sends its own request to the producer of the lifecycle event channel and succeeds on its reply; the
// data is read only by the focus-lost command.
TEST_F(LifecycleManagerTest, EveryCommandReachesThePeerThatProducesTheChannel) {
    StartPeer();
    StartManager();
    // These are the two reasons that the enum accepts, so both valid values travel to the peer.
    const FocusLostData lostMinusOne(-1);
    const FocusLostData lostZero(0);
    struct Case {
        int32_t type;
        const LifecycleCommandData* data;
        const char* request;
    };
    // Pausing and DeviceReality are given focus-lost data on purpose: the commands must succeed
    // and ignore it. Only the two FocusLost rows may leave a reason with the peer, which is why
    // the expected reasons are -1 and 0 and not four values.
    const Case cases[] = {
        {LifecycleCommand_Stopping, nullptr, "qv.sd.QVLifecycleEventStopping"},
        {LifecycleCommand_Pausing, &lostZero, "qv.sd.QVLifecycleEventPausing"},
        {LifecycleCommand_Resuming, nullptr, "qv.sd.QVLifecycleEventResuming"},
        {LifecycleCommand_UnloadingResources, nullptr, "qv.sd.QVLifecycleEventUnloadingResources"},
        {LifecycleCommand_DeviceActive, nullptr, "qv.sd.QVLifecycleEventDeviceActive"},
        {LifecycleCommand_DeviceReality, &lostMinusOne, "qv.sd.QVLifecycleEventDeviceReality"},
        {LifecycleCommand_DeviceStandby, nullptr, "qv.sd.QVLifecycleEventDeviceStandby"},
        {LifecycleCommand_FocusLost, &lostMinusOne, "qv.sd.QVLifecycleEventFocusLost"},
        {LifecycleCommand_FocusLost, &lostZero, "qv.sd.QVLifecycleEventFocusLost"},
        {LifecycleCommand_FocusGained, nullptr, "qv.sd.QVLifecycleEventFocusGained"},
    };
    std::vector<std::string> expected;
    // Capturing starts once both devices are up, so the count of errors at the end concerns the
    // commands alone.
    qvtest::LogCapture log(kLogLevelError);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(SendCommand(c.type, c.data));
        expected.push_back(c.request);
    }
    // Comparing the whole list also proves the order and that no command was sent twice.
    EXPECT_EQ(peer->Received(), expected);
    EXPECT_EQ(peer->Reasons(), (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0) << log.Dump();
}

TEST_F(LifecycleManagerTest, BadCommandsAreRefusedWithoutSending) {
    StartPeer();
    StartManager();
    // From here on the manager holds its pipe, so the cases below reach the checks of type and
    // data without a lookup in between.
    ASSERT_TRUE(SendCommand(LifecycleCommand_Stopping, nullptr));  // the peer is found
    struct Case {
        int32_t type;
        // Owns the data that the rows create in place. A plain LifecycleCommandData object is not
        // null, yet it carries no reason, so it tests the failed cast rather than the missing
        // pointer.
        std::shared_ptr<LifecycleCommandData> data;
        std::vector<std::string> errors;
    };
    // The types 9 and -1 lie just outside the valid range 0 to 8 and return after a single error.
    // Refused focus-lost data logs its own error and then the general one about the reply, so
    // those rows expect two messages.
    const Case cases[] = {
        {9, nullptr, {"Invalid command type."}},
        {-1, std::make_shared<FocusLostData>(0), {"Invalid command type."}},
        {LifecycleCommand_FocusLost, nullptr, {"Failed to send command FocusLost!", kNoReply}},
        {LifecycleCommand_FocusLost,
         std::make_shared<LifecycleCommandData>(),
         {"Failed to send command FocusLost!", kNoReply}},
        // A reason that QVLifecycleFocusLostReason does not have is refused like missing data.
        {LifecycleCommand_FocusLost,
         std::make_shared<FocusLostData>(5),
         {"Failed to send command FocusLost!", kNoReply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A new capture for each case lets the messages be compared exactly, with nothing left
        // over from the case before.
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(SendCommand(c.type, c.data.get()));
        EXPECT_EQ(log.Messages(), c.errors) << log.Dump();
    }
    // The one request is the Stopping sent at the start; none of the five bad commands reached the
    // peer.
    EXPECT_EQ(peer->Received().size(), 1u);
}

// Without a producer of the channel the lookup fails, for every command, and is tried again by the next one; once
// the peer is there, the command goes through.
TEST_F(LifecycleManagerTest, ALookupThatFailedIsRetriedByTheNextCommand) {
    StartManager();
    {
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(SendCommand(LifecycleCommand_Pausing, nullptr));
        // With no target, even an invalid type only reports the lookup.
        EXPECT_FALSE(SendCommand(9, nullptr));
        // Two commands give two equal errors: the pipe is still null after the first failure, so
        // the second command looks it up again and returns before its type is examined.
        EXPECT_EQ(log.Messages(), (std::vector<std::string>{kLookupFailure, kLookupFailure})) << log.Dump();
        EXPECT_TRUE(log.Has(kLogLevelError, "LifecycleManagerSparseDevice::GetLifecycleReplyPipe", kLookupFailure));
    }
    // The manager keeps running and is not initialised again; the next command alone has to find
    // the new peer.
    StartPeer();
    EXPECT_TRUE(SendCommand(LifecycleCommand_Pausing, nullptr));
    // Exactly one request arrives, since a command that failed at the lookup is not kept and sent
    // later.
    EXPECT_EQ(peer->Received(), (std::vector<std::string>{"qv.sd.QVLifecycleEventPausing"}));
}

TEST_F(LifecycleManagerTest, AChannelSettingThatIsNoTextNamesNoChannel) {
    // The three cases are a missing setting, an integer, and a list. The list holds the right
    // channel name, yet it is not a text value and so counts for nothing.
    for (const std::string& properties :
         {std::string(), std::string(R"("LifecycleEventChannel": {"Type": "integer", "Default": 4})"),
          std::string(R"("LifecycleEventChannel": {"Type": "stringList", "Default": ["LifecycleEvents"]})")}) {
        SCOPED_TRACE(properties);
        StartManager(properties);
        EXPECT_EQ(Device()->GetLifecycleEventChannelName(), "");
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(SendCommand(LifecycleCommand_Stopping, nullptr));
        // No peer runs in this test, so a failure alone would prove little. The empty quotes in
        // the message show that the lookup really used the empty name.
        EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Failed to get '' device request reply pipe."}))
            << log.Dump();
        // Each pass starts a manager of its own in the same host, so the current one is stopped
        // first.
        host.StopDevice();
    }
}

// A refusal fails the command; the pipe stays for the next one.
TEST_F(LifecycleManagerTest, ARefusalFailsTheCommandAndThePipeStays) {
    StartPeer();
    StartManager();
    // The peer reads the mode at each request, so it can be changed while both devices run.
    peer->mode = PeerControls::Refuse;
    {
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(SendCommand(LifecycleCommand_Resuming, nullptr));
        EXPECT_TRUE(log.Has(kLogLevelError, "LifecycleManagerSparseDevice::SendCommand", kNoReply)) << log.Dump();
        // The lookup succeeded and only the exchange failed, so the lookup's error must not
        // appear.
        EXPECT_FALSE(log.Mentions("device request reply pipe")) << log.Dump();
    }
    peer->mode = PeerControls::Reply;
    // Captures down to the verbose level, so a repeated lookup would be noticed even if it logged
    // no error.
    qvtest::LogCapture log(kLogLevelVerbose);
    EXPECT_TRUE(SendCommand(LifecycleCommand_Resuming, nullptr));
    // No second lookup.
    EXPECT_FALSE(log.Mentions("Attempting to retrieve pipe")) << log.Dump();
    // Both attempts reached the peer, the refused one and the one that was answered.
    EXPECT_EQ(peer->Received().size(), 2u);
}

// A peer that answers after the time-out fails the command; the late answer is dropped and the next command, on
// the same pipe, gets its own reply.
TEST_F(LifecycleTimeoutTest, ALateReplyFailsTheCommandAndTheNextOneWorks) {
    StartPeer();
    StartManager();
    peer->mode = PeerControls::Late;
    // This is 3 * 1500 = 4500 ms. The time-out bounds the send and then the wait again, at most
    // 3000 ms together, so the answer comes too late even if both are used up.
    peer->lateMs = static_cast<int>(3 * QuickLifecycleManager::kTimeoutMs);
    {
        qvtest::LogCapture log(kLogLevelError);
        EXPECT_FALSE(SendCommand(LifecycleCommand_DeviceStandby, nullptr));
        EXPECT_TRUE(log.Has(kLogLevelError, kNoReply)) << log.Dump();
    }
    // Waits until the late answer has gone out, so the next command really meets a pipe on which
    // an outdated reply was sent. The limit of 20 seconds is far above the delay of 4.5 seconds.
    ASSERT_TRUE(qvtest::WaitFor([&] { return peer->answered.load() == 1; }, std::chrono::milliseconds(20000)));
    peer->mode = PeerControls::Reply;
    EXPECT_TRUE(SendCommand(LifecycleCommand_DeviceActive, nullptr));
    // The command that timed out appears once, so it was not sent again along with the next one.
    EXPECT_EQ(peer->Received(),
              (std::vector<std::string>{"qv.sd.QVLifecycleEventDeviceStandby", "qv.sd.QVLifecycleEventDeviceActive"}));
}

// ---- Registered SDK applications ---------------------------------------------------------------------------------

TEST_F(LifecycleManagerTest, RegisteredApplicationsArePrintedOnePerLine) {
    StartManager();
    std::shared_ptr<LifecycleManagerSparseDevice> device = Device();
    ASSERT_NE(device, nullptr);
    LifecycleManagerSparseDevice* manager = device.get();
    device.reset();
    // The lambda copies the pointer to the string, not the string. Since the call waits for the
    // result, the caller's text is filled by the time it returns.
    auto print = [&](std::string* text) {
        return host
            .Async([=] {
                std::ostringstream out;
                const bool printed = manager->PrintRegisteredApplications(out);
                *text = out.str();
                return printed;
            })
            .get();
    };
    std::string text;
    ASSERT_TRUE(print(&text));
    EXPECT_EQ(text, "Registered Applications:\n--- There are no registered applications. ---\n");

    for (const char* request : {"name: \"Viewer\" process_id: 4242", "name: \"Painter\" process_id: 77"}) {
        const SdctlResult registered = harness.Sdctl({"server", "RegisterQVSDKApplication", request});
        ASSERT_EQ(registered.exitCode, 0) << registered.out << registered.err;
    }
    ASSERT_TRUE(print(&text));
    // The requests carry only name and process id. The leading 1 and 2 are application ids that
    // come from the server, here in the order of registration.
    EXPECT_EQ(text, "Registered Applications:\n1\t4242\tViewer\n2\t77\tPainter\n");

    // A server that refuses: false, nothing printed, the message logged.
    harness.Server().Command("fault -n 1 GetQVSDKApplicationInfos error busy");
    qvtest::LogCapture log(kLogLevelError);
    EXPECT_FALSE(print(&text));
    // The helper overwrites the text even when printing fails, so an empty string shows that not
    // even the heading was written and that nothing remains of the earlier listing.
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log.Has(kLogLevelError, "LifecycleManagerSparseDevice::GetQVSDKApplicationInfos",
                        "Failed to get registered QVSDK applications, server isn't responding.\n"))
        << log.Dump();
}

}  // namespace
