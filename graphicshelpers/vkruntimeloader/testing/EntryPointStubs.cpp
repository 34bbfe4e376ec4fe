/*
 * Saves and restores the loader's pointers by walking its tables in one fixed order, so a value's
 * position alone ties it to its entry.
 */
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"

namespace qvtest {

namespace {

namespace loader = qv::graphics::loader;

template <typename Visit>
void ForEachEntry(Visit visit) {
    for (auto table : {loader::GlobalTable(), loader::InstanceTable(), loader::DeviceTable()}) {
        for (const loader::EntryPoint& entry : table) {
            visit(entry);
        }
    }
}

}  // namespace

SavedEntryPoints::SavedEntryPoints() {
    ForEachEntry([this](const loader::EntryPoint& entry) { saved_.push_back(loader::Read(entry)); });
}

SavedEntryPoints::~SavedEntryPoints() {
    size_t index = 0;
    // Index 0 goes back to vkGetInstanceProcAddr, the first entry the constructor read.
    ForEachEntry([this, &index](const loader::EntryPoint& entry) { loader::Write(entry, saved_[index++]); });
}

void ClearTable(std::span<const loader::EntryPoint> table) {
    for (const loader::EntryPoint& entry : table) {
        // The loader's walk skips set entries, so null makes it look this one up again.
        loader::Write(entry, nullptr);
    }
}

}  // namespace qvtest
