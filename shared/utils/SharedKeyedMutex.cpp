#include "shared/utils/SharedKeyedMutex.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "logging/Logger.h"
#include "shared/utils/NamedObject.h"
#include "shared/utils/SharedBinarySemaphore.h"

namespace qv::ipc {

namespace {
constexpr uint32_t kHeld = 0x80000000u;
}

SharedKeyedMutex::~SharedKeyedMutex() {
    if (word_ != nullptr) {
        munmap(word_, kPageSize);
    }
}

bool SharedKeyedMutex::Create() {
    UniqueFd fd(memfd_create("qv-keyed-mutex", MFD_CLOEXEC));
    const int reserved = fd.Valid() ? ReserveSize(fd.Get(), kPageSize) : errno;
    if (reserved != 0) {
        QV_LOG_ERROR("Failed to create a shared keyed mutex: %s", std::strerror(reserved));
        return false;
    }
    fd_ = std::move(fd);
    return Map();
}

bool SharedKeyedMutex::Open(UniqueFd fd) {
    if (!fd.Valid()) {
        QV_LOG_ERROR("Invalid shared keyed mutex descriptor");
        return false;
    }
    fd_ = std::move(fd);
    return Map();
}

bool SharedKeyedMutex::Map() {
    void* page = MapSharedPage(fd_.Get(), kPageSize);
    if (page == nullptr) {
        fd_.Reset();
        return false;
    }
    word_ = static_cast<std::atomic<uint32_t>*>(page);
    return true;
}

bool SharedKeyedMutex::Acquire(uint32_t key, std::chrono::milliseconds timeout) {
    if (word_ == nullptr || key >= kKeyLimit) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint32_t state = word_->load();
        if (state == key && word_->compare_exchange_strong(state, kHeld | key)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        WaitSharedWord(word_, state, deadline);
    }
}

bool SharedKeyedMutex::Release(uint32_t key) {
    if (word_ == nullptr || key >= kKeyLimit) {
        return false;
    }
    uint32_t state = word_->load();
    while ((state & kHeld) != 0) {
        if (word_->compare_exchange_weak(state, key)) {
            WakeSharedWord(word_);
            return true;
        }
    }
    return false;
}

}  // namespace qv::ipc
