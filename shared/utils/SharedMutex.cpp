#include "shared/utils/SharedMutex.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/StringUtils.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

using qv::ipc::NamedObject;
using qv::ipc::ObjectStore;

// The content of the shared object: a robust, recursive, process-shared mutex.
struct SharedMutexBlock {
    static constexpr uint64_t kMagic = 0x7176'6d75'7465'7831ull;  // "qvmutex1"
    uint64_t magic;
    pthread_mutex_t mutex;
};

namespace {

// Unlocking more often than any thread can have locked means something else is wrong; stop there.
constexpr int kMaxReleases = 1 << 20;

// A timed lock. ThreadSanitizer (g++ 12's runtime) does not intercept pthread_mutex_clocklock: unannotated, it would
// not see this lock taken, report the matching unlock as "unlock of an unlocked mutex" and miss the order the mutex
// gives between threads (false races on what it guards). So the lock tells it, as a try-lock that may fail.
int ClockLock(pthread_mutex_t* mutex, const timespec& deadline) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    int rc;
    do {
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    } while (rc == EINTR);
#if defined(__SANITIZE_THREAD__)
    // EOWNERDEAD also makes the caller the owner.
    const bool locked = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
    return rc;
}

int InitializeBlock(int fd) {
    // A new or stale object: start from zeroes whatever a former user left in it.
    if (ftruncate(fd, 0) != 0) {
        return errno;
    }
    if (const int rc = qv::ipc::ReserveSize(fd, sizeof(SharedMutexBlock)); rc != 0) {
        return rc;
    }
    void* view = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        return errno;
    }
    auto* block = static_cast<SharedMutexBlock*>(view);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&block->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc == 0) {
        __atomic_store_n(&block->magic, SharedMutexBlock::kMagic, __ATOMIC_RELEASE);
    }
    munmap(view, sizeof(SharedMutexBlock));
    return rc;
}

int CheckBlock(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (static_cast<uint64_t>(st.st_size) < sizeof(SharedMutexBlock)) {
        return EINVAL;
    }
    return 0;
}

}  // namespace

SharedMutex::SharedMutex(std::string name_) : name(std::move(name_)) {}

SharedMutex::~SharedMutex() {
    if (IsOpen()) {
        Close();
    }
}

SharedMutex& SharedMutex::operator=(const SharedMutex& other) {
    if (this != &other) {
        if (IsOpen()) {
            Close();
        }
        name = other.name;
    }
    return *this;
}

bool SharedMutex::Attach(bool create, int& error) {
    error = 0;
    if (!qv::ipc::IsValidObjectName(name)) {
        error = EINVAL;
        return false;
    }
    const std::string objectName = qv::ipc::MakeSharedObjectName('m', name);
    error = object.Open(ObjectStore::SharedMemory, objectName, create);
    if (error == 0) {
        error = object.Hold(create,
                            [](int fd, bool othersHold) { return othersHold ? CheckBlock(fd) : InitializeBlock(fd); });
    }
    if (error == 0) {
        void* view =
            mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, object.Descriptor(), 0);
        if (view == MAP_FAILED) {
            error = errno;
        } else if (__atomic_load_n(&static_cast<SharedMutexBlock*>(view)->magic, __ATOMIC_ACQUIRE) !=
                   SharedMutexBlock::kMagic) {
            munmap(view, sizeof(SharedMutexBlock));
            error = EINVAL;
        } else {
            block = static_cast<SharedMutexBlock*>(view);
        }
    }
    if (error != 0) {
        object.Release(true);
        object.Close();
        return false;
    }
    return true;
}

bool SharedMutex::Create() {
    if (IsOpen()) {
        QV_LOG_ERROR("Failed to create mutex %s, already open", PeerText(name).c_str());
        return false;
    }
    int error = 0;
    if (!Attach(true, error)) {
        QV_LOG_ERROR("Failed to create mutex %s: %s", PeerText(name).c_str(), FormatErrorCode(error).c_str());
        return false;
    }
    return true;
}

bool SharedMutex::Open() {
    if (IsOpen()) {
        QV_LOG_ERROR("Failed to open mutex %s, already open", PeerText(name).c_str());
        return false;
    }
    int error = 0;
    if (!Attach(false, error)) {
        QV_LOG_ERROR("Failed to open mutex %s, does not exist: %s", PeerText(name).c_str(),
                     FormatErrorCode(error).c_str());
        return false;
    }
    return true;
}

bool SharedMutex::Exists() const {
    if (!qv::ipc::IsValidObjectName(name)) {
        return false;
    }
    return NamedObject::IsHeldByAnyone(ObjectStore::SharedMemory, qv::ipc::MakeSharedObjectName('m', name));
}

bool SharedMutex::Delete() {
    if (IsOpen()) {
        Close();
    }
    return !Exists();
}

void SharedMutex::ReleaseAllHolds() {
    for (int i = 0; i < kMaxReleases && pthread_mutex_unlock(&block->mutex) == 0; ++i) {
    }
}

bool SharedMutex::Close() {
    if (!IsOpen()) {
        return false;
    }
    ReleaseAllHolds();
    munmap(block, sizeof(SharedMutexBlock));
    block = nullptr;
    object.Release(true);
    object.Close();
    return true;
}

bool SharedMutex::Lock(uint64_t timeoutMs, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    if (!IsOpen()) {
        QV_LOG_ERROR("Failed to lock mutex %s, not open", PeerText(name).c_str());
        return false;
    }
    int rc;
    if (timeoutMs >= kWaitForever) {
        rc = pthread_mutex_lock(&block->mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(&block->mutex);
        if (rc == EBUSY) {
            rc = ETIMEDOUT;
        }
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = ClockLock(&block->mutex, deadline);
    }
    if (rc == 0) {
        return true;
    }
    if (rc == ETIMEDOUT) {
        if (timedOut) {
            *timedOut = true;
        }
        return false;
    }
    if (rc == EOWNERDEAD) {
        // The owner died holding it: the wait made us the owner. Make it usable again and give it back at once, so
        // that nothing stays held, then report the abandoned lock as a failure.
        pthread_mutex_consistent(&block->mutex);
        pthread_mutex_unlock(&block->mutex);
    }
    QV_LOG_ERROR("Failed to acquire mutex %s: %s", PeerText(name).c_str(), FormatErrorCode(rc).c_str());
    return false;
}

bool SharedMutex::Lock() {
    return Lock(kWaitForever, nullptr);
}

bool SharedMutex::Unlock() {
    if (!IsOpen()) {
        QV_LOG_ERROR("Failed to unlock mutex %s, not open", PeerText(name).c_str());
        return false;
    }
    const int rc = pthread_mutex_unlock(&block->mutex);
    if (rc != 0) {
        QV_LOG_ERROR("Failed to release mutex %s: %s", PeerText(name).c_str(), FormatErrorCode(rc).c_str());
        return false;
    }
    return true;
}

bool SharedMutex::Unlock(uint64_t /*timeoutMs*/, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    return Unlock();
}
