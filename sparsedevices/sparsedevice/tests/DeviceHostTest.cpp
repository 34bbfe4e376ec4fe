// The device host: start handshake, failed and throwing builds, throwing updates, posted tasks and their budget,
// a stop request that does not wait.
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestDevice.h"
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

using qvtest::DovliteFixture;
using Host = SparseDeviceMule<FrameworkTestDevice>;

// Runs a device on its host's own thread against a server that is started anew for each test, and
// steers the device through a controls object shared with the test. A test starts the device,
// makes it fail or parks its thread in a gate task, then compares what the host reports with the
// log and the server's trace. The gate makes the timing repeatable: the device thread waits on a
// promise, so tasks and stop requests can be placed before it moves on. The server has to be up
// before the device starts, and the host stops before the server does.
class DeviceHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    void TearDown() override {
        // The host goes first, while the server can still take the device's unregistration. Tests
        // that have already stopped the host stop it here a second time.
        host.StopDevice();
        server.Stop();
    }

    // Posts a task that holds its task phase until `opened` is ready; returns once it runs on the device thread, so
    // that what is posted next piles up in the other queue.
    std::future<bool> PostGate(std::shared_future<void> opened) {
        // Shared with the task, because the task can outlive this call: if the wait below runs
        // out, the promise must still exist when the task starts at last.
        auto running = std::make_shared<std::promise<void>>();
        std::future<void> started = running->get_future();
        std::future<bool> gateTask = host.Async([opened, running]() {
            running->set_value();
            // If a test ends early without opening the gate, its promise is destroyed, which also
            // makes this future ready. The wait then returns, and TearDown does not hang on the
            // device thread.
            opened.wait();
            return true;
        });
        // EXPECT and not ASSERT: the ASSERT macros return without a value, so they do not compile
        // in a function that returns one.
        EXPECT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return gateTask;
    }

    DovliteFixture server;
    Host host;
    // Fields set here while the device runs change its behaviour from the test thread, such as
    // throwInUpdate below.
    std::shared_ptr<TestDeviceControls> controls = std::make_shared<TestDeviceControls>();
};

// A build that reports failure and one that throws must look alike to the caller: StartDevice
// returns false, the host is not running, and no exception comes out of the call.
TEST_F(DeviceHost, FailedOrThrowingBuildsAreFailedStarts) {
    {
        qvtest::LogCapture log(kLogLevelVerbose);
        // Init calls are counted from 1, so this fails the very first one.
        controls->failInitOnCall = 1;
        EXPECT_FALSE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, controls));
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to initialize sparse device"));
        EXPECT_TRUE(log.Has(kLogLevelError, "Unable the build the sparse device."));
        EXPECT_FALSE(host.IsRunning());
        EXPECT_EQ(host.GetDeviceDescriptor(), nullptr);
        // Emptied so that the two lines expected next can only come from StopDevice: the thread of
        // a failed start still has to be joined.
        log.Clear();
        host.StopDevice();
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "Joining thread..."));
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "Joined!"));
    }
    {
        qvtest::LogCapture log(kLogLevelError);
        // A new controls object, so that the failure set up for the first case has no part in this
        // one.
        auto throwing = std::make_shared<TestDeviceControls>();
        throwing->throwInInit = true;
        EXPECT_FALSE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, throwing));
        EXPECT_TRUE(log.Mentions("test device refuses to build"));
        EXPECT_FALSE(host.IsRunning());
    }
    // The host is usable again afterwards.
    EXPECT_TRUE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr,
                                 controls = std::make_shared<TestDeviceControls>()));
    // ASSERT, because the next line reads through the pointer. The descriptor was null after the
    // failed build and is there again after a good one.
    ASSERT_NE(host.GetDeviceDescriptor(), nullptr);
    EXPECT_EQ(host.GetDeviceDescriptor()->name, "HostDevice");
}

// The exception is thrown on the device thread, where an uncaught one would end the whole test
// program through std::terminate.
TEST_F(DeviceHost, AnUpdateThatThrowsEndsTheDeviceNotTheProcess) {
    qvtest::LogCapture log(kLogLevelError);
    ASSERT_TRUE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, controls));
    controls->throwInUpdate = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The throw comes at some later pass, about 33 ms apart at 30 updates per second, so the state
    // is polled with a 5 s ceiling.
    while (host.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(host.IsRunning());
    EXPECT_TRUE(log.Mentions("test device update failed"));
    // A device that ended through an exception must still give its registration back to the
    // server.
    host.StopDevice();
    EXPECT_TRUE(server.WaitForTrace(DovliteFixture::Received("qv.dov.UnregisterSparseDevice"), 5000));
}

TEST_F(DeviceHost, PostedTasksRunOnTheDeviceThreadWithinTheirBudget) {
    ASSERT_TRUE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, controls));
    // A gate task holds one task phase while the twenty tasks pile up in the other queue.
    std::promise<void> gate;
    std::future<bool> gateTask = PostGate(gate.get_future().share());

    // Starts before the gate opens, so the pass that runs out of budget cannot write its line
    // unseen.
    qvtest::LogCapture log(kLogLevelVerbose);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(host.Async([caller]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::this_thread::get_id() != caller;
        }));
    }
    gate.set_value();
    for (auto& task : tasks) {
        ASSERT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(task.get());
    }
    EXPECT_TRUE(gateTask.get());

    // The first phase over the twenty starts tasks for 32 ms and leaves the rest to later passes. Each task takes at
    // least 10 ms, so at most four start within the budget (16 left when the clock is kind) and at least the first
    // does, however slowly a loaded machine runs them.
    int left = -1;
    const std::regex pattern("([0-9]+) tasks haven't been finished");
    for (const auto& entry : log.Records()) {
        std::smatch match;
        // Takes the first such line only; later passes would report fewer tasks left.
        if (left < 0 && std::regex_match(entry.message, match, pattern)) {
            left = std::stoi(match[1]);
        }
    }
    // If no line was found, left is still -1 and fails here, so at least one pass must have run
    // out of budget. Four started tasks leave 20 - 4 = 16, a single one leaves 19.
    EXPECT_GE(left, 16);
    EXPECT_LE(left, 19);
}

TEST_F(DeviceHost, AStopRequestDoesNotWaitForTheDeviceThread) {
    ASSERT_TRUE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, controls));
    // The device thread is held in a task while the stop is asked for.
    std::promise<void> gate;
    std::future<bool> gateTask = PostGate(gate.get_future().share());
    // A call that waited for the device thread would never return here, because the gate is opened
    // only further down.
    host.RequestStop();
    EXPECT_FALSE(host.IsRunning());
    // The device thread still sits in the gate task, so it cannot have unregistered yet.
    EXPECT_EQ(server.CountTrace(DovliteFixture::Received("qv.dov.UnregisterSparseDevice")), 0u);
    gate.set_value();
    // Comes after the gate is opened, since this call does wait for the device thread.
    host.StopDevice();
    EXPECT_TRUE(gateTask.get());
    EXPECT_TRUE(server.WaitForTrace(DovliteFixture::Received("qv.dov.UnregisterSparseDevice"), 5000));
}

TEST_F(DeviceHost, TasksLeftAtStopRunBeforeStopReturnsAndLaterOnesRunInline) {
    ASSERT_TRUE(host.StartDevice(frameworktest::MakeEntry("HostDevice", 30.0f), nullptr, controls));
    std::promise<void> gate;
    std::future<bool> gateTask = PostGate(gate.get_future().share());
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(host.Async([]() { return true; }));
    }
    // StopDevice blocks until the device thread is done, and this thread is needed to open the
    // gate, so the stop runs on a thread of its own.
    std::thread stopper([this]() { host.StopDevice(); });
    // Makes sure the stop has begun before the gate opens; otherwise the five tasks could run as
    // ordinary work and prove nothing about stopping.
    EXPECT_TRUE(qvtest::WaitFor([this]() { return !host.IsRunning(); }, std::chrono::seconds(30)));
    gate.set_value();
    stopper.join();
    for (auto& task : tasks) {
        // A wait of zero seconds only looks: the tasks must already be finished when StopDevice
        // returns.
        EXPECT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }

    qvtest::LogCapture log(kLogLevelWarning);
    const std::thread::id caller = std::this_thread::get_id();
    std::future<bool> inline_ = host.Async([caller]() { return std::this_thread::get_id() == caller; });
    // Ready without waiting, so the task ran inside Async itself, on the calling thread.
    ASSERT_EQ(inline_.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(inline_.get());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "The device is shutting down..."));
}

// Names must match exactly: another case or a trailing space gives Generic, as does the empty
// text. In the other direction, a number without a name also gives Generic.
TEST(SparseDeviceType, NamesAndValues) {
    struct Case {
        const char* text;
        SparseDeviceType type;
    };
    const Case cases[] = {{"Headpose", SparseDeviceType::Headpose},
                          {"headpose", SparseDeviceType::Generic},
                          {"", SparseDeviceType::Generic},
                          {"Shim", SparseDeviceType::Shim},
                          {"VirtualRoomPeripheral", SparseDeviceType::VirtualRoomPeripheral},
                          {"Headpose ", SparseDeviceType::Generic}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(StringToSparseDeviceType(row.text), row.type);
    }
    EXPECT_EQ(SparseDeviceTypeToString(SparseDeviceType::EyeTracking), "EyeTracking");
    EXPECT_EQ(SparseDeviceTypeToString(static_cast<SparseDeviceType>(21)), "Generic");
    EXPECT_EQ(SparseDeviceTypeToString(static_cast<SparseDeviceType>(-1)), "Generic");
}

}  // namespace
