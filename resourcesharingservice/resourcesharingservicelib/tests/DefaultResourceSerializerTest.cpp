// The default serializer on llvmpipe: round trips exact for every format and two layers, the download format asked
// for by the configuration, reuse and replacement of received surfaces, malformed entries refused, and its worker's
// stop.
#include <chrono>
#include <cstring>
#include <string>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/DefaultResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
namespace di = qv::graphics::DriverInterface;
using di::TextureFormat;

// Without a format, default_info is not touched at all: calling mutable_default_info() would by
// itself make the field present, and the configuration would no longer be one that leaves the
// choice open.
qv::rss::ResourceSharingConfig DefaultConfig(std::optional<qv::rss::SurfaceResourceFormat> format = std::nullopt) {
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
    if (format) {
        config.mutable_serializer()->mutable_default_info()->set_format(*format);
    }
    return config;
}

// Sender and receiver are two serializers on the same context, standing for the two ends of a
// transfer. The received resource outlives a single Deserialize call, which lets the tests see
// whether its surface and fence are kept or replaced by the next one.
class DefaultResourceSerializerTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the serializers would be initialised with a context that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        qv::rss::ResourceSerializer config;
        config.set_type(qv::rss::ResourceSerializerType_Default);
        ASSERT_TRUE(sender_.Init(config, context_));
        ASSERT_TRUE(receiver_.Init(config, context_));
    }
    void TearDown() override {
        // The serializers are released first, so their workers have stopped before the fence and
        // surface they filled are released. Those in turn go before the base TearDown, while the
        // context is still there. The resource is null in tests that received nothing or dropped
        // it themselves.
        EXPECT_TRUE(sender_.Release());
        EXPECT_TRUE(receiver_.Release());
        if (received_ && received_->GetFence()) {
            (void)received_->GetFence()->Release();
        }
        if (received_ && received_->GetSurface()) {
            (void)received_->GetSurface()->Release();
        }
        GLResourceTest::TearDown();
    }

    // One entry made by the sender from the surface, as the transport makes it.
    struct Sent {
        qv::rss::SerializationResult result;
        rss::SerializedResource entry;
    };
    Sent Serialize(const std::shared_ptr<rss::SharedResource>& resource) {
        Sent sent;
        auto future = sender_.AsyncSerialize(resource, &sent.entry.description, &sent.entry.data, &sent.entry.size);
        // The serializer was given pointers into the local object, so it must stay in place until
        // the answer is in; get() blocks until then, and only afterwards is it returned.
        sent.result = future.get();
        return sent;
    }

    // Deserializes the entry into the receiving resource (made on first use with the description's id); on success
    // the device's context waits for its fence.
    qv::rss::SerializationResult Deserialize(const qv::rss::SharedResource& description, const uint8_t* data,
                                             uint64_t size) {
        // Only the first description decides the id. Later calls go into the same resource until a
        // test resets it, so a test that moves on to another resource has to reset first.
        if (!received_) {
            const Uuid id = rss::IdOf(description);
            // The resource starts without a surface, so the first successful call has to create
            // one, and with the description's id, so both ends name the same resource.
            received_ = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, &id);
        }
        qv::rss::SerializationResult result = receiver_.AsyncDeserialize(description, received_, data, size).get();
        if (result.result() == qv::rss::Result_Success) {
            EXPECT_NE(received_->GetFence(), nullptr);
            EXPECT_TRUE(received_->GetFence()->Wait());
        }
        return result;
    }

    rss::DefaultResourceSerializer sender_;
    rss::DefaultResourceSerializer receiver_;
    std::shared_ptr<rss::SharedResource> received_;
};

TEST_F(DefaultResourceSerializerTest, RoundTripsArePixelExactForEveryFormatWithTwoLayers) {
    struct Case {
        TextureFormat format;
        qv::rss::SurfaceResourceFormat described;
    };
    const Case cases[] = {
        {TextureFormat::RGBA8, qv::rss::SurfaceResourceFormat_RGBA8},
        {TextureFormat::R8, qv::rss::SurfaceResourceFormat_R8},
        {TextureFormat::Depth32F, qv::rss::SurfaceResourceFormat_D32Float},
        {TextureFormat::BGRA8, qv::rss::SurfaceResourceFormat_BGRA8},
        {TextureFormat::SRGBA8, qv::rss::SurfaceResourceFormat_RGBA8SRGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(di::TextureFormatName(c.format));
        // Makes Deserialize create a resource with this case's id, in place of one left from the
        // case before.
        received_.reset();
        // Odd sizes on purpose: an R8 row is 37 bytes, not a multiple of the 4 to which OpenGL
        // aligns rows by default, so padding would show in the size or the bytes. The payload is
        // 37 * 19 * 2 = 1406 bytes for R8 and 5624 for the four-byte formats.
        const uint32_t width = 37, height = 19, layers = 2;
        // Seeded with the format's value, so the bytes vary between cases and leftovers of an
        // earlier one are less likely to pass for a correct result.
        const std::vector<uint8_t> texels =
            qvtest::TexelPattern(width, height, layers, c.format, static_cast<uint8_t>(c.format));
        std::shared_ptr<di::FenceResource> fence;
        auto surface = FilledSurface(width, height, c.format, layers, texels, &fence);
        const auto config = DefaultConfig();
        auto resource = std::make_shared<rss::SharedResource>(surface, &config, nullptr, nullptr);
        // The fence goes along with the resource because it marks the upload that the sender's
        // download has to follow.
        resource->SetFence(fence);

        Sent sent = Serialize(resource);
        ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
        EXPECT_EQ(rss::IdOf(sent.result), resource->GetId());
        // Fatal, because the memcmp below reads that many bytes from the entry.
        ASSERT_EQ(sent.entry.size, texels.size());
        EXPECT_EQ(std::memcmp(sent.entry.data, texels.data(), texels.size()), 0);
        const qv::rss::SharedResource& description = sent.entry.description;
        // Protobuf reports true only when all required fields are set, without which the
        // description could not be serialised for sending.
        EXPECT_TRUE(description.IsInitialized());
        EXPECT_EQ(rss::IdOf(description), resource->GetId());
        EXPECT_EQ(description.surface_info().format(), c.described);
        EXPECT_EQ(description.surface_info().width(), 37);
        EXPECT_EQ(description.surface_info().height(), 19);
        EXPECT_EQ(description.surface_info().layers(), 2);
        EXPECT_EQ(description.serializer().type(), qv::rss::ResourceSerializerType_Default);

        const qv::rss::SerializationResult result = Deserialize(description, sent.entry.data, sent.entry.size);
        ASSERT_EQ(result.result(), qv::rss::Result_Success);
        EXPECT_EQ(rss::IdOf(result), resource->GetId());
        auto copy = received_->GetSurface();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetFormat(), c.format);
        EXPECT_EQ(copy->GetLayers(), 2u);
        EXPECT_EQ(Read(copy, c.format), texels);
        (void)received_->GetFence()->Release();
        (void)copy->Release();
        // The fence and surface are released by hand just above, as TearDown can no longer reach
        // them once the pointer is dropped. Dropping it also keeps TearDown from releasing the
        // last case's a second time.
        received_.reset();
    }
}

TEST_F(DefaultResourceSerializerTest, TheConfigurationChoosesTheColourFormatButDepthStaysDepth) {
    const uint32_t width = 8, height = 4;
    const std::vector<uint8_t> rgba = qvtest::TexelPattern(width, height, 1, TextureFormat::RGBA8);
    auto colour = FilledSurface(width, height, TextureFormat::RGBA8, 1, rgba);
    const auto asBgra = DefaultConfig(qv::rss::SurfaceResourceFormat_BGRA8);
    auto colourResource = std::make_shared<rss::SharedResource>(colour, &asBgra, nullptr, nullptr);
    Sent sent = Serialize(colourResource);
    ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
    EXPECT_EQ(sent.entry.description.surface_info().format(), qv::rss::SurfaceResourceFormat_BGRA8);
    ASSERT_EQ(sent.entry.size, rgba.size());
    // RGBA and BGRA differ in bytes 0 and 2 of each texel: 10, 20, 30, 40 must arrive as 30, 20,
    // 10, 40. Green and alpha stay where they were.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(sent.entry.data[i], rgba[i + 2]) << i;
        ASSERT_EQ(sent.entry.data[i + 1], rgba[i + 1]) << i;
        ASSERT_EQ(sent.entry.data[i + 2], rgba[i]) << i;
        ASSERT_EQ(sent.entry.data[i + 3], rgba[i + 3]) << i;
    }

    const std::vector<uint8_t> depth = qvtest::TexelPattern(width, height, 1, TextureFormat::Depth32F);
    auto depthSurface = FilledSurface(width, height, TextureFormat::Depth32F, 1, depth);
    // The same configuration as for the colour surface, still asking for BGRA8. Both formats take
    // four bytes per texel, so the size of 8 * 4 * 4 = 128 bytes would not give a wrong choice
    // away; the described format and the bytes do.
    auto depthResource = std::make_shared<rss::SharedResource>(depthSurface, &asBgra, nullptr, nullptr);
    sent = Serialize(depthResource);
    ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
    EXPECT_EQ(sent.entry.description.surface_info().format(), qv::rss::SurfaceResourceFormat_D32Float);
    ASSERT_EQ(sent.entry.size, depth.size());
    EXPECT_EQ(std::memcmp(sent.entry.data, depth.data(), depth.size()), 0);
}

TEST_F(DefaultResourceSerializerTest, TheStagingBufferIsSizedByTheDownloadFormat) {
    // A one-byte surface asked for in a four-byte format: the buffer and the payload hold four bytes per texel.
    const uint32_t width = 33, height = 17, layers = 2;
    const std::vector<uint8_t> red = qvtest::TexelPattern(width, height, layers, TextureFormat::R8);
    auto surface = FilledSurface(width, height, TextureFormat::R8, layers, red);
    const auto asRgba = DefaultConfig(qv::rss::SurfaceResourceFormat_RGBA8);
    auto resource = std::make_shared<rss::SharedResource>(surface, &asRgba, nullptr, nullptr);
    Sent sent = Serialize(resource);
    ASSERT_EQ(sent.result.result(), qv::rss::Result_Success);
    EXPECT_EQ(sent.entry.description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8);
    // 33 * 17 * 2 = 1122 texels: 1122 bytes as R8 but 4488 as RGBA8. A buffer sized by the
    // surface's own format would hold only a quarter of the download.
    ASSERT_EQ(sent.entry.size, red.size() * 4);
    // Only the first byte of each group of four is compared, where the red channel lands.
    for (size_t i = 0; i < red.size(); ++i) {
        ASSERT_EQ(sent.entry.data[i * 4], red[i]) << i;
    }
}

TEST_F(DefaultResourceSerializerTest, ReceivedSurfacesAreReusedForTheSameShapeAndReplacedOnAnyChange) {
    const Uuid id(11, 12);
    auto describe = [&](uint32_t width, uint32_t height, qv::rss::SurfaceResourceFormat format, int32_t layers) {
        qv::rss::SharedResource description;
        rss::SetId(id, &description);
        auto* info = description.mutable_surface_info();
        info->set_format(format);
        info->set_width(static_cast<int32_t>(width));
        info->set_height(static_cast<int32_t>(height));
        // Zero layers leaves the field unset instead of writing a zero, which makes a description
        // without layers.
        if (layers > 0) {
            info->set_layers(layers);
        }
        description.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
        return description;
    };
    // 1024 bytes, exactly what the largest shape below needs (8 x 16 with 2 layers at 4 bytes).
    // The one-layer shapes need 512 or 256, so these calls also show that a payload longer than
    // necessary is accepted.
    const std::vector<uint8_t> payload(16 * 8 * 4 * 2, 0x5A);

    ASSERT_EQ(
        Deserialize(describe(16, 8, qv::rss::SurfaceResourceFormat_RGBA8, 0), payload.data(), payload.size()).result(),
        qv::rss::Result_Success);
    // Holding the pointer keeps the surface object alive, so a new one cannot turn up at the same
    // address and pass for the old one in the comparison.
    auto first = received_->GetSurface();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetLayers(), 1u) << "a description without layers makes one layer";

    // Spells out the one layer that the first description left unset; the two must count as the
    // same shape.
    ASSERT_EQ(
        Deserialize(describe(16, 8, qv::rss::SurfaceResourceFormat_RGBA8, 1), payload.data(), payload.size()).result(),
        qv::rss::Result_Success);
    EXPECT_EQ(received_->GetSurface(), first);

    struct Change {
        const char* what;
        uint32_t width, height;
        qv::rss::SurfaceResourceFormat format;
        int32_t layers;
    };
    // The rows build on each other, starting from the 16 x 8 surface above: each changes just the
    // named property of the row before, so their order matters. RGBA8 to RGBA8SRGB keeps the byte
    // count, so a check of the size alone would miss it.
    const Change changes[] = {
        {"width", 8, 8, qv::rss::SurfaceResourceFormat_RGBA8, 1},
        {"height", 8, 16, qv::rss::SurfaceResourceFormat_RGBA8, 1},
        {"format", 8, 16, qv::rss::SurfaceResourceFormat_RGBA8SRGB, 1},
        {"layers", 8, 16, qv::rss::SurfaceResourceFormat_RGBA8SRGB, 2},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        auto before = received_->GetSurface();
        ASSERT_EQ(Deserialize(describe(change.width, change.height, change.format, change.layers), payload.data(),
                              payload.size())
                      .result(),
                  qv::rss::Result_Success);
        EXPECT_NE(received_->GetSurface(), before);
        EXPECT_EQ(received_->GetSurface()->GetWidth(), change.width);
        EXPECT_EQ(received_->GetSurface()->GetLayers(), static_cast<uint32_t>(change.layers));
    }
}

TEST_F(DefaultResourceSerializerTest, MalformedEntriesAreRefusedWithTheirIdAndLeaveTheResourceAsItWas) {
    const Uuid id(0xAAAA, 0xBBBB);
    qv::rss::SharedResource good;
    rss::SetId(id, &good);
    good.mutable_surface_info()->set_format(qv::rss::SurfaceResourceFormat_RGBA8);
    good.mutable_surface_info()->set_width(4);
    good.mutable_surface_info()->set_height(4);
    good.mutable_surface_info()->set_layers(2);
    // 128 bytes, exactly what 4 x 4 texels with 2 layers need, so a single byte less is already
    // too short.
    const std::vector<uint8_t> payload(4 * 4 * 4 * 2, 0x11);
    // A good entry goes first, so that the resource has a surface and a fence that a refused entry
    // could disturb.
    ASSERT_EQ(Deserialize(good, payload.data(), payload.size()).result(), qv::rss::Result_Success);
    const auto surfaceBefore = received_->GetSurface();
    const auto fenceBefore = received_->GetFence();

    struct Case {
        const char* name;
        qv::rss::SharedResource description;
        uint64_t size;
        bool nullData;
    };
    // Applies the change to a copy of the good description, so each case is wrong in one respect
    // only and its refusal can be put down to that.
    auto with = [&](auto change) {
        qv::rss::SharedResource description = good;
        change(description);
        return description;
    };
    // Three layers would need 192 bytes where 128 are sent. A width of 2^30 needs 2^35 bytes,
    // which wraps to 0 in 32 bits and would then seem covered by any payload; the size has to be
    // worked out wider than that. The null case keeps the full size, so only the pointer is wrong.
    const Case cases[] = {
        {"payload one byte short", good, payload.size() - 1, false},
        {"no payload", good, payload.size(), true},
        {"empty payload", good, 0, false},
        {"no surface info", with([](auto& d) { d.clear_surface_info(); }), payload.size(), false},
        {"zero width", with([](auto& d) { d.mutable_surface_info()->set_width(0); }), payload.size(), false},
        {"negative height", with([](auto& d) { d.mutable_surface_info()->set_height(-4); }), payload.size(), false},
        {"huge size", with([](auto& d) { d.mutable_surface_info()->set_width(1 << 30); }), payload.size(), false},
        {"more layers than sent", with([](auto& d) { d.mutable_surface_info()->set_layers(3); }), payload.size(),
         false},
        {"negative layers", with([](auto& d) { d.mutable_surface_info()->set_layers(-1); }), payload.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, so that each refusal has to log an error of its own.
        qvtest::LogCapture log;
        const auto result = Deserialize(c.description, c.nullData ? nullptr : payload.data(), c.size);
        EXPECT_EQ(result.result(), qv::rss::Result_Failure);
        EXPECT_EQ(rss::IdOf(result), id);
        EXPECT_GE(log.CountAtLevelOrWorse(kLogLevelError), 1) << log.Dump();
        // Compared by pointer: neither may have been replaced, even by an equal one, before the
        // entry was refused.
        EXPECT_EQ(received_->GetSurface(), surfaceBefore);
        EXPECT_EQ(received_->GetFence(), fenceBefore);
    }
}

TEST_F(DefaultResourceSerializerTest, AResourceWithoutASurfaceFailsWithItsId) {
    qvtest::LogCapture log;
    const auto config = DefaultConfig();
    auto resource = std::make_shared<rss::SharedResource>(nullptr, &config, nullptr, nullptr);
    Sent sent = Serialize(resource);
    EXPECT_EQ(sent.result.result(), qv::rss::Result_Failure);
    // A failed answer still carries the id, from which the caller can tell which resource it
    // concerns.
    EXPECT_EQ(rss::IdOf(sent.result), resource->GetId());
    EXPECT_EQ(sent.entry.data, nullptr);
    EXPECT_EQ(sent.entry.size, 0u);
    EXPECT_TRUE(log.Has(kLogLevelError, "Resource has no surface to serialize")) << log.Dump();
}

TEST_F(DefaultResourceSerializerTest, EveryRequestIsAnsweredWhenTheWorkerStops) {
    // Requests posted right before Release may be served or refused, but none is left without an answer.
    std::vector<uint8_t> texels = qvtest::TexelPattern(64, 64, 2, TextureFormat::RGBA8);
    auto surface = FilledSurface(64, 64, TextureFormat::RGBA8, 2, texels);
    const auto config = DefaultConfig();
    // How far the worker gets before Release is a matter of timing, so several rounds, each with a
    // new serializer, give both outcomes a chance.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        rss::DefaultResourceSerializer serializer;
        qv::rss::ResourceSerializer settings;
        settings.set_type(qv::rss::ResourceSerializerType_Default);
        ASSERT_TRUE(serializer.Init(settings, context_));
        auto resource = std::make_shared<rss::SharedResource>(surface, &config, nullptr, nullptr);
        rss::SerializedResource entry;
        auto serialized = serializer.AsyncSerialize(resource, &entry.description, &entry.data, &entry.size);
        qv::rss::SharedResource description;
        rss::SetId(resource->GetId(), &description);
        // The description has no surface info and the size is 0, so this request fails whether the
        // worker serves it or refuses it. That is why its result can be checked exactly below,
        // while for the serialisation only the id is.
        auto deserialized = serializer.AsyncDeserialize(description, resource, texels.data(), 0);
        EXPECT_TRUE(serializer.Release());
        // A wait of zero only polls: the answer must be there by the time Release returns. Calling
        // get() straight away would hang on a request that was never answered instead of failing
        // the test.
        ASSERT_EQ(serialized.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        ASSERT_EQ(deserialized.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(rss::IdOf(serialized.get()), resource->GetId());
        EXPECT_EQ(deserialized.get().result(), qv::rss::Result_Failure);
        EXPECT_TRUE(serializer.Release()) << "a second release does nothing";

        // After the stop, requests are refused at once.
        auto late = serializer.AsyncSerialize(resource, &entry.description, &entry.data, &entry.size);
        ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(late.get().result(), qv::rss::Result_Failure);
    }
}

TEST_F(DefaultResourceSerializerTest, ReportsItsKindAndKeepsItsConfiguration) {
    EXPECT_EQ(sender_.GetType(), qv::rss::ResourceSerializerType_Default);
    EXPECT_EQ(sender_.GetConfig().type(), qv::rss::ResourceSerializerType_Default);
    // SetUp leaves default_info unset, so finding it here would mean that the serializer had
    // altered the configuration it was given.
    EXPECT_FALSE(sender_.GetConfig().has_default_info());
    qv::rss::ResourceSerializer settings;
    settings.set_type(qv::rss::ResourceSerializerType_Default);
    EXPECT_FALSE(sender_.Init(settings, context_)) << "a running serializer is not initialised again";
}

}  // namespace
