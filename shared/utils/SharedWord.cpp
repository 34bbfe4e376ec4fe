#include "shared/utils/SharedWord.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/MemorySeals.h"
#include "shared/utils/NamedObject.h"

namespace qv::ipc {

void WakeSharedWord(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void WaitSharedWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{};
    timeout.tv_sec = seconds.count();
    timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
    // Not FUTEX_PRIVATE: the word lives in a page that other processes map.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void* MapSharedPage(int fd, uint64_t size) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size < 0 || static_cast<uint64_t>(status.st_size) < size) {
        QV_LOG_ERROR("Shared page is smaller than %llu bytes", static_cast<unsigned long long>(size));
        return nullptr;
    }
    if (!CheckCannotShrink(fd, "a shared page")) {
        return nullptr;
    }
    void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        QV_LOG_ERROR("Failed to map a shared page: %s", std::strerror(errno));
        return nullptr;
    }
    return page;
}

SharedWordPage::~SharedWordPage() {
    Close();
}

void SharedWordPage::Close() {
    if (word_ != nullptr) {
        munmap(word_, kPageSize);
        word_ = nullptr;
    }
    fd_.Reset();
}

bool SharedWordPage::Create() {
    UniqueFd fd(memfd_create(memfdName_, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    int reserved = fd.Valid() ? ReserveSize(fd.Get(), kPageSize) : errno;
    // Whoever imports the page must be sure that nobody shrinks it under the mapping.
    if (reserved == 0 && !SealAgainstShrinking(fd.Get())) {
        reserved = errno;
    }
    if (reserved != 0) {
        QV_LOG_ERROR("Failed to create a shared %s: %s", what_, std::strerror(reserved));
        return false;
    }
    fd_ = std::move(fd);
    return Map();
}

bool SharedWordPage::Open(UniqueFd fd) {
    if (!fd.Valid()) {
        QV_LOG_ERROR("Invalid shared %s descriptor", what_);
        return false;
    }
    fd_ = std::move(fd);
    return Map();
}

bool SharedWordPage::Map() {
    void* page = MapSharedPage(fd_.Get(), kPageSize);
    if (page == nullptr) {
        fd_.Reset();
        return false;
    }
    word_ = static_cast<std::atomic<uint32_t>*>(page);
    return true;
}

}  // namespace qv::ipc
