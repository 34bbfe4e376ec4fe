// The OpenGL render device and its contexts: wrapping the context current on the calling thread, contexts of their
// own that share objects, shared contexts on other threads, the make-current retry, release and the GPU
// description.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glad/egl.h>

#include "graphicsdriverinterface/gl/GLPlatform.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLDriverTest;
namespace di = qv::graphics::DriverInterface;

// The cast is unchecked, so the context has to come from the OpenGL device: a context of another
// driver would be read as a GLContext all the same. The result is dereferenced here, so neither
// the context nor its native pointer may be null.
const qv::gl::GLContext& Native(const std::shared_ptr<di::RenderDeviceContext>& context) {
    return *static_cast<const qv::gl::GLContext*>(context->GetNativeContext());
}

const qv::gl::GLDeviceContext& NativeDevice(const std::shared_ptr<di::RenderDevice>& device) {
    return *static_cast<const qv::gl::GLDeviceContext*>(device->GetNativeDevice());
}

// Counts messages and not occurrences: a message that holds the text twice still adds one. With
// the total number of messages this shows whether two texts stand in the same lines.
int CountContaining(const std::vector<std::string>& messages, const std::string& text) {
    int count = 0;
    for (const std::string& message : messages) {
        count += message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

class GLRenderDeviceTest : public GLDriverTest {};

TEST_F(GLRenderDeviceTest, WrapsTheContextCurrentOnTheCallingThread) {
    const qv::EglNativeContext& window = window_->GetNative();
    EXPECT_EQ(Native(context_).context, window.context);
    EXPECT_EQ(Native(context_).display, window.display);
    EXPECT_TRUE(Native(context_).valid);
    EXPECT_EQ(context_->GetRenderContextType(), di::RenderContextType::GL);

    // A device of its own that holds the thread's display; the device asked stays as it was.
    ASSERT_NE(context_->GetRenderDevice(), nullptr);
    // Wrapping gives the context a device of its own, so the display of the calling thread lands
    // there. If it were written into the shared device_ instead, its display would no longer be
    // null below.
    EXPECT_NE(context_->GetRenderDevice(), device_);
    EXPECT_EQ(NativeDevice(context_->GetRenderDevice()).display, window.display);
    EXPECT_EQ(NativeDevice(context_->GetRenderDevice()).drawSurface, EGL_NO_SURFACE);
    EXPECT_EQ(NativeDevice(device_).display, nullptr);

    // An explicit native context is wrapped as given.
    qv::gl::GLContext given = qv::gl::GetCurrentContext();
    // The native context is taken while the window's context is current, so the explicit route has
    // to end at the same handle as the null route that looks the context up itself.
    auto explicitContext = device_->CreateRenderDeviceContextFromNative(&given);
    ASSERT_NE(explicitContext, nullptr);
    EXPECT_EQ(Native(explicitContext).context, window.context);
}

TEST_F(GLRenderDeviceTest, NothingToWrapIsAFailure) {
    qvtest::LogCapture log;
    // A null argument means the context current on this thread, so the thread has to have none
    // before the call can fail.
    window_->ReleaseCurrent();
    EXPECT_EQ(device_->CreateRenderDeviceContextFromNative(nullptr), nullptr);
    EXPECT_TRUE(log.Mentions("No OpenGL context to wrap in a render device context"));
}

TEST_F(GLRenderDeviceTest, ReleaseLeavesTheWrappedContextToItsOwner) {
    EXPECT_TRUE(context_->Release());
    EXPECT_FALSE(context_->MakeCurrent()) << "a released context is not used again";
    ASSERT_TRUE(window_->MakeCurrent()) << "the window's context was not destroyed";
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
    // Drops the fixture's reference to the context that was released above, while the window's
    // context is current again.
    context_.reset();
}

TEST_F(GLRenderDeviceTest, ContextsOfTheirOwnShareObjects) {
    auto first = device_->CreateRenderDeviceContext();
    // Version() holds major and minor as two digits, so 4.2 gives 42 and takes this branch, and
    // 4.3 gives 43 and goes on. On an older driver the null context is the expected result and
    // nothing is left to share.
    if (Version() < 43) {
        EXPECT_EQ(first, nullptr) << "the device's own contexts ask for OpenGL 4.3";
        return;
    }
    auto second = device_->CreateRenderDeviceContext();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->GetRenderDevice(), second->GetRenderDevice());
    EXPECT_NE(first->GetRenderDevice(), device_);
    EXPECT_NE(Native(first).context, Native(second).context);
    EXPECT_EQ(NativeDevice(device_).display, nullptr);

    ASSERT_TRUE(first->MakeCurrent());
    auto surface = first->CreateSurfaceResource(3, 3, di::TextureFormat::RGBA8, 1);
    ASSERT_NE(surface, nullptr);
    // OpenGL promises another context the state of a shared object only once the commands that
    // made it have completed. Without this the check in the second context could run ahead of the
    // creation.
    glFinish();
    ASSERT_TRUE(second->MakeCurrent());
    // Texture names mean something only within a group of sharing contexts, so a name made in the
    // first is a texture in the second only if the two share objects.
    EXPECT_TRUE(glIsTexture(static_cast<GLuint>(surface->GetNativeHandle())));
    EXPECT_TRUE(surface->Release());

    // The second context is current at this point, so the first is released while not current and
    // the second while current. The check that follows needs both to be done.
    EXPECT_TRUE(first->Release());
    EXPECT_TRUE(second->Release());
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT) << "release leaves the thread without a context";
}

TEST_F(GLRenderDeviceTest, SharedContextOnAnotherThreadExchangesSurfaces) {
    const std::vector<uint8_t> pattern = qvtest::PatternBytes(5 * 3 * 4);
    auto madeHere = Surface(5, 3, di::TextureFormat::RGBA8);
    ASSERT_NE(madeHere, nullptr);
    auto upload = context_->CreateTextureUploadTask();
    ASSERT_TRUE(upload->Upload(madeHere, pattern.data(), di::TextureFormat::RGBA8));
    auto uploaded = context_->CreateFenceResource({});
    // The flush submits the upload together with the fence. The worker's context can then wait for
    // that fence, which it couldn't rely on if the commands were still queued here.
    ASSERT_TRUE(context_->Flush(uploaded, {}));

    auto shared = context_->CreateSharedContext();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->GetRenderDevice(), context_->GetRenderDevice());
    EXPECT_EQ(Native(shared).drawSurface, EGL_NO_SURFACE);

    // These variables have no lock: the worker writes them, and this thread reads them only after
    // join(), which orders the two.
    bool current = false;
    std::vector<uint8_t> readThere(pattern.size());
    std::shared_ptr<di::SurfaceResource> madeThere;
    std::shared_ptr<di::FenceResource> madeThereFence;
    std::thread worker([&] {
        // A context is current per thread, so the shared one is bound inside the worker and not
        // where it was created.
        current = shared->MakeCurrent();
        if (!current) {
            return;
        }
        // Must come before the download: the texels of madeHere are complete for this context only
        // once the upload's fence has passed.
        EXPECT_TRUE(uploaded->Wait());
        auto download = shared->CreateTextureDownloadTask();
        download->Download(madeHere, readThere.data(), di::TextureFormat::RGBA8);
        madeThere = shared->CreateSurfaceResource(5, 3, di::TextureFormat::RGBA8, 1);
        madeThere->CopyFrom(madeHere, 0, 0, 0, 0, 0, 0, 5, 3, 1);
        madeThereFence = shared->CreateFenceResource({});
        // Submits the copy with its fence, so that the first thread can wait for the copy before
        // it reads madeThere.
        EXPECT_TRUE(shared->Flush(madeThereFence, {}));
        // Released on the thread where it is current, before that thread ends. The surface and the
        // fence live on, as they belong to the objects shared with context_.
        EXPECT_TRUE(shared->Release());
    });
    worker.join();

    // Checked first because a worker that couldn't bind its context returns early and leaves
    // madeThere and its fence null.
    ASSERT_TRUE(current);
    EXPECT_EQ(readThere, pattern);
    ASSERT_NE(madeThere, nullptr);
    surfaces_.push_back(madeThere);
    EXPECT_TRUE(madeThereFence->Wait());
    std::vector<uint8_t> readHere(pattern.size());
    EXPECT_TRUE(context_->CreateTextureDownloadTask()->Download(madeThere, readHere.data(), di::TextureFormat::RGBA8));
    EXPECT_EQ(readHere, pattern);
    (void)uploaded->Release();
    (void)madeThereFence->Release();
}

TEST_F(GLRenderDeviceTest, MakeCurrentRetriesWhileAnotherThreadHoldsTheContext) {
    auto shared = context_->CreateSharedContext();
    ASSERT_NE(shared, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool letGo = false;
    std::thread holder([&] {
        const bool current = shared->MakeCurrent();
        std::unique_lock<std::mutex> lock(mutex);
        // Set under the mutex after the bind, so the waiting thread goes on only when the context
        // really is current over here.
        held = current;
        changed.notify_all();
        // The wait gives the mutex back, which lets the other thread see held. The predicate keeps
        // a spurious wake-up from letting the context go early.
        changed.wait(lock, [&] { return letGo; });
        // A binding can be undone only from the thread that has it, so the holder does this itself
        // before it ends.
        qv::gl::MakeCurrent(nullptr, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }

    qvtest::LogCapture log;
    EXPECT_FALSE(shared->MakeCurrent());
    const std::vector<std::string> messages = log.Messages();
    // The code is printed in hexadecimal without a prefix: EGL_BAD_ACCESS is 0x3002. Five matches
    // here, five for the retry text and five messages in total mean that each message carries
    // both, the last attempt's included.
    EXPECT_EQ(CountContaining(messages, "wglMakeCurrent failed 3002 "), 5) << "EGL_BAD_ACCESS, five attempts";
    EXPECT_EQ(CountContaining(messages, ", will retry.."), 5);
    EXPECT_EQ(messages.size(), 5u);

    {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
        changed.notify_all();
    }
    // The join guarantees that the holder has unbound the context. Without it the next MakeCurrent
    // could still meet a held context.
    holder.join();
    EXPECT_TRUE(shared->MakeCurrent()) << "free again once the other thread let it go";
    EXPECT_TRUE(shared->Release());
    // The release above leaves this thread without a context, so the fixture's own is bound again.
    ASSERT_TRUE(context_->MakeCurrent());
}

TEST_F(GLRenderDeviceTest, ContextsThatEglRefusesAreFailures) {
    // A context handle that EGL does not know: sharing with it and making it current both fail at once.
    qv::gl::GLContext unknown = Native(context_);
    // The address of a static variable is a valid, unique pointer for the whole run, so it can't
    // be equal to the handle of a live context. The display is kept from the copy, which leaves
    // the context as the only bad part.
    static int notAContext = 0;
    unknown.context = &notAContext;
    auto wrapped = device_->CreateRenderDeviceContextFromNative(&unknown);
    // Wrapping succeeds even with a bad handle: the failure shows only when EGL is asked to use
    // it.
    ASSERT_NE(wrapped, nullptr);

    qvtest::LogCapture log;
    EXPECT_EQ(wrapped->CreateSharedContext(), nullptr);
    EXPECT_TRUE(log.Mentions("Failed to create a shared OpenGL context"));
    EXPECT_FALSE(wrapped->MakeCurrent());
    // EGL_BAD_CONTEXT is 0x3006. Unlike a context held elsewhere, waiting can't mend this, so one
    // message and no retry are expected.
    EXPECT_EQ(CountContaining(log.Messages(), "wglMakeCurrent failed 3006 "), 1) << "EGL_BAD_CONTEXT, no retry";
    EXPECT_EQ(CountContaining(log.Messages(), "will retry"), 0);
    ASSERT_TRUE(context_->MakeCurrent());

    // A released context has no handle any more: neither can it be shared.
    auto shared = context_->CreateSharedContext();
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->Release());
    EXPECT_EQ(shared->CreateSharedContext(), nullptr);
}

TEST_F(GLRenderDeviceTest, EntryPointsAreLoadedOnceWhateverThreadComesFirst) {
    constexpr int kThreads = 4;
    std::vector<std::shared_ptr<di::RenderDeviceContext>> contexts;
    for (int i = 0; i < kThreads; ++i) {
        // Created one after another on this thread, so that the workers have nothing left to do
        // but bind and use them.
        contexts.push_back(context_->CreateSharedContext());
        ASSERT_NE(contexts.back(), nullptr);
    }
    std::atomic<int> ready{0};
    std::atomic<int> working{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while the thread runs. The
        // vector of contexts is captured by reference and doesn't grow any more.
        threads.emplace_back([&, i] {
            ++ready;
            // A starting gate: each thread counts itself and spins until all four have arrived, so
            // their first MakeCurrent calls fall as close together as possible. Started freely,
            // the first could be finished before the last begins.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            if (contexts[i]->MakeCurrent() && glGetString(GL_VERSION) != nullptr) {
                ++working;
            }
            (void)contexts[i]->Release();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(working.load(), kThreads);
}

TEST_F(GLRenderDeviceTest, DescribesTheGpuOfTheCurrentContext) {
    // Vendor and renderer are read from the context current here, the same one whose device is
    // asked, so both sides describe one GPU.
    const std::string vendor = Vendor();
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const di::GPUInfo info = context_->GetRenderDevice()->GetGPUInfo();
    EXPECT_EQ(info, di::GPUInfo(vendor, renderer));
    EXPECT_EQ(info.GetName(), vendor + " - " + renderer);
    EXPECT_EQ(info.GetVendor(), di::GPUInfo::VendorFromString(vendor));
}

// Shared surfaces and adapters are tested with a Vulkan runtime (qv_gpu_sharing_tests).

TEST_F(GLRenderDeviceTest, SemaphoresFlushAndPassThrough) {
    auto semaphore = context_->CreateSemaphoreResource();
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(semaphore->GetNativeHandle(), 0u);
    auto fence = context_->CreateFenceResource({semaphore});
    EXPECT_TRUE(context_->Flush(fence, {semaphore}));
    // Neither a fence nor a semaphore is required: a bare flush succeeds too.
    EXPECT_TRUE(context_->Flush(nullptr, {}));
    EXPECT_TRUE(fence->Wait());
    EXPECT_TRUE(fence->Release());
    EXPECT_TRUE(semaphore->Release());

    di::PassThroughRecord record;
    for (size_t i = 0; i < record.bytes.size(); ++i) {
        // The bytes start 0xA5, 0xA8, 0xBF. As 13 is odd, no value repeats within 256 positions,
        // so a shifted, swapped or cleared byte would make the records differ.
        record.bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    }
    EXPECT_EQ(context_->PassThrough(record), record);
}

}  // namespace
