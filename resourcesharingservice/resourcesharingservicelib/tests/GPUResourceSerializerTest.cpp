// The GPU serializer on llvmpipe (over memory that lavapipe exports), sender and receiver in one process: round trips
// exact for every format and layer count, the handles kept from frame to frame and replaced after a change of shape,
// another GPU refused, what a peer names checked before anything is imported, and the failure paths that leave the
// resource as it was.
#include <cstdio>
#include <cstring>
#include <string>

#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "resourcesharingservice/resourcesharingservicelib/GPUResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ForwardingContext.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
namespace di = qv::graphics::DriverInterface;
using di::TextureFormat;

// Only the type is set. The same configuration serves senders, receivers and the resources that
// are shared.
qv::rss::ResourceSerializer GPUConfig() {
    qv::rss::ResourceSerializer config;
    config.set_type(qv::rss::ResourceSerializerType_GPU);
    return config;
}

class GPUResourceSerializerTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function. Without this check the
        // lines below would go on with a context that may not have been made.
        if (HasFatalFailure()) {
            return;
        }
        // Two wrappers around one context: the failure switches can be set for the sender without
        // touching the receiver, and the other way round, while both still work on the same
        // device.
        senderContext_ = std::make_shared<qvtest::ForwardingContext>(context_);
        receiverContext_ = std::make_shared<qvtest::ForwardingContext>(context_);
        ASSERT_TRUE(sender_.Init(GPUConfig(), senderContext_));
        ASSERT_TRUE(receiver_.Init(GPUConfig(), receiverContext_));
        const Uuid id;
        // Starts without a surface. The first successful deserialisation gives it one, so a null
        // surface later means that nothing has arrived yet.
        received_ = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, &id);
    }
    void TearDown() override {
        // SetUp may have stopped early, and then there is nothing to release. Otherwise the
        // serializers and the received surface go first, while the context they were made with
        // still exists; the base TearDown comes last.
        if (window_) {
            EXPECT_TRUE(sender_.Release());
            EXPECT_TRUE(receiver_.Release());
            if (received_ && received_->GetSurface()) {
                (void)received_->GetSurface()->Release();
            }
        }
        GLResourceTest::TearDown();
    }

    // A resource over a surface filled with the texels, as a client shares it.
    std::shared_ptr<rss::SharedResource> Source(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers,
                                                const std::vector<uint8_t>& texels) {
        // No id is passed on, so the resource gets one of its own. Tests read it back with GetId.
        qv::rss::ResourceSharingConfig config;
        *config.mutable_serializer() = GPUConfig();
        return std::make_shared<rss::SharedResource>(FilledSurface(width, height, format, layers, texels), &config,
                                                     nullptr, nullptr);
    }

    struct Sent {
        int result = -1;
        qv::rss::SharedResource description;
        const uint8_t* data = nullptr;
        uint64_t size = 0;
    };
    // Checks with a zero timeout that the future is ready on return: the work is done inside the
    // call. The description, data and size are filled through pointers into sent, which is why
    // they are complete when it is returned.
    Sent Serialize(const std::shared_ptr<rss::SharedResource>& resource) {
        Sent sent;
        auto future = sender_.AsyncSerialize(resource, &sent.description, &sent.data, &sent.size);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        sent.result = future.get().result();
        return sent;
    }
    int Deserialize(const qv::rss::SharedResource& description) {
        // Passes no payload at all. The receiver finds the texels through the handles in the
        // description, so the data pointer and size that the sender returns are not needed here.
        auto future = receiver_.AsyncDeserialize(description, received_, nullptr, 0);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        // A future gives its result only once, so it is kept for both the id check and the return
        // value.
        const qv::rss::SerializationResult result = future.get();
        EXPECT_EQ(rss::IdOf(result), rss::IdOf(description)) << "the result names the description's id";
        return result.result();
    }
    // The receiver's surface holds exactly the texels.
    void ExpectReceived(const std::vector<uint8_t>& texels, TextureFormat format) {
        const auto surface = received_->GetSurface();
        // A fatal check leaves only this helper; the calling test goes on after it.
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->GetFormat(), format);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole texel vectors.
        EXPECT_TRUE(Read(surface, format) == texels);
    }

    std::shared_ptr<qvtest::ForwardingContext> senderContext_;
    std::shared_ptr<qvtest::ForwardingContext> receiverContext_;
    rss::GPUResourceSerializer sender_;
    rss::GPUResourceSerializer receiver_;
    std::shared_ptr<rss::SharedResource> received_;
};

TEST_F(GPUResourceSerializerTest, EveryFormatAndLayerCountArrivesExactAndIsDescribedByItsHandles) {
    struct Case {
        TextureFormat format;
        uint32_t layers;
        qv::rss::SurfaceResourceFormat described;
    };
    const Case cases[] = {
        {TextureFormat::RGBA8, 2, qv::rss::SurfaceResourceFormat_RGBA8},
        {TextureFormat::RGBA8, 1, qv::rss::SurfaceResourceFormat_RGBA8},
        {TextureFormat::R8, 1, qv::rss::SurfaceResourceFormat_R8},
        {TextureFormat::BGRA8, 2, qv::rss::SurfaceResourceFormat_BGRA8},
        {TextureFormat::SRGBA8, 2, qv::rss::SurfaceResourceFormat_RGBA8SRGB},
        {TextureFormat::Depth32F, 1, qv::rss::SurfaceResourceFormat_D32Float},
    };
    // One sender and one receiver serve the whole table, so each round also has to cope with the
    // surface that the round before left behind in another format or layer count.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", " << c.layers << " layers");
        const uint32_t width = 40, height = 24;
        const auto texels = qvtest::TexelPattern(width, height, c.layers, c.format, 5);
        auto source = Source(width, height, c.format, c.layers, texels);
        const Sent sent = Serialize(source);
        ASSERT_EQ(sent.result, qv::rss::Result_Success);
        const qv::rss::SharedResource& d = sent.description;
        EXPECT_EQ(rss::IdOf(d), source->GetId());
        EXPECT_EQ(d.surface_info().format(), c.described);
        EXPECT_EQ(d.surface_info().width(), 40);
        EXPECT_EQ(d.surface_info().height(), 24);
        EXPECT_EQ(d.surface_info().layers(), static_cast<int32_t>(c.layers));
        EXPECT_EQ(d.serializer().type(), qv::rss::ResourceSerializerType_GPU);
        const auto& info = d.serializer().gpu_info();
        // Read after Serialize, because the shared surface is made, or replaced for a new shape,
        // during that call.
        const auto memory = sender_.GetExternalSurface()->GetExternalMemory();
        EXPECT_EQ(info.memory_handle(), memory->GetMemoryHandle());
        EXPECT_EQ(info.semaphore_handle(), memory->GetSemaphoreHandle());
        EXPECT_NE(info.memory_handle(), 0u);
        EXPECT_NE(info.semaphore_handle(), 0u);
        // An allocation may be larger than the texels it holds, so only a lower bound is checked.
        // For RGBA8 with two layers this is 40 * 24 * 4 * 2 = 7680 bytes, for R8 it is 960.
        EXPECT_GE(info.memory_size(), texels.size());
        EXPECT_EQ(info.gpu_hash(), device_->GetGPUInfo().GetHash());
        EXPECT_NE(sent.data, nullptr);
        // The payload keeps this size for each format and layer count in the table, from 960 to
        // 7680 bytes of texels: the image itself travels through the shared memory.
        EXPECT_EQ(sent.size, 8u);

        ASSERT_EQ(Deserialize(d), qv::rss::Result_Success);
        ExpectReceived(texels, c.format);
        EXPECT_EQ(received_->GetSurface()->GetLayers(), c.layers);
        if (c.layers == 1) {
            // A description without a layer count is one of one layer: the same import serves it.
            const auto import = receiver_.GetExternalSurface();
            qv::rss::SharedResource withoutLayers = d;
            withoutLayers.mutable_surface_info()->clear_layers();
            // Reads the same frame a second time. That can succeed only because the first read
            // gave the semaphore back after its copy.
            ASSERT_EQ(Deserialize(withoutLayers), qv::rss::Result_Success);
            EXPECT_EQ(receiver_.GetExternalSurface(), import);
            EXPECT_EQ(received_->GetSurface()->GetLayers(), 1u);
        }
    }
}

TEST_F(GPUResourceSerializerTest, LaterFramesReuseTheHandlesAndTheImportUntilTheShapeChanges) {
    const uint32_t width = 32, height = 16;
    // 32 * 16 texels of 4 bytes in 2 layers make 4096 bytes, hence the factor 8. The initial
    // content is that of frame 0, which the loop does not send, so an upload that had no effect
    // would be noticed in frame 1.
    auto source = Source(width, height, TextureFormat::RGBA8, 2, qvtest::FrameBytes(width * height * 8, 0));
    qv::rss::GPUResourceSerializerInfo first;
    std::shared_ptr<di::SurfaceResource> import;
    std::shared_ptr<di::SurfaceResource> local;
    auto upload = context_->CreateTextureUploadTask();
    for (uint32_t frame = 1; frame <= 4; ++frame) {
        SCOPED_TRACE(frame);
        const auto texels = qvtest::FrameBytes(width * height * 8, frame);
        ASSERT_TRUE(upload->Upload(source->GetSurface(), texels.data(), TextureFormat::RGBA8));
        const Sent sent = Serialize(source);
        ASSERT_EQ(sent.result, qv::rss::Result_Success);
        ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
        ExpectReceived(texels, TextureFormat::RGBA8);
        const auto& info = sent.description.serializer().gpu_info();
        if (frame == 1) {
            // A copy, because info refers to the description inside sent, which is gone at the end
            // of this round.
            first = info;
            import = receiver_.GetExternalSurface();
            local = received_->GetSurface();
            continue;
        }
        EXPECT_EQ(info.memory_handle(), first.memory_handle());
        EXPECT_EQ(info.semaphore_handle(), first.semaphore_handle());
        // Comparing pointers is reliable here because import and local hold a reference: the old
        // objects stay alive, and no new one can turn up at the same address.
        EXPECT_EQ(receiver_.GetExternalSurface(), import) << "imported once";
        EXPECT_EQ(received_->GetSurface(), local) << "the received surface is kept";
    }

    // Another size: new memory under new handles, imported anew into a new surface.
    const auto bigger = qvtest::FrameBytes(64 * 16 * 8, 9);
    // Keeps the id and the configuration of the source, so the change of width from 32 to 64 is
    // the only thing that tells the serializers to start over.
    auto resized = std::make_shared<rss::SharedResource>(FilledSurface(64, 16, TextureFormat::RGBA8, 2, bigger),
                                                         &source->GetConfig(), nullptr, &source->GetId());
    const Sent sent = Serialize(resized);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    EXPECT_NE(sent.description.serializer().gpu_info().memory_handle(), first.memory_handle());
    EXPECT_NE(sent.description.serializer().gpu_info().semaphore_handle(), first.semaphore_handle());
    ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
    EXPECT_NE(receiver_.GetExternalSurface(), import);
    // The receiver had a surface of the old size. It must be replaced along with the import, or
    // the larger image would have no place to go.
    ExpectReceived(bigger, TextureFormat::RGBA8);
    EXPECT_EQ(received_->GetSurface()->GetWidth(), 64u);
    (void)upload->Release();
}

TEST_F(GPUResourceSerializerTest, ADescriptionFromAnotherGpuIsRefusedForGoodWithoutAnImport) {
    auto source = Source(8, 8, TextureFormat::RGBA8, 1, qvtest::TexelPattern(8, 8, 1, TextureFormat::RGBA8));
    Sent sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    // The first hash differs from the real one in a single bit. The second is 0, the value of an
    // unset field, which must not count as a match for every device.
    for (uint64_t forged : {sender_.GetGPUHash() ^ 1, uint64_t{0}}) {
        qv::rss::SharedResource description = sent.description;
        description.mutable_serializer()->mutable_gpu_info()->set_gpu_hash(forged);
        // The result differs from the plain Result_Failure that bad handles or sizes give, so a
        // sender can tell that repeating the frame is of no use.
        EXPECT_EQ(Deserialize(description), qv::rss::Result_GPUMismatch);
        EXPECT_EQ(receiver_.GetExternalSurface(), nullptr);
        EXPECT_EQ(received_->GetSurface(), nullptr);
    }
    qv::rss::SharedResource withoutInfo = sent.description;
    withoutInfo.mutable_serializer()->clear_gpu_info();
    // Without the GPU information there is no hash to compare, and this is answered as a mismatch
    // too.
    EXPECT_EQ(Deserialize(withoutInfo), qv::rss::Result_GPUMismatch);
}

// What a peer names is checked before anything is made or imported: the resource keeps its surface and the texels
// it held, and nothing is imported.
TEST_F(GPUResourceSerializerTest, HandlesSizesAndDimensionsFromAPeerAreCheckedBeforeTheImport) {
    const auto texels = qvtest::TexelPattern(16, 8, 2, TextureFormat::RGBA8, 1);
    auto source = Source(16, 8, TextureFormat::RGBA8, 2, texels);
    const Sent sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
    // Taken after one good frame, so that each refused description below can be shown to leave an
    // existing surface in place, not merely to create none.
    const auto kept = received_->GetSurface();
    (void)receiver_.Release();  // so that every case below would have to import

    const uint64_t ownToken = sent.description.serializer().gpu_info().memory_handle();
    // Keeps the upper 32 bits of a real handle and replaces the lower 32. A handle of
    // 0x0000000500000003 would become 0x00000005FFFFFFF0: neither zero nor one that was handed
    // out.
    const uint64_t unknownToken = (ownToken & 0xFFFFFFFF00000000ull) | 0xFFFFFFF0ull;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. The token is
        // passed to each of them, and only the two cases about handles that were not issued use
        // it.
        void (*forge)(qv::rss::SharedResource&, uint64_t unknownToken);
    };
    // Each case spoils one thing in an otherwise good description. The surface needs 16 * 8 * 4 *
    // 2 = 1024 bytes, so a memory size of 1023 is one short. Raising the height to 4096 instead
    // makes it need 524288 bytes, far more than was shared. A negative height has to be caught
    // before it is turned into an unsigned size.
    const Case cases[] = {
        {"no memory handle",
         [](auto& d, uint64_t) { d.mutable_serializer()->mutable_gpu_info()->set_memory_handle(0); }},
        {"no semaphore handle",
         [](auto& d, uint64_t) { d.mutable_serializer()->mutable_gpu_info()->set_semaphore_handle(0); }},
        {"a memory handle never issued",
         [](auto& d, uint64_t t) { d.mutable_serializer()->mutable_gpu_info()->set_memory_handle(t); }},
        {"a semaphore handle never issued",
         [](auto& d, uint64_t t) { d.mutable_serializer()->mutable_gpu_info()->set_semaphore_handle(t); }},
        {"memory smaller than the surface",
         [](auto& d, uint64_t) { d.mutable_serializer()->mutable_gpu_info()->set_memory_size(16 * 8 * 4 * 2 - 1); }},
        {"no memory size", [](auto& d, uint64_t) { d.mutable_serializer()->mutable_gpu_info()->clear_memory_size(); }},
        {"a surface larger than the memory", [](auto& d, uint64_t) { d.mutable_surface_info()->set_height(4096); }},
        {"width 0", [](auto& d, uint64_t) { d.mutable_surface_info()->set_width(0); }},
        {"a negative height", [](auto& d, uint64_t) { d.mutable_surface_info()->set_height(-8); }},
        {"width beyond the bound", [](auto& d, uint64_t) { d.mutable_surface_info()->set_width(16385); }},
        {"17 layers", [](auto& d, uint64_t) { d.mutable_surface_info()->set_layers(17); }},
        {"no surface information", [](auto& d, uint64_t) { d.clear_surface_info(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv::rss::SharedResource description = sent.description;
        c.forge(description, unknownToken);
        qvtest::LogCapture log;
        EXPECT_EQ(Deserialize(description), qv::rss::Result_Failure);
        // The receiver was released before the loop, so a null surface here means that this case
        // did not import anything.
        EXPECT_EQ(receiver_.GetExternalSurface(), nullptr);
        EXPECT_EQ(received_->GetSurface(), kept);
        EXPECT_GT(log.CountAtLevelOrWorse(kLogLevelError), 0) << "an error says why";
    }
    // The same surface pointer is not proof enough: its texels are read again to show that no
    // refused description led to a copy into it.
    ExpectReceived(texels, TextureFormat::RGBA8);
}

TEST_F(GPUResourceSerializerTest, AMissingSurfaceOrAFailedCreationAnswersFailureAndTouchesNothing) {
    // A sender without a surface describes nothing.
    qv::rss::ResourceSharingConfig config;
    *config.mutable_serializer() = GPUConfig();
    auto empty = std::make_shared<rss::SharedResource>(nullptr, &config, nullptr, nullptr);
    Sent sent = Serialize(empty);
    EXPECT_EQ(sent.result, qv::rss::Result_Failure);
    // The description must stay without a serializer, so that a caller who passes it on does not
    // announce handles that do not exist.
    EXPECT_FALSE(sent.description.has_serializer());
    EXPECT_EQ(sent.data, nullptr);
    EXPECT_EQ(sender_.GetExternalSurface(), nullptr);

    // A sender whose shared memory cannot be made shares nothing, and tries again with the next frame.
    const auto texels = qvtest::TexelPattern(16, 8, 2, TextureFormat::RGBA8, 7);
    auto source = Source(16, 8, TextureFormat::RGBA8, 2, texels);
    senderContext_->failExternalSurfaces = true;
    sent = Serialize(source);
    EXPECT_EQ(sent.result, qv::rss::Result_Failure);
    EXPECT_FALSE(sent.description.has_serializer());
    senderContext_->failExternalSurfaces = false;
    // The same sender works again without another Init, as the failed attempt left nothing behind
    // that stands in its way.
    sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);

    // A receiver that cannot make its surface imports nothing and keeps the resource as it was.
    receiverContext_->failPlainSurfaces = true;
    // The plain surface is the receiver's own copy, and it is made before the import. This order
    // is why no external surface exists after the failure.
    EXPECT_EQ(Deserialize(sent.description), qv::rss::Result_Failure);
    EXPECT_EQ(received_->GetSurface(), nullptr);
    EXPECT_EQ(receiver_.GetExternalSurface(), nullptr);
    receiverContext_->failPlainSurfaces = false;
    // A failed import releases the surface made for it and keeps the resource as it was.
    receiverContext_->failExternalSurfaces = true;
    EXPECT_EQ(Deserialize(sent.description), qv::rss::Result_Failure);
    EXPECT_EQ(received_->GetSurface(), nullptr);
    receiverContext_->failExternalSurfaces = false;
    // Uses the description of the earlier frame once more. It would fail if one of the two failed
    // attempts had already taken the semaphore.
    ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
    ExpectReceived(texels, TextureFormat::RGBA8);
}

// Memory whose hand-over was not submitted would keep the receiver waiting for its semaphore: it is not kept.
TEST_F(GPUResourceSerializerTest, ASubmissionThatFailsKeepsNoSharedMemoryAndTheNextFrameGoesThrough) {
    const auto texels = qvtest::TexelPattern(16, 8, 1, TextureFormat::RGBA8, 4);
    auto source = Source(16, 8, TextureFormat::RGBA8, 1, texels);
    // Here the shared memory can be made, but the submission that would signal its semaphore
    // fails. This is a later point of failure than failExternalSurfaces in the test above.
    senderContext_->failFlushes = true;
    {
        qvtest::LogCapture log;
        const Sent sent = Serialize(source);
        EXPECT_EQ(sent.result, qv::rss::Result_Failure);
        EXPECT_FALSE(sent.description.has_serializer());
        // A null surface shows that the sender has dropped the memory. The next Serialize
        // therefore makes a new one instead of waiting on a semaphore that was not signalled.
        EXPECT_EQ(sender_.GetExternalSurface(), nullptr);
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to hand over a shared 16 x 8 surface with 1 layers")) << log.Dump();
    }
    senderContext_->failFlushes = false;
    const Sent sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
    ExpectReceived(texels, TextureFormat::RGBA8);
}

// The receiver's wait fails on a semaphore that is not signalled in time, which costs it that one wait: the semaphore
// is barred, and frames that name it again, under the same id or another, are refused at once. The sender, whose own
// wait fails as well, shares the next frame through new memory with a new semaphore, which the receiver takes.
TEST_F(GPUResourceSerializerTest, AFailedSemaphoreWaitBarsTheSemaphoreAndTheNextFrameGoesThroughNewMemory) {
    const auto texels = qvtest::TexelPattern(16, 8, 1, TextureFormat::RGBA8, 3);
    auto source = Source(16, 8, TextureFormat::RGBA8, 1, texels);
    Sent sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    // A receiver that took the semaphore and never gave it back: to the receiver below, a sender that never signals.
    ASSERT_TRUE(sender_.GetExternalSurface()->GetExternalMemory()->WaitSemaphore());
    // Remembered so that the end of the test can tell new memory from this one.
    const uint64_t stuck = sent.description.serializer().gpu_info().memory_handle();
    // 32 characters are enough: a 64-bit value takes at most 16 hex digits, and the prefix and the
    // final zero bring that to 19. The cast below matches the format whichever type uint64_t is on
    // the platform.
    char semaphore[32];
    std::snprintf(semaphore, sizeof semaphore, "0x%llx",
                  static_cast<unsigned long long>(sent.description.serializer().gpu_info().semaphore_handle()));
    {
        qvtest::LogCapture log;
        EXPECT_EQ(Deserialize(sent.description), qv::rss::Result_Failure) << "the receiver's wait fails too";
        EXPECT_EQ(received_->GetSurface(), nullptr);
        // Exactly one, so the receiver does not try the wait again within the same call. Each
        // block has its own LogCapture, which keeps the counts of the steps apart.
        EXPECT_EQ(log.Count(kLogLevelWarning, "glWaitSemaphoreEXT timeout"), 1) << log.Dump();
        EXPECT_TRUE(log.Has(kLogLevelError,
                            "Semaphore " + std::string(semaphore) + " was not signalled within the wait: it is barred"))
            << log.Dump();
    }
    {
        qvtest::LogCapture log;
        EXPECT_EQ(Deserialize(sent.description), qv::rss::Result_Failure);
        // A second serializer with its own resource and a new id has not waited for this semaphore
        // itself. That it refuses as well shows that the bar is kept outside the single serializer
        // and goes by the semaphore, not by the resource id.
        rss::GPUResourceSerializer other;
        ASSERT_TRUE(other.Init(GPUConfig(), receiverContext_));
        qv::rss::SharedResource renamed = sent.description;
        const Uuid otherId;
        rss::SetId(otherId, &renamed);
        auto otherResource = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, &otherId);
        EXPECT_EQ(other.AsyncDeserialize(renamed, otherResource, nullptr, 0).get().result(), qv::rss::Result_Failure);
        EXPECT_EQ(other.GetExternalSurface(), nullptr) << "refused before an import";
        EXPECT_TRUE(other.Release());
        // The time of a wait is what the bar saves: both refusals must come without another
        // timeout in the log.
        EXPECT_EQ(log.Count(kLogLevelWarning, "glWaitSemaphoreEXT timeout"), 0) << "no second wait: " << log.Dump();
        // Two refusals, one from receiver_ and one from other.
        EXPECT_EQ(log.Count(kLogLevelError,
                            "Semaphore " + std::string(semaphore) + " is barred: it was not signalled within a wait"),
                  2)
            << log.Dump();
    }
    {
        qvtest::LogCapture log;
        sent = Serialize(source);
        // The sender does not recover within this call. It loses this frame, gives up the old
        // shared surface, and only the next call succeeds.
        EXPECT_EQ(sent.result, qv::rss::Result_Failure);
        EXPECT_TRUE(log.Has(kLogLevelWarning, "Creating external surface, because of failure of WaitSemaphore"))
            << log.Dump();
    }
    sent = Serialize(source);
    ASSERT_EQ(sent.result, qv::rss::Result_Success);
    EXPECT_NE(sent.description.serializer().gpu_info().memory_handle(), stuck);
    // The receiver that barred the old semaphore accepts this frame, so the bar does not extend to
    // the sender or to the resource.
    ASSERT_EQ(Deserialize(sent.description), qv::rss::Result_Success);
    ExpectReceived(texels, TextureFormat::RGBA8);
}

TEST_F(GPUResourceSerializerTest, InitRefusesWhenSharingIsSwitchedOffAndTheBuilderFallsBackForSendersOnly) {
    qvtest::ScopedEnv off(di::kDisableGPUSharingVariable, "1");
    rss::GPUResourceSerializer serializer;
    EXPECT_FALSE(serializer.Init(GPUConfig(), context_));
    // Release also has to succeed on a serializer whose Init was refused.
    EXPECT_TRUE(serializer.Release());

    rss::SerializerBuilder builder(context_);
    qvtest::LogCapture log;
    // The last argument permits the fallback. Without it the builder returns null instead of a
    // serializer of another type, since a receiver has to read what the sender chose.
    EXPECT_EQ(builder.Build(nullptr, GPUConfig(), false), nullptr);
    auto fallback = builder.Build(nullptr, GPUConfig(), true);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->GetType(), qv::rss::ResourceSerializerType_Default);
    (void)fallback->Release();
    // The capture spans both calls to Build, so a count of one means that only the call that fell
    // back logged the warning.
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to initialize GPU serializer, fallback to Default serializer"), 1)
        << log.Dump();

    // Removes the variable for the rest of the test. The two guards are destroyed in reverse
    // order, so this one restores the value "1" before off restores what was there at the start.
    qvtest::ScopedEnv on(di::kDisableGPUSharingVariable, std::nullopt);
    // The same builder now delivers a GPU serializer, so the switch is looked up on each Build and
    // not remembered from the refused ones.
    auto built = builder.Build(nullptr, GPUConfig(), false);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->GetType(), qv::rss::ResourceSerializerType_GPU);
    (void)built->Release();
}

// The serializer is the same on a Vulkan context (lavapipe): sender and receiver in one group, frames exact, the
// import kept, and a semaphore that does not come found when the copy is flushed.
TEST(GPUResourceSerializerVulkanTest, FramesArriveExactThroughOneImportAndAFailedWaitMakesNewMemory) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    const auto& context = group.Context();
    rss::GPUResourceSerializer sender;
    rss::GPUResourceSerializer receiver;
    // Both serializers use the group's context directly, without the forwarding wrappers, because
    // this test provokes its failure through the semaphore alone.
    ASSERT_TRUE(sender.Init(GPUConfig(), context));
    ASSERT_TRUE(receiver.Init(GPUConfig(), context));
    qv::rss::ResourceSharingConfig config;
    *config.mutable_serializer() = GPUConfig();
    auto source = std::make_shared<rss::SharedResource>(group.Surface(32, 16, TextureFormat::RGBA8, 2), &config,
                                                        nullptr, nullptr);
    const Uuid id = source->GetId();
    // Carries the id of the source, as a receiver's resource does, and has no surface until the
    // first frame.
    auto received = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, &id);
    auto upload = context->CreateTextureUploadTask();
    auto download = context->CreateTextureDownloadTask();
    std::shared_ptr<di::SurfaceResource> import;
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        const auto texels = qvtest::FrameBytes(32 * 16 * 4 * 2, frame);
        ASSERT_TRUE(upload->Upload(source->GetSurface(), texels.data(), TextureFormat::RGBA8));
        qv::rss::SharedResource description;
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        // get() waits for the result, so the description and payload are complete before the
        // receiver is given them on the next line.
        ASSERT_EQ(sender.AsyncSerialize(source, &description, &data, &size).get().result(), qv::rss::Result_Success);
        ASSERT_EQ(receiver.AsyncDeserialize(description, received, data, size).get().result(), qv::rss::Result_Success);
        if (frame == 1) {
            import = receiver.GetExternalSurface();
        }
        // Says nothing for frame 1, where the pointer has just been taken; frames 2 and 3 must go
        // through that same import.
        EXPECT_EQ(receiver.GetExternalSurface(), import);
        std::vector<uint8_t> out(texels.size());
        ASSERT_TRUE(download->Download(received->GetSurface(), out.data(), TextureFormat::RGBA8));
        EXPECT_TRUE(out == texels);
    }

    // A receiver that took the semaphore and kept it: Vulkan finds out when the copy is flushed, which then fails;
    // the next frame goes through new memory.
    const uint64_t stuck = sender.GetExternalSurface()->GetExternalMemory()->GetMemoryHandle();
    ASSERT_TRUE(sender.GetExternalSurface()->GetExternalMemory()->WaitSemaphore());
    // Vulkan waits for a semaphore as part of a submission, so the wait above takes effect only
    // once it is flushed. Without this line the sender could still find the semaphore signalled.
    ASSERT_TRUE(context->Flush(nullptr, {}));
    qv::rss::SharedResource description;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    {
        qvtest::LogCapture log;
        // The source is unchanged and no failure switch is set, so the lost semaphore alone makes
        // this call fail.
        EXPECT_EQ(sender.AsyncSerialize(source, &description, &data, &size).get().result(), qv::rss::Result_Failure);
        EXPECT_TRUE(log.Has(kLogLevelWarning, "Creating external surface, because of failure of WaitSemaphore"))
            << log.Dump();
    }
    ASSERT_EQ(sender.AsyncSerialize(source, &description, &data, &size).get().result(), qv::rss::Result_Success);
    EXPECT_NE(description.serializer().gpu_info().memory_handle(), stuck);
    // The receiver held an import of the old memory. The new handles make it import again, and it
    // keeps working with the same received resource.
    ASSERT_EQ(receiver.AsyncDeserialize(description, received, data, size).get().result(), qv::rss::Result_Success);
    std::vector<uint8_t> out(32 * 16 * 4 * 2);
    ASSERT_TRUE(download->Download(received->GetSurface(), out.data(), TextureFormat::RGBA8));
    // Nothing was uploaded after frame 3, so its texels are still expected: the failed attempt
    // cost the source none of its content.
    EXPECT_TRUE(out == qvtest::FrameBytes(out.size(), 3));

    (void)upload->Release();
    (void)download->Release();
    // The serializers are released while the group still exists, since it owns the context they
    // were initialised with.
    EXPECT_TRUE(sender.Release());
    EXPECT_TRUE(receiver.Release());
    (void)received->GetSurface()->Release();
}

}  // namespace
