#include "resourcesharingservice/resourcesharingservicelib/fuzz/PackageFuzzEntry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;

// The reader's buffer starts with these bytes, so that a refused package that wrote into it shows.
constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kBufferStart = 64;

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

uint64_t LoadLittleEndian(const uint8_t* at) {
    uint64_t value = 0;
    for (size_t i = 0; i < rss::kPackageIdBytes; ++i) {
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

// What a receiver does with an accepted description before it makes anything: its id and the shape it asks for.
void CheckDescription(const qv::rss::SharedResource& description) {
    const Uuid id = rss::IdOf(description);
    Require(id.High() == description.uuid_high() && id.Low() == description.uuid_low());
    if (const std::optional<rss::SurfaceShape> shape = rss::ReadSurfaceShape(description)) {
        Require(shape->width >= 1 && shape->width <= rss::kMaxSurfaceExtent);
        Require(shape->height >= 1 && shape->height <= rss::kMaxSurfaceExtent);
        Require(shape->layers >= 1 && shape->layers <= rss::kMaxSurfaceLayers);
        Require(shape->ByteSize() > 0);
    }
}

// Writes the accepted entries into a block of their own and reads them back: the same sizes and bytes.
void CheckRoundTrip(uint64_t packageId, const std::vector<rss::PackageEntry>& entries) {
    const uint64_t blockSize = rss::PackageBlockSize(entries);
    Require(blockSize >= rss::kPackageIdBytes);
    std::vector<uint8_t> block(blockSize);
    qv::bd::BufferDescriptor written;
    Require(rss::WritePackage(packageId, entries, blockSize, block.data(), block.size(), written));
    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> again;
    rss::PackageReadInfo info;
    Require(rss::ReadPackage(written, block.data(), block.size(), buffer, again, info) == rss::PackageStatus::kOk);
    Require(again.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Require(again[i].size == entries[i].size);
        Require(entries[i].size == 0 || std::memcmp(again[i].data, entries[i].data, entries[i].size) == 0);
    }
}

}  // namespace

void InitPackageFuzzing() {
    Logger::Instance().SetLevel(kLogLevelFatal);
    Logger::Instance().SetFilter([](const LogRecord&) { return false; });
}

int FuzzFramePackage(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t descriptorBytes = std::min<size_t>(data[0] | (static_cast<size_t>(data[1]) << 8), size - 2);
    qv::bd::BufferDescriptor descriptor;
    if (!descriptor.ParsePartialFromArray(data + 2, static_cast<int>(descriptorBytes))) {
        return 0;
    }
    // The block in memory of its own, so that a read past its end shows under the address sanitizer.
    const std::vector<uint8_t> block(data + 2 + descriptorBytes, data + size);
    const uint8_t* blockData = block.empty() ? nullptr : block.data();

    std::vector<uint8_t> buffer(kBufferStart, kUntouched);
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    const rss::PackageStatus status = rss::ReadPackage(descriptor, blockData, block.size(), buffer, entries, info);
    if (status != rss::PackageStatus::kOk) {
        Require(entries.empty());
        Require(buffer.size() == kBufferStart &&
                std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kUntouched; }));
        return 0;
    }

    const qv::rss::ResourcePackage& package = descriptor.frame_buffer().resource_package();
    Require(info.blockSize >= rss::kPackageIdBytes && info.blockSize <= block.size());
    const uint64_t length = info.blockSize - rss::kPackageIdBytes;
    Require(info.packageId == package.link_id() && info.storedId == info.packageId);
    Require(LoadLittleEndian(block.data() + length) == info.packageId);
    Require(buffer.size() >= length);
    Require(entries.size() == static_cast<size_t>(package.resources_size()));
    uint64_t offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const rss::PackageEntry& entry = entries[i];
        // Back to back from the start of the copy, within what was copied, the same bytes as the block's.
        Require(entry.data == buffer.data() + offset);
        Require(entry.size <= length - offset);
        Require(entry.size == 0 || std::memcmp(entry.data, block.data() + offset, entry.size) == 0);
        offset += entry.size;
        CheckDescription(entry.description);
    }
    CheckRoundTrip(info.packageId, entries);
    return 0;
}
