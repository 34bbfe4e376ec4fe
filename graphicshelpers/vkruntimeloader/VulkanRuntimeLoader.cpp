#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

#include <array>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>

#include "graphicshelpers/vkruntimeloader/VulkanEntryPointTable.h"
#include "logging/Logger.h"

#define QV_VK_DEFINE_ENTRY_POINT(name) PFN_##name name = nullptr;
QV_VK_GLOBAL_EXPORTED(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_GLOBAL_FROM_INSTANCE(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_INSTANCE_EXPORTED(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_INSTANCE_OPTIONAL(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_INSTANCE_REQUIRED(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_INSTANCE_OPTIONAL_SHARING(QV_VK_DEFINE_ENTRY_POINT)
QV_VK_DEVICE_EXPORTED(QV_VK_DEFINE_ENTRY_POINT)
#undef QV_VK_DEFINE_ENTRY_POINT

namespace qv::graphics {

namespace loader {
namespace {

#define QV_VK_EXPORTED_ENTRY(name) EntryPoint{#name, &name, Lookup::Exported, true},
#define QV_VK_NULL_INSTANCE_ENTRY(name) EntryPoint{#name, &name, Lookup::NullInstance, true},
#define QV_VK_INSTANCE_OPTIONAL_ENTRY(name) EntryPoint{#name, &name, Lookup::Instance, false},
#define QV_VK_INSTANCE_REQUIRED_ENTRY(name) EntryPoint{#name, &name, Lookup::Instance, true},

const EntryPoint kGlobalTable[] = {QV_VK_GLOBAL_EXPORTED(QV_VK_EXPORTED_ENTRY)
                                       QV_VK_GLOBAL_FROM_INSTANCE(QV_VK_NULL_INSTANCE_ENTRY)};
const EntryPoint kInstanceTable[] = {QV_VK_INSTANCE_EXPORTED(QV_VK_EXPORTED_ENTRY)
                                         QV_VK_INSTANCE_OPTIONAL(QV_VK_INSTANCE_OPTIONAL_ENTRY)
                                             QV_VK_INSTANCE_REQUIRED(QV_VK_INSTANCE_REQUIRED_ENTRY)
                                                 QV_VK_INSTANCE_OPTIONAL_SHARING(QV_VK_INSTANCE_OPTIONAL_ENTRY)};
const EntryPoint kDeviceTable[] = {QV_VK_DEVICE_EXPORTED(QV_VK_EXPORTED_ENTRY)};

#undef QV_VK_EXPORTED_ENTRY
#undef QV_VK_NULL_INSTANCE_ENTRY
#undef QV_VK_INSTANCE_OPTIONAL_ENTRY
#undef QV_VK_INSTANCE_REQUIRED_ENTRY

}  // namespace

std::span<const EntryPoint> GlobalTable() {
    return kGlobalTable;
}

std::span<const EntryPoint> InstanceTable() {
    return kInstanceTable;
}

std::span<const EntryPoint> DeviceTable() {
    return kDeviceTable;
}

PFN_vkVoidFunction Read(const EntryPoint& entry) {
    PFN_vkVoidFunction function = nullptr;
    std::memcpy(&function, entry.pointer, sizeof function);
    return function;
}

void Write(const EntryPoint& entry, PFN_vkVoidFunction function) {
    std::memcpy(entry.pointer, &function, sizeof function);
}

}  // namespace loader

namespace {

void* g_runtimeModule = nullptr;

// Walks one table: set entries stay, empty ones are looked up; a required entry still null ends the walk.
bool LoadTable(std::span<const loader::EntryPoint> table, VkInstance instance) {
    if (g_runtimeModule == nullptr) {
        return false;
    }
    for (const loader::EntryPoint& entry : table) {
        if (loader::Read(entry) != nullptr) {
            continue;
        }
        PFN_vkVoidFunction function = nullptr;
        switch (entry.lookup) {
            case loader::Lookup::Exported:
                function = StaticLoader::GetProc(entry.name);
                break;
            case loader::Lookup::NullInstance:
            case loader::Lookup::Instance:
                if (vkGetInstanceProcAddr != nullptr) {
                    function = vkGetInstanceProcAddr(
                        entry.lookup == loader::Lookup::Instance ? instance : VK_NULL_HANDLE, entry.name);
                }
                break;
        }
        loader::Write(entry, function);
        if (function == nullptr && entry.required) {
            QV_LOG_ERROR("Failed to load vk %s functions", entry.name);
            return false;
        }
    }
    return true;
}

// Builds with LeakSanitizer, which looks for leaks as the process ends.
#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECKED_BUILD 1
#endif
#endif

// In a leak-checked build every library loaded by now stays loaded until the process ends. The runtime unloads the
// driver and the layers an instance opened when that instance is destroyed: what they keep for the whole process is
// then held only by memory that is gone, and the report at exit shows it from an unknown library, which none of the
// suppressions of the drivers' own allocations can name. Elsewhere this does nothing.
void KeepLoadedLibrariesForLeakChecks() {
#ifdef QV_LEAK_CHECKED_BUILD
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(found)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    for (const std::string& name : names) {
        if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
            dlclose(handle);
        }
    }
#endif
}

}  // namespace

StaticLoader::StaticLoader() {
    if (!LoadRuntime()) {
        return;
    }
    loaded_ = LoadGlobalFn();
    if (!loaded_) {
        QV_LOG_WARNING("Failed to load vk global functions");
    }
}

StaticLoader::~StaticLoader() {
    Free();
}

bool StaticLoader::LoadRuntime() {
    if (g_runtimeModule == nullptr) {
        g_runtimeModule = dlopen(kVulkanRuntimeLibrary, RTLD_NOW | RTLD_LOCAL);
    }
    return g_runtimeModule != nullptr;
}

void StaticLoader::Free() {
    if (g_runtimeModule != nullptr) {
        dlclose(g_runtimeModule);
        g_runtimeModule = nullptr;
    }
}

PFN_vkVoidFunction StaticLoader::GetProc(const char* name) {
    if (g_runtimeModule == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<PFN_vkVoidFunction>(dlsym(g_runtimeModule, name));
}

namespace {
// The one instance: constructed during static initialisation. It lives in this file, beside the pointers, so that
// every program that calls Vulkan links it.
StaticLoader g_staticLoader;
}  // namespace

bool StaticLoader::IsLoaded() {
    return g_staticLoader.loaded_;
}

bool LoadGlobalFn() {
    return LoadTable(loader::GlobalTable(), VK_NULL_HANDLE);
}

bool LoadInstanceFn(VkInstance instance) {
    KeepLoadedLibrariesForLeakChecks();
    return LoadTable(loader::InstanceTable(), instance);
}

bool LoadDeviceFn(VkDevice /*device*/) {
    return LoadTable(loader::DeviceTable(), VK_NULL_HANDLE);
}

}  // namespace qv::graphics
