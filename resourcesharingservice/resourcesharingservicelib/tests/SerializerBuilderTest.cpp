// The serializer builder: the kind a configuration asks for, the codec's picture size, the fallback for senders and
// none for receivers.
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSurface.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::FakeSerializer;

// Checks which serializer the builder returns for a configuration, and what it does when that kind
// cannot be had. Most tests use a fake builder whose kinds can be removed or made to fail at Init;
// one uses the real builder without a context. The last argument of Build tells a sender (true)
// from a receiver (false), and the outcome depends on it: a sender may end up with the default
// serializer, a receiver does not. Log captures confirm which path was taken, as a null result
// alone does not show the cause.
qv::rss::ResourceSerializer Config(qv::rss::ResourceSerializerType type) {
    qv::rss::ResourceSerializer config;
    config.set_type(type);
    return config;
}

// The surface may be null, as for a receiver that has not yet been given a picture.
std::shared_ptr<rss::SharedResource> ResourceWith(std::shared_ptr<qvtest::FakeSurface> surface) {
    return std::make_shared<rss::SharedResource>(std::move(surface), nullptr, nullptr, nullptr);
}

TEST(SerializerBuilderTest, BuildsTheKindAskedForWithOnlyItsTypeForDefaultAndGpu) {
    qvtest::FakeBuilder builder;
    auto resource = ResourceWith(nullptr);
    for (auto type : {qv::rss::ResourceSerializerType_Default, qv::rss::ResourceSerializerType_GPU}) {
        qv::rss::ResourceSerializer asked = Config(type);
        // An extra setting in the request, which must not turn up in the serializer: its config is
        // compared below with one that holds the type alone.
        asked.mutable_default_info()->set_format(qv::rss::SurfaceResourceFormat_BGRA8);
        auto serializer = builder.Build(resource, asked, false);
        ASSERT_NE(serializer, nullptr);
        EXPECT_EQ(serializer->GetType(), type);
        EXPECT_EQ(serializer->GetConfig().SerializeAsString(), Config(type).SerializeAsString())
            << "the settings are read from the resource's config at each serialisation, not handed over";
    }
}

TEST(SerializerBuilderTest, TheCodecPictureSizeComesFromTheConfigElseFromTheSurfaceWithItsLayersStacked) {
    qvtest::FakeBuilder builder;
    // The surface has a size of its own, 1280 by 960 in two layers, so the first case shows that a
    // size in the config wins over it.
    auto layered = ResourceWith(qvtest::FakeSurface::Make(1280, 960, TextureFormat::RGBA8, 2));

    qv::rss::ResourceSerializer sized = Config(qv::rss::ResourceSerializerType_Codec);
    sized.mutable_codec_info()->set_width(640);
    sized.mutable_codec_info()->set_height(480);
    auto serializer = builder.Build(layered, sized, true);
    ASSERT_NE(serializer, nullptr);
    EXPECT_EQ(serializer->GetType(), qv::rss::ResourceSerializerType_Codec);
    EXPECT_EQ(serializer->GetConfig().codec_info().width(), 640);
    EXPECT_EQ(serializer->GetConfig().codec_info().height(), 480);

    qv::rss::ResourceSerializer unsized = Config(qv::rss::ResourceSerializerType_Codec);
    unsized.mutable_default_info();
    // The lone width is dropped and not combined with the surface's height. Both values come from
    // the surface: width 1280, and height 960 * 2 layers = 1920.
    unsized.mutable_codec_info()->set_width(640);  // a width alone is not a size
    serializer = builder.Build(layered, unsized, true);
    ASSERT_NE(serializer, nullptr);
    EXPECT_EQ(serializer->GetConfig().codec_info().width(), 1280);
    EXPECT_EQ(serializer->GetConfig().codec_info().height(), 1920);

    // Calling the codec method directly, with no codec_info at all, gives the same size, so the
    // rule does not depend on going through Build.
    serializer = builder.BuildCodecSerializer(layered, Config(qv::rss::ResourceSerializerType_Codec));
    ASSERT_NE(serializer, nullptr);
    EXPECT_EQ(serializer->GetConfig().codec_info().height(), 1920);

    qvtest::LogCapture log;
    // Neither the config nor the resource offers a size here, so there is nothing to build from.
    EXPECT_EQ(builder.BuildCodecSerializer(ResourceWith(nullptr), Config(qv::rss::ResourceSerializerType_Codec)),
              nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to find width and height for codec serializer")) << log.Dump();
}

TEST(SerializerBuilderTest, SendersFallBackToTheDefaultSerializerAndReceiversGetNoneOfTheGpuKind) {
    // Each kind fails in two ways, by being absent or by failing at Init, and both must give the
    // same messages. The error spells codec in lower case and the warning in upper case, so the
    // texts are listed separately.
    struct Case {
        qv::rss::ResourceSerializerType type;
        bool kindMissing;  // else its Init fails
        const char* failure;
        const char* warning;
    };
    const Case cases[] = {
        {qv::rss::ResourceSerializerType_GPU, true, "Unable to initialize GPU serializer",
         "Unable to initialize GPU serializer, fallback to Default serializer"},
        {qv::rss::ResourceSerializerType_GPU, false, "Unable to initialize GPU serializer",
         "Unable to initialize GPU serializer, fallback to Default serializer"},
        {qv::rss::ResourceSerializerType_Codec, true, "Unable to initialize codec serializer",
         "Unable to initialize Codec serializer, fallback to Default serializer"},
        {qv::rss::ResourceSerializerType_Codec, false, "Unable to initialize codec serializer",
         "Unable to initialize Codec serializer, fallback to Default serializer"},
    };
    // The surface gives the codec a picture size, so its cases fail for the reason under test and
    // not for want of a size.
    auto resource = ResourceWith(qvtest::FakeSurface::Make(4, 4, TextureFormat::RGBA8));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failure) + (c.kindMissing ? " (kind missing)" : " (Init fails)"));
        // A new builder for each case, so that a kind removed or made to fail does not carry over
        // into the next one.
        qvtest::FakeBuilder builder;
        if (c.kindMissing) {
            builder.available.erase(c.type);
        } else {
            builder.failingInit.insert(c.type);
        }
        // Only the GPU kind is tried as a receiver here. A codec receiver gets a different,
        // receive-only serializer, which has its own test below.
        if (c.type == qv::rss::ResourceSerializerType_GPU) {
            qvtest::LogCapture log;
            EXPECT_EQ(builder.Build(resource, Config(c.type), false), nullptr);
            EXPECT_TRUE(log.Has(kLogLevelError, c.failure)) << log.Dump();
            EXPECT_FALSE(log.Mentions("fallback")) << log.Dump();
        }
        // The receiver's capture ended with its block, so this one holds only what the sender's
        // build logs.
        qvtest::LogCapture log;
        auto serializer = builder.Build(resource, Config(c.type), true);
        EXPECT_TRUE(log.Has(kLogLevelError, c.failure)) << log.Dump();
        ASSERT_NE(serializer, nullptr);
        EXPECT_EQ(serializer->GetType(), qv::rss::ResourceSerializerType_Default);
        // The fallback is announced once, besides the error for the kind that failed.
        EXPECT_EQ(log.Count(kLogLevelWarning, c.warning), 1) << log.Dump();
    }
}

TEST(SerializerBuilderTest, ReceiversOfTheCodecKindGetTheReceiveOnlySerializerWhatEverThePeerSays) {
    // A peer's codec_info asks for a picture far beyond any encoder, the resource has no surface yet: the receiver
    // makes no encoder and builds nothing of the sending kind.
    qvtest::FakeBuilder builder;
    qv::rss::ResourceSerializer asked = Config(qv::rss::ResourceSerializerType_Codec);
    asked.mutable_codec_info()->set_width(1 << 30);
    asked.mutable_codec_info()->set_height(1 << 30);
    // Tried both with the huge size and with none: neither may matter, as a receiver needs no
    // picture size to start.
    for (const qv::rss::ResourceSerializer& config : {asked, Config(qv::rss::ResourceSerializerType_Codec)}) {
        qvtest::LogCapture log;
        auto serializer = builder.Build(ResourceWith(nullptr), config, false);
        ASSERT_NE(serializer, nullptr);
        // The fake lists what it was asked to build, so an empty list shows that the receiving
        // serializer did not come from there.
        EXPECT_TRUE(builder.built.empty());
        EXPECT_EQ(serializer->GetType(), qv::rss::ResourceSerializerType_Codec);
        // The config is kept as given, unlike a sender's, where the picture size is worked out and
        // filled in.
        EXPECT_EQ(serializer->GetConfig().SerializeAsString(), config.SerializeAsString());
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
    }
}

TEST(SerializerBuilderTest, ThisBuildHasOnlyTheDefaultKind) {
    // The real builder without a context: the codec and GPU kinds are not there, and the default serializer cannot
    // start without a context.
    rss::SerializerBuilder builder(nullptr);
    // With a surface to take the size from, the codec build gets past the size check and fails
    // because the kind is not there.
    auto resource = ResourceWith(qvtest::FakeSurface::Make(4, 4, TextureFormat::RGBA8));
    qvtest::LogCapture log;
    EXPECT_EQ(builder.BuildGPUSerializer(), nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to initialize GPU serializer")) << log.Dump();
    EXPECT_EQ(builder.BuildCodecSerializer(resource, Config(qv::rss::ResourceSerializerType_Codec)), nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to initialize codec serializer")) << log.Dump();
    EXPECT_EQ(builder.BuildDefaultSerializer(), nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to initialize default serializer")) << log.Dump();
}

TEST(SerializerBuilderTest, AnUnknownKindHasNoFallback) {
#ifndef NDEBUG
    GTEST_SKIP() << "a message holds an unknown type only in code built without assertions";
#else
    qvtest::FakeBuilder builder;
    qvtest::LogCapture log;
    // Built as for a sender, the case in which a fallback would be possible, so the null result
    // shows that an unknown type is refused outright.
    EXPECT_EQ(builder.Build(ResourceWith(nullptr), Config(static_cast<qv::rss::ResourceSerializerType>(3)), true),
              nullptr);
    EXPECT_TRUE(log.Has(kLogLevelError, "Unknown serializer")) << log.Dump();
    EXPECT_TRUE(builder.built.empty());
#endif
}

}  // namespace
