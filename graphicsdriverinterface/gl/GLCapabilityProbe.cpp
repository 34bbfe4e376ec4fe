#include "graphicsdriverinterface/gl/GLCapabilityProbe.h"

#include <glad/gl.h>

namespace qv::gl {

namespace {

constexpr const char* kMemoryObjectPrefix = "GL_EXT_memory_object";
constexpr const char* kMemoryObjectFdPrefix = "GL_EXT_memory_object_fd";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> ContextExtensions() {
    std::vector<std::string> names;
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const GLubyte* name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
        if (name != nullptr) {
            names.emplace_back(reinterpret_cast<const char*>(name));
        }
    }
    return names;
}

}  // namespace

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
        ownsContext_ = true;
        if (!MakeCurrent(&device_, &context_)) {
            BuildReport();
            return false;
        }
    }
    if (!LoadGLFunctions()) {
        BuildReport();
        return false;
    }
    const GLubyte* vendor = glGetString(GL_VENDOR);
    if (vendor != nullptr) {
        vendor_ = reinterpret_cast<const char*>(vendor);
    }
    ReadVersion();
    externalMemorySupported_ = !IsVendorRefused(vendor_) && HasMemoryObjectExtensions(ContextExtensions());
    BuildReport();
    return true;
}

bool GLCapabilityProbe::IsVendorRefused(const std::string& vendor) {
    return vendor.find("ATI") != std::string::npos;
}

bool GLCapabilityProbe::HasMemoryObjectExtensions(const std::vector<std::string>& extensions) {
    bool memoryObject = false;
    bool memoryObjectFd = false;
    for (const std::string& name : extensions) {
        memoryObject = memoryObject || StartsWith(name, kMemoryObjectPrefix);
        memoryObjectFd = memoryObjectFd || StartsWith(name, kMemoryObjectFdPrefix);
    }
    return memoryObject && memoryObjectFd;
}

void GLCapabilityProbe::ReleaseContext() {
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
    return major_ != major ? major_ > major : minor_ >= minor;
}

void GLCapabilityProbe::ReadVersion() {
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
