// The client stand-in against the stand-in server and a graphics view device of the test's own, which answers the
// graphics requests as the real device does and reads every announced frame back with the package reader: the
// package carries the colour (and depth) entry as the default serializer describes an image, tagged with the
// contract, and its pixels show the contract id in each eye.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/testing/AnsweringProcess.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "tools/clientlite/FrameClient.h"
#include "tools/clientlite/tests/TestGraphicsDevice.h"

namespace clientlite {
namespace {

using FrameClientTest = standin::StandInDeviceTest;
using standin::kWaitMs;
using standin::ReceivedFrame;

// The device's answers to one client's contract requests, in order, and the first that shows another client's
// contracts (none: -1). Answers are {return code, contract id}: 0 new, 1 pending, 2 refused frame, 3 new after a
// time-out, 4 failed.
struct ContractCase {
    const char* name;
    std::vector<std::pair<int, uint64_t>> answers;
    int takenAt;
};

const ContractCase kContractCases[] = {
    {"one client's contracts follow one another", {{0, 1}, {1, 1}, {0, 2}, {2, 2}, {3, 3}, {1, 3}, {4, 0}, {0, 4}}, -1},
    {"the device's resume starts its count again", {{0, 1}, {0, 2}, {1, 0}, {3, 1}, {0, 2}}, -1},
    {"another client's CreateClient starts the count again", {{0, 1}, {0, 2}, {0, 3}, {0, 1}}, 3},
    {"the active contract is below this client's last", {{0, 1}, {0, 2}, {0, 3}, {1, 2}}, 3},
    {"contracts started for another client in between", {{0, 1}, {0, 2}, {1, 3}, {1, 3}, {0, 4}}, 4},
    {"several numbers skipped after a time-out", {{0, 1}, {0, 2}, {3, 5}}, 2},
    // A client that took the graphics client over meets the contract its predecessor left unanswered, at its start
    // or later; a second such contract is another client's.
    {"before the first contract nothing is judged", {{1, 7}, {1, 7}, {3, 9}, {0, 10}}, -1},
    {"one contract left unanswered by a replaced client passes", {{0, 1}, {1, 2}, {3, 3}, {0, 4}}, -1},
    {"a second one does not", {{0, 1}, {1, 2}, {3, 3}, {0, 4}, {1, 5}, {3, 6}}, 5},
};

TEST(ContractWatchTest, TellsAnotherClientsContractsFromTheDevicesCount) {
    for (const ContractCase& test : kContractCases) {
        SCOPED_TRACE(test.name);
        ContractWatch watch;
        int takenAt = -1;
        std::string why;
        for (size_t index = 0; index < test.answers.size() && takenAt < 0; ++index) {
            Contract answer;
            answer.returnCode = test.answers[index].first;
            answer.id = test.answers[index].second;
            if (!watch.StillOurs(answer, why))
                takenAt = static_cast<int>(index);
        }
        EXPECT_EQ(takenAt, test.takenAt) << why;
    }
    ContractWatch watch;
    std::string why;
    for (uint64_t id : {1, 2, 3})
        ASSERT_TRUE(watch.StillOurs(Contract{0, 0, id}, why));
    EXPECT_FALSE(watch.StillOurs(Contract{0, 0, 1}, why));
    EXPECT_EQ(why, "contract 1 came after this client's contract 3");
}

TEST_F(FrameClientTest, EachContractGetsOnePackageDescribedAsTheDefaultSerializerDoesAndTaggedWithIt) {
    ClientOptions options;
    options.frames = 3;
    options.rateHz = 100;
    options.depth = true;
    options.quiet = true;
    FrameClient client(options);
    std::vector<uint64_t> announced;
    client.SetFrameHook([&](const FrameClient::FrameTimes& times) { announced.push_back(times.contractId); });
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(client.Run(stop, error)) << error;
    client.Close();
    EXPECT_EQ(announced, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(client.Summary().ToString().substr(0, 39), "frames=3 contracts=1..3 timed_out=0 wai");

    std::vector<ReceivedFrame> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((frames = device->Frames()).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frames.size(), 3u);
    uint64_t colourLow = 0;
    for (size_t index = 0; index < frames.size(); ++index) {
        const ReceivedFrame& frame = frames[index];
        SCOPED_TRACE(index);
        ASSERT_TRUE(frame.read);
        EXPECT_EQ(frame.contractId, index + 1);
        ASSERT_EQ(frame.descriptions.size(), 2u);
        const qv::rss::SharedResource& colour = frame.descriptions[0];
        EXPECT_EQ(colour.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8SRGB);
        EXPECT_EQ(colour.surface_info().width(), 1280);
        EXPECT_EQ(colour.surface_info().height(), 960);
        EXPECT_EQ(colour.surface_info().layers(), 2);
        EXPECT_EQ(colour.serializer().type(), qv::rss::ResourceSerializerType_Default);
        EXPECT_EQ(colour.context().contract_info().contract_id(), index + 1);
        EXPECT_EQ(frame.sizes[0], 1280u * 960u * 4u * 2u);
        const qv::rss::SharedResource& depth = frame.descriptions[1];
        EXPECT_EQ(depth.surface_info().format(), qv::rss::SurfaceResourceFormat_D32Float);
        EXPECT_EQ(depth.context().contract_info().contract_id(), index + 1);
        EXPECT_EQ(frame.sizes[1], 1280u * 960u * 4u * 2u);
        // The surfaces keep their ids from frame to frame.
        if (index == 0)
            colourLow = colour.uuid_low();
        EXPECT_EQ(colour.uuid_low(), colourLow);
        EXPECT_NE(colour.uuid_low(), depth.uuid_low());
        ASSERT_TRUE(frame.left && frame.right);
        EXPECT_EQ(frame.left->eye, 0u);
        EXPECT_EQ(frame.right->eye, 1u);
        EXPECT_EQ(frame.left->id, index + 1);
        EXPECT_EQ(frame.right->id, index + 1);
    }
}

TEST_F(FrameClientTest, ATagOffsetTagsTheFramesWithAnotherId) {
    ClientOptions options;
    options.frames = 1;
    options.tagOffset = 1000;
    options.quiet = true;
    FrameClient client(options);
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(client.Run(stop, error)) << error;
    std::vector<ReceivedFrame> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((frames = device->Frames()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].descriptions.size(), 1u);
    EXPECT_EQ(frames[0].descriptions[0].context().contract_info().contract_id(), 1001u);
    ASSERT_TRUE(frames[0].left);
    EXPECT_EQ(frames[0].left->id, 1001u);
}

TEST_F(FrameClientTest, AnUnknownDeviceNameIsReportedAfterTheWait) {
    ClientOptions options;
    options.device = "NoSuchDevice";
    options.waitMs = 500;
    FrameClient client(options);
    std::string error;
    EXPECT_FALSE(client.Start(error));
    EXPECT_NE(error.find("no graphics view device named 'NoSuchDevice'"), std::string::npos) << error;
}

// A writer killed while it held the lock of the frame-buffer channel's block (a client killed in the middle of a
// package) leaves the lock abandoned. The next client's first write meets that once: the lock is free again and the
// writer rewrites the whole package anyway, so it takes the lock once more and goes on, with one warning.
TEST_F(FrameClientTest, AWriterKilledHoldingTheFrameBufferLockCostsTheNextClientOneWarning) {
    ClientOptions options;
    options.frames = 1;
    options.quiet = true;
    std::string error;
    const std::atomic<bool> stop{false};
    {
        FrameClient first(options);  // the channel's block is there from now on
        ASSERT_TRUE(first.Start(error) && first.Run(stop, error)) << error;
        first.Close();
    }
    qvtest::AnsweringProcess holder(FRAMEBUFFER_HOLDER_PATH, {});
    ASSERT_EQ(holder.Answer(), "holding");
    holder.Kill();
    holder.Wait();

    qvtest::LogCapture log(kLogLevelWarning);
    options.frames = 3;
    FrameClient next(options);
    ASSERT_TRUE(next.Start(error)) << error;
    EXPECT_TRUE(next.Run(stop, error)) << error << log.Dump();
    next.Close();
    EXPECT_EQ(next.Summary().frames, 3u);
    EXPECT_EQ(log.CountMentions("was abandoned"), 1) << log.Dump();
    EXPECT_EQ(WaitForFrames(4).size(), 4u) << "the first client's frame and the next one's three";
}

// Runs the client on a thread of its own; the test changes the device or the server meanwhile.
class RunningClient {
public:
    explicit RunningClient(ClientOptions options) : client(std::move(options)) {
        client.StopOn(stop);
        thread = std::thread([this] {
            ok = client.Start(error) && client.Run(stop, error);
            client.Close();
            done = true;
        });
    }
    ~RunningClient() {
        stop = true;
        thread.join();
    }
    // Whether the run ended within the ceiling.
    bool Ended(std::chrono::milliseconds ceiling) {
        const auto deadline = std::chrono::steady_clock::now() + ceiling;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done;
    }

    FrameClient client;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
    std::thread thread;
};

ClientOptions PatientClient() {
    ClientOptions options;
    options.quiet = true;
    options.rateHz = 100;
    options.waitMs = 60000;  // longer than any ceiling below: only the stop, the limit or a peer gone end a wait
    return options;
}

// A wait for an answer that does not come ends at once on the stop request or at the end of the run (a normal end),
// and when the device leaves the server (a failure that names it), each long before the request's own time-out.
TEST_F(FrameClientTest, AStopEndsAWaitForAnAnswer) {
    RunningClient running(PatientClient());
    ASSERT_FALSE(WaitForFrames(1).empty());
    device->answering = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running.stop = true;
    ASSERT_TRUE(running.Ended(std::chrono::milliseconds(qvtest::ScaledWaitMs(15000))));
    EXPECT_TRUE(running.ok) << running.error;
}

TEST_F(FrameClientTest, TheTimeLimitEndsAWaitForAnAnswer) {
    ClientOptions options = PatientClient();
    options.seconds = 2;
    RunningClient running(options);
    ASSERT_FALSE(WaitForFrames(1).empty());
    device->answering = false;
    ASSERT_TRUE(running.Ended(std::chrono::milliseconds(qvtest::ScaledWaitMs(15000))));
    EXPECT_TRUE(running.ok) << running.error;
}

TEST_F(FrameClientTest, ADeviceGoneEndsAWaitForAnAnswerWithAFailure) {
    RunningClient running(PatientClient());
    ASSERT_FALSE(WaitForFrames(1).empty());
    device->answering = false;
    EXPECT_EQ(server.Command("prune GraphicsViewSparseDevice"), "ok");
    ASSERT_TRUE(running.Ended(std::chrono::milliseconds(qvtest::ScaledWaitMs(15000))));
    EXPECT_FALSE(running.ok);
    EXPECT_NE(running.error.find("GraphicsViewSparseDevice is gone (the server no longer lists it)"), std::string::npos)
        << running.error;
}

// The device answers that the frame is not taken yet (a program without its window never takes one): the client
// says so, and gives up after its wait time, failing.
TEST_F(FrameClientTest, AFrameNeverTakenFailsTheRunAfterTheWaitTime) {
    device->takingFrames = false;
    ClientOptions options = PatientClient();
    options.waitMs = 1500;
    RunningClient running(options);
    ASSERT_TRUE(running.Ended(std::chrono::milliseconds(qvtest::ScaledWaitMs(15000))));
    EXPECT_FALSE(running.ok);
    EXPECT_NE(running.error.find("GraphicsViewSparseDevice took no frame for "), std::string::npos) << running.error;
    EXPECT_EQ(running.client.Summary().frames, 1u);
    EXPECT_GT(running.client.Summary().waited, 0u);
}

// The server gone mid-stream (killed: it leaves no answer and no unregistration) fails the run instead of ending it
// as if it had run to its end.
TEST_F(FrameClientTest, TheServerGoneMidStreamFailsTheRun) {
    RunningClient running(PatientClient());
    ASSERT_FALSE(WaitForFrames(2).empty());
    server.Kill();
    ASSERT_TRUE(running.Ended(std::chrono::milliseconds(qvtest::ScaledWaitMs(15000))));
    EXPECT_FALSE(running.ok);
    EXPECT_NE(running.error.find("the server"), std::string::npos) << running.error;
}

}  // namespace
}  // namespace clientlite
