/*
 * Keeps named objects alive through locks instead of a stored count, so a holder that dies is
 * forgotten by the kernel. Open yields a checked descriptor, Hold turns it into a shared flock,
 * and Release or Close gives that up. Two independent locks are in play: the guard on byte 0
 * serialises creation, tests and removal, while the flock says who holds the object. Since a name
 * can be removed while a caller waits for the guard, each path that takes it compares the name
 * with the descriptor before trusting either.
 */
#include "shared/utils/NamedObject.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/utils/Paths.h"

namespace qv::ipc {
namespace {

// Encoded names longer than this are cut and suffixed with a hash, so that a POSIX name or a file name stays far
// below NAME_MAX (255) with every prefix and size suffix added.
constexpr std::size_t kMaxEncodedLength = 200;
// The 17 characters left free are '~' and 16 hex digits, so a cut name is exactly 183 + 17 = 200
// long.
constexpr std::size_t kCutLength = kMaxEncodedLength - 17;
constexpr int kMaxStaleRetries = 100;

uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// The hash covers the original name, so long names that agree in their first 183 encoded
// characters still get different suffixes.
std::string CapLength(std::string encoded, const std::string& original) {
    if (encoded.size() <= kMaxEncodedLength) {
        return encoded;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(Fnv1a64(original)));
    encoded.resize(kCutLength);
    return encoded + suffix;
}

bool IsPlainNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Returns -1 with errno set on failure. For files O_NOFOLLOW turns a symbolic link into ELOOP,
// which RemoveUnheld relies on to recognise one.
int OpenPath(ObjectStore store, const std::string& path, int flags) {
    int fd;
    do {
        if (store == ObjectStore::SharedMemory) {
            fd = shm_open(path.c_str(), flags | O_CLOEXEC, 0600);
        } else {
            fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The object must belong to this user and be a plain object; a writable descriptor also gets its mode set to 0600
// (a umask may have taken bits away, a peer of the same user may have widened them).
int CheckOwner(int fd, bool writable) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return EACCES;
    }
    if ((st.st_mode & 0777) != 0600) {
        if (!writable) {
            // Without the right to change the mode here, 0644 is accepted but 0664 is refused,
            // because group or others could write to the object.
            return (st.st_mode & 0022) ? EACCES : 0;
        }
        if (fchmod(fd, 0600) != 0) {
            return errno;
        }
    }
    return 0;
}

// Waits until the guard is free. An open-file-description lock belongs to the open file, not the
// process, so two handles within one process exclude each other too, and closing the descriptor
// drops it. F_WRLCK needs a descriptor open for writing, F_RDLCK one open for reading.
int SetGuard(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void ClearGuard(int fd) {
    struct flock lock = {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &lock);
}

int FlockRetrying(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// 0 when the name still refers to the object behind fd; ESTALE when it was removed or replaced meanwhile.
int CheckSameObject(ObjectStore store, const std::string& path, int fd) {
    struct stat mine;
    if (fstat(fd, &mine) != 0) {
        return errno;
    }
    struct stat named;
    // A shared-memory name is no file path for lstat, so the object is opened once more to learn
    // its inode.
    if (store == ObjectStore::SharedMemory) {
        const int probe = OpenPath(store, path, O_RDONLY);
        if (probe < 0) {
            return errno == ENOENT ? ESTALE : errno;
        }
        const int rc = fstat(probe, &named) == 0 ? 0 : errno;
        close(probe);
        if (rc != 0) {
            return rc;
        }
    } else if (lstat(path.c_str(), &named) != 0) {
        return errno == ENOENT ? ESTALE : errno;
    }
    return (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) ? 0 : ESTALE;
}

// Under the guard: whether a holder other than the caller's descriptor keeps a shared lock.
int CheckOthersHold(ObjectStore store, const std::string& path, bool& othersHold) {
    // A flock belongs to the open file, so a fresh open conflicts with holders in this process as
    // well. The caller's own descriptor must therefore not hold the shared lock at this point, or
    // it would be counted as another holder. Closing the probe drops the test lock.
    const int probe = OpenPath(store, path, O_RDONLY);
    if (probe < 0) {
        return errno;
    }
    int rc = 0;
    if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
        othersHold = false;
    } else if (errno == EWOULDBLOCK) {
        othersHold = true;
    } else {
        rc = errno;
    }
    close(probe);
    return rc;
}

}  // namespace

int ReserveSize(int fd, uint64_t length) {
    if (length == 0) {
        return 0;
    }
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return EFBIG;
    }
    int rc;
    do {
        // posix_fallocate returns its error instead of setting errno, hence the test on rc.
        rc = posix_fallocate(fd, 0, static_cast<off_t>(length));
    } while (rc == EINTR);
    return rc;
}

bool IsValidObjectName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

std::string MakeSharedObjectName(char kind, const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (unsigned char c : name) {
        if (IsPlainNameByte(c)) {
            encoded += static_cast<char>(c);
        } else {
            // The percent sign is itself encoded, so a/b becomes a%2Fb and a literal a%2Fb becomes
            // a%252Fb; the two stay distinct.
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "/" + GetUserObjectTag() + "." + kind + "." + CapLength(std::move(encoded), name);
}

std::string MakeObjectFileName(const std::string& name) {
    std::string fileName = name;
    for (char& c : fileName) {
        if (c == '/') {
            c = '_';
        }
    }
    return CapLength(std::move(fileName), name);
}

NamedObject::~NamedObject() {
    Close();
}

// Drops whatever this object held before. Store, path and create flag are remembered even if
// opening fails, since Reopen and the later checks use them.
int NamedObject::Open(ObjectStore store_, const std::string& path_, bool create_) {
    Close();
    store = store_;
    path = path_;
    create = create_;
    const int newFd = OpenPath(store, path, O_RDWR | (create ? O_CREAT : 0));
    if (newFd < 0) {
        return errno;
    }
    const int rc = CheckOwner(newFd, true);
    if (rc != 0) {
        close(newFd);
        return rc;
    }
    fd = newFd;
    return 0;
}

// With create set this makes a new object when the name is gone; without it the result is ENOENT.
// The descriptor number may change, so callers must read fd again.
int NamedObject::Reopen() {
    const ObjectStore keepStore = store;
    const std::string keepPath = path;
    return Open(keepStore, keepPath, create);
}

// Calling it while already holding returns 0 without running prepare again. The create flag given
// to Open decides whether a missing name is made anew, while mayCreate decides whether an object
// without holders is acceptable.
int NamedObject::Hold(bool mayCreate, const Prepare& prepare) {
    if (fd < 0) {
        return EBADF;
    }
    if (held) {
        return 0;
    }
    for (int attempt = 0; attempt < kMaxStaleRetries; ++attempt) {
        int rc = SetGuard(fd, F_WRLCK);
        if (rc != 0) {
            return rc;
        }
        rc = CheckSameObject(store, path, fd);
        if (rc == ESTALE) {
            // The last holder removed it while we waited for the guard: start again with what the name holds now.
            ClearGuard(fd);
            rc = Reopen();
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        bool othersHold = false;
        if (rc == 0) {
            rc = CheckOthersHold(store, path, othersHold);
        }
        if (rc == 0 && !mayCreate && !othersHold) {
            rc = ENOENT;
        }
        // Runs before the shared lock is taken but with the guard held, so another process cannot
        // join a half-prepared object. An error from prepare leaves this handle a non-holder.
        if (rc == 0 && prepare) {
            rc = prepare(fd, othersHold);
        }
        if (rc == 0) {
            // The exclusive test locks elsewhere in this code are taken under the guard, so none
            // of them is in the way here.
            rc = FlockRetrying(fd, LOCK_SH);
            held = (rc == 0);
        }
        ClearGuard(fd);
        return rc;
    }
    // The name was replaced on each of the 100 attempts.
    return EAGAIN;
}

void NamedObject::Release(bool removeWhenLast) {
    if (!held) {
        return;
    }
    if (removeWhenLast && store == ObjectStore::SharedMemory) {
        const bool guarded = SetGuard(fd, F_WRLCK) == 0;
        // The own lock must go before CheckOthersHold, whose probe would otherwise find it and
        // keep the object for good. The guard taken first stops a newcomer from joining between
        // this unlock and the unlink.
        FlockRetrying(fd, LOCK_UN);
        held = false;
        bool othersHold = true;
        // Unlinks on a clear answer alone: a failed guard, a replaced name or a failed probe
        // leaves the object in place for the next creator to reinitialise.
        if (guarded && CheckSameObject(store, path, fd) == 0 && CheckOthersHold(store, path, othersHold) == 0 &&
            !othersHold) {
            shm_unlink(path.c_str());
        }
        if (guarded) {
            ClearGuard(fd);
        }
        return;
    }
    // File objects end up here even with removeWhenLast set; they stay on disk until RemoveUnheld.
    FlockRetrying(fd, LOCK_UN);
    held = false;
}

void NamedObject::Close() {
    if (fd < 0) {
        return;
    }
    Release(false);
    close(fd);
    fd = -1;
}

bool NamedObject::IsHeldByAnyone(ObjectStore store, const std::string& path) {
    for (int attempt = 0; attempt < kMaxStaleRetries; ++attempt) {
        // A write guard needs a writable descriptor. With a read-only one the test still works
        // under a read guard, which keeps out Hold and Release, but the stale object is not
        // removed.
        int fd = OpenPath(store, path, O_RDWR);
        const bool writable = fd >= 0;
        if (!writable) {
            fd = OpenPath(store, path, O_RDONLY);
        }
        if (fd < 0) {
            return false;
        }
        if (CheckOwner(fd, false) != 0 || SetGuard(fd, writable ? F_WRLCK : F_RDLCK) != 0) {
            close(fd);
            return false;
        }
        const int same = CheckSameObject(store, path, fd);
        if (same == ESTALE) {
            close(fd);
            continue;
        }
        bool held = false;
        // Tested on a descriptor of its own, so handles of this process count as holders. An error
        // other than EWOULDBLOCK reports the object as not held.
        if (same == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            held = true;
        }
        if (same == 0 && !held && writable && store == ObjectStore::SharedMemory) {
            // Every holder died without closing: the object is stale, remove it rather than leave it behind.
            shm_unlink(path.c_str());
        }
        close(fd);  // drops the guard and the test lock
        return held;
    }
    return false;
}

int NamedObject::RemoveUnheld(const std::string& path) {
    for (int attempt = 0; attempt < kMaxStaleRetries; ++attempt) {
        const int fd = OpenPath(ObjectStore::File, path, O_RDWR);
        if (fd < 0) {
            if (errno == ELOOP) {
                // A symbolic link of that name: remove the link itself, never its target.
                return unlink(path.c_str()) == 0 ? 0 : errno;
            }
            return errno;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
            close(fd);
            return EACCES;
        }
        int rc = SetGuard(fd, F_WRLCK);
        if (rc == 0) {
            rc = CheckSameObject(ObjectStore::File, path, fd);
        }
        if (rc == ESTALE) {
            close(fd);
            continue;
        }
        if (rc == 0) {
            // Success means no shared lock exists. Both this lock and the guard stay in force
            // across the unlink; a process waiting for the guard in Hold then finds the name
            // changed and starts again.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                rc = (errno == EWOULDBLOCK) ? EBUSY : errno;
            } else if (unlink(path.c_str()) != 0) {
                rc = errno;
            }
        }
        close(fd);
        return rc;
    }
    return EAGAIN;
}

}  // namespace qv::ipc
