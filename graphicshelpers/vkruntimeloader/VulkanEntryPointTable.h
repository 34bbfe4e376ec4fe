// The three tables of the runtime loader as data: what each entry is called, where its pointer lives, how it is
// looked up and whether it is required. The loader walks them; tests use them to save, clear and restore pointers.
#pragma once

#include <span>

#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::loader {

enum class Lookup {
    Exported,      // the runtime library's exported symbol
    NullInstance,  // vkGetInstanceProcAddr with the null instance
    Instance,      // vkGetInstanceProcAddr with the instance being loaded
};

struct EntryPoint {
    const char* name;
    void* pointer;  // the address of the process-wide pointer (of the entry point's own PFN type)
    Lookup lookup;
    bool required;
};

std::span<const EntryPoint> GlobalTable();
std::span<const EntryPoint> InstanceTable();
std::span<const EntryPoint> DeviceTable();

// The entry's pointer, read and written as its object representation (all PFN types share it).
PFN_vkVoidFunction Read(const EntryPoint& entry);
void Write(const EntryPoint& entry, PFN_vkVoidFunction function);

}  // namespace qv::graphics::loader
