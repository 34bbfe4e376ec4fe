// How the channel benchmark's two processes copy a frame into and out of a block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace messagingtest {

// Copies in slices of `slice` bytes, or in one memcpy when `slice` is 0. Between cores, one large memcpy into or
// out of memory that the other process touched last can run several times slower than the same bytes copied in
// slices of a few tens of kilobytes, so the benchmark measures both.
inline void CopyFrame(void* target, const void* source, size_t size, size_t slice) {
    if (slice == 0) {
        std::memcpy(target, source, size);
        return;
    }
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    for (size_t done = 0; done < size; done += slice) {
        std::memcpy(to + done, from + done, std::min(slice, size - done));
    }
}

}  // namespace messagingtest
