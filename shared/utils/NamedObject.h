#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Per-user named objects on Linux, shared by SharedMutex and SharedMemory.
//
// Windows keeps a named object alive while any process holds a handle to it. Here every holder keeps a shared
// flock() on its own descriptor of the object: the object "exists" while some holder's lock is there, and a stale
// object without holders is re-initialised by the next creator. Creation, the holder test and removal run under an
// exclusive open-file-description lock on byte 0 of the object (the guard), so that a creator never initialises an
// object that another creator has just made, and nobody joins an object that its last holder is removing.
namespace qv::ipc {

enum class ObjectStore {
    SharedMemory,  // a POSIX shared-memory object (shm_open name)
    File,          // a regular file in the per-user runtime directory
};

// True for a name that may name an object: not empty, not "." or "..", no NUL byte.
bool IsValidObjectName(const std::string& name);

// The POSIX shared-memory name of a named object of the given kind ('m' mutex, 's' page-file memory):
// "/qv.<uid>.<8 hex digits of a hash of the per-user directory>.<kind>.<percent-encoded name>", long names cut and
// suffixed with a hash of the whole name.
std::string MakeSharedObjectName(char kind, const std::string& name);

// The file-name part of a file-backed object: '/' becomes '_', long names are cut and suffixed with a hash.
std::string MakeObjectFileName(const std::string& name);

// Makes the object behind fd at least `length` bytes long with every page of them reserved; never shrinks it (other
// processes may map the bytes beyond). ftruncate alone succeeds on a full file system and leaves the pages to be
// found at the first write to a mapping, which then faults with SIGBUS; reserving them makes a full file system an
// error here (ENOSPC). Returns 0 or an errno value.
int ReserveSize(int fd, uint64_t length);

class NamedObject {
public:
    // Prepares the object under the guard before this process becomes a holder. othersHold tells whether another
    // holder exists (false: the object is new or stale). Returns 0 or an errno value.
    using Prepare = std::function<int(int fd, bool othersHold)>;

    NamedObject() = default;
    ~NamedObject();
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // Opens a descriptor of the object (creating it, mode 0600, when create is set). Refuses an object that another
    // user owns or that is not a regular object. No holder lock yet. Returns 0 or an errno value.
    int Open(ObjectStore store, const std::string& path, bool create);
    // Becomes a holder. Without create the object must already have another holder (ENOENT otherwise).
    // Returns 0 or an errno value; on failure the descriptor stays open.
    int Hold(bool create, const Prepare& prepare);
    // Stops holding. With removeWhenLast the object is unlinked when no other holder is left.
    void Release(bool removeWhenLast);
    // Releases and closes the descriptor.
    void Close();

    bool IsOpen() const { return fd >= 0; }
    bool IsHeld() const { return held; }
    int Descriptor() const { return fd; }
    const std::string& Path() const { return path; }

    // Whether the object is there and held by some holder (this process's handles included). A shared-memory
    // object that nobody holds any more (its holders died) is removed on the way.
    static bool IsHeldByAnyone(ObjectStore store, const std::string& path);
    // Removes a file-backed object that nobody holds. Returns 0, EBUSY when it is held, or an errno value.
    static int RemoveUnheld(const std::string& path);

private:
    int Reopen();

    ObjectStore store = ObjectStore::SharedMemory;
    std::string path;
    bool create = false;
    int fd = -1;
    bool held = false;
};

}  // namespace qv::ipc
