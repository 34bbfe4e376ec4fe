// Control of the stand-in: pruning, stopping (by command, signal and request), a crash, bad commands, and a start on
// a full /dev/shm.
#include <chrono>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "logging/testing/FullSharedMemory.h"
#include "logging/testing/TestFiles.h"
#include "logging/testing/Wait.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/Process.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/SharedMutex.h"
#include "sparsedevicerequests.pb.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"
#include "vdsevents.pb.h"

namespace dovtest {
namespace {

using Control = DovliteTest;

bool Listed(const std::string& name) {
    ServerDescriptor entry;
    return ServerRegistry::DefaultRegistryName().FindServerByName(name, entry, 5000);
}

// A device application with two devices as it meets a stop: the server started anew with the stop time-out, the
// application "App" and its devices "First" and the second registered, then the stop asked for.
struct StoppingApplication {
    StoppingApplication(DovliteTest* test, std::string secondName)
        : test(test), first(test, "First"), second(test, std::move(secondName)) {}

    void Start(const std::string& stopTimeoutMs) {
        ASSERT_TRUE(test->server->Stop());
        test->StartServer({"--stop-timeout", stopTimeoutMs});
        qv::dov::RegisterDeviceApplication application;
        application.set_name("App");
        application.set_label("App");
        application.set_process_id(getpid());
        qv::dov::RegisterDeviceApplication_Reply registered;
        ASSERT_TRUE(test->Call(application, registered));
        id = registered.application_id();
        ASSERT_TRUE(first.Register(id));
        ASSERT_TRUE(second.Register(id));
        ASSERT_EQ(test->server->Command("stop"), "ok: stopping");
    }

    bool Unregister() {
        qv::dov::UnregisterDeviceApplication unregister;
        unregister.set_application_id(id);
        qv::dov::UnregisterDeviceApplication_Reply unregistered;
        return test->Call(unregister, unregistered);
    }

    DovliteTest* test;
    TestDevice first;
    TestDevice second;
    uint32_t id = 0;
};

TEST_F(Control, PruneTellsTheDeviceAndForgetsIt) {
    TestDevice device(this, "HeadPose");
    ASSERT_TRUE(device.Register());
    ASSERT_TRUE(device.RegisterChannels({{"HeadTransform", "Transform"}}));
    const int32_t prunedId = device.id;

    std::unique_ptr<AChannelMessage> event;
    std::string answer;
    // The device's subscription may still be on its way: prune, and prune again after registering anew.
    for (int attempt = 0; attempt < 100 && !event; ++attempt) {
        answer = server->Command("prune HeadPose");
        event = NextEvent(device.serverEvents, "qv.dov.DeviceUnregisteredEvent", 200);
        if (!event) {
            ASSERT_TRUE(device.Register());
        }
    }
    EXPECT_EQ(answer, "ok");
    ASSERT_NE(event, nullptr);
    qv::dov::DeviceUnregisteredEvent pruned;
    ASSERT_TRUE(context->DecodeMessage(event.get(), pruned));
    EXPECT_EQ(pruned.device_name(), "HeadPose");
    EXPECT_GE(pruned.device_id(), static_cast<uint32_t>(prunedId));

    EXPECT_EQ(server->CommandJson("devices").size(), 0u);
    EXPECT_EQ(server->Command("prune HeadPose"), "error: no registered device 'HeadPose'");
    qv::dov::GetChannelMappings_Reply mappings;
    ASSERT_TRUE(Call(qv::dov::GetChannelMappings(), mappings));
    EXPECT_EQ(mappings.mappings_size(), 0);

    // The pruned device comes back as the framework does it: same channels, same ids.
    const std::vector<int32_t> ids = device.channelIds;
    ASSERT_TRUE(device.Register());
    ASSERT_TRUE(device.RegisterChannels({{"HeadTransform", "Transform"}}));
    EXPECT_EQ(device.channelIds, ids);

    // The same through the server protocol's own request.
    qv::dov::PruneDevice prune;
    prune.set_device_name("HeadPose");
    qv::dov::PruneDevice_Reply done;
    qv::dov::PruneDevice_Error refused;
    ASSERT_TRUE(Call3(prune, done, refused));
    EXPECT_FALSE(refused.has_message());
    ASSERT_TRUE(Call3(prune, done, refused));
    EXPECT_EQ(refused.message(), "unknown device 'HeadPose'");
}

TEST_F(Control, MappingChangedAnnouncesTheChannelsDevicesAndKeepsTheTable) {
    TestDevice device(this, "Audio");
    ASSERT_TRUE(device.Register());
    ASSERT_TRUE(device.RegisterChannels({{"AudioOutputStatus", "Audio Output Status"}}));
    const Json::Value mappingsBefore = server->CommandJson("status")["mappings"];
    std::unique_ptr<AChannelMessage> event;
    // The device's subscription may still be on its way: announce until it hears one.
    for (int attempt = 0; attempt < 100 && !event; ++attempt) {
        ASSERT_EQ(server->Command("mapping-changed AudioOutputStatus Audio Speakers"), "ok");
        event = NextEvent(device.serverEvents, "qv.dov.ChannelMappingChangedEvent", 200);
    }
    ASSERT_NE(event, nullptr);
    qv::dov::ChannelMappingChangedEvent changed;
    ASSERT_TRUE(context->DecodeMessage(event.get(), changed));
    EXPECT_EQ(changed.channel_name(), "AudioOutputStatus");
    ASSERT_EQ(changed.device_names_size(), 2);
    EXPECT_EQ(changed.device_names(0), "Audio");
    EXPECT_EQ(changed.device_names(1), "Speakers");
    EXPECT_EQ(changed.previous_device_names_size(), 0);

    // No device at all: the channel is mapped to none.
    ASSERT_EQ(server->Command("mapping-changed AudioOutputStatus"), "ok");
    event = NextEvent(device.serverEvents, "qv.dov.ChannelMappingChangedEvent", 20000);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(context->DecodeMessage(event.get(), changed));
    EXPECT_EQ(changed.device_names_size(), 0);

    EXPECT_EQ(server->CommandJson("status")["mappings"], mappingsBefore) << "the announcement changes no mapping";
}

TEST_F(Control, StopNotifiesDevicesAnnouncesAndLeavesTheRegistry) {
    TestDevice device(this, "HeadPose");
    ASSERT_TRUE(device.Register());
    AMessagePipeEventListener* events = Listen(server->Addresses().events, "qv.dov.ServerStoppingEvent", "w");
    // The subscription has reached the server before the stop once a device event, asked for after it, arrives.
    events->Subscribe("qv.dov.DeviceEvent");
    qv::dov::SendSparseDeviceEvent probe;
    probe.set_device_id(device.id);
    probe.set_type_name("qv.sd.HeadposeResetEvent");
    probe.set_data(std::string("\x08\x01", 2));
    std::unique_ptr<AChannelMessage> probed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!probed && std::chrono::steady_clock::now() < deadline) {
        qv::dov::SendSparseDeviceEvent_Reply sent;
        ASSERT_TRUE(Call(probe, sent, device.client));
        probed = NextEvent(events, "qv.dov.DeviceEvent", 200);
    }
    ASSERT_NE(probed, nullptr);

    ASSERT_EQ(server->Command("stop"), "ok: stopping");
    bool timedOut = false;
    std::unique_ptr<AMessage> notify(device.requestServer->ReceiveNext(20000, &timedOut));
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->GetType(), "qv.sd.NotifyServerStopping");
    ASSERT_TRUE(MessageUtils::Send(device.requestServer, qv::sd::NotifyServerStopping_Reply(), 1000, nullptr));

    auto stopping = NextEvent(events, "qv.dov.ServerStoppingEvent");
    ASSERT_NE(stopping, nullptr);
    qv::dov::ServerStoppingEvent stoppingEvent;
    ASSERT_TRUE(context->DecodeMessage(stopping.get(), stoppingEvent));
    EXPECT_EQ(stoppingEvent.server_name(), server->Name());

    EXPECT_TRUE(server->Stop());  // already on its way out: waits for the clean exit
    EXPECT_EQ(server->ExitCode(), 0);
    EXPECT_FALSE(Listed(server->Name()));
    EXPECT_TRUE(server->WaitForTrace(DovliteFixture::Received("qv.sd.NotifyServerStopping.Reply"), 0));
}

// The stop as a device application meets it: one notice for the application, requests still answered while its
// devices and then the application leave, and the end as soon as they have.
TEST_F(Control, StopServesOnUntilTheApplicationAndItsDevicesLeft) {
    StoppingApplication application(this, "Second");
    ASSERT_NO_FATAL_FAILURE(application.Start("30000"));
    TestDevice& first = application.first;
    TestDevice& second = application.second;
    std::unique_ptr<AMessage> notice(first.requestServer->ReceiveNext(kWaitMs, nullptr));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->GetType(), "qv.sd.NotifyServerStopping");
    // The first device stops its application, and with it the second, which gets no notice of its own.
    EXPECT_EQ(std::unique_ptr<AMessage>(second.requestServer->ReceiveNext(300, nullptr)), nullptr);
    EXPECT_TRUE(second.Unregister());
    EXPECT_TRUE(first.Unregister());  // in place of an answer
    EXPECT_TRUE(qvtest::StaysTrueFor([&] { return server->IsRunning(); }, std::chrono::milliseconds(300)));
    EXPECT_TRUE(application.Unregister());
    EXPECT_TRUE(qvtest::WaitFor([&] { return !server->IsRunning(); }, std::chrono::milliseconds(20000)));
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(Listed(server->Name()));
    EXPECT_EQ(server->CountTrace(DovliteFixture::Sent("qv.sd.NotifyServerStopping")), 1u);
    EXPECT_EQ(server->CountTrace([](const Json::Value& r) {
        return r["note"] ==
               "First unregistered before answering "
               "qv.sd.NotifyServerStopping";
    }),
              1u);
    EXPECT_EQ(server->CountTrace([](const Json::Value& r) { return r["note"].asString().rfind("no answer", 0) == 0; }),
              0u);
}

// The devices' unregistrations come on connections of their own and unanswered, so the application's may be read
// first: the stop serves on until the application's devices have left as well, and names one that never does.
TEST_F(Control, StopWaitsForDevicesThatLeaveAfterTheirApplication) {
    for (const bool deviceLeaves : {true, false}) {
        SCOPED_TRACE(deviceLeaves);
        StoppingApplication application(this, "Late");
        ASSERT_NO_FATAL_FAILURE(application.Start(deviceLeaves ? "30000" : "500"));
        EXPECT_TRUE(application.first.Unregister());
        EXPECT_TRUE(application.Unregister());
        if (deviceLeaves) {
            EXPECT_TRUE(qvtest::StaysTrueFor([&] { return server->IsRunning(); }, std::chrono::milliseconds(300)));
            EXPECT_TRUE(application.second.Unregister());
        }
        EXPECT_TRUE(qvtest::WaitFor([&] { return !server->IsRunning(); }, std::chrono::milliseconds(20000)));
        EXPECT_TRUE(server->Stop());
        EXPECT_EQ(server->CountTrace(
                      [](const Json::Value& r) { return r["note"] == "device Late still registered at the stop"; }),
                  deviceLeaves ? 0u : 1u);
    }
}

TEST_F(Control, StopGivesUpOnASilentDeviceAfterTheStopTimeout) {
    ASSERT_TRUE(server->Stop());
    StartServer({"--stop-timeout", "200"});
    TestDevice device(this, "Silent");
    ASSERT_TRUE(device.Register());
    ASSERT_EQ(server->Command("stop"), "ok: stopping");
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(server->WaitForTrace(
        [](const Json::Value& r) { return r["note"] == "no answer to qv.sd.NotifyServerStopping from Silent"; }, 0));
    EXPECT_TRUE(server->WaitForTrace(DovliteFixture::Sent("qv.dov.ServerStoppingEvent"), 0));
}

TEST_F(Control, SignalAndKillServerRequestStopCleanly) {
    kill(server->Pid(), SIGTERM);
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(Listed(server->Name()));

    StartServer({});
    qv::dov::KillServer_Reply killed;
    ASSERT_TRUE(Call(qv::dov::KillServer(), killed));
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(Listed(server->Name()));
    EXPECT_TRUE(server->WaitForTrace([](const Json::Value& r) { return r["note"] == "stopped"; }, 0));
}

TEST_F(Control, AServerThatCrashedIsReplacedByTheNextOfItsName) {
    const std::string oldAddress = server->Addresses().address;
    server->Kill();
    EXPECT_TRUE(Listed(server->Name()));  // left behind
    StartServer({});
    ServerDescriptor entry;
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().FindServerByName(server->Name(), entry, 5000));
    EXPECT_EQ(entry.address.ToString(), server->Addresses().address);
    EXPECT_NE(entry.address.ToString(), oldAddress);
    std::vector<ServerDescriptor> entries;
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().GetServers(entries, 5000));
    EXPECT_EQ(entries.size(), 1u);
}

// A server started in place of a crashed one, with its name and ready file: whoever waits for the ready file reads it
// only once the registry holds the new server. The crashed server's file, left behind with its addresses, goes at the
// start, before the registry's entry of the crashed server is replaced: here while the test holds the registry, so
// that the new server cannot get that far. A running server's file stays.
TEST_F(Control, TheReadyFileOfAServerReplacingACrashedOneComesOnceTheRegistryHoldsIt) {
    const std::string readyFile = server->WorkDirectory() + "/ready.json";
    const std::string name = server->Name();
    server->Kill();
    ASSERT_NE(qvtest::ReadFile(readyFile), "") << "the crashed server's ready file is left";
    SharedMutex registry(std::string(ServerRegistry::kDefaultName) + ".mutex");
    ASSERT_TRUE(registry.Open());
    ASSERT_TRUE(registry.Lock(5000));
    Process next = ProcessFactory({DOVLITE_TEST_BINARY, "--name", name, "--ready-file", readyFile, "--no-stdin"})
                       .CaptureOutput()
                       .Spawn();
    const bool staleFileGone = qvtest::WaitFor([&] { return !std::filesystem::exists(readyFile); });
    registry.Unlock();
    EXPECT_TRUE(staleFileGone) << "the crashed server's ready file stays while the registry still names it";

    // The first ready file that can be read, as a script waiting for it reads it.
    Json::Value ready;
    std::ostringstream ignored;
    ASSERT_TRUE(qvtest::WaitFor([&] { return ParseJsonText(qvtest::ReadFile(readyFile), ready, ignored); }));
    EXPECT_EQ(ready["pid"].asInt64(), next.GetPid());
    ServerDescriptor entry;
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().FindServerByName(name, entry, 5000));
    EXPECT_EQ(entry.pid, static_cast<uint32_t>(next.GetPid()));
    EXPECT_EQ(entry.address.ToString(), ready["address"].asString());

    // A start refused while this server runs leaves its ready file alone.
    Process refused = ProcessFactory({DOVLITE_TEST_BINARY, "--name", name, "--ready-file", readyFile, "--no-stdin"})
                          .CaptureOutput()
                          .Spawn();
    EXPECT_EQ(refused.Wait(qvtest::ScaledWaitMs(10000)).code, 1);
    ASSERT_TRUE(ParseJsonText(qvtest::ReadFile(readyFile), ready, ignored));
    EXPECT_EQ(ready["pid"].asInt64(), next.GetPid());

    kill(next.GetPid(), SIGTERM);
    const ProcessResult result = next.Wait(qvtest::ScaledWaitMs(10000));
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0) << result.stdoutText << result.stderrText;
    EXPECT_FALSE(Listed(name));
}

TEST_F(Control, ASecondServerOfTheSameNameIsRefusedWhileTheFirstRuns) {
    DovliteFixture::Options options;
    options.name = server->Name();
    DovliteFixture second(options);
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_NE(second.LogText().find("'" + server->Name() + "' is already running in the server registry of HOME="),
              std::string::npos)
        << second.LogText();
    ServerDescriptor entry;
    ASSERT_TRUE(ServerRegistry::DefaultRegistryName().FindServerByName(server->Name(), entry, 5000));
    EXPECT_EQ(entry.pid, static_cast<uint32_t>(server->Pid()));
    EXPECT_TRUE(server->IsRunning());
}

TEST_F(Control, BadCommandsAreAnsweredNotObeyed) {
    const char* commands[] = {"",
                              "explode",
                              "prune",
                              "heartbeat maybe",
                              "fault",
                              "fault Ping",
                              "fault -n 0 Ping drop",
                              "fault -n x Ping drop",
                              "portable X",
                              "stop now",
                              "mapping-changed",
                              "clear-faults a b"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(server->Command(command).rfind("error: ", 0), 0u);
    }
    EXPECT_TRUE(server->IsRunning());
    EXPECT_NE(server->Command("help").find("prune DEVICE"), std::string::npos);
    const Json::Value status = server->CommandJson("status");
    EXPECT_EQ(status["name"], server->Name());
    EXPECT_EQ(status["faults"].size(), 0u);
}

// A fault for a request that never passes through the server (a device's own request) is kept but warned about.
TEST_F(Control, AFaultForARequestThatNeverPassesThroughTheServerIsWarnedAbout) {
    EXPECT_EQ(server->Command("fault Ping drop"), "ok");
    EXPECT_EQ(server->Command("fault qv.sd.KeyInput delay 10"), "ok");
    EXPECT_EQ(server->Command("fault -n 2 qv.sd.HeadposeGetPosition drop"),
              "ok (warning: no request of type qv.sd.HeadposeGetPosition passes through this server (requests to "
              "devices go straight to the device): the fault never applies)");
    EXPECT_EQ(server->CommandJson("status")["faults"].size(), 3u);
}

}  // namespace
// A full /dev/shm made the server die of SIGBUS while it created the registry mutex; now it says why and leaves.
TEST(Startup, FullSharedMemoryIsAnErrorNotASignal) {
    std::string whyNot;
    const auto run = qvtest::RunWithFullSharedMemory({DOVLITE_TEST_BINARY, "--no-stdin"}, whyNot);
    if (!run) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_TRUE(WIFEXITED(run->status)) << "ended by signal " << WTERMSIG(run->status) << ":\n" << run->output;
    EXPECT_NE(WEXITSTATUS(run->status), 0) << run->output;
    EXPECT_NE(run->output.find("No space left on device"), std::string::npos) << run->output;
}

}  // namespace dovtest
