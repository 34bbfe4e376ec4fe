// A keyed mutex that two processes share, in one shared memory page (a memfd): Acquire(key) succeeds only once the
// mutex is free and was last released with that key; Release(key) frees it and names the key the next acquirer
// must use. A new mutex is free with key 0. Waits are bounded, so that a peer that dies holding the mutex cannot
// hang the other side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "shared/utils/SharedWord.h"
#include "shared/utils/UniqueFd.h"

namespace qv::ipc {

class SharedKeyedMutex {
public:
    static constexpr uint64_t kPageSize = SharedWordPage::kPageSize;
    // Keys are below this value.
    static constexpr uint32_t kKeyLimit = 0x80000000u;

    bool Create() { return page_.Create(); }
    // Takes over a descriptor another process exported; false, after an error record, when it is no such page.
    bool Open(UniqueFd fd) { return page_.Open(std::move(fd)); }
    bool IsValid() const { return page_.Word() != nullptr; }
    int Descriptor() const { return page_.Descriptor(); }

    // True once acquired with the key; false when it was not free with that key within the time-out.
    bool Acquire(uint32_t key, std::chrono::milliseconds timeout);
    // Frees the mutex for the key; false when it was not held.
    bool Release(uint32_t key);

private:
    SharedWordPage page_{"keyed mutex",
                         "qv-keyed-mutex"};  // the word: bit 31 held; bits 0-30 the key of the last release
};

}  // namespace qv::ipc
