/*
 * Decides whether an OpenGL context can import Vulkan memory, from its vendor text and its
 * extension list. The two rules work on plain strings; the other functions feed them from the
 * current context, or from a temporary headless one.
 */
#include "graphicshelpers/glutils/GLSharingRules.h"

#include <glad/gl.h>

#include "graphicshelpers/glutils/EglContext.h"

namespace qv {

namespace {

constexpr const char* kMemoryObjectPrefix = "GL_EXT_memory_object";
constexpr const char* kMemoryObjectFdPrefix = "GL_EXT_memory_object_fd";

bool StartsWith(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsVendorRefusedForSharing(const std::string& vendor) {
    // Case matters: the "ati" inside a word such as "Corporation" does not match.
    return vendor.find("ATI") != std::string::npos;
}

bool HasMemoryObjectExtensions(const std::vector<std::string>& extensions) {
    bool memoryObject = false;
    bool memoryObjectFd = false;
    for (const std::string& name : extensions) {
        memoryObject = memoryObject || StartsWith(name, kMemoryObjectPrefix);
        // The longer name begins with the shorter prefix, so GL_EXT_memory_object_fd alone sets
        // both flags, while GL_EXT_memory_object sets only the first.
        memoryObjectFd = memoryObjectFd || StartsWith(name, kMemoryObjectFdPrefix);
    }
    return memoryObject && memoryObjectFd;
}

std::vector<std::string> CurrentContextExtensions() {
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

bool CurrentContextImportsVulkanMemory() {
    const GLubyte* vendor = glGetString(GL_VENDOR);
    const std::string vendorText = vendor != nullptr ? reinterpret_cast<const char*>(vendor) : "";
    return !IsVendorRefusedForSharing(vendorText) && HasMemoryObjectExtensions(CurrentContextExtensions());
}

bool HeadlessContextImportsVulkanMemory() {
    std::unique_ptr<EglContext> context = EglContext::CreateHeadless();
    if (!context || !context->MakeCurrent()) {
        return false;
    }
    // Queried before the release, because the GL calls need the context to be current.
    const bool imports = CurrentContextImportsVulkanMemory();
    context->ReleaseCurrent();
    return imports;
}

}  // namespace qv
