// Shared resources, package entries and addresses.
#include <gtest/gtest.h>

#include "resourcesharingservice/resourcesharingservicelib/Link.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSurface.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;

// Checks the values that the other sharing code passes around: a resource with its id, surface,
// config and context, the entry that carries it in a package, and the address that names a link
// and a target. A resource starts with what its constructor is given, and Touch then renews both
// its context and its lifetime. The tests of expiry use a manual clock, so they can stop one
// nanosecond short of the limit.
qv::rss::ResourceContext ContractContext(uint64_t contractId) {
    qv::rss::ResourceContext context;
    context.mutable_contract_info()->set_contract_id(contractId);
    return context;
}

TEST(SharedResourceTest, ResourcesWithoutAnIdGetFreshRandomOnes) {
    rss::SharedResource first(nullptr, nullptr, nullptr, nullptr);
    rss::SharedResource second(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(first.GetId(), second.GetId());
    EXPECT_FALSE(first.GetId().IsNull());
}

TEST(SharedResourceTest, KeepsWhatItIsGivenAndStartsWithoutFenceOrMessages) {
    const Uuid id(0x1122334455667788ull, 0x99aabbccddeeff00ull);
    auto surface = qvtest::FakeSurface::Make(4, 2, TextureFormat::RGBA8, 2);
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_GPU);
    const qv::rss::ResourceContext context = ContractContext(7);

    // Config, context and id are passed by pointer, so each can be left out with null. A null id
    // means a random one, as tested above.
    rss::SharedResource given(surface, &config, &context, &id);
    EXPECT_EQ(given.GetId(), id);
    EXPECT_EQ(given.GetSurface(), surface);
    EXPECT_EQ(given.GetFence(), nullptr);
    EXPECT_EQ(given.GetConfig().serializer().type(), qv::rss::ResourceSerializerType_GPU);
    EXPECT_EQ(given.GetContext().contract_info().contract_id(), 7u);

    rss::SharedResource bare(nullptr, nullptr, nullptr, &id);
    EXPECT_EQ(bare.GetSurface(), nullptr);
    EXPECT_FALSE(bare.GetConfig().has_serializer());
    // A context that was not given is an empty message with none of its alternatives chosen.
    EXPECT_EQ(bare.GetContext().context_case(), qv::rss::ResourceContext::CONTEXT_NOT_SET);

    bare.SetConfig(config);
    EXPECT_EQ(bare.GetConfig().serializer().type(), qv::rss::ResourceSerializerType_GPU);
    bare.SetSurface(surface);
    EXPECT_EQ(bare.GetSurface(), surface);
}

TEST(SharedResourceTest, ExpiresExactlyOneSecondAfterConstructionOrTheLastTouch) {
    // Created before the resource, so that the resource's lifetime starts on this clock.
    qvtest::ManualClock clock;
    rss::SharedResource resource(nullptr, nullptr, nullptr, nullptr);
    // One nanosecond short of the lifetime is still alive; the lifetime exactly is expired, so the
    // limit itself counts as too old.
    clock.Advance(rss::kResourceLifetimeNs - 1);
    EXPECT_FALSE(resource.IsExpired());
    clock.Advance(1);
    EXPECT_TRUE(resource.IsExpired());

    // Touching a resource that has already expired brings it back for another full lifetime.
    resource.Touch(ContractContext(3));
    EXPECT_FALSE(resource.IsExpired());
    EXPECT_EQ(resource.GetContext().contract_info().contract_id(), 3u);
    clock.Advance(rss::kResourceLifetimeNs - 1);
    EXPECT_FALSE(resource.IsExpired());
    clock.Advance(1);
    EXPECT_TRUE(resource.IsExpired());

    // A touch with an empty context replaces the old one too.
    resource.Touch(qv::rss::ResourceContext());
    EXPECT_FALSE(resource.GetContext().has_contract_info());
}

TEST(SharedResourceTest, ANewEntryIsEmpty) {
    rss::SerializedResource entry;
    EXPECT_EQ(entry.description.ByteSizeLong(), 0u);
    EXPECT_EQ(entry.data, nullptr);
    EXPECT_EQ(entry.size, 0u);
}

TEST(SharedResourceTest, DescriptionsCarryTheLowHalfInFieldOneAndTheHighHalfInFieldTwo) {
    const Uuid id(0x0102030405060708ull, 0xf1f2f3f4f5f6f7f8ull);
    qv::rss::SharedResource description;
    rss::SetId(id, &description);
    // The halves are checked one by one, because a swap made both when writing and when reading
    // would go unnoticed in the round trip below.
    EXPECT_EQ(description.uuid_low(), id.Low());
    EXPECT_EQ(description.uuid_high(), id.High());
    EXPECT_EQ(rss::IdOf(description), id);
}

TEST(SharedResourceTest, AddressesSplitAtTheFirstColon) {
    struct Case {
        const char* address;
        const char* linkName;
        const char* target;
    };
    // Splitting at the first colon leaves the drive letter's colon in the target. An address with
    // no colon gives two empty parts and is not taken for a link name.
    const Case cases[] = {
        {"file:C:/frames/out.tga", "file", "C:/frames/out.tga"},
        {"dov:FrameBuffer", "dov", "FrameBuffer"},
        {"dov:", "dov", ""},
        {":target", "", "target"},
        {"no colon", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const rss::Address parts = rss::ParseAddress(c.address);
        EXPECT_EQ(parts.linkName, c.linkName);
        EXPECT_EQ(parts.target, c.target);
    }
    EXPECT_EQ(rss::MakeAddress("dov", "FrameBuffer"), "dov:FrameBuffer");
}

}  // namespace
