// The resource viewer over a transport with stand-in links and serializers: what Sync receives and keeps ready, in
// which order, for how long, and what a failed send leaves behind.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/testing/NullRenderDeviceContext.h"
#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/ResourceViewer.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qvtest::FakeDescription;
using qvtest::FakeLink;

// Drives a resource viewer through whole Sync passes, with fake links in place of a real transport
// and a clock that moves only when a test moves it. The tests queue packages in a link's state,
// call Sync, then read the ready list and what the link recorded. The links and the builder move
// into the viewer's transport, so the fixture keeps shared pointers to the link states and a plain
// pointer to the builder. A fence and a context that report failure reach the error paths of
// waiting and submitting. Link state is written under its mutex.
class FailingFence : public qv::graphics::DriverInterface::FenceResource {
public:
    uint64_t GetNativeHandle() const override { return 0; }
    bool Release() override { return true; }
    bool Wait() override { return false; }
};

// A context whose submissions fail (a lost device, a semaphore that another process keeps), until told otherwise.
class FailingFlushContext : public qvtest::NullRenderDeviceContext {
public:
    // The viewer is given a shared pointer to this context, so a test can change the outcome
    // between two Sync calls by setting this flag.
    bool flushSucceeds = false;
    bool Flush(std::shared_ptr<qv::graphics::DriverInterface::FenceResource>,
               const qv::graphics::DriverInterface::SemaphoreSet&) override {
        return flushSucceeds;
    }
};

class ResourceViewerTest : public ::testing::Test {
protected:
    // The pointers to the fakes have to be taken before the moves: afterwards the local unique
    // pointers are null and the transport owns the objects. A failed assertion here makes the test
    // body not run at all.
    void SetUp() override {
        auto dov = std::make_unique<FakeLink>("dov");
        auto file = std::make_unique<FakeLink>("file");
        dovState = dov->state;
        fileState = file->state;
        std::vector<std::unique_ptr<rss::Link>> links;
        links.push_back(std::move(dov));
        links.push_back(std::move(file));
        auto transport = std::make_unique<rss::Transport>();
        auto ownedBuilder = std::make_unique<qvtest::FakeBuilder>();
        builder = ownedBuilder.get();
        ASSERT_TRUE(transport->Init(std::move(links), std::move(ownedBuilder)));
        ASSERT_TRUE(viewer.Init(renderContext, std::move(transport)));
    }

    // Queues one package for the "dov" link: one entry per id, tagged with the contract.
    void QueuePackage(const std::vector<Uuid>& ids, uint64_t contractId) {
        // Each entry gets the same four payload bytes, since these tests tell packages apart by
        // contract id and not by content. The package is built first, so the lock is held only for
        // the push.
        std::vector<FakeLink::OwnedEntry> package;
        for (const Uuid& id : ids) {
            package.push_back({FakeDescription(id, qv::rss::ResourceSerializerType_Default, contractId),
                               std::vector<uint8_t>(4, 0x11)});
        }
        std::lock_guard<std::mutex> lock(dovState->mutex);
        dovState->queued.push_back(std::move(package));
    }

    // A resource of the viewer's to send, for the default serializer.
    std::shared_ptr<rss::SharedResource> Outgoing() {
        // Without a config the resource would name no serializer type, so the default one is set
        // explicitly. All three arguments are null: there is no surface here to send.
        std::shared_ptr<rss::SharedResource> resource = viewer.CreateSharedResource(nullptr, nullptr, nullptr);
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
        resource->SetConfig(config);
        return resource;
    }

    // Keeps the order of the ready list, so comparing the result with a vector checks the order as
    // well as the members.
    std::vector<Uuid> ReadyIds() {
        std::vector<Uuid> ids;
        for (const std::shared_ptr<rss::SharedResource>& resource : viewer.GetReadyResources()) {
            ids.push_back(resource->GetId());
        }
        return ids;
    }

    // Null in the plain fixture, so those tests run without a render context.
    std::shared_ptr<rss::ResourceViewer::RenderContext> renderContext;  // the viewer's, given before SetUp
    // Declared before the viewer, so it is constructed earlier and destroyed later than the
    // viewer.
    qvtest::ManualClock clock;
    rss::ResourceViewer viewer;
    qvtest::FakeBuilder* builder = nullptr;  // owned by the viewer's transport
    // Shared with the link itself, so it can still be read and changed after the link has moved
    // into the transport.
    std::shared_ptr<FakeLink::State> dovState;
    std::shared_ptr<FakeLink::State> fileState;
};

TEST_F(ResourceViewerTest, SyncReceivesFromEachSourceInOrderAndKeepsResourcesReadyUntilTheyExpire) {
    // The second address has nothing after the colon, which is still a valid source: its link is
    // asked to receive from an empty name.
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer", "file:"}));
    const Uuid colour;
    const Uuid depth;
    QueuePackage({colour, depth}, 1);

    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(dovState->receiveSources, (std::vector<std::string>{"FrameBuffer"}));
    EXPECT_EQ(fileState->receiveSources, (std::vector<std::string>{""}));
    // Nothing here fixes which of the two ids is the smaller, so the expected list is sorted in
    // the same way as the ready list.
    std::vector<Uuid> expected = {colour, depth};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ReadyIds(), expected) << "in the byte order of the ids";
    EXPECT_EQ(viewer.GetReadyResources()[0]->GetContext().contract_info().contract_id(), 1u);

    // Nothing new: the resources stay ready until a second has passed since a package last named them.
    clock.AdvanceMs(600);
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(ReadyIds(), expected);
    // Names only colour, at 600 ms. That restarts colour's second and replaces its contract, while
    // depth still counts from 0 ms.
    QueuePackage({colour}, 2);
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(viewer.GetReadyResources().size(), 2u);
    // The time is now 1000 ms: depth is exactly 1000 ms old and goes, colour is 400 ms old and
    // stays. The next 600 ms bring colour to its own 1000 ms.
    clock.AdvanceMs(400);
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(ReadyIds(), std::vector<Uuid>{colour}) << "depth was last named a second ago";
    EXPECT_EQ(viewer.GetReadyResources()[0]->GetContext().contract_info().contract_id(), 2u);
    clock.AdvanceMs(600);
    ASSERT_TRUE(viewer.Sync());
    EXPECT_TRUE(viewer.GetReadyResources().empty());
}

TEST_F(ResourceViewerTest, AFrameWhoseDeserialisationTookLongerThanAResourceLivesIsReady) {
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer"}));
    // The clock jumps two seconds in the middle of deserialising, twice a resource's lifetime. If
    // the age counted from before that work, the resource would have expired by the end of the
    // very pass that received it.
    builder->whileDeserializing = [this] { clock.AdvanceMs(2000); };
    const Uuid id;
    QueuePackage({id}, 1);
    ASSERT_TRUE(viewer.Sync());
    ASSERT_EQ(ReadyIds(), std::vector<Uuid>{id});
    EXPECT_NE(viewer.GetReadyResources()[0]->GetSurface(), nullptr);
}

TEST_F(ResourceViewerTest, TheSameIdReceivedTwiceInOnePassIsOneResourceWithTheLaterContext) {
    // The source is listed twice so that a single pass receives twice from the same link and takes
    // both queued packages, in the order they were queued.
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer", "dov:FrameBuffer"}));
    const Uuid id;
    QueuePackage({id}, 1);
    QueuePackage({id}, 2);
    ASSERT_TRUE(viewer.Sync());
    ASSERT_EQ(ReadyIds(), std::vector<Uuid>{id});
    EXPECT_EQ(viewer.GetReadyResources()[0]->GetContext().contract_info().contract_id(), 2u);
}

TEST_F(ResourceViewerTest, AFailedSendReceivesNothingAndLeavesTheReadyListAsItWas) {
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer"}));
    const Uuid first;
    QueuePackage({first}, 1);
    ASSERT_TRUE(viewer.Sync());
    ASSERT_EQ(ReadyIds(), std::vector<Uuid>{first});

    {
        std::lock_guard<std::mutex> lock(dovState->mutex);
        dovState->sendSucceeds = false;
    }
    std::shared_ptr<rss::SharedResource> outgoing = Outgoing();
    ASSERT_TRUE(viewer.QueueForSend("dov:FrameOut", outgoing));
    // Queued before the failing pass, so that there is something to receive; it must still be in
    // the link's queue afterwards.
    QueuePackage({Uuid()}, 2);
    qvtest::LogCapture log;
    EXPECT_FALSE(viewer.Sync());
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to send resources")) << log.Dump();
    EXPECT_EQ(ReadyIds(), std::vector<Uuid>{first});
    EXPECT_EQ(dovState->queued.size(), 1u) << "nothing received in that pass";

    // The failed send was dropped: the next pass sends nothing and receives again.
    ASSERT_TRUE(viewer.Sync());
    // The clock has not moved, so the first resource is still alive and the package left over from
    // the failed pass adds the second.
    EXPECT_EQ(viewer.GetReadyResources().size(), 2u);
    std::lock_guard<std::mutex> lock(dovState->mutex);
    // The link records an attempt even when it refuses it. It still refuses here, so a retry would
    // have added a second record and failed the pass.
    EXPECT_EQ(dovState->sent.size(), 1u) << "only the failed attempt";
}

class ResourceViewerFlushTest : public ResourceViewerTest {
protected:
    void SetUp() override {
        // The base SetUp passes renderContext to the viewer's Init, so it has to be set before
        // that call. The context member already exists, because members are initialised before
        // SetUp runs.
        renderContext = context;
        ResourceViewerTest::SetUp();
    }
    std::shared_ptr<FailingFlushContext> context = std::make_shared<FailingFlushContext>();
};

// The fence of the resources to send stands for GPU work that was never submitted: nothing goes out, as after a
// failed send, and the resources are dropped.
TEST_F(ResourceViewerFlushTest, ASubmissionThatFailsSendsNothingAndIsAnError) {
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer"}));
    std::shared_ptr<rss::SharedResource> outgoing = Outgoing();
    ASSERT_TRUE(viewer.QueueForSend("dov:FrameOut", outgoing));
    QueuePackage({Uuid()}, 1);
    {
        qvtest::LogCapture log;
        EXPECT_FALSE(viewer.Sync());
        EXPECT_TRUE(log.Has(kLogLevelError, "Unable to submit the work of the resources to send")) << log.Dump();
    }
    {
        std::lock_guard<std::mutex> lock(dovState->mutex);
        // Unlike a refused send, which the link records, a failed submission stops the pass before
        // the link is reached at all.
        EXPECT_TRUE(dovState->sent.empty());
        EXPECT_EQ(dovState->queued.size(), 1u) << "nothing received in that pass";
    }

    context->flushSucceeds = true;
    ASSERT_TRUE(viewer.Sync());
    // The package that the failed pass left in the queue is received now, so only the outgoing
    // resources were lost.
    EXPECT_EQ(viewer.GetReadyResources().size(), 1u);
    std::lock_guard<std::mutex> lock(dovState->mutex);
    EXPECT_TRUE(dovState->sent.empty()) << "the resources of the failed pass were dropped";
}

TEST_F(ResourceViewerTest, QueuedResourcesGoToTheirDestinations) {
    std::shared_ptr<rss::SharedResource> outgoing = Outgoing();
    ASSERT_TRUE(viewer.QueueForSend("dov:FrameOut", outgoing));
    // The same resource is queued twice on purpose: entries for one target travel together in one
    // package, and duplicates are not merged, so one package with two entries is expected.
    ASSERT_TRUE(viewer.QueueForSend("dov:FrameOut", outgoing));
    ASSERT_TRUE(viewer.Sync());
    {
        std::lock_guard<std::mutex> lock(dovState->mutex);
        ASSERT_EQ(dovState->sent.size(), 1u);
        EXPECT_EQ(dovState->sent[0].target, "FrameOut");
        EXPECT_EQ(dovState->sent[0].entries.size(), 2u);
    }
    ASSERT_TRUE(viewer.Sync());
    std::lock_guard<std::mutex> lock(dovState->mutex);
    EXPECT_EQ(dovState->sent.size(), 1u) << "sent once";
}

TEST_F(ResourceViewerTest, AFailedFenceWaitIsWarnedAndTheResourceStaysReady) {
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer"}));
    const Uuid id;
    QueuePackage({id}, 1);
    ASSERT_TRUE(viewer.Sync());
    ASSERT_EQ(viewer.GetReadyResources().size(), 1u);
    // The fence is put on a resource that is already ready, so the next Sync has to wait on it.
    // The failure costs only a warning: the pass still succeeds.
    viewer.GetReadyResources()[0]->SetFence(std::make_shared<FailingFence>());
    qvtest::LogCapture log;
    ASSERT_TRUE(viewer.Sync());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Fence wait failed")) << log.Dump();
    EXPECT_EQ(ReadyIds(), std::vector<Uuid>{id});
}

TEST_F(ResourceViewerTest, ForgottenResourcesAreReadyAgainOnlyWhenAPackageNamesThem) {
    ASSERT_TRUE(viewer.SetReceiveSources({"dov:FrameBuffer"}));
    const Uuid colour;
    QueuePackage({colour}, 1);
    ASSERT_TRUE(viewer.Sync());
    ASSERT_EQ(ReadyIds(), std::vector<Uuid>{colour});

    viewer.ForgetReceived();
    EXPECT_TRUE(viewer.GetReadyResources().empty());
    // A pass without a package shows that the viewer's own record of the resource is gone too, and
    // not just the list it had handed out.
    ASSERT_TRUE(viewer.Sync());
    EXPECT_TRUE(viewer.GetReadyResources().empty()) << "still within its second, but forgotten";

    // The same id and contract as before: forgetting does not bar an id from coming back.
    QueuePackage({colour}, 1);
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(ReadyIds(), std::vector<Uuid>{colour});
}

TEST_F(ResourceViewerTest, ShutdownEndsTheTransportOnce) {
    EXPECT_TRUE(viewer.Shutdown());
    // The first call gives up the transport, so a second call has nothing to end and reports
    // false, as does Sync.
    EXPECT_FALSE(viewer.Shutdown()) << "no transport any more";
    EXPECT_FALSE(viewer.Sync());
}

}  // namespace
