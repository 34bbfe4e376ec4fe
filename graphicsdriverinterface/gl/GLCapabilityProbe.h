// Whether an OpenGL context can import memory that Vulkan exports (the memory-object extensions for file
// descriptors), with a one-line report of what was found.
#pragma once

#include <string>
#include <vector>

#include "graphicsdriverinterface/gl/GLPlatform.h"

namespace qv::gl {

class GLCapabilityProbe {
public:
    // The lowest OpenGL version that the report names.
    static constexpr int kMinimumMajor = 4;
    static constexpr int kMinimumMinor = 1;

    // Probes the given context, which must be current on the calling thread; with null, a context of its own
    // (made with CreateContext and made current on the calling thread until ReleaseContext). False when no
    // context could be made; the report says so.
    [[nodiscard]] bool Init(const GLContext* context);
    bool IsExternalMemorySupported() const { return externalMemorySupported_; }
    // Destroys the context the probe made (the calling thread is then left without one) and forgets the answer.
    void ReleaseContext();
    std::string GetReport() const { return report_; }
    void GetVersion(int& major, int& minor) const;
    bool IsVersionAtLeast(int major, int minor) const;

    // The vendor rule: a vendor string containing "ATI" (case-sensitive) is refused without looking at its
    // extensions.
    static bool IsVendorRefused(const std::string& vendor);
    // The extension rule: a name beginning with "GL_EXT_memory_object" and one beginning with
    // "GL_EXT_memory_object_fd" (prefixes: a longer name counts).
    static bool HasMemoryObjectExtensions(const std::vector<std::string>& extensions);

private:
    void ReadVersion();
    void BuildReport();

    int major_ = 0;
    int minor_ = 0;
    bool externalMemorySupported_ = false;
    std::string report_;
    std::string vendor_;
    GLContext context_;
    GLDeviceContext device_;
    bool ownsContext_ = false;
};

}  // namespace qv::gl
