// The frame-buffer package: how the serialized resources of one frame lie in the shared memory of a frame-buffer
// channel, and the descriptor that announces them. Everything that writes a package (the shared-memory link, client
// applications) and everything that reads one goes through this code, so the layout exists once:
//
//   offset 0             the entries' bytes, back to back in entry order
//   block size - 8       the package id, uint64 little-endian, equal to the descriptor's package id
//
// The descriptor is a qv::bd::BufferDescriptor whose frame_buffer holds the block size (byte_size) and the package
// (link_id = the package id, one qv::rss::SharedResource per entry, in order); an entry whose description carries a
// serializer gets its place in the block as serializer.memory_info {offset, size}. Its buffersize is the capacity of
// the channel's block. The trailing id lets a reader see that the block was overwritten after the descriptor it holds
// was announced.
//
// A reader takes the entries back to back by their memory_info sizes (the offsets are not read). Everything it takes
// from the peer is checked before use: the block size lies within the real block and leaves room for the id, and
// every entry lies within the block; a package that breaks a rule is refused whole.
#pragma once

#include <cstdint>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "resourcesharingservice.pb.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"

namespace qv::graphics::ResourceSharingService {

// One entry of a package: its description and its bytes (not owned); the entry that links carry.
using PackageEntry = SerializedResource;

// Bytes of the trailing package id.
constexpr uint64_t kPackageIdBytes = 8;

// 8 + the sum of the entry sizes; 0 when that does not fit in 64 bits.
uint64_t PackageBlockSize(const std::vector<PackageEntry>& entries);

// Writes the package into `block` (`blockBytes` long: what the writer may use of the channel's memory) and fills the
// descriptor (replacing what it held) with the block size, the package and the capacity. False, with nothing
// written, when the package does not fit in the block or an entry with bytes has no data.
bool WritePackage(uint64_t packageId, const std::vector<PackageEntry>& entries, uint64_t capacity, uint8_t* block,
                  uint64_t blockBytes, qv::bd::BufferDescriptor& descriptor);

// Why a package was refused.
enum class PackageStatus {
    kOk,
    kNotFrameBuffer,     // the descriptor's one-of is not frame_buffer
    kNoResourcePackage,  // the frame buffer has no package
    kBadBlockSize,       // byte_size below 8 or beyond the real block
    kEntryOutOfBlock,    // an entry runs past the end of the entries' bytes
    kStaleBlock,         // the trailing id differs from the descriptor's: the block was written again since
};

// What a read found: the package id, the id stored at the end of the block, and the block size the descriptor gave.
struct PackageReadInfo {
    uint64_t packageId = 0;
    uint64_t storedId = 0;
    uint64_t blockSize = 0;
};

// Reads the package that `descriptor` announces from `block` (`blockBytes`: the real size of the mapped memory).
// On success the entries' bytes are copied into `buffer` (grown when smaller, never shrunk) and `entries` gets one
// entry per description, its data pointing into `buffer`. Any other status appends nothing and leaves `buffer` as it
// was; `info` tells what was read as far as the checks went.
PackageStatus ReadPackage(const qv::bd::BufferDescriptor& descriptor, const uint8_t* block, uint64_t blockBytes,
                          std::vector<uint8_t>& buffer, std::vector<PackageEntry>& entries, PackageReadInfo& info);

}  // namespace qv::graphics::ResourceSharingService
