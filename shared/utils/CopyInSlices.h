// Large copies into and out of memory that another process reads or writes: frames handed over through shared memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A slice small enough that glibc copies it with `rep movsb`: on AMD processors it copies blocks above 1 MiB with a
// vector loop instead, and between two processes on different cores (a frame written by one and read by the other)
// that loop took about twice as long for a 1920 x 1080 RGBA frame (bench_channels, BM_SharedBufferRoundTrip and
// BM_RawTwoProcessRoundTrip, slice 0 against 65536). Within one process the two cost about the same. Between
// processes, one `rep movsb` of the whole frame and slices of 256 or 512 KiB were no faster than these (copy_in_us
// and read_us of those benchmarks); 16 KiB slices, non-temporal stores for the writer and software prefetch for the
// reader were slower.
constexpr size_t kCopySliceBytes = 64 * 1024;

// memcpy of `size` bytes in consecutive slices of `sliceBytes` (the last one shorter).
inline void CopyInSlices(void* target, const void* source, size_t size, size_t sliceBytes = kCopySliceBytes) {
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    const size_t slice = std::max<size_t>(sliceBytes, 1);
    for (size_t done = 0; done < size; done += slice) {
        std::memcpy(to + done, from + done, std::min(slice, size - done));
    }
}
