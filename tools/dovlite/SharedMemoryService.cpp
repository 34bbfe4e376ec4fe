/*
 * Keeps one record for each block name, and that record owns the block's data object, generation
 * counter and mutex until Delete, DeleteAll or the destructor releases them. Callers get copies of
 * the object names, not the objects. Resize puts a new data object under a new name in place of
 * the old one, so copies handed out earlier no longer name the current data. Events and the
 * portable configuration are only noted in the record and do not touch the shared objects. The
 * maps have no lock of their own; the named mutex guards block contents, not this class.
 */
#include "tools/dovlite/SharedMemoryService.h"

#include <algorithm>
#include <cstring>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"

namespace dovlite {

SharedMemoryService::SharedMemoryService(std::string namePrefix) : prefix(std::move(namePrefix)) {}

SharedMemoryService::~SharedMemoryService() {
    DeleteAll();
}

// The serial keeps the old and new data objects apart while Resize holds both. With prefix "srv",
// block "img" starts as "srv.img.data.0" and is "srv.img.data.1" after one resize.
std::string SharedMemoryService::DataName(const std::string& name, unsigned serial) const {
    return prefix + "." + name + ".data." + std::to_string(serial);
}

// Both ends are allowed: 1 byte passes and so does exactly kMaxBlockBytes, while 0 and one byte
// more are refused.
bool SharedMemoryService::CheckSize(uint64_t size, std::string& error) {
    if (size == 0 || size > kMaxBlockBytes) {
        error = "invalid shared memory size " + std::to_string(size) + " (1 to " + std::to_string(kMaxBlockBytes) +
                " bytes)";
        return false;
    }
    return true;
}

bool SharedMemoryService::Create(const std::string& name, uint64_t size, bool resizable, SharedBlockNames& names,
                                 std::string& error) {
    if (name.empty()) {
        error = "empty shared memory name";
        return false;
    }
    // An existing block is returned as it stands, and the requested size and resizable flag are
    // not even looked at. A caller that asks for 500 bytes of a 100-byte block gets true and a
    // size of 100, so it must go by the returned names.
    if (auto found = blocks.find(name); found != blocks.end()) {
        names = found->second.names;
        return true;
    }
    if (!CheckSize(size, error)) {
        return false;
    }
    Block block;
    block.names.memoryName = DataName(name, 0);
    block.names.generationName = prefix + "." + name + ".generation";
    block.names.mutexName = prefix + "." + name + ".mutex";
    block.names.size = size;
    block.names.resizable = resizable;
    block.mutex = std::make_unique<SharedMutex>(block.names.mutexName);
    // Only a resizable block starts out as FILE, the kind Resize also uses for each replacement.
    block.data =
        SharedMemory::Make(block.names.memoryName, size, resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE);
    block.generation = SharedMemory::Make(block.names.generationName, 8, SharedMemory::PAGEFILE);
    // The chain stops at the first failure, so Release may meet objects whose Create never ran.
    // The block is not in the map yet, so a later call with this name starts afresh.
    if (!block.mutex->Create() || !block.data->Create() || !block.generation->Create()) {
        error = "cannot create the objects of shared memory '" + PeerText(name) + "'";
        Release(block);
        return false;
    }
    // Copied out first, because the move on the next line empties block.
    names = block.names;
    blocks.emplace(name, std::move(block));
    return true;
}

bool SharedMemoryService::Find(const std::string& name, SharedBlockNames& names) const {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return false;
    }
    names = found->second.names;
    return true;
}

bool SharedMemoryService::Resize(const std::string& name, uint64_t size, SharedBlockNames& names, std::string& error) {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        error = "unknown shared memory '" + PeerText(name) + "'";
        return false;
    }
    Block& block = found->second;
    if (!block.names.resizable) {
        error = "shared memory '" + PeerText(name) + "' is not resizable";
        return false;
    }
    if (!CheckSize(size, error)) {
        return false;
    }
    // The serial is stored in the block only after the new object exists. Up to that point a
    // failure leaves the block, its names and its data unchanged.
    const unsigned serial = block.dataSerial + 1;
    auto data = SharedMemory::Make(DataName(name, serial), size, SharedMemory::FILE);
    if (!data->Create()) {
        error = "cannot create the resized data memory of '" + PeerText(name) + "'";
        return false;
    }
    // Carry the contents over under the block's mutex, as a writer would.
    if (block.mutex->Lock(1000)) {
        void* from = block.data->Attach(SharedMemory::Read);
        void* to = data->Attach(SharedMemory::ReadWrite);
        if (from != nullptr && to != nullptr) {
            // block.names.size still holds the old size here, so it must not be updated before the
            // copy. Growing from 100 to 300 bytes copies 100, and so does shrinking from 300 to
            // 100; neither view is overrun.
            std::memcpy(to, from, static_cast<size_t>(std::min(size, block.names.size)));
        }
        block.data->Detach();
        data->Detach();
        block.mutex->Unlock();
    } else {
        QV_LOG_WARNING("Resizing '%s' without its contents: its mutex stayed locked", PeerText(name).c_str());
    }
    // The old object is closed and deleted while block.data still points to it; the assignment
    // below drops that pointer.
    block.data->Close();
    block.data->Delete();
    block.data = data;
    block.dataSerial = serial;
    block.names.memoryName = data->GetName();
    block.names.size = size;
    names = block.names;
    return true;
}

// Leaves the map entry in place, so callers must drop it afterwards. Of the three objects only the
// data can be of the FILE kind, and only the data is deleted as well as closed.
void SharedMemoryService::Release(Block& block) {
    if (block.data) {
        block.data->Close();
        block.data->Delete();
    }
    if (block.generation) {
        block.generation->Close();
    }
    if (block.mutex) {
        block.mutex->Close();
    }
}

bool SharedMemoryService::Delete(const std::string& name) {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return false;
    }
    Release(found->second);
    blocks.erase(found);
    return true;
}

// The configuration is stored unread. Passing nullopt makes the block non-portable again, which
// ToJson shows as "portable": false.
bool SharedMemoryService::SetPortable(const std::string& name, const std::optional<std::string>& configuration) {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return false;
    }
    found->second.portableConfiguration = configuration;
    return true;
}

// True says only that the block exists; for a block that is not portable, configuration comes back
// empty.
bool SharedMemoryService::GetPortable(const std::string& name, std::optional<std::string>& configuration) const {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return false;
    }
    configuration = found->second.portableConfiguration;
    return true;
}

// The generation kept is that of the latest event, even if it is lower than one before. A count
// under an unknown name is not moved when a block of that name is created later, so ToJson can
// then list the name twice.
void SharedMemoryService::NoteModified(const std::string& name, uint64_t generation) {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        ++unknownModified[name];
        return;
    }
    ++found->second.modifiedEvents;
    found->second.lastModifiedGeneration = generation;
}

// Also returns nothing when the mutex cannot be locked in time, so an empty result does not prove
// that the block is unknown.
std::optional<uint64_t> SharedMemoryService::ReadGeneration(const std::string& name) {
    auto found = blocks.find(name);
    if (found == blocks.end()) {
        return std::nullopt;
    }
    Block& block = found->second;
    uint64_t value = 0;
    if (!block.mutex->Lock(1000)) {
        return std::nullopt;
    }
    if (const void* view = block.generation->Attach(SharedMemory::Read)) {
        std::memcpy(&value, view, sizeof value);
        block.generation->Detach();
    }
    block.mutex->Unlock();
    return value;
}

// Drops the blocks but keeps the counts of events for unknown names.
void SharedMemoryService::DeleteAll() {
    for (auto& [name, block] : blocks) {
        Release(block);
    }
    blocks.clear();
}

Json::Value SharedMemoryService::ToJson() {
    Json::Value list(Json::arrayValue);
    for (auto& [name, block] : blocks) {
        Json::Value entry(Json::objectValue);
        entry["name"] = name;
        entry["memory_name"] = block.names.memoryName;
        entry["generation_name"] = block.names.generationName;
        entry["mutex_name"] = block.names.mutexName;
        entry["size"] = static_cast<Json::UInt64>(block.names.size);
        entry["resizable"] = block.names.resizable;
        entry["portable"] = block.portableConfiguration.has_value();
        entry["modified_events"] = static_cast<Json::UInt64>(block.modifiedEvents);
        entry["last_modified_generation"] = static_cast<Json::UInt64>(block.lastModifiedGeneration);
        // Takes the block's mutex, so a report can wait on each block whose mutex is held
        // elsewhere. If the lock fails the field is left out and the rest of the entry still
        // appears.
        if (auto generation = ReadGeneration(name)) {
            entry["generation"] = static_cast<Json::UInt64>(*generation);
        }
        list.append(entry);
    }
    for (const auto& [name, count] : unknownModified) {
        Json::Value entry(Json::objectValue);
        entry["name"] = name;
        entry["unknown"] = true;
        entry["modified_events"] = static_cast<Json::UInt64>(count);
        list.append(entry);
    }
    return list;
}

}  // namespace dovlite
