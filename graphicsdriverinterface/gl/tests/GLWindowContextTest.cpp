// The application's use of the OpenGL back end with the device window (a GLFW window whose context EGL makes):
// its context wrapped on the main thread with the window's surface, a shared context current on a worker thread
// without a surface, and frames passed between the two; a context of its own device beside the window (as a client
// that renders in the program's process makes).
#include <thread>
#include <vector>

#include <glad/egl.h>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/GLPlatform.h"
#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/graphicshelper/ViewportsRender.h"

namespace {

namespace di = qv::graphics::DriverInterface;

TEST(GLWindowContextTest, WindowContextIsWrappedAndSharedWithAWorkerThread) {
    qv::ViewportsRender window;
    window.SetVisible(false);
    ASSERT_TRUE(window.Init("MockQVX", 64, 48, 1.0f));
    ASSERT_TRUE(qv::EglLoad());  // GLFW made the window's context; our EGL entry points are loaded on first use
    const EGLContext windowContext = eglGetCurrentContext();
    const EGLSurface windowSurface = eglGetCurrentSurface(EGL_DRAW);
    ASSERT_NE(windowContext, EGL_NO_CONTEXT);
    ASSERT_NE(windowSurface, EGL_NO_SURFACE);

    auto device = di::CreateGLRenderDevice();
    auto context = device->CreateRenderDeviceContextFromNative(nullptr);
    ASSERT_NE(context, nullptr);
    const auto& native = *static_cast<const qv::gl::GLContext*>(context->GetNativeContext());
    const auto& nativeDevice =
        *static_cast<const qv::gl::GLDeviceContext*>(context->GetRenderDevice()->GetNativeDevice());
    EXPECT_EQ(native.context, windowContext);
    EXPECT_EQ(native.drawSurface, windowSurface);
    EXPECT_EQ(nativeDevice.display, eglGetCurrentDisplay());
    EXPECT_EQ(nativeDevice.drawSurface, windowSurface);
    EXPECT_EQ(nativeDevice.readSurface, eglGetCurrentSurface(EGL_READ));
    ASSERT_TRUE(context->MakeCurrent());
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), windowSurface) << "the window's context keeps its surface";

    // A frame made on the worker's shared context reaches the window's context, and one made there the worker's.
    auto madeHere = context->CreateSurfaceResource(16, 8, di::TextureFormat::RGBA8, 2);
    ASSERT_NE(madeHere, nullptr);
    auto clear = context->CreateTextureClearTask();
    ASSERT_TRUE(clear->Clear(madeHere, 0.0f, 0.2f, 0.4f, 1.0f));
    auto cleared = context->CreateFenceResource({});
    ASSERT_TRUE(context->Flush(cleared, {}));

    auto shared = context->CreateSharedContext();
    ASSERT_NE(shared, nullptr);
    bool current = false;
    EGLSurface workerSurface = EGL_NO_SURFACE;
    std::vector<uint8_t> seenThere(16 * 8 * 2 * 4);
    std::shared_ptr<di::SurfaceResource> madeThere;
    std::shared_ptr<di::FenceResource> madeThereFence;
    std::thread worker([&] {
        current = shared->MakeCurrent();
        if (!current) {
            return;
        }
        workerSurface = eglGetCurrentSurface(EGL_DRAW);
        EXPECT_TRUE(cleared->Wait());
        shared->CreateTextureDownloadTask()->Download(madeHere, seenThere.data(), di::TextureFormat::RGBA8);
        madeThere = shared->CreateSurfaceResource(16, 8, di::TextureFormat::RGBA8, 1);
        auto clearThere = shared->CreateTextureClearTask();
        clearThere->Clear(madeThere, 0.6f, 0.4f, 0.2f, 1.0f);
        (void)clearThere->Release();
        madeThereFence = shared->CreateFenceResource({});
        EXPECT_TRUE(shared->Flush(madeThereFence, {}));
        (void)shared->Release();
    });
    worker.join();
    ASSERT_TRUE(current);
    EXPECT_EQ(workerSurface, EGL_NO_SURFACE);
    std::vector<uint8_t> expectedThere;
    for (int i = 0; i < 16 * 8 * 2; ++i) {
        expectedThere.insert(expectedThere.end(), {0, 51, 102, 255});
    }
    EXPECT_EQ(seenThere, expectedThere);

    ASSERT_NE(madeThere, nullptr);
    EXPECT_TRUE(madeThereFence->Wait());
    std::vector<uint8_t> seenHere(16 * 8 * 4);
    ASSERT_TRUE(context->CreateTextureDownloadTask()->Download(madeThere, seenHere.data(), di::TextureFormat::RGBA8));
    std::vector<uint8_t> expectedHere;
    for (int i = 0; i < 16 * 8; ++i) {
        expectedHere.insert(expectedHere.end(), {153, 102, 51, 255});
    }
    EXPECT_EQ(seenHere, expectedHere);

    // The window goes on drawing after the worker's context is gone.
    window.BlitTexture(0, static_cast<uint32_t>(madeThere->GetNativeHandle()));
    window.PollEvents();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    for (const auto& fence : {cleared, madeThereFence}) {
        (void)fence->Release();
    }
    (void)madeHere->Release();
    (void)madeThere->Release();
    (void)clear->Release();
    EXPECT_TRUE(context->Release());
}

// EGL was loaded for the window's display (which GLFW initialised first): a headless context of a device of its own is
// still made, its display asked for the extensions it needs rather than the loader's flags of the window's display.
TEST(GLWindowContextTest, AContextOfItsOwnDeviceIsMadeBesideTheWindow) {
    qv::ViewportsRender window;
    window.SetVisible(false);
    ASSERT_TRUE(window.Init("MockQVX", 64, 48, 1.0f));
    ASSERT_TRUE(qv::EglLoad());
    auto windowContext = di::CreateGLRenderDevice()->CreateRenderDeviceContextFromNative(nullptr);
    ASSERT_NE(windowContext, nullptr);

    std::thread client([] {
        auto own = di::CreateGLRenderDevice()->CreateRenderDeviceContext();
        ASSERT_NE(own, nullptr);
        EXPECT_TRUE(own->MakeCurrent());
        EXPECT_TRUE(own->Release());
    });
    client.join();
    EXPECT_TRUE(windowContext->Release());
}

}  // namespace
