// The Vulkan runtime loader. The program has no link-time dependency on Vulkan: the runtime library is opened while
// the process starts, and every entry point that the program calls is looked up by name once and kept in a
// process-wide pointer named exactly like the entry point (vkCreateInstance, vkQueueSubmit, ...). All Vulkan code
// calls Vulkan only through these pointers.
//
// Three tables (VulkanEntryPoints.h), loaded at three moments:
// - the global table, by LoadGlobalFn, once the runtime library is open (during static initialisation);
// - the instance table, by LoadInstanceFn, once a render device has made or adopted an instance;
// - the device table, by LoadDeviceFn, once a render device context has made or adopted a logical device.
// Each table is looked up once per process: a later call finds its entries set and looks nothing up; a call after
// a failed one looks up only the entries still missing. Nothing resets a pointer once set, and the loader takes no
// lock: the global table loads before other threads exist, the others on the thread that makes the first instance
// or device.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "graphicshelpers/vkruntimeloader/VulkanEntryPoints.h"

// One process-wide pointer per entry point, null until its table is loaded.
#define QV_VK_DECLARE_ENTRY_POINT(name) extern PFN_##name name;
QV_VK_GLOBAL_EXPORTED(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_GLOBAL_FROM_INSTANCE(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_INSTANCE_EXPORTED(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_INSTANCE_OPTIONAL(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_INSTANCE_REQUIRED(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_INSTANCE_OPTIONAL_SHARING(QV_VK_DECLARE_ENTRY_POINT)
QV_VK_DEVICE_EXPORTED(QV_VK_DECLARE_ENTRY_POINT)
#undef QV_VK_DECLARE_ENTRY_POINT

namespace qv::graphics {

// The runtime library, opened by its SONAME only: never a relative path or one taken from a file or the
// environment (which driver the runtime picks stays with the runtime's own settings).
inline constexpr const char* kVulkanRuntimeLibrary = "libvulkan.so.1";

// Opens the runtime library and loads the global table while the process starts; releases the library at exit.
// Exactly one instance exists, a static object of the loader.
class StaticLoader {
public:
    // Opens the library unless it is open; when it cannot be opened, stops there without a message. Otherwise
    // loads the global table, and logs "Failed to load vk global functions" (warning) when that fails.
    StaticLoader();
    ~StaticLoader();
    StaticLoader(const StaticLoader&) = delete;
    StaticLoader& operator=(const StaticLoader&) = delete;

    // Whether the global table was loaded at start-up. Never changes afterwards.
    static bool IsLoaded();
    // The runtime library's exported symbol of that name; null when the library is not open or lacks it.
    static PFN_vkVoidFunction GetProc(const char* name);
    // Opens the library unless it is open; true when it is open afterwards. Logs nothing.
    static bool LoadRuntime();
    // Releases the library, when it is open.
    static void Free();

private:
    bool loaded_ = false;
};

// Each returns true when every required entry of its table holds a pointer. A required entry that stays null
// ends the walk with "Failed to load vk <entry point> functions" (error); the entries before it keep their
// pointers. Without the runtime library each returns false at once, without a message.
bool LoadGlobalFn();
// The instance is the one passed to vkGetInstanceProcAddr for the entries that are not exported. In a build with
// LeakSanitizer it also keeps the driver and layers loaded until exit, so that leak reports can name them.
bool LoadInstanceFn(VkInstance instance);
// The device is accepted and not used: every device-level entry point is exported by the runtime library.
bool LoadDeviceFn(VkDevice device);

}  // namespace qv::graphics
