// The probe that tells whether OpenGL can import Vulkan memory: its vendor and extension rules, its report, and a
// probe on a context of its own.
#include <string>
#include <vector>

#include <glad/egl.h>

#include "graphicsdriverinterface/gl/GLCapabilityProbe.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace {

using qv::gl::GLCapabilityProbe;
using qvtest::GLDriverTest;

// The rule is a case-sensitive search for "ATI" anywhere in the name, not a comparison with the
// whole of it. An empty vendor is not refused.
TEST(GLCapabilityProbeRulesTest, VendorsContainingAtiAreRefused) {
    EXPECT_TRUE(GLCapabilityProbe::IsVendorRefused("ATI"));
    EXPECT_TRUE(GLCapabilityProbe::IsVendorRefused("ATI Technologies Inc."));
    EXPECT_TRUE(GLCapabilityProbe::IsVendorRefused("Something ATI-like"));
    EXPECT_FALSE(GLCapabilityProbe::IsVendorRefused("Advanced Micro Devices, Inc."));
    EXPECT_FALSE(GLCapabilityProbe::IsVendorRefused("NVIDIA Corporation")) << "lower-case 'ati' does not count";
    EXPECT_FALSE(GLCapabilityProbe::IsVendorRefused("Mesa/X.org"));
    EXPECT_FALSE(GLCapabilityProbe::IsVendorRefused(""));
}

// Each of the two prefixes must begin some extension's name, in any order, and one name may serve
// for both. The bare memory object extension is not enough, nor is it together with the win32 one.
TEST(GLCapabilityProbeRulesTest, BothMemoryObjectPrefixesAreNeeded) {
    struct Case {
        std::vector<std::string> extensions;
        bool supported;
    };
    const Case cases[] = {
        {{"GL_EXT_memory_object", "GL_EXT_memory_object_fd"}, true},
        {{"GL_ARB_copy_image", "GL_EXT_memory_object_fd", "GL_EXT_memory_object"}, true},
        {{"GL_EXT_memory_object_fd"}, true},  // begins with both prefixes
        {{"GL_EXT_memory_object_fd_2"}, true},
        {{"GL_EXT_memory_object"}, false},
        {{"GL_EXT_memory_object", "GL_EXT_memory_object_win32"}, false},
        {{"GL_EXT_semaphore_fd"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // The names are joined only to tell in a failure message which case went wrong.
        std::string names;
        for (const std::string& name : c.extensions) {
            names += name + " ";
        }
        EXPECT_EQ(GLCapabilityProbe::HasMemoryObjectExtensions(c.extensions), c.supported) << names;
    }
}

class GLCapabilityProbeTest : public GLDriverTest {};

TEST_F(GLCapabilityProbeTest, ReportsTheCurrentContext) {
    // The probe is handed a context that is already current, so it has to report on that one and
    // must not destroy it.
    const qv::gl::GLContext current = qv::gl::GetCurrentContext();
    GLCapabilityProbe probe;
    ASSERT_TRUE(probe.Init(&current));
    int major = 0;
    int minor = 0;
    probe.GetVersion(major, minor);
    EXPECT_EQ(major * 10 + minor, Version());

    // llvmpipe offers GL_EXT_memory_object_fd; only a vendor containing "ATI" is refused.
    const bool expected = Vendor().find("ATI") == std::string::npos;
    EXPECT_EQ(probe.IsExternalMemorySupported(), expected) << Vendor();
    EXPECT_EQ(qv::gl::IsExternalMemorySupported(&current), expected);
    // The report is compared as a whole, so its wording and order are fixed. A 4.5 context with
    // support gives "OpenGLVersion: 4.5; MinimumOpenGLVersion: 4.1; IsExternalMemorySupported:
    // true".
    EXPECT_EQ(probe.GetReport(),
              "OpenGLVersion: " + std::to_string(major) + "." + std::to_string(minor) +
                  "; MinimumOpenGLVersion: 4.1; IsExternalMemorySupported: " + (expected ? "true" : "false"));

    EXPECT_TRUE(probe.IsVersionAtLeast(major, minor));
    // The major number decides before the minor one. On 4.5, a request for 3.14 is met although 14
    // is more than 5, and 5.0 below is not met although 0 is less.
    EXPECT_TRUE(probe.IsVersionAtLeast(major - 1, minor + 9));
    EXPECT_FALSE(probe.IsVersionAtLeast(major, minor + 1));
    EXPECT_FALSE(probe.IsVersionAtLeast(major + 1, 0));

    // Releasing also resets what the probe found: support becomes false and the version 0.
    probe.ReleaseContext();
    EXPECT_FALSE(probe.IsExternalMemorySupported());
    probe.GetVersion(major, minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(eglGetCurrentContext(), current.context) << "the probe leaves a context it did not make";
}

TEST_F(GLCapabilityProbeTest, ProbesAContextOfItsOwn) {
    // Read before the context is released, because glGetString needs a current one.
    const std::string vendor = Vendor();
    window_->ReleaseCurrent();
    GLCapabilityProbe probe;
    // With null and no context current on the thread, the probe has to make its own. The checks
    // below see that one is current afterwards and that it is not the window's.
    ASSERT_TRUE(probe.Init(nullptr));
    const EGLContext own = eglGetCurrentContext();
    EXPECT_NE(own, EGL_NO_CONTEXT);
    EXPECT_NE(own, window_->GetNative().context);
    EXPECT_EQ(probe.IsExternalMemorySupported(), vendor.find("ATI") == std::string::npos);
    // A context the probe makes itself must reach the minimum version that its report names.
    EXPECT_TRUE(probe.IsVersionAtLeast(GLCapabilityProbe::kMinimumMajor, GLCapabilityProbe::kMinimumMinor));
    probe.ReleaseContext();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT) << "its own context is destroyed";
    // The window's context must have outlived the probe and be usable again.
    ASSERT_TRUE(window_->MakeCurrent());
}

}  // namespace
