// Whether OpenGL can import memory that Vulkan exports (the memory-object extensions for file descriptors): the
// rules, and the probe of a headless context of its own that the Vulkan back end asks.
#pragma once

#include <string>
#include <vector>

namespace qv {

// A vendor string containing "ATI" (case-sensitive) is refused without looking at its extensions.
bool IsVendorRefusedForSharing(const std::string& vendor);
// A name beginning with "GL_EXT_memory_object" and one beginning with "GL_EXT_memory_object_fd" (prefixes: a
// longer name counts).
bool HasMemoryObjectExtensions(const std::vector<std::string>& extensions);
// The extension names of the context current on the calling thread.
std::vector<std::string> CurrentContextExtensions();
// Both rules applied to the context current on the calling thread.
bool CurrentContextImportsVulkanMemory();
// Both rules applied to a headless context made, made current on the calling thread and destroyed again (the
// thread is left without a current context). False when no context can be made.
bool HeadlessContextImportsVulkanMemory();

}  // namespace qv
