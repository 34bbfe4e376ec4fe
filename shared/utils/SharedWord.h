// One 32-bit word in a shared memory page (a memfd) that several processes map, with futex waits that are not
// private to the process: the state of the cross-process semaphore and keyed mutex. The page's descriptor is what
// travels (as a handle token) to the other side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shared/utils/UniqueFd.h"

namespace qv::ipc {

class SharedWordPage {
public:
    static constexpr uint64_t kPageSize = 4096;

    // `what` names the object in error records ("semaphore"), `memfdName` its page in /proc/<pid>/fd.
    SharedWordPage(const char* what, const char* memfdName) : what_(what), memfdName_(memfdName) {}
    ~SharedWordPage();
    SharedWordPage(const SharedWordPage&) = delete;
    SharedWordPage& operator=(const SharedWordPage&) = delete;

    // A new page, its word 0, sealed against shrinking. False, after an error record, when it cannot be made.
    bool Create();
    // Takes over a descriptor another process or API exported. False, after an error record, when it is not a
    // shared page of at least kPageSize bytes that its owner cannot shrink.
    bool Open(UniqueFd fd);
    // Unmaps the page and closes the descriptor.
    void Close();

    std::atomic<uint32_t>* Word() const { return word_; }
    int Descriptor() const { return fd_.Get(); }

private:
    bool Map();

    const char* what_;
    const char* memfdName_;
    UniqueFd fd_;
    std::atomic<uint32_t>* word_ = nullptr;
};

// Wakes waiters on a shared word / waits while it holds the expected value, at most until the deadline.
void WakeSharedWord(std::atomic<uint32_t>* word);
void WaitSharedWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::steady_clock::time_point deadline);

// Maps a shared page of the descriptor after checking its size and that it cannot shrink (a page shrunk under the
// mapping would turn the next access into SIGBUS); null, after an error record, when it is too small, could shrink
// or cannot be mapped.
void* MapSharedPage(int fd, uint64_t size);

}  // namespace qv::ipc
