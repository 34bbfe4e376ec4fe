// The OpenGL platform utilities on EGL: contexts made in one share group, made current and released on the calling
// thread, and destroyed.
#include <string>
#include <vector>

#include <glad/egl.h>

#include "graphicsdriverinterface/gl/GLPlatform.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLDriverTest;

class GLPlatformTest : public GLDriverTest {};

// Makes two contexts with different versions and flags, then checks sharing by creating a texture
// in the first and looking for it in the second.
TEST_F(GLPlatformTest, ContextsMadeHereShareOneGroupAndLeaveTheThreadAlone) {
    const EGLContext before = eglGetCurrentContext();
    qv::gl::GLDeviceContext firstDevice;
    qv::gl::GLContext first;
    ASSERT_TRUE(qv::gl::CreateContext(firstDevice, first, 4, 1, true, true));
    qv::gl::GLDeviceContext secondDevice;
    qv::gl::GLContext second;
    ASSERT_TRUE(qv::gl::CreateContext(secondDevice, second, 1, 0, false, false));
    EXPECT_EQ(eglGetCurrentContext(), before) << "making a context changes nothing on the calling thread";
    EXPECT_TRUE(first.valid);
    EXPECT_NE(first.GetHandle(), nullptr);
    EXPECT_NE(first.GetHandle(), second.GetHandle());
    // The contexts have no window surface, so they can be made current without one and work only
    // with objects such as textures.
    EXPECT_EQ(first.drawSurface, EGL_NO_SURFACE);
    EXPECT_EQ(firstDevice.display, first.display);

    ASSERT_TRUE(qv::gl::MakeCurrent(&firstDevice, &first));
    EXPECT_EQ(qv::gl::GetCurrentContext().context, first.context);
    EXPECT_EQ(qv::gl::GetCurrentDC().display, first.display);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    // glGenTextures only reserves a name; the texture exists, and glIsTexture is true, once it has
    // been bound for the first time.
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Completes the commands of the first context before the second one looks at their result.
    glFinish();

    ASSERT_TRUE(qv::gl::MakeCurrent(&secondDevice, &second));
    EXPECT_TRUE(glIsTexture(texture)) << "the compatibility and the core context share objects";
    glDeleteTextures(1, &texture);

    ASSERT_TRUE(qv::gl::MakeCurrent(nullptr, nullptr));
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_FALSE(qv::gl::GetCurrentContext().GetHandle());
    // With no context current, the result is still marked valid and only its handle is null. To
    // learn whether a context is current, test the handle.
    EXPECT_TRUE(qv::gl::GetCurrentContext().valid);
    EXPECT_TRUE(qv::gl::MakeCurrent(nullptr, nullptr)) << "nothing to release";

    ASSERT_TRUE(qv::gl::MakeCurrent(&firstDevice, &first));
    // The context being destroyed is the current one, so the thread must end up with none; the
    // second context is destroyed without being current.
    EXPECT_TRUE(qv::gl::DestroyContext(&first));
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_TRUE(qv::gl::DestroyContext(&second));
}

// A major number of -1 asks for 4.3 whatever the minor number is. The request therefore succeeds
// on a 4.5 driver and fails when the driver is held at 4.1.
TEST_F(GLPlatformTest, MinusOneAsksForOpenGL43) {
    const int version = Version();  // destroying a context leaves the thread without one
    for (int minor : {1, -1}) {
        qv::gl::GLDeviceContext device;
        qv::gl::GLContext context;
        const bool made = qv::gl::CreateContext(device, context, -1, minor, true, true);
        EXPECT_EQ(made, version >= 43) << "minor " << minor;
        if (made) {
            EXPECT_TRUE(qv::gl::DestroyContext(&context));
        }
    }
    // The version the driver has is always granted.
    qv::gl::GLDeviceContext device;
    qv::gl::GLContext context;
    // The two digits are taken apart again: 45 asks for 4 and 5.
    ASSERT_TRUE(qv::gl::CreateContext(device, context, version / 10, version % 10, true, false));
    EXPECT_TRUE(qv::gl::DestroyContext(&context));
    // The contexts destroyed above left the thread with none.
    ASSERT_TRUE(window_->MakeCurrent());
}

// The valid flag alone does not make a context usable: with a null handle it is refused whether
// the flag is set or not, and sharing from it gives a context that is invalid and has no handle.
TEST_F(GLPlatformTest, ContextsWithoutHandleAreRefused) {
    qvtest::LogCapture log;
    qv::gl::GLContext none;
    EXPECT_FALSE(qv::gl::MakeCurrent(nullptr, &none));
    none.valid = true;
    EXPECT_FALSE(qv::gl::MakeCurrent(nullptr, &none));
    EXPECT_FALSE(qv::gl::CreateSharedContext(nullptr, &none).valid);
    EXPECT_EQ(qv::gl::CreateSharedContext(nullptr, &none).GetHandle(), nullptr);
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT) << "a refused context leaves the current one";

    // Its address is a handle that is not null but belongs to no context, so the refusal must come
    // from the attempt to destroy it and not from a null check.
    static int notAContext = 0;
    // Copied from the current context so that only the handle is wrong and the display is a real
    // one.
    qv::gl::GLContext unknown = qv::gl::GetCurrentContext();
    unknown.context = &notAContext;
    EXPECT_FALSE(qv::gl::DestroyContext(&unknown));
    bool deleteFailed = false;
    for (const std::string& message : log.Messages()) {
        // rfind with position 0 matches only at the start of a message. The name, the code 3006
        // and the space after it are all part of the expected text; whatever follows is free.
        deleteFailed = deleteFailed || message.rfind("wglDeleteContext failed 3006 ", 0) == 0;
    }
    EXPECT_TRUE(deleteFailed);
    ASSERT_TRUE(window_->MakeCurrent());
}

}  // namespace
