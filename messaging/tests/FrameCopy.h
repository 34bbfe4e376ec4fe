// How the channel benchmark's two processes copy a frame into and out of a block.
#pragma once

#include <cstddef>
#include <cstring>

#include "shared/utils/CopyInSlices.h"

namespace messagingtest {

// Copies in slices of `slice` bytes (as frame-buffer packages are copied: CopyInSlices), or in one memcpy when
// `slice` is 0, so that the benchmark measures both.
inline void CopyFrame(void* target, const void* source, size_t size, size_t slice) {
    if (slice == 0) {
        std::memcpy(target, source, size);
        return;
    }
    CopyInSlices(target, source, size, slice);
}

}  // namespace messagingtest
