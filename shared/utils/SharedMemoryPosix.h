#pragma once

#include "shared/utils/NamedObject.h"
#include "shared/utils/SharedMemory.h"

// SharedMemory on Linux. FILE blocks map the file "<per-user directory><name, '/' as '_'>_<allocated size>";
// PAGEFILE blocks map a POSIX shared-memory object of this user's name space. Each holder of a block keeps a shared
// lock on it, which is what Exists looks for (see NamedObject.h).
class SharedMemoryPosix : public SharedMemory {
public:
    SharedMemoryPosix();
    SharedMemoryPosix(const std::string& name, uint64_t size, int type);
    ~SharedMemoryPosix() override;
    SharedMemoryPosix(const SharedMemoryPosix&) = delete;
    SharedMemoryPosix& operator=(const SharedMemoryPosix&) = delete;

    bool Exists() override;
    bool Delete() override;
    bool Open() override;
    bool Create() override;
    bool Resize(uint64_t newSize) override;
    bool Close() override;
    void* Attach(Access access) override;
    bool Detach() override;

    // FILE blocks: the per-user directory + the file name of the block without its size suffix.
    const std::string& GetFileBasePath() const { return fileBasePath; }
    // FILE: the backing file of the given allocated size. PAGEFILE: the POSIX object name.
    std::string GetObjectPath(uint64_t allocated) const;

private:
    bool IsFileType() const { return type == FILE; }
    bool OpenBackingFile(uint64_t allocated);
    bool HoldFile(bool create, uint64_t allocated, int& error);
    void CloseMapping();

    std::string fileBasePath;
    bool nameValid = false;
    bool mapped = false;  // this object holds the block (the Windows mapping handle)
    uint64_t viewLength = 0;
    qv::ipc::NamedObject object;  // the backing file (FILE) or the shared-memory object (PAGEFILE)
};
