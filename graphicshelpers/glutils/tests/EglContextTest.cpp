// EGL contexts without surfaces: headless contexts, contexts sharing objects across threads.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/glutils/EglContext.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/glutils/tests/GLTestContext.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLContextTest;

// Each test body starts with context_ current on its thread.
class EglContextTest : public GLContextTest {};

TEST_F(EglContextTest, HeadlessContextIsCoreProfileOfAtLeastTheAskedVersion) {
    GLint major = 0;
    GLint minor = 0;
    GLint profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Folds the version into one number: 4.1 gives 41 and 4.6 gives 46.
    EXPECT_GE(major * 10 + minor, 41);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);

    qv::EglNativeContext current = qv::EglContext::GetCurrent();
    EXPECT_EQ(current.display, context_->GetNative().display);
    EXPECT_EQ(current.context, context_->GetNative().context);

    context_->ReleaseCurrent();
    EXPECT_FALSE(qv::EglContext::GetCurrent().IsValid());
    // TearDown calls glGetError, so the context has to be current again when the test ends.
    ASSERT_TRUE(context_->MakeCurrent());
}

TEST_F(EglContextTest, SharedContextOnAnotherThreadExchangesTextures) {
    const uint8_t red[] = {255, 0, 0, 255};
    GLuint madeHere = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1, 1, red);
    // Completes the upload before another context reads the texture; the worker does the same for
    // its own texture.
    glFinish();

    // Created on this thread but made current only on the worker, since a context can be current
    // on one thread at a time.
    auto shared = qv::EglContext::CreateShared(qv::EglContext::GetCurrent());
    ASSERT_NE(shared, nullptr);

    // The worker writes these and the test reads them only after join, so no lock is needed. If
    // MakeCurrent fails there, the initial values remain and the expectations below fail.
    bool seenThere = false;
    std::vector<uint8_t> readThere;
    GLuint madeThere = 0;
    std::thread worker([&] {
        if (!shared->MakeCurrent()) {
            return;
        }
        seenThere = glIsTexture(madeHere);
        readThere = qvtest::ReadTextureRgba(madeHere, 1, 1);
        const uint8_t blue[] = {0, 0, 255, 255};
        madeThere = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1, 1, blue);
        glFinish();
        // Afterwards the shared context is current on no thread when the test destroys it.
        shared->ReleaseCurrent();
    });
    worker.join();

    EXPECT_TRUE(seenThere);
    EXPECT_EQ(readThere, (std::vector<uint8_t>{255, 0, 0, 255}));
    ASSERT_NE(madeThere, 0u);
    EXPECT_EQ(qvtest::ReadTextureRgba(madeThere, 1, 1), (std::vector<uint8_t>{0, 0, 255, 255}));

    shared.reset();
    EXPECT_TRUE(glIsTexture(madeThere)) << "objects outlive the context that made them in a share group";
    glDeleteTextures(1, &madeThere);
    glDeleteTextures(1, &madeHere);
}

// Uses no fixture, because the refusal is expected without a current context.
TEST(EglContextShareTest, NothingToShareWithIsReported) {
    qvtest::CapturedProcessLog log;
    EXPECT_EQ(qv::EglContext::CreateShared(qv::EglNativeContext{}), nullptr);
    EXPECT_EQ(log.Handler().Messages(), std::vector<std::string>{"No EGL context to share with"});
}

}  // namespace
