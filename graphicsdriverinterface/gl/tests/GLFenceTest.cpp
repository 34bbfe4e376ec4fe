// OpenGL fences: they signal once the work before them is done; Intel GPUs wait on the CPU, others on the GPU.
#include <thread>
#include <vector>

#include "graphicsdriverinterface/gl/GLSyncResources.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace {

using qvtest::GLDriverTest;
namespace di = qv::graphics::DriverInterface;

// Asks for the state of the fence without waiting for it. The native handle is the GLsync itself
// as an integer, so the fence must not have been released.
GLint SyncStatus(const std::shared_ptr<di::FenceResource>& fence) {
    GLint status = 0;
    glGetSynciv(reinterpret_cast<GLsync>(fence->GetNativeHandle()), GL_SYNC_STATUS, 1, nullptr, &status);
    return status;
}

class GLFenceTest : public GLDriverTest {};

TEST_F(GLFenceTest, FencesSignalAndWaitOnTheCpuForIntelOnly) {
    // The comparison is with the whole vendor name, so "Intel Open Source Technology Center" would
    // count as not Intel here.
    const bool intel = Vendor() == "Intel";
    auto surface = Surface(64, 64, di::TextureFormat::RGBA8);
    auto clear = context_->CreateTextureClearTask();
    ASSERT_TRUE(clear->Clear(surface, 1, 0, 0, 1));
    auto fence = context_->CreateFenceResource({});
    ASSERT_NE(fence, nullptr);
    EXPECT_NE(fence->GetNativeHandle(), 0u);
    // The cast to a reference throws if the fence is of another type, which fails the test rather
    // than reading through a null pointer.
    EXPECT_EQ(dynamic_cast<di::GLFenceResource&>(*fence).IsClientWait(), intel) << Vendor();
    ASSERT_TRUE(context_->Flush(fence, {}));
    EXPECT_TRUE(fence->Wait());
    // A wait on the GPU only queues the wait and returns, so the fence may still be unsignalled at
    // this point. For other vendors the state is certain only after glFinish.
    if (intel) {
        EXPECT_EQ(SyncStatus(fence), GL_SIGNALED) << "a client wait returns once the fence signalled";
    }
    glFinish();
    EXPECT_EQ(SyncStatus(fence), GL_SIGNALED);

    EXPECT_TRUE(fence->Release());
    EXPECT_EQ(fence->GetNativeHandle(), 0u);
    EXPECT_FALSE(fence->Wait()) << "nothing to wait for after release";
    (void)clear->Release();
}

// Unlike the copy test with its glFinish, the worker only flushes, so what orders the upload
// before the download is the fence.
TEST_F(GLFenceTest, FenceMadeOnAnotherThreadOrdersItsWork) {
    auto surface = Surface(31, 7, di::TextureFormat::RGBA8);
    const std::vector<uint8_t> pattern = qvtest::PatternBytes(surface->GetSize(), 3);
    auto shared = context_->CreateSharedContext();
    ASSERT_NE(shared, nullptr);
    std::shared_ptr<di::FenceResource> fence;
    std::thread worker([&] {
        if (!shared->MakeCurrent()) {
            // Leaving early keeps the fence null, which the assertion after the join reports.
            return;
        }
        auto upload = shared->CreateTextureUploadTask();
        upload->Upload(surface, pattern.data(), di::TextureFormat::RGBA8);
        // Made after the upload, since a fence covers only the commands issued before it in its
        // own context.
        fence = shared->CreateFenceResource({});
        EXPECT_TRUE(shared->Flush(fence, {}));
        (void)shared->Release();
    });
    worker.join();
    ASSERT_NE(fence, nullptr);
    // The wait is made in the context that does the download, and must come before it; otherwise
    // the texels read could be those from before the upload.
    EXPECT_TRUE(fence->Wait());
    std::vector<uint8_t> seen(pattern.size());
    ASSERT_TRUE(context_->CreateTextureDownloadTask()->Download(surface, seen.data(), di::TextureFormat::RGBA8));
    EXPECT_EQ(seen, pattern);
    (void)fence->Release();
}

}  // namespace
