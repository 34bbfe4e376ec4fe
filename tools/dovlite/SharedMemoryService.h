// The server side of the shared-memory requests: the stand-in creates and holds the three objects of every block
// (data memory, 8-byte generation counter, named mutex) with the project's own shared-memory classes, so that
// clients find them under the names it hands out, for as long as the block exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"

namespace dovlite {

struct SharedBlockNames {
    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    uint64_t size = 0;
    bool resizable = false;
};

class SharedMemoryService {
public:
    // Larger blocks are refused, so that a peer cannot exhaust the machine's shared memory.
    static constexpr uint64_t kMaxBlockBytes = 1ull << 30;

    // Object names start with the prefix (the server's name), so two servers of one user never share objects.
    explicit SharedMemoryService(std::string namePrefix);
    ~SharedMemoryService();

    // A new block, or the existing one of that name. False with the reason in `error`.
    bool Create(const std::string& name, uint64_t size, bool resizable, SharedBlockNames& names, std::string& error);
    bool Find(const std::string& name, SharedBlockNames& names) const;
    // A new data object of the new size (contents kept up to the smaller size); the generation and the mutex stay.
    bool Resize(const std::string& name, uint64_t size, SharedBlockNames& names, std::string& error);
    bool Delete(const std::string& name);

    // The serialized qv.dov.PortableSharedMemoryConfiguration of a portable block. False for an unknown block.
    bool SetPortable(const std::string& name, const std::optional<std::string>& configuration);
    bool GetPortable(const std::string& name, std::optional<std::string>& configuration) const;

    // Notes a SharedMemoryModifiedEvent received for the block (unknown names are counted too).
    void NoteModified(const std::string& name, uint64_t generation);
    // The counter as the generation memory holds it now, or nothing for an unknown block.
    std::optional<uint64_t> ReadGeneration(const std::string& name);

    // Deletes every block and its backing files.
    void DeleteAll();

    Json::Value ToJson();

private:
    struct Block {
        SharedBlockNames names;
        unsigned dataSerial = 0;
        std::shared_ptr<SharedMemory> data;
        std::shared_ptr<SharedMemory> generation;
        std::unique_ptr<SharedMutex> mutex;
        std::optional<std::string> portableConfiguration;
        uint64_t modifiedEvents = 0;
        uint64_t lastModifiedGeneration = 0;
    };

    std::string DataName(const std::string& name, unsigned serial) const;
    static bool CheckSize(uint64_t size, std::string& error);
    static void Release(Block& block);

    std::string prefix;
    std::map<std::string, Block> blocks;
    std::map<std::string, uint64_t> unknownModified;
};

}  // namespace dovlite
