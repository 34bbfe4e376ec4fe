#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A named block of memory that several processes map at the same time, backed either by a file in the per-user
// directory (FILE: the content outlives the processes) or by anonymous system memory (PAGEFILE: the content is gone
// once nobody has it open). A FILE block carries its page-rounded size in its file name, so a resized block is a new
// object while holders of the old size keep working on the old one.
//
// Usual order: Exists, then Open when it exists or Create when not; Attach/Detach around each access; Close (or
// destruction); Delete when the backing files are to go too. The object has no lock of its own.
class SharedMemory {
public:
    enum Type { FILE = 1, PAGEFILE = 2 };
    enum Access { None = 0, Read = 1, ReadWrite = 2, Write = 3 };

    // A new, not yet opened block; type 0 means PAGEFILE.
    static std::shared_ptr<SharedMemory> Make(const std::string& name, uint64_t size, int type);
    static std::unique_ptr<SharedMemory> MakeRaw(const std::string& name, uint64_t size, int type);

    virtual ~SharedMemory() = default;

    virtual bool Exists() = 0;
    virtual bool Delete() = 0;
    virtual bool Open() = 0;
    virtual bool Create() = 0;
    virtual bool Resize(uint64_t newSize) = 0;
    // Detaches and closes; true when a mapping was open.
    virtual bool Close() = 0;
    // A view of `size` bytes with the access, or null. Attaching again with the same access gives the same view.
    virtual void* Attach(Access access) = 0;
    virtual bool Detach() = 0;

    bool IsAttached() const { return view != nullptr; }
    Access GetAccess() const { return access; }
    void* GetView() const { return view; }

    const std::string& GetName() const { return name; }
    uint64_t GetSize() const { return size; }
    uint64_t GetAllocatedSize() const { return allocatedSize; }
    Type GetType() const { return type; }

protected:
    SharedMemory(std::string name, uint64_t size, Type type);

    std::string name;
    uint64_t size = 0;
    uint64_t allocatedSize = 0;
    void* view = nullptr;
    Access access = None;
    Type type = PAGEFILE;
};
