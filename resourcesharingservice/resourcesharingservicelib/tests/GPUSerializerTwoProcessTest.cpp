// The GPU serializer between two processes: this test sends frames through a transport over a pipe to a child
// process (qv_gpu_serializer_peer) that receives them with its own transport, imports the memory by its tokens and
// checks every texel. The first frame exports and the child imports; later frames go through the same memory (the
// broker hands each token out once); another size makes new memory that the child imports anew; a forged GPU hash
// is refused for good; a child with GPU sharing switched off refuses the GPU kind, and a sender with it switched off
// falls back to the default serializer.
#include <csignal>
#include <unistd.h>

#include "graphicsdriverinterface/gl/testing/AnsweringProcess.h"
#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"
#include "resourcesharingservice/resourcesharingservicelib/tests/PipeLink.h"
#include "shared/utils/HandleBroker.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
namespace di = qv::graphics::DriverInterface;
using di::TextureFormat;
using qv::ipc::HandleBroker;

class GPUSerializerTwoProcessTest : public qvtest::GLResourceTest {
protected:
    void TearDown() override {
        if (window_) {
            sender_.Deinit();
        }
        GLResourceTest::TearDown();
    }

    // Starts the child and a sending transport whose link writes to it.
    void Start() {
        signal(SIGPIPE, SIG_IGN);  // a child that went away fails the send instead of ending the test
        peer_ = std::make_unique<qvtest::AnsweringProcess>(QV_GPU_SERIALIZER_PEER_PATH, std::vector<std::string>{});
        auto link = std::make_unique<qvtest::PipeLink>(peer_->InputFd(), -1);
        link_ = link.get();
        std::vector<std::unique_ptr<rss::Link>> links;
        links.push_back(std::move(link));
        ASSERT_TRUE(sender_.Init(std::move(links), std::make_unique<rss::SerializerBuilder>(context_)));
    }

    // A 2-layer RGBA8 resource configured for the GPU serializer, under the id when one is given.
    std::shared_ptr<rss::SharedResource> Source(uint32_t width, uint32_t height, const Uuid* id = nullptr) {
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_GPU);
        return std::make_shared<rss::SharedResource>(Surface(width, height, TextureFormat::RGBA8, 2), &config, nullptr,
                                                     id);
    }

    // Writes frame number `frame` into the resource's surface, sends it and returns the child's answer.
    std::string SendFrame(const std::shared_ptr<rss::SharedResource>& resource, uint32_t frame) {
        const auto surface = resource->GetSurface();
        const auto texels = qvtest::FrameBytes(surface->GetSize(), frame);
        EXPECT_TRUE(upload_->Upload(surface, texels.data(), TextureFormat::RGBA8));
        EXPECT_TRUE(context_->Flush(nullptr, {}));
        EXPECT_TRUE(sender_.Send("pipe:frames", {resource}));
        return peer_->Answer();
    }

    const qv::rss::GPUResourceSerializerInfo& LastSentInfo() const {
        return link_->lastSent.at(0).serializer().gpu_info();
    }

    std::unique_ptr<qvtest::AnsweringProcess> peer_;
    qvtest::PipeLink* link_ = nullptr;
    rss::Transport sender_;
    std::shared_ptr<di::TextureUploadTask> upload_;

    void SetUp() override {
        GLResourceTest::SetUp();
        if (!HasFatalFailure()) {
            upload_ = context_->CreateTextureUploadTask();
        }
    }
};

std::string Frame(uint32_t frame, uint32_t width, uint32_t height, int imports) {
    return "frame " + std::to_string(frame) + " exact " + std::to_string(width) + " " + std::to_string(height) +
           " 2 imports " + std::to_string(imports);
}

TEST_F(GPUSerializerTwoProcessTest, FramesGoThroughOneImportUntilTheSizeChangesAndArriveExact) {
    Start();
    auto source = Source(64, 32);
    uint32_t frame = 1;
    ASSERT_EQ(SendFrame(source, frame), Frame(frame, 64, 32, 1)) << "the first frame exports and the child imports";
    const uint64_t memory = LastSentInfo().memory_handle();
    const uint64_t semaphore = LastSentInfo().semaphore_handle();
    EXPECT_EQ(HandleBroker::TokenProcess(memory), getpid());
    for (++frame; frame <= 150; ++frame) {
        ASSERT_EQ(SendFrame(source, frame), Frame(frame, 64, 32, 1));
        ASSERT_EQ(LastSentInfo().memory_handle(), memory);
        ASSERT_EQ(LastSentInfo().semaphore_handle(), semaphore);
    }
    EXPECT_EQ(HandleBroker::Instance().ServedCount(memory), 1u) << "the memory is handed out once";
    EXPECT_EQ(HandleBroker::Instance().ServedCount(semaphore), 1u);

    // Another size under the same id: new memory, imported once more.
    const Uuid id = source->GetId();
    auto resized = Source(96, 48, &id);
    ASSERT_EQ(SendFrame(resized, frame), Frame(frame, 96, 48, 2));
    const uint64_t newMemory = LastSentInfo().memory_handle();
    EXPECT_NE(newMemory, memory);
    EXPECT_NE(LastSentInfo().semaphore_handle(), semaphore);
    for (++frame; frame <= 300; ++frame) {
        ASSERT_EQ(SendFrame(resized, frame), Frame(frame, 96, 48, 2));
    }
    EXPECT_EQ(HandleBroker::Instance().ServedCount(newMemory), 1u);
    EXPECT_EQ(HandleBroker::Instance().ServedCount(LastSentInfo().semaphore_handle()), 1u);
}

TEST_F(GPUSerializerTwoProcessTest, AForgedGpuHashIsRefusedAndTheIdBarredForGood) {
    Start();
    auto forged = Source(32, 16);
    link_->forge = [](qv::rss::SharedResource& description) {
        auto* info = description.mutable_serializer()->mutable_gpu_info();
        info->set_gpu_hash(info->gpu_hash() ^ 1);
    };
    EXPECT_EQ(SendFrame(forged, 1), "none");
    link_->forge = nullptr;
    EXPECT_EQ(SendFrame(forged, 2), "none") << "the id stays barred";
    EXPECT_EQ(HandleBroker::Instance().ServedCount(LastSentInfo().memory_handle()), 0u) << "nothing was imported";
    EXPECT_EQ(SendFrame(Source(32, 16), 3), Frame(3, 32, 16, 1)) << "other ids still arrive";
}

TEST_F(GPUSerializerTwoProcessTest, WithSharingSwitchedOffAReceiverRefusesAndASenderFallsBackOnce) {
    {
        qvtest::ScopedEnv off(di::kDisableGPUSharingVariable, "1");
        Start();  // the child is started with sharing switched off
    }
    auto source = Source(32, 16);
    EXPECT_EQ(SendFrame(source, 1), "refused");

    qvtest::ScopedEnv off(di::kDisableGPUSharingVariable, "1");
    qvtest::LogCapture log;
    auto fallback = Source(32, 16);
    EXPECT_EQ(SendFrame(fallback, 2), Frame(2, 32, 16, 0));
    EXPECT_EQ(SendFrame(fallback, 3), Frame(3, 32, 16, 0));
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to initialize GPU serializer, fallback to Default serializer"), 1)
        << log.Dump();
}

}  // namespace
