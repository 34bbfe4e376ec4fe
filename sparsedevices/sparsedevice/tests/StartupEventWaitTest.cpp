// The start-up event wait: devices built and updated on the test thread, and a host with the wait option, wait for
// the server's registration events, which other devices started on their hosts provoke.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "messaging/include/EventDispatcher.h"
#include "sparsedevices/sparsedevice/UpdateDevicesAndDetectEvents.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"
#include "vdsevents.pb.h"

namespace {

using qvtest::DovliteFixture;
using Host = SparseDeviceMule<FrameworkTestDevice>;
using Clock = std::chrono::steady_clock;

// The tests learn what the wait took in through this log text alone, so it has to stay in step
// with the message the wait logs.
constexpr const char* kSawRegistration = "Saw event qv.dov.DeviceRegisteredEvent";

// The cast truncates: 299.9 ms counts as 299, so a lower bound of 300 holds only once 300 full
// milliseconds have passed. The steady clock keeps the measure free of changes to the system time.
int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Two kinds of device meet here. Those in `devices` run on the test thread and take in events only
// while something calls their Update; the one on `other` updates itself on the host's own thread,
// so its registration goes out while the test thread is busy waiting.
class StartupEventWait : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here skips the test body but not TearDown, which copes with a host that
        // was never started: StopDevice joins a thread only if there is one.
        ASSERT_TRUE(server.Start(&error)) << error;
    }

    void TearDown() override {
        // Devices and the host's thread go before the server, so that none of them is still
        // running against a stopped one. The map keeps its raw pointers past this point, but
        // nothing follows them any more.
        devices.clear();  // on this thread, which built them
        other.StopDevice();
        server.Stop();
    }

    // A device owned by the test thread; its own registration event is drained, so that only the events the test
    // provokes arrive later.
    FrameworkTestDevice* BuildDevice(const std::string& name, std::shared_ptr<TestDeviceControls> controls = nullptr) {
        if (!controls)
            controls = std::make_shared<TestDeviceControls>();
        std::unique_ptr<FrameworkTestDevice> device =
            BuildInitedDevice<FrameworkTestDevice>(frameworktest::MakeEntry(name, 100.0f), nullptr, controls);
        if (!device)
            return nullptr;
        // The address stays valid after the move and when the vector grows, because the vector
        // moves the owning pointers and not the devices.
        FrameworkTestDevice* raw = device.get();
        devices.push_back(std::move(device));
        // The count is shared between the handler, which captures its own reference, and the map,
        // through which a test reads and resets it.
        auto seen = std::make_shared<int>(0);
        raw->GetEventDispatcher()->AddHandler(qv::dov::DeviceRegisteredEvent().GetTypeName(),
                                              [seen](AMessage*) { return ++*seen, true; });
        registrationsSeen[raw] = seen;
        const Clock::time_point start = Clock::now();
        // The handler runs from within Update, so the count can change only while this loop turns.
        // The limit of one second keeps a missing registration from hanging the test.
        while (*seen == 0 && MillisecondsSince(start) < 1000) {
            raw->Update();
        }
        *seen = 0;
        return raw;
    }

    // Starts (or restarts) the other device on its host: the server announces its registration to every device.
    void ProvokeRegistration(const std::string& name) {
        // StartDevice first stops and joins the previous device, so one host serves one provoker
        // after another. A failed assertion leaves just this helper; the calling test goes on.
        ASSERT_TRUE(
            other.StartDevice(frameworktest::MakeEntry(name, 30.0f), nullptr, std::make_shared<TestDeviceControls>()));
    }

    DovliteFixture server;
    Host other;
    std::vector<std::unique_ptr<FrameworkTestDevice>> devices;
    // Keyed by the pointer that BuildDevice returned. Tests reset a count through the pointer and
    // must not replace it, or the handler would go on counting in the old one.
    std::map<FrameworkTestDevice*, std::shared_ptr<int>> registrationsSeen;
};

TEST_F(StartupEventWait, EmptyListSucceedsAtOnce) {
    qvtest::LogCapture log(kLogLevelVerbose);
    std::vector<SparseDevice*> none;
    // The missing "Waiting" message, not a clock, shows that the call returned before any waiting
    // began.
    EXPECT_TRUE(UpdateDevicesAndDetectEvents(none, 15000, 1000));
    EXPECT_TRUE(log.Has(kLogLevelWarning, "No devices in list"));
    EXPECT_FALSE(log.Has(kLogLevelVerbose, "Waiting to see events before considering the device initialized"));
}

TEST_F(StartupEventWait, SeenRegistrationThenAQuietPeriod) {
    FrameworkTestDevice* waiting = BuildDevice("Waiting1");
    ASSERT_NE(waiting, nullptr);

    struct Case {
        std::string provoker;
        int64_t timeoutMs;
        int64_t quietMs;
        // A lower bound alone is checked, since a busy machine may stretch the wait by any amount.
        int64_t leastMs;  // the wait cannot end before a quiet period after the event
    };
    // In the third row the quiet period becomes 2000 / 4 = 500 ms, hence its least time of 500.
    const Case cases[] = {
        {"Provoker1", 5000, 300, 300},
        // The time-out no longer counts once the event was seen: the quiet period outlasts it.
        {"Provoker2", 200, 700, 700},
        // The largest value means a quarter of the time-out.
        {"Provoker3", 2000, std::numeric_limits<int64_t>::max(), 500},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.provoker);
        qvtest::LogCapture log(kLogLevelVerbose);
        // Nothing updates the waiting device between this call and the wait, so the event is still
        // pending when the wait begins and is handled inside it.
        ProvokeRegistration(row.provoker);
        std::vector<SparseDevice*> list{waiting};
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(UpdateDevicesAndDetectEvents(list, row.timeoutMs, row.quietMs));
        EXPECT_GE(MillisecondsSince(start), row.leastMs);
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "Waiting to see events before considering the device initialized"));
        EXPECT_TRUE(log.Has(kLogLevelVerbose, kSawRegistration)) << log.Dump();
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
    }
}

TEST_F(StartupEventWait, EachLaterRegistrationStartsTheQuietPeriodAgain) {
    FrameworkTestDevice* waiting = BuildDevice("Waiting1");
    ASSERT_NE(waiting, nullptr);
    // Done before the second thread exists, so the two threads do not use the host `other` at the
    // same time.
    ProvokeRegistration("Provoker1");
    qvtest::LogCapture log(kLogLevelVerbose);
    const Clock::time_point start = Clock::now();
    Clock::time_point secondStarted;
    // The second registration comes after at least 300 ms: past the time-out of 200 but well
    // within the first quiet period of 1500. Without a restart of that period the wait would end
    // some 300 ms too early for the checks below.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        secondStarted = Clock::now();
        ProvokeRegistration("Provoker2");  // its registration comes while the first quiet period runs
    });
    std::vector<SparseDevice*> list{waiting};
    // The result is kept and checked after the join, because leaving the test with the thread
    // still joinable would end the process. The end time is taken before the join so that the join
    // does not count.
    const bool result = UpdateDevicesAndDetectEvents(list, 200, 1500);
    const Clock::time_point end = Clock::now();
    later.join();
    EXPECT_TRUE(result);
    ASSERT_EQ(log.Count(kLogLevelVerbose, kSawRegistration), 2) << log.Dump();
    // `secondStarted` was written by the other thread and may be read here because of the join. It
    // was taken before the provoker started, so the event came later still and the bound holds.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(end - secondStarted).count(), 1500);
    // The sleep of 300 ms plus a full quiet period of 1500 gives 1800.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count(), 1800);
}

TEST_F(StartupEventWait, AHostWithTheWaitOptionReportsItsDeviceStartedAfterTheWait) {
    Host waitingHost;
    // Has to come before StartDevice, whose new thread reads this plain flag right after the
    // build.
    waitingHost.SetWaitForEvents(true);
    qvtest::LogCapture log(kLogLevelVerbose);
    // Once the device reported itself to the server, and so waits, another device registers.
    std::thread provoker([&] {
        // StartDevice blocks until the wait is over, so the provoking must come from a second
        // thread. Its limit of 10000 ms lies below the host's own time-out of 15000, which leaves
        // time for the registration to arrive.
        if (server.WaitForTrace(DovliteFixture::Received("qv.dov.ReportSparseDeviceInitialized"), 10000)) {
            ProvokeRegistration("Provoker1");
        }
    });
    const bool started = waitingHost.StartDevice(frameworktest::MakeEntry("Hosted1", 100.0f), nullptr,
                                                 std::make_shared<TestDeviceControls>());
    provoker.join();
    // The host ignores the result of the wait, so this would be true after a time-out as well; the
    // log checks below are what prove that the event was seen.
    EXPECT_TRUE(started);
    EXPECT_TRUE(waitingHost.IsRunning());
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Waiting to see events before considering the device initialized"));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kSawRegistration));
    EXPECT_EQ(log.Count(kLogLevelWarning, "Failed to see any expected events"), 0);
    waitingHost.StopDevice();
}

TEST_F(StartupEventWait, NoRegistrationTimesOut) {
    FrameworkTestDevice* waiting = BuildDevice("Waiting1");
    ASSERT_NE(waiting, nullptr);
    qvtest::LogCapture log(kLogLevelVerbose);
    std::vector<SparseDevice*> list{waiting};
    const Clock::time_point start = Clock::now();
    // BuildDevice used up the device's own registration and `other` is not started here, so no
    // event is due and the full 400 ms must pass.
    EXPECT_FALSE(UpdateDevicesAndDetectEvents(list, 400, 100));
    EXPECT_GE(MillisecondsSince(start), 400);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Failed to see any expected events"));
    EXPECT_FALSE(log.Mentions(kSawRegistration));
}

TEST_F(StartupEventWait, AFailedUpdateEndsTheWaitInThatPass) {
    auto failing = std::make_shared<TestDeviceControls>();
    auto healthy = std::make_shared<TestDeviceControls>();
    FrameworkTestDevice* first = BuildDevice("Failing1", failing);
    FrameworkTestDevice* second = BuildDevice("Healthy2", healthy);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Set only now, because BuildDevice needs working updates to drain the registration.
    failing->failUpdate = true;
    // Draining has already run an unknown number of updates, so the checks compare with these
    // counts and not with zero.
    const int failingBefore = failing->updates.load();
    const int healthyBefore = healthy->updates.load();

    qvtest::LogCapture log(kLogLevelVerbose);
    // The order matters: the failing device comes first, so an unchanged count of the second shows
    // that the pass stopped at the failure.
    std::vector<SparseDevice*> list{first, second};
    EXPECT_FALSE(UpdateDevicesAndDetectEvents(list, 5000, 100));
    EXPECT_EQ(failing->updates.load(), failingBefore + 1);
    EXPECT_EQ(healthy->updates.load(), healthyBefore);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

TEST_F(StartupEventWait, NoHandlerIsLeftAfterTheWait) {
    FrameworkTestDevice* first = BuildDevice("Waiting1");
    FrameworkTestDevice* second = BuildDevice("Waiting2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    {
        ProvokeRegistration("Provoker1");
        std::vector<SparseDevice*> list{first, second};
        ASSERT_TRUE(UpdateDevicesAndDetectEvents(list, 5000, 200));
    }

    // A later registration reaches the devices' own handlers only; a handler of the finished wait would run on a
    // tracker that no longer exists.
    qvtest::LogCapture log(kLogLevelVerbose);
    *registrationsSeen[first] = 0;
    *registrationsSeen[second] = 0;
    // The counts were reset just before, since the devices' own handlers may have counted the
    // first provoker during the wait.
    ProvokeRegistration("Provoker2");
    const Clock::time_point start = Clock::now();
    // Both devices must be seen to receive the event; otherwise the missing log text at the end
    // would prove nothing.
    while ((*registrationsSeen[first] == 0 || *registrationsSeen[second] == 0) && MillisecondsSince(start) < 5000) {
        first->Update();
        second->Update();
    }
    EXPECT_GT(*registrationsSeen[first], 0);
    EXPECT_GT(*registrationsSeen[second], 0);
    EXPECT_FALSE(log.Mentions(kSawRegistration));
}

TEST_F(StartupEventWait, AnUnboundedTimeOutStillWaitsForTheEvent) {
    // A time-out too large to count in nanoseconds must not wrap into one that has already passed.
    auto controls = std::make_shared<TestDeviceControls>();
    FrameworkTestDevice* waiting = BuildDevice("Waiting1", controls);
    ASSERT_NE(waiting, nullptr);
    ProvokeRegistration("Provoker1");
    qvtest::LogCapture log(kLogLevelVerbose);
    std::vector<SparseDevice*> list{waiting};
    // The quiet period of 100 ms ends this wait once the event is seen. A time-out that wrapped
    // into the past would show up as a false result.
    EXPECT_TRUE(UpdateDevicesAndDetectEvents(list, std::numeric_limits<int64_t>::max(), 100));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kSawRegistration));
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

}  // namespace
