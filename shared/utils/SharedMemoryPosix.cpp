/*
 * Backs a named block with an operating system object: for FILE a file whose name ends in the
 * page-rounded size, for PAGEFILE a shared memory object named by the block alone. Create and Open
 * first open that object, then become one of its holders and set mapped; Attach maps bytes only
 * after that. The three states nest (object open, held, attached), and Close undoes them from the
 * inside out. Resize moves a FILE block to the file of another size, while Delete goes through the
 * files of every size.
 */
#include "shared/utils/SharedMemoryPosix.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

using qv::ipc::NamedObject;
using qv::ipc::ObjectStore;

namespace {

// Any value other than FILE, 0 and unknown ones included, gives PAGEFILE.
SharedMemory::Type TypeFromInt(int type) {
    return type == SharedMemory::FILE ? SharedMemory::FILE : SharedMemory::PAGEFILE;
}

// A failed fstat counts as size 0, so the callers' comparison with a nonzero length refuses the
// object.
uint64_t ObjectSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

// Only the digits of a size suffix mark a file as one of a block's backing files.
bool IsSizeSuffix(const std::string& text) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so a longer suffix cannot be a
    // size written by GetObjectPath.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Makes or checks the directory of the backing files; a refused one is logged.
bool PrepareRuntimeDirectory() {
    const int error = PrepareUserRuntimeDirectory();
    if (error != 0) {
        QV_LOG_ERROR("Refusing the per-user runtime directory %s (%s)", GetUserRuntimeDirectory().c_str(),
                     FormatErrorCode(error).c_str());
    }
    return error == 0;
}

}  // namespace

SharedMemory::SharedMemory(std::string name_, uint64_t size_, Type type_)
    : name(std::move(name_)), size(size_), type(type_) {}

std::shared_ptr<SharedMemory> SharedMemory::Make(const std::string& name, uint64_t size, int type) {
    return std::make_shared<SharedMemoryPosix>(name, size, type);
}

std::unique_ptr<SharedMemory> SharedMemory::MakeRaw(const std::string& name, uint64_t size, int type) {
    return std::make_unique<SharedMemoryPosix>(name, size, type);
}

SharedMemoryPosix::SharedMemoryPosix() : SharedMemory(std::string(), 0, PAGEFILE) {}

SharedMemoryPosix::SharedMemoryPosix(const std::string& name_, uint64_t size_, int type_)
    : SharedMemory(name_, size_, TypeFromInt(type_)), nameValid(qv::ipc::IsValidObjectName(name_)) {
    // For an invalid name fileBasePath stays empty, which Delete takes as nothing to remove.
    if (IsFileType() && nameValid) {
        // On tmpfs, in the per-user runtime directory: a block lives only while processes run and never reaches a disk.
        fileBasePath = GetUserRuntimeDirectory() + qv::ipc::MakeObjectFileName(name);
    }
}

// Gives up the view, the hold and the descriptor, but leaves a FILE block's backing file in place;
// only Delete removes that.
SharedMemoryPosix::~SharedMemoryPosix() {
    Close();
}

// With 4096-byte pages a FILE block of 1024 bytes gets the suffix "_4096". The PAGEFILE name
// ignores the size, so holders that ask for different sizes meet at the same object.
std::string SharedMemoryPosix::GetObjectPath(uint64_t allocated) const {
    if (IsFileType()) {
        return fileBasePath + "_" + std::to_string(allocated);
    }
    return qv::ipc::MakeSharedObjectName('s', name);
}

bool SharedMemoryPosix::OpenBackingFile(uint64_t allocated) {
    // The order matters: the directory is prepared before a path inside it is opened, and an
    // invalid name stops before either step.
    if (!nameValid || !PrepareRuntimeDirectory() ||
        object.Open(ObjectStore::File, GetObjectPath(allocated), true) != 0) {
        QV_LOG_ERROR("Failed to create file for shared memory at path %s", fileBasePath.c_str());
        return false;
    }
    return true;
}

// Becomes a holder of the backing file that is open. Creating grows the file to the allocated size; opening only
// checks that the file covers a view.
bool SharedMemoryPosix::HoldFile(bool create, uint64_t allocated, int& error) {
    // Tells a failed reservation, which is logged here, from a failed hold, which the caller logs.
    bool allocationFailed = false;
    // A block of size 0 is viewed over its whole allocated size, the same rule that Attach uses
    // for the mapping length.
    const uint64_t viewBytes = size ? size : allocated;
    error = object.Hold(create, [&](int fd, bool) {
        if (!create) {
            return ObjectSize(fd) >= viewBytes ? 0 : EINVAL;
        }
        const int rc = qv::ipc::ReserveSize(fd, allocated);
        allocationFailed = (rc != 0);
        return rc;
    });
    if (allocationFailed) {
        QV_LOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
                     static_cast<unsigned long long>(allocated), fileBasePath.c_str(), FormatErrorCode(error).c_str());
        // Closing lets a later Create open the file afresh, and clearing error keeps the caller
        // from logging the same failure twice.
        object.Close();
        error = 0;
        return false;
    }
    return error == 0;
}

bool SharedMemoryPosix::Create() {
    // A second Create changes nothing and still reports success, since the block is usable.
    if (mapped) {
        QV_LOG_ERROR("shared memory '%s' already open", PeerText(name).c_str());
        return true;
    }
    allocatedSize = RoundUpToPageSize(size);
    int error = 0;
    if (IsFileType()) {
        // The file may still be open from an earlier failed Open, in which case it is used again
        // instead of being opened a second time.
        if (!object.IsOpen()) {
            if (!OpenBackingFile(allocatedSize)) {
                return false;
            }
        } else {
            QV_LOG_WARNING("shared memory '%s' of type FILE has a file already open", PeerText(name).c_str());
        }
        if (!HoldFile(true, allocatedSize, error)) {
            if (error != 0) {
                QV_LOG_ERROR("Couldn't create shared memory '%s' (%s)", PeerText(name).c_str(),
                             FormatErrorCode(error).c_str());
            }
            return false;
        }
    } else {
        const uint64_t allocated = allocatedSize;
        error = nameValid ? object.Open(ObjectStore::SharedMemory, GetObjectPath(allocated), true) : EINVAL;
        if (error == 0) {
            error = object.Hold(true, [allocated](int fd, bool othersHold) {
                // Truncation is only for the sole holder: with others present it would wipe their
                // content and take pages away from under their views. Growing afterwards is done
                // in both cases.
                if (!othersHold && ftruncate(fd, 0) != 0) {
                    return errno;  // a stale block of a former user starts again from zeroes
                }
                return qv::ipc::ReserveSize(fd, allocated);
            });
        }
        if (error != 0) {
            object.Close();
            QV_LOG_ERROR("Couldn't create shared memory '%s' (%s)", PeerText(name).c_str(),
                         FormatErrorCode(error).c_str());
            return false;
        }
    }
    mapped = true;
    return true;
}

bool SharedMemoryPosix::Open() {
    allocatedSize = RoundUpToPageSize(size);
    // The backing file is opened before the mapped check, but a mapped block already has its
    // object open, so a repeated Open skips this step.
    if (IsFileType() && !object.IsOpen()) {
        if (!OpenBackingFile(allocatedSize)) {
            return false;
        }
    }
    if (mapped) {
        QV_LOG_ERROR("shared memory '%s' already open", PeerText(name).c_str());
        return true;
    }
    int error = 0;
    if (IsFileType()) {
        // A failed open keeps the backing file open, as a later Create expects.
        HoldFile(false, allocatedSize, error);
    } else {
        // Only the bytes of a view need to exist, not the rounded size: a 1000-byte block accepts
        // an object of 1000 bytes.
        const uint64_t viewBytes = size ? size : allocatedSize;
        error = nameValid ? object.Open(ObjectStore::SharedMemory, GetObjectPath(allocatedSize), false) : EINVAL;
        if (error == 0) {
            error = object.Hold(false, [viewBytes](int fd, bool) { return ObjectSize(fd) >= viewBytes ? 0 : EINVAL; });
        }
        if (error != 0) {
            object.Close();
        }
    }
    // The result of HoldFile can be ignored above, because it returns false with a zero error only
    // when a reservation fails, and opening reserves nothing.
    if (error != 0) {
        QV_LOG_ERROR("Failed to open shared memory '%s' (%s)\n", PeerText(name).c_str(),
                     FormatErrorCode(error).c_str());
        return false;
    }
    mapped = true;
    return true;
}

// For FILE the answer concerns this size only: a block held as "_8192" is not found by an object
// whose size rounds to 4096. For PAGEFILE the size plays no part in the name.
bool SharedMemoryPosix::Exists() {
    if (name.empty()) {
        QV_LOG_ERROR("can't test existence of unnamed shared memory");
        return false;
    }
    if (!nameValid) {
        return false;
    }
    const ObjectStore store = IsFileType() ? ObjectStore::File : ObjectStore::SharedMemory;
    return NamedObject::IsHeldByAnyone(store, GetObjectPath(RoundUpToPageSize(size)));
}

void* SharedMemoryPosix::Attach(Access newAccess) {
    if (!mapped) {
        return nullptr;
    }
    if (newAccess == None) {
        QV_LOG_ERROR("Passing Access==None to SharedMemory::Attach, returning nullptr");
        return nullptr;
    }
    // A change of access maps the block anew, so pointers from the earlier Attach become invalid
    // and the new view may lie at another address.
    if (view != nullptr && access != newAccess) {
        Detach();
    }
    // Attaches are not counted: repeated calls with the same access share one view, and a single
    // Detach ends it for all of them.
    if (view == nullptr) {
        const uint64_t length = size ? size : allocatedSize;
        // Mapping beyond the end of the object would turn a later access into SIGBUS.
        const int error = ObjectSize(object.Descriptor()) >= length ? 0 : EINVAL;
        // Write gets a readable mapping too, so it differs from ReadWrite only in the recorded
        // access, though switching between the two still remaps.
        const int protection = (newAccess == Read) ? PROT_READ : (PROT_READ | PROT_WRITE);
        void* mappedView =
            error == 0 ? mmap(nullptr, length, protection, MAP_SHARED, object.Descriptor(), 0) : MAP_FAILED;
        if (mappedView == MAP_FAILED) {
            QV_LOG_ERROR("Couldn't map shared memory of size %llu '%s' (%s)", static_cast<unsigned long long>(size),
                         PeerText(name).c_str(), FormatErrorCode(error != 0 ? error : errno).c_str());
            return nullptr;
        }
        view = mappedView;
        viewLength = length;
    }
    access = newAccess;
    return view;
}

bool SharedMemoryPosix::Detach() {
    if (view == nullptr) {
        return false;
    }
    // The length recorded by Attach is used, so the unmapped range matches the mapped one without
    // working it out again from size.
    munmap(view, viewLength);
    view = nullptr;
    viewLength = 0;
    access = None;
    return true;
}

// Gives up the hold but not the descriptor; both callers follow it with object.Close().
void SharedMemoryPosix::CloseMapping() {
    // The last holder of a PAGEFILE block removes it: its content is gone once nobody has it open.
    object.Release(!IsFileType());
    mapped = false;
}

bool SharedMemoryPosix::Close() {
    Detach();
    const bool wasMapped = mapped;
    // Without a mapping there is no hold to give up, yet the object may still be open after a
    // failed Open, so it is closed below in either case.
    if (mapped) {
        CloseMapping();
    }
    object.Close();
    allocatedSize = 0;
    return wasMapped;
}

bool SharedMemoryPosix::Delete() {
    // This object's own hold must go first, or it would count as a holder and keep its file from
    // being removed.
    Close();
    if (!IsFileType() || fileBasePath.empty()) {
        return true;
    }
    QV_LOG_VERBOSE("Deleting shared memory files with base %s", fileBasePath.c_str());
    if (!PrepareRuntimeDirectory()) {
        return false;
    }
    const std::string directory = GetDirectory(fileBasePath);
    const std::string prefix = GetFileName(fileBasePath) + "_";
    bool failed = false;
    for (const std::string& entry : ListDirectory(directory)) {
        if (!StartsWith(entry, prefix)) {
            continue;
        }
        QV_LOG_VERBOSE("Checking %s", entry.c_str());
        // The prefix alone is not enough: for the base "a", the file "a_b_4096" also starts with
        // "a_", but its rest "b_4096" is not a number, so the other block's file is left alone.
        if (!IsSizeSuffix(entry.substr(prefix.size()))) {
            continue;
        }
        const std::string path = directory + entry;
        // A file that another process still holds stays, as Windows refuses to delete an open file.
        const int error = NamedObject::RemoveUnheld(path);
        // A file that vanished since the listing counts as deleted. Other failures are remembered
        // while the loop goes on to the remaining sizes.
        if (error != 0 && error != ENOENT) {
            QV_LOG_WARNING("Failed to delete shared memory file %s (%s)", path.c_str(), FormatErrorCode(error).c_str());
            failed = true;
        }
    }
    return !failed;
}

bool SharedMemoryPosix::Resize(uint64_t newSize) {
    if (!mapped) {
        QV_LOG_ERROR("Couldn't resize shared memory because it doesn't exist");
        return false;
    }
    // The view covers the old object and length, so callers must Detach before resizing and Attach
    // again afterwards.
    if (view != nullptr) {
        QV_LOG_ERROR("Couldn't resize shared memory because it was already attached");
        return false;
    }
    const uint64_t newAllocated = RoundUpToPageSize(newSize);
    // With 4096-byte pages, going from 1000 to 3000 bytes stays in the "_4096" file and changes
    // only the view length, whereas 5000 needs the "_8192" file.
    if (newAllocated == allocatedSize) {
        size = newSize;
        return true;
    }
    if (!IsFileType()) {
        // A PAGEFILE block has no size in its name, so its holders could not find a new size; the messaging layer
        // resizes data blocks through the server instead.
        QV_LOG_ERROR("Couldn't resize shared memory '%s' of type PAGEFILE", PeerText(name).c_str());
        return false;
    }
    // The old content is not copied to the new file. From here on a failure leaves the block
    // unmapped, and Attach returns null until a Create or Open succeeds.
    CloseMapping();
    object.Close();
    if (!OpenBackingFile(newAllocated)) {
        return false;
    }
    const uint64_t oldSize = size;
    size = newSize;  // the view length that the hold checks
    int error = 0;
    if (!HoldFile(true, newAllocated, error)) {
        // Restores the size so that a later Create or Open works out the path of the former file
        // again.
        size = oldSize;
        if (error != 0) {
            QV_LOG_ERROR("Couldn't create shared memory '%s' (%s)", PeerText(name).c_str(),
                         FormatErrorCode(error).c_str());
        }
        return false;
    }
    allocatedSize = newAllocated;
    mapped = true;
    return true;
}
