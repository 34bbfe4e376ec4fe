// The transport with stand-in serializers and links: packages in resource order, serializers kept per id and
// rebuilt on a change of kind, the fallback for senders, the failed-id bar, duplicates, purge after expiry, missing
// links, and every started serialisation waited for.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSurface.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::FakeLink;
using qvtest::FakeSerializer;

qv::rss::ResourceSharingConfig ConfigOf(qv::rss::ResourceSerializerType type) {
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(type);
    return config;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    // Tests that call Deinit themselves get a second call here.
    void TearDown() override { transport_.Deinit(); }

    void Start() {
        auto builder = std::make_unique<qvtest::FakeBuilder>();
        // The raw pointer and the two link states are taken before ownership moves into the
        // transport, since the unique pointers are null afterwards.
        builder_ = builder.get();
        auto dov = std::make_unique<FakeLink>("dov");
        auto file = std::make_unique<FakeLink>("file");
        dov_ = dov->state;
        file_ = file->state;
        std::vector<std::unique_ptr<rss::Link>> links;
        links.push_back(std::move(dov));
        links.push_back(std::move(file));
        ASSERT_TRUE(transport_.Init(std::move(links), std::move(builder)));
    }

    // Each call makes a new resource with its own id, so two resources never share a serializer by
    // accident.
    std::shared_ptr<rss::SharedResource> Resource(qv::rss::ResourceSerializerType type, uint64_t contractId = 0) {
        const auto config = ConfigOf(type);
        qv::rss::ResourceContext context;
        context.mutable_contract_info()->set_contract_id(contractId);
        return std::make_shared<rss::SharedResource>(qvtest::FakeSurface::Make(8, 4, TextureFormat::RGBA8, 2), &config,
                                                     &context, nullptr);
    }

    // Queues a package for the "dov" link.
    void Queue(std::vector<FakeLink::OwnedEntry> package) {
        std::lock_guard<std::mutex> lock(dov_->mutex);
        dov_->queued.push_back(std::move(package));
    }
    // A received entry in miniature: a description with the id, kind and contract, and four
    // payload bytes.
    FakeLink::OwnedEntry Entry(const Uuid& id, uint64_t contractId = 1,
                               qv::rss::ResourceSerializerType type = qv::rss::ResourceSerializerType_Default) {
        return {qvtest::FakeDescription(id, type, contractId), std::vector<uint8_t>(4, 0x7F)};
    }
    // The flag is the expected return value, not whether anything arrives. An empty queue or a
    // failed deserialisation still returns true with an empty list; an entry for which no
    // serializer can be found makes the call return false.
    rss::Transport::ResourceList Receive(bool expected = true) {
        rss::Transport::ResourceList out;
        EXPECT_EQ(transport_.Receive("dov:FrameBuffer", &out), expected);
        return out;
    }
    // The serializers the builder made, in order.
    std::vector<std::shared_ptr<FakeSerializer>>& Built() { return builder_->built; }

    // Time stands still unless a test moves it: a loaded machine may take longer than a resource lives.
    qvtest::ManualClock clock_;
    // Declared after clock_, so it is destroyed while the manual clock still exists.
    rss::Transport transport_;
    qvtest::FakeBuilder* builder_ = nullptr;  // owned by the transport until Deinit
    std::shared_ptr<FakeLink::State> dov_;
    std::shared_ptr<FakeLink::State> file_;
};

TEST_F(TransportTest, SendsOneEntryPerResourceInOrderWithItsContextToTheAddressedLink) {
    auto first = Resource(qv::rss::ResourceSerializerType_Default, 5);
    auto second = Resource(qv::rss::ResourceSerializerType_Default, 6);
    // The address splits at its first colon: the link is "file", and the target "/tmp/a:b.tga"
    // keeps the second colon.
    ASSERT_TRUE(transport_.Send("file:/tmp/a:b.tga", {first, second}));
    ASSERT_EQ(file_->sent.size(), 1u);
    EXPECT_TRUE(dov_->sent.empty());
    const FakeLink::Sent& sent = file_->sent[0];
    EXPECT_EQ(sent.target, "/tmp/a:b.tga");
    ASSERT_EQ(sent.entries.size(), 2u);
    EXPECT_EQ(rss::IdOf(sent.entries[0].description), first->GetId());
    EXPECT_EQ(rss::IdOf(sent.entries[1].description), second->GetId());
    EXPECT_EQ(sent.entries[0].description.context().contract_info().contract_id(), 5u);
    EXPECT_EQ(sent.entries[1].description.context().contract_info().contract_id(), 6u);
    EXPECT_EQ(sent.entries[0].description.surface_info().layers(), 2);
    EXPECT_EQ(sent.entries[0].bytes, std::vector<uint8_t>(16, 0xAB));

    // An empty list reaches the link as an empty package; the serializers stay with their ids.
    ASSERT_TRUE(transport_.Send("dov:", {}));
    ASSERT_EQ(dov_->sent.size(), 1u);
    EXPECT_TRUE(dov_->sent[0].entries.empty());
    ASSERT_TRUE(transport_.Send("dov:", {first, second}));
    EXPECT_EQ(Built().size(), 2u);
}

TEST_F(TransportTest, AddressesThatNameNoLinkFailWithAnError) {
    auto resource = Resource(qv::rss::ResourceSerializerType_Default);
    // The first address is well formed but names an unknown link. The other two have no colon, so
    // their link name comes out empty.
    for (const char* address : {"nolink:target", "no colon", ""}) {
        SCOPED_TRACE(address);
        qvtest::LogCapture log;
        EXPECT_FALSE(transport_.Send(address, {resource}));
        rss::Transport::ResourceList out;
        EXPECT_FALSE(transport_.Receive(address, &out));
        EXPECT_TRUE(out.empty());
        // One error from Send and one from Receive; the capture is new for each address, so the
        // counts do not add up across them.
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 2) << log.Dump();
    }
    // After Deinit the names stay without links.
    transport_.Deinit();
    qvtest::LogCapture log;
    EXPECT_FALSE(transport_.Send("dov:x", {}));
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to find link 'dov'")) << log.Dump();
}

// The slow resource shows whether Send waited: its serializer counts a serialisation as finished
// only at the end, so an early return would leave the count one short.
TEST_F(TransportTest, AFailedSendWaitsForEverySerialisationItStarted) {
    auto slow = Resource(qv::rss::ResourceSerializerType_Default);
    // Sent once while everything works, so that its serializer exists before the builder is told
    // to fail.
    ASSERT_TRUE(transport_.Send("dov:", {slow}));
    auto slowSerializer = Built()[0];
    slowSerializer->delay = std::chrono::milliseconds(200);

    // The resource that makes Send fail and the errors expected in the log for it.
    struct Case {
        const char* name;
        std::shared_ptr<rss::SharedResource> failing;
        std::vector<std::string> errors;
    };
    // The slow resource keeps the serializer it already has, so only new ones fail. The default
    // kind is listed as well, so falling back from the GPU kind cannot rescue the second case.
    builder_->failingInit = {qv::rss::ResourceSerializerType_Default, qv::rss::ResourceSerializerType_GPU};
    const Case cases[] = {
        {"no serializer config",
         std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, nullptr),
         {"Failed to find the serialzer config", "Unable to find serializer"}},
        {"serializer cannot be built",
         Resource(qv::rss::ResourceSerializerType_GPU),
         {"Can't build the serialzer", "Unable to find serializer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counts carry over from case to case, so each case compares with the values just
        // before its own Send.
        const int finishedBefore = slowSerializer->finished;
        const size_t sendsBefore = dov_->sent.size();
        qvtest::LogCapture log;
        // The slow resource comes first, so its serialisation is already running when the second
        // resource turns out to have no serializer.
        EXPECT_FALSE(transport_.Send("dov:", {slow, c.failing}));
        EXPECT_EQ(slowSerializer->finished, finishedBefore + 1) << "returned before the started serialisation ended";
        for (const std::string& error : c.errors) {
            EXPECT_TRUE(log.Has(kLogLevelError, error)) << log.Dump();
        }
        // A package that is not complete must not reach the link, not even with the entry that
        // succeeded.
        EXPECT_EQ(dov_->sent.size(), sendsBefore);
    }
    // The next resource needs a working serializer for its first send.
    builder_->failingInit = {};

    // A failed serialisation: the others are waited for as well, and the link is not called.
    auto failing = Resource(qv::rss::ResourceSerializerType_Default);
    ASSERT_TRUE(transport_.Send("dov:", {failing}));
    // Set on the serializer built last, which is the one of the failing resource. The code returns
    // in the error message below.
    Built().back()->serializeCode = 1;
    const int finishedBefore = slowSerializer->finished;
    const size_t sendsBefore = dov_->sent.size();
    qvtest::LogCapture log;
    // The order is reversed here: the failing resource comes first, so a Send that gave up at the
    // first bad result would leave the slow one running.
    EXPECT_FALSE(transport_.Send("dov:", {failing, slow}));
    EXPECT_EQ(slowSerializer->finished, finishedBefore + 1);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to serialize data 1")) << log.Dump();
    EXPECT_EQ(dov_->sent.size(), sendsBefore);
}

TEST_F(TransportTest, SendersFallBackOnceAndTheResourceThenAsksForTheDefaultKind) {
    // With only the default kind available, a request for the GPU kind has to fall back.
    builder_->available = {qv::rss::ResourceSerializerType_Default};
    auto resource = Resource(qv::rss::ResourceSerializerType_GPU);
    qvtest::LogCapture log;
    ASSERT_TRUE(transport_.Send("dov:", {resource}));
    ASSERT_TRUE(transport_.Send("dov:", {resource}));
    // The count covers both sends. The first one changes the resource's own config to the default
    // kind, so the second asks for that directly and has nothing to warn about.
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to initialize GPU serializer, fallback to Default serializer"), 1)
        << log.Dump();
    EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::ResourceSerializerType_Default);
    ASSERT_EQ(Built().size(), 1u);
    // One serializer did both sends; the fallback is not built again.
    EXPECT_EQ(Built()[0]->serializations, 2);
    // The description names the kind really used, so the receiver builds a matching serializer.
    EXPECT_EQ(dov_->sent.back().entries[0].description.serializer().type(), qv::rss::ResourceSerializerType_Default);
}

TEST_F(TransportTest, ASerializerOfAnotherKindIsReleasedAndReplaced) {
    auto resource = Resource(qv::rss::ResourceSerializerType_Default);
    ASSERT_TRUE(transport_.Send("dov:", {resource}));
    // The resource and its id stay the same and only the kind changes, so the serializer kept for
    // the id no longer fits.
    resource->SetConfig(ConfigOf(qv::rss::ResourceSerializerType_GPU));
    ASSERT_TRUE(transport_.Send("dov:", {resource}));
    ASSERT_EQ(Built().size(), 2u);
    // The old serializer is released exactly once when the new one takes over its id.
    EXPECT_EQ(Built()[0]->releases, 1);
    EXPECT_EQ(Built()[1]->GetType(), qv::rss::ResourceSerializerType_GPU);
    // From now on the id leads to the replacement.
    EXPECT_EQ(transport_.FindSerializer(resource, false), Built()[1]);
}

TEST_F(TransportTest, ReceivesResourcesWithTheirContextAndSurface) {
    // Nothing announced: no failure, no resources.
    EXPECT_TRUE(Receive().empty());
    // The link gets the part of the address after the colon, just as in Send.
    EXPECT_EQ(dov_->receiveSources, std::vector<std::string>{"FrameBuffer"});

    const Uuid colour(1, 10), depth(2, 20);
    Queue({Entry(colour, 7), Entry(depth, 7)});
    auto out = Receive();
    ASSERT_EQ(out.size(), 2u);
    // The order of the received resources is left open here, so each is matched against either id.
    for (const auto& resource : out) {
        EXPECT_TRUE(resource->GetId() == colour || resource->GetId() == depth);
        EXPECT_EQ(resource->GetContext().contract_info().contract_id(), 7u);
        ASSERT_NE(resource->GetSurface(), nullptr);
    }
    // The next package of the same ids reaches the same resources with its context.
    Queue({Entry(colour, 8)});
    auto next = Receive();
    ASSERT_EQ(next.size(), 1u);
    // The pointer must be one of those from the first package: a viewer that holds it sees the new
    // context without looking the resource up again.
    EXPECT_TRUE(next[0] == out[0] || next[0] == out[1]);
    EXPECT_EQ(next[0]->GetContext().contract_info().contract_id(), 8u);
}

TEST_F(TransportTest, TwoEntriesOfOneIdInAPackageGiveOneResourceAndOneDeserialisation) {
    const Uuid id(3, 3);
    // The two entries differ in their contract. The test asks only for one resource and one
    // deserialisation and leaves open which contract it carries.
    Queue({Entry(id, 1), Entry(id, 2)});
    auto out = Receive();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(Built().size(), 1u);
    EXPECT_EQ(Built()[0]->deserializations, 1);
}

// Code 1 stands for a passing failure: the id is tried again with the next package. Codes 500 to
// 502 bar the id, and later packages that name it are ignored.
TEST_F(TransportTest, FailedDeserialisationsAreTriedAgainUnlessTheirCodeIsLasting) {
    struct Case {
        int code;
        bool barred;
    };
    for (const Case& c : {Case{1, false}, Case{500, true}, Case{501, true}, Case{502, true}}) {
        SCOPED_TRACE(c.code);
        // Each case has its own ids, so a bar from one case cannot reach the next: code 1 uses 101
        // and 201, code 500 uses 600 and 700.
        const Uuid id(100 + c.code, 1);
        // The builder's code is what serializers built from now on start with; the one built for
        // this id is changed directly further down.
        builder_->deserializeCode = c.code;
        Queue({Entry(id)});
        {
            qvtest::LogCapture log;
            // A failed deserialisation costs the entry, not the call, which still returns true.
            EXPECT_TRUE(Receive().empty());
            EXPECT_TRUE(log.Has(kLogLevelError, "Failed to deserialize data " + std::to_string(c.code))) << log.Dump();
        }
        auto serializer = Built().back();
        // The serializer would succeed from here on, so if the id is refused again, only the bar
        // can be the reason.
        serializer->deserializeCode = 0;
        Queue({Entry(id)});
        EXPECT_EQ(Receive().size(), c.barred ? 0u : 1u);
        // For a barred id the count stays at 1, which shows that the serializer was not even
        // asked.
        EXPECT_EQ(serializer->deserializations, c.barred ? 1 : 2);
        // A package of a barred id and another: the other is still received.
        const Uuid other(200 + c.code, 1);
        builder_->deserializeCode = 0;
        Queue({Entry(id), Entry(other)});
        // With code 1 both ids arrive; with a lasting code only the other one does.
        EXPECT_EQ(Receive().size(), 2u - (c.barred ? 1u : 0u));
    }
}

TEST_F(TransportTest, AFailedDeserialisationLeavesTheResourceWithTheContextOfItsLastGoodPackage) {
    // The resource is the one the viewer already holds as ready: a failure must not tag the previous frame's image
    // with the new package's contract.
    const Uuid id(6, 6);
    Queue({Entry(id, 7)});
    const auto first = Receive();
    ASSERT_EQ(first.size(), 1u);
    const std::shared_ptr<rss::SharedResource> resource = first[0];
    ASSERT_EQ(Built().size(), 1u);

    // Code 1 does not bar the id, so the third package can still get through to the same
    // serializer.
    Built()[0]->deserializeCode = 1;
    Queue({Entry(id, 8)});
    EXPECT_TRUE(Receive().empty());
    // Still 7 and not 8: the context of a package is taken over only once its image has been
    // deserialised.
    EXPECT_EQ(resource->GetContext().contract_info().contract_id(), 7u);

    Built()[0]->deserializeCode = 0;
    Queue({Entry(id, 9)});
    const auto third = Receive();
    ASSERT_EQ(third.size(), 1u);
    // The failure in between did not cost the resource its place; the third package reaches the
    // same object.
    EXPECT_EQ(third[0], resource);
    EXPECT_EQ(resource->GetContext().contract_info().contract_id(), 9u);
}

TEST_F(TransportTest, PackagesMakeAtMostSixteenNewResourcesEachAndThirtyTwoInAllUntilTheyExpire) {
    // The numbers below are written out for these limits, so the test stops here if a limit
    // changes.
    ASSERT_EQ(rss::Transport::kMaxNewIdsPerPackage, 16u);
    ASSERT_EQ(rss::Transport::kMaxReceivedResources, 32u);
    std::vector<FakeLink::OwnedEntry> many;
    for (uint64_t i = 0; i < 1000; ++i) {
        many.push_back(Entry(Uuid(1000 + i, 1)));
    }
    // What one package of 1000 ids gives: received counts the resources found as well as those
    // made, and refused is the rest, 16 + 984 and then 32 + 968.
    struct Pass {
        size_t received;
        size_t refused;
    };
    // The first package makes 16; the second finds those and makes 16 more; then every place is taken.
    for (const Pass pass : {Pass{16, 984}, Pass{32, 968}, Pass{32, 968}}) {
        SCOPED_TRACE(pass.received);
        Queue(many);
        qvtest::LogCapture log;
        EXPECT_EQ(Receive().size(), pass.received);
        EXPECT_EQ(log.Count(kLogLevelError, "Refused " + std::to_string(pass.refused) +
                                                " resource ids of a package (at most 16 new per package, 32 "
                                                "received at a time)"),
                  1)
            << log.Dump();
        // A refused id gets no serializer: 16 are built after the first pass and 32 after the
        // second and third.
        EXPECT_EQ(Built().size(), std::min<size_t>(pass.received, 32));
    }

    // Once they expire their serializers are released and their places go to new ids.
    clock_.AdvanceMs(1000);
    // Expired resources are purged inside Receive, so a call with an empty queue is enough to
    // clear them.
    EXPECT_TRUE(Receive().empty());
    for (const auto& serializer : Built()) {
        EXPECT_EQ(serializer->releases, 1);
    }
    Queue({Entry(Uuid(5000, 1))});
    EXPECT_EQ(Receive().size(), 1u);
}

// With every place taken, a new id takes the place of the resource used least recently, which is released as if it
// had expired; the ids that the package names keep theirs, and only when it names them all is the new id refused.
TEST_F(TransportTest, ANewIdTakesThePlaceOfTheLeastRecentlyUsedResourceThatThePackageDoesNotName) {
    const auto idOf = [](uint64_t i) { return Uuid(6000 + i, 6); };
    const uint64_t places = rss::Transport::kMaxReceivedResources;
    std::vector<std::shared_ptr<rss::SharedResource>> resources;
    // One package per id, a millisecond apart, so each resource has its own time of last use and
    // Built()[i] belongs to idOf(i). The 32 steps take 32 ms, far less than the second after which
    // a resource would expire.
    for (uint64_t i = 0; i < places; ++i) {
        Queue({Entry(idOf(i))});
        const auto received = Receive();
        ASSERT_EQ(received.size(), 1u);
        resources.push_back(received[0]);
        clock_.AdvanceMs(1);
    }
    Queue({Entry(idOf(0))});  // the oldest used again
    ASSERT_EQ(Receive().size(), 1u);
    clock_.AdvanceMs(1);

    // idOf(1) is the least recently used now, but the package names it: idOf(2) gives up its place.
    const Uuid first(6100, 6);
    Queue({Entry(idOf(1)), Entry(first)});
    {
        qvtest::LogCapture log;
        EXPECT_EQ(Receive().size(), 2u);
        EXPECT_FALSE(log.Mentions("Refused")) << log.Dump();
    }
    // 32 serializers for the first ids and one for the new id. The ids used again kept theirs.
    ASSERT_EQ(Built().size(), places + 1);
    for (uint64_t i = 0; i < places; ++i) {
        // Only number 2 was released: number 0 was used again, number 1 is named by the package,
        // and the rest were used later than number 2.
        EXPECT_EQ(Built()[i]->releases, i == 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(resources[2]->GetSurface(), nullptr) << "released with its serializer";
    EXPECT_NE(resources[3]->GetSurface(), nullptr);

    // A package that names every resource held leaves no place to give up.
    std::vector<FakeLink::OwnedEntry> all = {Entry(first)};
    // Number 2 has lost its place, so the 32 held are the new id and the other 31. With one more
    // unknown id the package names 33.
    for (uint64_t i = 0; i < places; ++i) {
        if (i != 2) {
            all.push_back(Entry(idOf(i)));
        }
    }
    all.push_back(Entry(Uuid(6101, 6)));
    Queue(all);
    qvtest::LogCapture log;
    // The 32 held resources arrive, and the unknown id is the one refused.
    EXPECT_EQ(Receive().size(), places);
    EXPECT_EQ(log.Count(kLogLevelError,
                        "Refused 1 resource ids of a package (at most 16 new per package, 32 received at a time)"),
              1)
        << log.Dump();
    // The refused id had no serializer built for it.
    EXPECT_EQ(Built().size(), places + 1);
}

// A client that makes new surfaces, and so new ids, for every frame (one that resizes on every frame) makes them
// faster than they expire: every frame still arrives.
TEST_F(TransportTest, AClientThatResizesOnEveryFrameLosesNoFrame) {
    qvtest::LogCapture log;
    // Each frame brings two ids not seen before, as a colour and a depth surface of a new size
    // would.
    for (uint64_t frame = 1; frame <= 100; ++frame) {
        SCOPED_TRACE(frame);
        Queue({Entry(Uuid(7000 + frame, 1), frame), Entry(Uuid(7000 + frame, 2), frame)});
        const auto received = Receive();
        // Both resources must arrive in every frame, also after the places have run out, which
        // happens after 16 frames.
        ASSERT_EQ(received.size(), 2u);
        for (const auto& resource : received) {
            EXPECT_NE(resource->GetSurface(), nullptr);
            EXPECT_EQ(resource->GetContext().contract_info().contract_id(), frame);
        }
        // At 16 ms a frame about 125 ids come up within a second, while there are 32 places.
        // Waiting for resources to expire would not free them in time, so older ones have to make
        // room.
        clock_.AdvanceMs(16);
    }
    EXPECT_FALSE(log.Mentions("Refused")) << log.Dump();
    // 100 frames of two ids each, and no serializer is used for a second id.
    ASSERT_EQ(Built().size(), 200u);
    // The 32 that were never released are as many as there are places, so each resource that lost
    // its place had its serializer released.
    const auto held = std::count_if(Built().begin(), Built().end(), [](const auto& s) { return s->releases == 0; });
    EXPECT_EQ(static_cast<size_t>(held), rss::Transport::kMaxReceivedResources) << "the others were released";
}

TEST_F(TransportTest, AnIdWhoseSerializerCannotStartIsRefusedAndHoldsNoPlace) {
    builder_->failingInit = {qv::rss::ResourceSerializerType_Default};
    // As many failing ids as there are places, each in a package of its own.
    for (uint64_t i = 0; i < rss::Transport::kMaxReceivedResources; ++i) {
        Queue({Entry(Uuid(2000 + i, 2))});
        qvtest::LogCapture log;
        // With no serializer for the entry the call itself fails, unlike after a failed
        // deserialisation.
        EXPECT_TRUE(Receive(false).empty());
        EXPECT_TRUE(log.Has(kLogLevelError, "Unable to find serializer")) << log.Dump();
    }
    builder_->failingInit.clear();
    Queue({Entry(Uuid(3000, 3))});
    // None of the failed ids stands in the way of a new one.
    EXPECT_EQ(Receive().size(), 1u);
}

TEST_F(TransportTest, TheNewestBarredIdsAreRememberedAndOlderOnesTriedAgain) {
    const auto idOf = [](uint64_t i) { return Uuid(8000 + i, 8); };
    const uint64_t perPackage = rss::Transport::kMaxNewIdsPerPackage;
    // 256 + 16 = 272 ids are barred in 17 packages, 16 more than are remembered, so the bars of
    // ids 0 to 15 are forgotten.
    const uint64_t total = rss::Transport::kMaxBarredIds + perPackage;
    // One of the lasting codes, so each of these ids is barred at its first try.
    builder_->deserializeCode = 501;
    for (uint64_t first = 0; first < total; first += perPackage) {
        // A package carries just as many ids as may be new in one, so none is refused for its
        // number before it can be barred.
        std::vector<FakeLink::OwnedEntry> package;
        for (uint64_t i = first; i < first + perPackage; ++i) {
            package.push_back(Entry(idOf(i)));
        }
        Queue(package);
        EXPECT_TRUE(Receive().empty());
        clock_.AdvanceMs(1001);  // the refused resources expire, and their places go back
    }
    // Serializers built from here on succeed, so whether an id arrives depends only on its bar.
    builder_->deserializeCode = 0;
    const size_t built = Built().size();
    Queue({Entry(idOf(total - 1))});
    EXPECT_TRUE(Receive().empty()) << "the newest barred id is still ignored";
    // A barred id is dropped before a serializer is built for it.
    EXPECT_EQ(Built().size(), built);
    // Id 15 is the last of the 16 whose bar was pushed out, right at the edge of what is
    // remembered.
    Queue({Entry(idOf(perPackage - 1))});
    EXPECT_EQ(Receive().size(), 1u) << "an id barred before the newest 256 is tried again";
}

TEST_F(TransportTest, ReceiversGetNoFallbackAndTheCallFails) {
    builder_->available = {qv::rss::ResourceSerializerType_Default};
    // Asks for the GPU kind while only the default kind is available. A sender would fall back
    // here, but the receiver has to read the kind that the package was written in.
    Queue({Entry(Uuid(9, 9), 1, qv::rss::ResourceSerializerType_GPU)});
    qvtest::LogCapture log;
    EXPECT_TRUE(Receive(false).empty());
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to initialize GPU serializer")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelError, "Can't build the serialzer")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to find serializer")) << log.Dump();
    // The sender's warning must not appear either: the receiver does not even try another kind.
    EXPECT_FALSE(log.Mentions("fallback"));
}

TEST_F(TransportTest, ACodecEntryIsAnsweredNotImplementedAndItsIdBarredWhileOthersArrive) {
    // The builder's own receive-only codec serializer, not a stand-in: receiving video is not implemented.
    const Uuid video(31, 1), image(31, 2);
    FakeLink::OwnedEntry entry = Entry(video, 1, qv::rss::ResourceSerializerType_Codec);
    entry.description.mutable_serializer()->mutable_codec_info()->set_width(4096);
    entry.description.mutable_serializer()->mutable_codec_info()->set_height(4096);
    // The codec entry comes first, so its failure must not stop the image behind it. It is queued
    // as a copy and used again below.
    Queue({entry, Entry(image)});
    {
        qvtest::LogCapture log;
        const auto received = Receive();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0]->GetId(), image);
        EXPECT_EQ(log.Count(kLogLevelError, "Not implemented"), 1) << log.Dump();
        // 502 is one of the lasting codes, so this single failure bars the id.
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to deserialize data 502")) << log.Dump();
    }
    ASSERT_EQ(Built().size(), 1u) << "only the default kind is made by the builder's factory";
    Queue({entry, Entry(image)});
    qvtest::LogCapture log;
    // The image arrives again while the video entry is passed over without another error.
    EXPECT_EQ(Receive().size(), 1u);
    EXPECT_FALSE(log.Mentions("Not implemented")) << "a barred id is not deserialized again: " << log.Dump();
}

// The surface and fence the deserialisations gave a received resource, as the fakes count their releases.
struct ReceivedImage {
    std::shared_ptr<qvtest::FakeSurface> surface;
    std::shared_ptr<qvtest::FakeFence> fence;
};
ReceivedImage ImageOf(const rss::SharedResource& resource) {
    return {std::dynamic_pointer_cast<qvtest::FakeSurface>(resource.GetSurface()),
            std::dynamic_pointer_cast<qvtest::FakeFence>(resource.GetFence())};
}

// On the manual clock both ids arrive at 0 ms and one of them again at 600. At 999 both are still
// held, and at 1000 the one not seen again is purged.
TEST_F(TransportTest, AResourceNotSeenForASecondIsPurgedWithItsSerializerSurfaceAndFenceReleased) {
    const Uuid kept(1, 1), dropped(2, 2);
    Queue({Entry(kept), Entry(dropped)});
    const auto first = Receive();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(Built().size(), 2u);
    // Built in the order of the package's entries.
    auto keptSerializer = Built()[0];
    auto droppedSerializer = Built()[1];
    // The order of the received resources is not relied on, so the dropped one is found by its id.
    const auto droppedResource = first[0]->GetId() == dropped ? first[0] : first[1];
    const ReceivedImage droppedImage = ImageOf(*droppedResource);
    ASSERT_TRUE(droppedImage.surface && droppedImage.fence);

    clock_.AdvanceMs(600);
    // Only this id is seen again, which starts its second anew; the other one's keeps running from
    // 0.
    Queue({Entry(kept)});
    const auto second = Receive();
    ASSERT_EQ(second.size(), 1u);
    const ReceivedImage keptImage = ImageOf(*second[0]);
    ASSERT_TRUE(keptImage.surface && keptImage.fence);
    // 600 + 399 = 999 ms since the dropped id was last seen, one short of the limit.
    clock_.AdvanceMs(399);
    EXPECT_TRUE(Receive().empty());
    EXPECT_EQ(droppedSerializer->releases, 0) << "not yet a second";
    EXPECT_EQ(droppedImage.surface->releases, 0);
    clock_.AdvanceMs(1);
    // At exactly 1000 ms the resource counts as expired, and this Receive purges it although no
    // package is waiting.
    EXPECT_TRUE(Receive().empty());
    EXPECT_EQ(droppedSerializer->releases, 1);
    // Last seen at 600 ms, so only 400 of its 1000 ms have passed.
    EXPECT_EQ(keptSerializer->releases, 0);
    // Nobody reaches a purged resource's image any more: freed once, and the resource no longer holds it.
    EXPECT_EQ(droppedImage.surface->releases, 1);
    EXPECT_EQ(droppedImage.fence->releases, 1);
    EXPECT_EQ(droppedResource->GetSurface(), nullptr);
    EXPECT_EQ(droppedResource->GetFence(), nullptr);
    EXPECT_EQ(keptImage.surface->releases, 0);
    EXPECT_EQ(keptImage.fence->releases, 0);

    // The purged id comes back as a new resource with a new serializer.
    Queue({Entry(dropped)});
    ASSERT_EQ(Receive().size(), 1u);
    // Two from the first package and one new; the purged serializer is not taken up again.
    EXPECT_EQ(Built().size(), 3u);
}

TEST_F(TransportTest, AResourceLivesASecondFromTheEndOfItsDeserialisationHoweverLongThatTook) {
    // The first package of an id makes a worker, a context and a surface: on a loaded machine that can take longer
    // than a resource lives. The frame is still delivered, and kept for a second from then.
    builder_->whileDeserializing = [this] { clock_.AdvanceMs(1500); };
    const Uuid id(5, 5);
    Queue({Entry(id)});
    const auto out = Receive();
    ASSERT_EQ(out.size(), 1u);
    // Counted from the arrival of the package, the resource would be 1500 ms old and already
    // expired. It is not, because its second starts when the deserialisation ends.
    EXPECT_FALSE(out[0]->IsExpired());
    ASSERT_EQ(Built().size(), 1u);
    EXPECT_EQ(Built()[0]->releases, 0);
    const ReceivedImage image = ImageOf(*out[0]);
    ASSERT_TRUE(image.surface);
    EXPECT_EQ(image.surface->releases, 0);

    // The hook runs only during a deserialisation. The calls below have no package to read, so the
    // clock moves by exactly these steps.
    clock_.AdvanceMs(999);
    EXPECT_TRUE(Receive().empty());
    EXPECT_EQ(Built()[0]->releases, 0);
    clock_.AdvanceMs(1);
    EXPECT_TRUE(Receive().empty());
    EXPECT_EQ(Built()[0]->releases, 1);
    // The surface is released together with the serializer, at 999 + 1 = 1000 ms after the
    // deserialisation ended.
    EXPECT_EQ(image.surface->releases, 1);
}

TEST_F(TransportTest, DeinitReleasesEverySerializerAndShutsTheLinksDown) {
    // The resource is a temporary that the test does not keep; its serializer still stays with the
    // transport until Deinit.
    ASSERT_TRUE(transport_.Send("dov:", {Resource(qv::rss::ResourceSerializerType_Default)}));
    Queue({Entry(Uuid(4, 4))});
    ASSERT_EQ(Receive().size(), 1u);
    // One serializer from sending and one from receiving, so Deinit is checked for both
    // directions.
    ASSERT_EQ(Built().size(), 2u);
    auto built = Built();  // the builder goes with Deinit
    EXPECT_TRUE(transport_.Deinit());
    for (const auto& serializer : built) {
        // Exactly one release each: none forgotten and none repeated.
        EXPECT_EQ(serializer->releases, 1);
    }
}

TEST_F(TransportTest, ALaterLinkOfTheSameNameReplacesTheEarlierOne) {
    // A transport of its own, because the one in the fixture has already been started with
    // differently named links.
    rss::Transport transport;
    auto first = std::make_unique<FakeLink>("dov");
    auto second = std::make_unique<FakeLink>("dov");
    auto firstState = first->state;
    auto secondState = second->state;
    std::vector<std::unique_ptr<rss::Link>> links;
    links.push_back(std::move(first));
    links.push_back(std::move(second));
    ASSERT_TRUE(transport.Init(std::move(links), std::make_unique<qvtest::FakeBuilder>()));
    // An empty package is enough to see which of the two links is called.
    ASSERT_TRUE(transport.Send("dov:x", {}));
    EXPECT_TRUE(firstState->sent.empty());
    EXPECT_EQ(secondState->sent.size(), 1u);
    // The fixture's TearDown shuts down only transport_, so this one is ended here.
    transport.Deinit();
}

TEST_F(TransportTest, ParseAddressSplitsAtTheFirstColonOnly) {
    // Filled beforehand to show that both strings are overwritten, also when the address has no
    // colon.
    std::string link = "stale", target = "stale";
    // The drive letter brings a second colon, which has to stay in the target.
    rss::Transport::ParseAddress("file:C:/frames/out.tga", &link, &target);
    EXPECT_EQ(link, "file");
    EXPECT_EQ(target, "C:/frames/out.tga");
    // Without a colon the whole text is dropped: it is taken neither as the link nor as the
    // target.
    rss::Transport::ParseAddress("nothing", &link, &target);
    EXPECT_EQ(link, "");
    EXPECT_EQ(target, "");
}

}  // namespace
