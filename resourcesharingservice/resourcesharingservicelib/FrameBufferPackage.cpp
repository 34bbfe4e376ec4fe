/*
 * Packs the entries of a package back to back into one block, with the package id in the block's
 * last bytes, and unpacks such a block again. The descriptor travels beside the block and carries
 * the same id, so a reader can tell whether the two belong together. PackageBlockSize gives the
 * length that WritePackage needs. ReadPackage checks the whole layout first and only then copies
 * the payloads out of the block.
 */
#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"

#include "shared/utils/CopyInSlices.h"

namespace qv::graphics::ResourceSharingService {
namespace {

// Whether [offset, offset + size) lies within `total` bytes, for any values.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t total) {
    // Written with a subtraction because offset + size could wrap: with offset 8, size UINT64_MAX
    // and total 100 the sum would be 7 and seem to fit.
    return offset <= total && size <= total - offset;
}

void StoreLittleEndian(uint64_t value, uint8_t* at) {
    for (uint64_t i = 0; i < kPackageIdBytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t LoadLittleEndian(const uint8_t* at) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < kPackageIdBytes; ++i) {
        // Widened before the shift, since a byte is promoted only to int and the higher shifts
        // would not fit in it.
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

// The size a reader gives an entry: its memory_info size, 0 when it has none.
uint64_t EntrySize(const qv::rss::SharedResource& description) {
    if (!description.has_serializer() || !description.serializer().has_memory_info()) {
        return 0;
    }
    return description.serializer().memory_info().size();
}

}  // namespace

uint64_t PackageBlockSize(const std::vector<PackageEntry>& entries) {
    uint64_t total = kPackageIdBytes;
    for (const PackageEntry& entry : entries) {
        if (entry.size > UINT64_MAX - total) {
            // Zero can stand for overflow because a real total always includes the id, even for a
            // package with no entries.
            return 0;
        }
        total += entry.size;
    }
    return total;
}

bool WritePackage(uint64_t packageId, const std::vector<PackageEntry>& entries, uint64_t capacity, uint8_t* block,
                  uint64_t blockBytes, qv::bd::BufferDescriptor& descriptor) {
    const uint64_t blockSize = PackageBlockSize(entries);
    if (blockSize == 0 || block == nullptr || blockSize > blockBytes) {
        return false;
    }
    // All inputs are checked before the first write, so a refused package leaves both the
    // descriptor and the block as they were.
    for (const PackageEntry& entry : entries) {
        if (entry.size > 0 && entry.data == nullptr) {
            return false;
        }
    }

    descriptor.Clear();
    // The capacity is the size of the whole buffer as the caller states it, while byte_size below
    // is the part this package uses; readers find the id from the latter.
    descriptor.set_buffersize(capacity);
    qv::bd::FrameBufferDescriptor* frameBuffer = descriptor.mutable_frame_buffer();
    frameBuffer->set_byte_size(blockSize);
    qv::rss::ResourcePackage* package = frameBuffer->mutable_resource_package();
    package->set_link_id(packageId);

    StoreLittleEndian(packageId, block + blockSize - kPackageIdBytes);
    uint64_t offset = 0;
    for (const PackageEntry& entry : entries) {
        qv::rss::SharedResource* description = package->add_resources();
        *description = entry.description;
        // Only an entry with a serializer says where its bytes are; its place is kept either way, as readers take
        // the entries back to back.
        if (description->has_serializer()) {
            qv::rss::ResourceMemoryInfo* memory = description->mutable_serializer()->mutable_memory_info();
            memory->set_offset(offset);
            memory->set_size(entry.size);
            if (entry.size > 0) {
                CopyInSlices(block + offset, entry.data, entry.size);
            }
        }
        // Entries of 100 and 50 bytes get offsets 0 and 100, and the id follows at 150.
        offset += entry.size;
    }
    return true;
}

PackageStatus ReadPackage(const qv::bd::BufferDescriptor& descriptor, const uint8_t* block, uint64_t blockBytes,
                          std::vector<uint8_t>& buffer, std::vector<PackageEntry>& entries, PackageReadInfo& info) {
    info = PackageReadInfo{};
    if (!descriptor.has_frame_buffer()) {
        return PackageStatus::kNotFrameBuffer;
    }
    const qv::bd::FrameBufferDescriptor& frameBuffer = descriptor.frame_buffer();
    if (!frameBuffer.has_resource_package()) {
        return PackageStatus::kNoResourcePackage;
    }
    const qv::rss::ResourcePackage& package = frameBuffer.resource_package();
    info.packageId = package.link_id();
    info.blockSize = frameBuffer.byte_size();
    // The lower bound keeps the subtraction below from wrapping, and the upper one keeps the read
    // of the id inside the block.
    if (block == nullptr || info.blockSize < kPackageIdBytes || info.blockSize > blockBytes) {
        return PackageStatus::kBadBlockSize;
    }
    const uint64_t length = info.blockSize - kPackageIdBytes;
    info.storedId = LoadLittleEndian(block + length);
    // A different id means that the block holds another package than the one described, so its
    // bytes are not handed out.
    if (info.storedId != info.packageId) {
        return PackageStatus::kStaleBlock;
    }
    // A first pass over the sizes alone, so that a bad entry is found before buffer or entries
    // change. The offset stored in a description is not used; positions follow from the sizes, and
    // their sum never passes length.
    uint64_t offset = 0;
    for (const qv::rss::SharedResource& description : package.resources()) {
        const uint64_t size = EntrySize(description);
        if (!FitsIn(offset, size, length)) {
            return PackageStatus::kEntryOutOfBlock;
        }
        offset += size;
    }

    // Grown before any pointer into it is taken, as a resize can move the bytes. For the same
    // reason the entries handed out are good only until the buffer is next resized or refilled.
    if (buffer.size() < length) {
        buffer.resize(length);
    }
    if (length > 0) {
        CopyInSlices(buffer.data(), block, length);
    }
    offset = 0;
    for (const qv::rss::SharedResource& description : package.resources()) {
        PackageEntry entry;
        entry.description = description;
        entry.size = EntrySize(description);
        entry.data = buffer.data() + offset;
        // Appended to whatever the caller's list already holds. The local entry is moved from
        // here, so the next line takes the size from the stored one.
        entries.push_back(std::move(entry));
        offset += entries.back().size;
    }
    return PackageStatus::kOk;
}

}  // namespace qv::graphics::ResourceSharingService
