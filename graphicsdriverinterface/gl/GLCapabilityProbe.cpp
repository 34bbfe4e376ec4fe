/*
 * Finds out whether an OpenGL context can import external memory and keeps the answer beside a
 * one-line report. Init borrows or creates a context, loads the functions, reads vendor and
 * version, and combines the vendor and extension rules. Each way out of Init builds the report, so
 * a failed probe is described too.
 */
#include "graphicsdriverinterface/gl/GLCapabilityProbe.h"

#include <glad/gl.h>

#include "graphicshelpers/glutils/GLSharingRules.h"

namespace qv::gl {

bool GLCapabilityProbe::Init(const GLContext* context) {
    if (context != nullptr) {
        ownsContext_ = false;
        context_ = *context;
        device_ = GetCurrentDC();
    } else {
        // A context of the probe's own, destroyed again by ReleaseContext.
        if (!CreateContext(device_, context_, 1, 0, false, false)) {
            BuildReport();
            return false;
        }
        // Set before MakeCurrent, so that ReleaseContext still destroys the new context when
        // making it current fails.
        ownsContext_ = true;
        if (!MakeCurrent(&device_, &context_)) {
            BuildReport();
            return false;
        }
    }
    // The function pointers are null until loaded, so no OpenGL call may come before this, and the
    // context must already be current.
    if (!LoadGLFunctions()) {
        BuildReport();
        return false;
    }
    const GLubyte* vendor = glGetString(GL_VENDOR);
    if (vendor != nullptr) {
        vendor_ = reinterpret_cast<const char*>(vendor);
    }
    ReadVersion();
    // The vendor is tested first; a refused one skips the extension query altogether.
    externalMemorySupported_ = !IsVendorRefused(vendor_) && HasMemoryObjectExtensions(qv::CurrentContextExtensions());
    BuildReport();
    return true;
}

bool GLCapabilityProbe::IsVendorRefused(const std::string& vendor) {
    return qv::IsVendorRefusedForSharing(vendor);
}

bool GLCapabilityProbe::HasMemoryObjectExtensions(const std::vector<std::string>& extensions) {
    return qv::HasMemoryObjectExtensions(extensions);
}

void GLCapabilityProbe::ReleaseContext() {
    // A borrowed context stays alive, since it belongs to the caller.
    if (ownsContext_) {
        DestroyContext(&context_);
    }
    ownsContext_ = false;
    major_ = 0;
    minor_ = 0;
    externalMemorySupported_ = false;
}

void GLCapabilityProbe::GetVersion(int& major, int& minor) const {
    major = major_;
    minor = minor_;
}

bool GLCapabilityProbe::IsVersionAtLeast(int major, int minor) const {
    // The minor number counts only when the majors are equal: against 4.1, both 4.6 and 5.0 pass
    // and 3.3 fails.
    return major_ != major ? major_ > major : minor_ >= minor;
}

void GLCapabilityProbe::ReadVersion() {
    // Contexts older than OpenGL 3.0 do not know these queries and leave the zeros in place.
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    major_ = major;
    minor_ = minor;
}

void GLCapabilityProbe::BuildReport() {
    report_ = "OpenGLVersion: " + std::to_string(major_) + "." + std::to_string(minor_) + "; " +
              "MinimumOpenGLVersion: " + std::to_string(kMinimumMajor) + "." + std::to_string(kMinimumMinor) + "; " +
              "IsExternalMemorySupported: " + (externalMemorySupported_ ? "true" : "false");
}

}  // namespace qv::gl
