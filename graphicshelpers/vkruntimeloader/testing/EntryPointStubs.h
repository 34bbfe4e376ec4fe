// Test support for code that calls Vulkan through the runtime loader's process-wide pointers: they are the seam
// where a test puts a stub in place of an entry point (device loss, missing extensions, several physical devices).
#pragma once

#include <vector>

#include "graphicshelpers/vkruntimeloader/VulkanEntryPointTable.h"

namespace qvtest {

// Replaces one entry point for the life of the object and puts the previous pointer back at the end.
template <typename Function>
class ScopedEntryPoint {
public:
    ScopedEntryPoint(Function& pointer, Function replacement) : pointer_(pointer), saved_(pointer) {
        pointer_ = replacement;
    }
    ~ScopedEntryPoint() { pointer_ = saved_; }
    ScopedEntryPoint(const ScopedEntryPoint&) = delete;
    ScopedEntryPoint& operator=(const ScopedEntryPoint&) = delete;
    // The pointer that the stub replaced, for stubs that forward.
    Function Original() const { return saved_; }

private:
    Function& pointer_;
    Function saved_;
};

// Keeps every pointer of the three tables and puts them all back at the end, for tests that clear entries to see
// them loaded again.
class SavedEntryPoints {
public:
    SavedEntryPoints();
    ~SavedEntryPoints();
    SavedEntryPoints(const SavedEntryPoints&) = delete;
    SavedEntryPoints& operator=(const SavedEntryPoints&) = delete;

private:
    std::vector<PFN_vkVoidFunction> saved_;
};

// Sets every entry of a table to null.
void ClearTable(std::span<const qv::graphics::loader::EntryPoint> table);

}  // namespace qvtest
