// The frame-buffer package as writers lay it out and readers take it back, and the packages a reader refuses.
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resourcesharingservice/resourcesharingservicelib/FrameBufferPackage.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;

// Sizes close to this value make sums wrap around, which is how the tests below reach the overflow
// checks of the writer and the reader.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The writer only records this value as the descriptor's buffersize. What fits is decided by the
// block size passed beside it: a block of 107 bytes is refused although this capacity is far
// larger.
constexpr uint64_t kCapacity = 0x2580000;

// Consecutive values from first on, modulo 256. Bytes(100, 0) holds 0 to 99 and Bytes(50, 200)
// holds 200 to 249, so the two payloads share no value and a mix-up of entries shows.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// The high half of the id is derived from the low one, so entry 2 must come back with 102. The 4 x
// 2 RGBA8 surface would take 32 bytes, while the tests attach payloads of other sizes: the package
// functions take the size from the entry, not from the surface.
qv::rss::SharedResource Description(uint64_t idLow, uint64_t contractId, bool withSerializer = true) {
    qv::rss::SharedResource description;
    description.set_uuid_low(idLow);
    description.set_uuid_high(idLow + 100);
    description.mutable_surface_info()->set_format(qv::rss::SurfaceResourceFormat_RGBA8);
    description.mutable_surface_info()->set_width(4);
    description.mutable_surface_info()->set_height(2);
    // Whether a serializer is present decides if the writer copies the entry's bytes and records
    // where they lie.
    if (withSerializer) {
        description.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
    }
    description.mutable_context()->mutable_contract_info()->set_contract_id(contractId);
    return description;
}

// The entry points into bytes, so the vector has to live, unresized, until the package is written.
rss::PackageEntry Entry(const qv::rss::SharedResource& description, const std::vector<uint8_t>& bytes) {
    return rss::PackageEntry{description, bytes.data(), bytes.size()};
}

// Puts the value together byte by byte, so the check does not depend on the byte order of the
// machine. The block must hold eight bytes from offset on.
uint64_t LittleEndianAt(const std::vector<uint8_t>& block, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(block[offset + i]) << (8 * i);
    }
    return value;
}

// A package of two entries (100 and 50 bytes) written into a block of exactly `blockBytes`.
struct TwoEntryPackage {
    // The default of 158 is 100 + 50 bytes of entries plus 8 for the id, an exact fit. The 0xEE
    // filling tells bytes that were written from bytes left alone. The vectors have their contents
    // before this body runs, as their initialisers come first. The entries point into first and
    // second, so a copy of this struct would still refer to the vectors of the original.
    explicit TwoEntryPackage(uint64_t blockBytes = 158, uint64_t packageId = 7) : block(blockBytes, 0xEE) {
        entries = {Entry(Description(1, 42), first), Entry(Description(2, 42), second)};
        // The result is kept instead of asserted, as a fatal assertion cannot be used in a
        // constructor. Each test that builds a package from here on asserts it before relying on
        // the block.
        written = rss::WritePackage(packageId, entries, kCapacity, block.data(), block.size(), descriptor);
    }
    std::vector<uint8_t> first = Bytes(100, 0);
    std::vector<uint8_t> second = Bytes(50, 200);
    std::vector<rss::PackageEntry> entries;
    std::vector<uint8_t> block;
    qv::bd::BufferDescriptor descriptor;
    bool written = false;
};

TEST(FrameBufferPackage, EntriesLieBackToBackWithTheIdAtTheEnd) {
    TwoEntryPackage package;
    ASSERT_TRUE(package.written);

    EXPECT_EQ(rss::PackageBlockSize(package.entries), 158u);
    EXPECT_EQ(std::vector<uint8_t>(package.block.begin(), package.block.begin() + 100), package.first);
    EXPECT_EQ(std::vector<uint8_t>(package.block.begin() + 100, package.block.begin() + 150), package.second);
    // The id follows the last entry directly: bytes 0 to 99 are the first entry, 100 to 149 the
    // second, 150 to 157 the id.
    EXPECT_EQ(LittleEndianAt(package.block, 150), 7u);
    EXPECT_EQ(package.block[150], 7);  // little-endian: the low byte first

    const qv::bd::BufferDescriptor& descriptor = package.descriptor;
    ASSERT_TRUE(descriptor.has_frame_buffer());
    // Two sizes stand side by side in the descriptor: buffersize repeats the capacity the caller
    // named, while byte_size is what this package takes up, the id included.
    EXPECT_EQ(descriptor.buffersize(), kCapacity);
    EXPECT_EQ(descriptor.frame_buffer().byte_size(), 158u);
    const qv::rss::ResourcePackage& written = descriptor.frame_buffer().resource_package();
    EXPECT_EQ(written.link_id(), 7u);
    ASSERT_EQ(written.resources_size(), 2);
    EXPECT_EQ(written.resources(0).serializer().memory_info().offset(), 0u);
    EXPECT_EQ(written.resources(0).serializer().memory_info().size(), 100u);
    EXPECT_EQ(written.resources(1).serializer().memory_info().offset(), 100u);
    EXPECT_EQ(written.resources(1).serializer().memory_info().size(), 50u);
    EXPECT_EQ(written.resources(1).uuid_low(), 2u);
    EXPECT_EQ(written.resources(1).context().contract_info().contract_id(), 42u);
    // Protobuf requires the mandatory fields of a message to be set before it is serialised, so
    // the descriptor has to be complete as the writer leaves it.
    EXPECT_TRUE(descriptor.IsInitialized());
}

TEST(FrameBufferPackage, ReadGivesBackTheEntriesInACopyOfTheBlock) {
    TwoEntryPackage package;
    ASSERT_TRUE(package.written);
    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;

    ASSERT_EQ(rss::ReadPackage(package.descriptor, package.block.data(), package.block.size(), buffer, entries, info),
              rss::PackageStatus::kOk);
    EXPECT_EQ(info.packageId, 7u);
    EXPECT_EQ(info.storedId, 7u);
    // The copy holds the 150 bytes of the entries; the 8 bytes of the id are checked but not
    // handed on.
    EXPECT_EQ(buffer.size(), 150u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, 100u);
    EXPECT_EQ(entries[1].size, 50u);
    // The entries point into buffer, not into the block, so the block may be reused after the
    // call. The pointers last only as long as the buffer is neither resized nor destroyed.
    EXPECT_EQ(entries[0].data, buffer.data());
    EXPECT_EQ(entries[1].data, buffer.data() + 100);
    EXPECT_EQ(0, std::memcmp(entries[0].data, package.first.data(), 100));
    EXPECT_EQ(0, std::memcmp(entries[1].data, package.second.data(), 50));
    EXPECT_EQ(entries[1].description.uuid_high(), 102u);
    EXPECT_EQ(entries[1].description.context().contract_info().contract_id(), 42u);
}

TEST(FrameBufferPackage, AnEmptyPackageIsTheIdAlone) {
    std::vector<uint8_t> block(8);
    qv::bd::BufferDescriptor descriptor;
    ASSERT_TRUE(rss::WritePackage(3, {}, kCapacity, block.data(), block.size(), descriptor));
    // With no entries the id moves to offset 0 and the package is exactly 8 bytes. This is the
    // smallest size a reader accepts.
    EXPECT_EQ(descriptor.frame_buffer().byte_size(), 8u);
    EXPECT_EQ(LittleEndianAt(block, 0), 3u);

    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    EXPECT_EQ(rss::ReadPackage(descriptor, block.data(), block.size(), buffer, entries, info), rss::PackageStatus::kOk);
    EXPECT_TRUE(entries.empty());
}

TEST(FrameBufferPackage, AnEntryWithoutSerializerKeepsItsPlaceButGetsNoBytes) {
    const std::vector<uint8_t> first = Bytes(10, 1);
    const std::vector<uint8_t> second = Bytes(6, 50);
    // 10 + 6 + 8 = 24: the entry without a serializer still counts towards the block, so the
    // second lies at offset 10 and the id at 16.
    std::vector<uint8_t> block(24, 0xEE);
    qv::bd::BufferDescriptor descriptor;
    ASSERT_TRUE(rss::WritePackage(1, {Entry(Description(1, 1, false), first), Entry(Description(2, 1), second)},
                                  kCapacity, block.data(), block.size(), descriptor));
    const qv::rss::ResourcePackage& package = descriptor.frame_buffer().resource_package();
    EXPECT_FALSE(package.resources(0).has_serializer());
    EXPECT_EQ(package.resources(1).serializer().memory_info().offset(), 10u);
    EXPECT_EQ(block[0], 0xEE);  // not copied
    EXPECT_EQ(block[10], 50);
    EXPECT_EQ(LittleEndianAt(block, 16), 1u);

    // A reader gives an entry without memory_info no bytes and takes the next from where it stands.
    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    ASSERT_EQ(rss::ReadPackage(descriptor, block.data(), block.size(), buffer, entries, info), rss::PackageStatus::kOk);
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[1].data, buffer.data());
}

TEST(FrameBufferPackage, WriterRefusesWhatDoesNotFit) {
    const std::vector<uint8_t> bytes = Bytes(100, 0);
    const qv::rss::SharedResource description = Description(1, 1);
    // The first case needs 100 + 8 = 108 bytes and gets 107. In the second, kU64Max - 4 plus 8
    // wraps around to 3, which would seem to fit into 200 bytes if the sum were not checked.
    struct Case {
        const char* what;
        std::vector<rss::PackageEntry> entries;
        uint64_t blockBytes;
    } cases[] = {
        {"one byte short of the block", {Entry(description, bytes)}, 107},
        {"sizes that overflow", {rss::PackageEntry{description, bytes.data(), kU64Max - 4}}, 200},
        {"bytes without data", {rss::PackageEntry{description, nullptr, 10}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block(c.blockBytes, 0xEE);
        qv::bd::BufferDescriptor descriptor;
        // Chosen beforehand to show that a refused write leaves the descriptor alone: the raw
        // buffer must still be there afterwards, just as the block must still be all 0xEE.
        descriptor.mutable_raw_buffer();
        EXPECT_FALSE(rss::WritePackage(1, c.entries, kCapacity, block.data(), block.size(), descriptor));
        EXPECT_EQ(block, std::vector<uint8_t>(c.blockBytes, 0xEE));
        EXPECT_TRUE(descriptor.has_raw_buffer());
    }
    // With the 8 bytes of the id the first size adds up to exactly the largest 64-bit value and
    // still counts. One byte more overflows, which is reported as 0. That cannot be mistaken for a
    // real size, since even an empty package takes 8.
    EXPECT_EQ(rss::PackageBlockSize({rss::PackageEntry{description, bytes.data(), kU64Max - 8}}), kU64Max);
    EXPECT_EQ(rss::PackageBlockSize({rss::PackageEntry{description, bytes.data(), kU64Max - 7}}), 0u);
}

// Malformed packages from a peer: each refused with its status, nothing appended, the buffer untouched. The block
// is exactly as large as the memory the reader is told of, so that a read past it shows under AddressSanitizer.
TEST(FrameBufferPackage, ReaderRefusesMalformedPackages) {
    // Gives write access to the memory information of entry i. The entry must exist already, while
    // the messages below it are created when they are missing.
    auto memoryOf = [](qv::bd::BufferDescriptor& d, int i) {
        return d.mutable_frame_buffer()
            ->mutable_resource_package()
            ->mutable_resources(i)
            ->mutable_serializer()
            ->mutable_memory_info();
    };
    // The package has 158 bytes, 150 of them for entries. A second size of 51 ends at 151, and
    // kU64Max - 99 added to 100 wraps to 0, which an unchecked sum would accept. With byte_size
    // 100 the id is taken from offset 92, inside the first entry, and does not match. The entries
    // would not fit either, so the expected kStaleBlock shows that the id is compared before the
    // entries are measured.
    struct Case {
        const char* what;
        // A std::function and not a plain function pointer, because some of the lambdas capture
        // memoryOf.
        std::function<void(qv::bd::BufferDescriptor&)> mutate;
        rss::PackageStatus expected;
    } cases[] = {
        {"not a frame buffer", [](qv::bd::BufferDescriptor& d) { d.mutable_raw_buffer(); },
         rss::PackageStatus::kNotFrameBuffer},
        {"no package", [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->clear_resource_package(); },
         rss::PackageStatus::kNoResourcePackage},
        {"byte size 0", [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(0); },
         rss::PackageStatus::kBadBlockSize},
        {"byte size 7", [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(7); },
         rss::PackageStatus::kBadBlockSize},
        {"byte size one past the block",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(159); },
         rss::PackageStatus::kBadBlockSize},
        {"byte size of all ones", [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(kU64Max); },
         rss::PackageStatus::kBadBlockSize},
        {"second entry one byte past the entries",
         [memoryOf](qv::bd::BufferDescriptor& d) { memoryOf(d, 1)->set_size(51); },
         rss::PackageStatus::kEntryOutOfBlock},
        {"entry sizes that wrap around",
         [memoryOf](qv::bd::BufferDescriptor& d) { memoryOf(d, 1)->set_size(kU64Max - 99); },
         rss::PackageStatus::kEntryOutOfBlock},
        {"an entry larger than the block", [memoryOf](qv::bd::BufferDescriptor& d) { memoryOf(d, 0)->set_size(159); },
         rss::PackageStatus::kEntryOutOfBlock},
        {"a third entry with bytes",
         [](qv::bd::BufferDescriptor& d) {
             qv::rss::SharedResource* extra = d.mutable_frame_buffer()->mutable_resource_package()->add_resources();
             *extra = Description(3, 42);
             // The stored offset 0 lies well inside the block, yet the entry is refused: the
             // reader lays entries end to end, and the first two have used up the 150 bytes.
             extra->mutable_serializer()->mutable_memory_info()->set_offset(0);
             extra->mutable_serializer()->mutable_memory_info()->set_size(1);
         },
         rss::PackageStatus::kEntryOutOfBlock},
        {"a smaller block size (the id read elsewhere)",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->set_byte_size(100); },
         rss::PackageStatus::kStaleBlock},
        {"another package id",
         [](qv::bd::BufferDescriptor& d) { d.mutable_frame_buffer()->mutable_resource_package()->set_link_id(8); },
         rss::PackageStatus::kStaleBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since the mutation changes the descriptor and must not carry
        // over into the next one.
        TwoEntryPackage package;
        ASSERT_TRUE(package.written);
        c.mutate(package.descriptor);
        // Three known bytes reveal both a resize and a write to the buffer by a call that ends in
        // a refusal.
        std::vector<uint8_t> buffer(3, 0xAB);
        std::vector<rss::PackageEntry> entries;
        rss::PackageReadInfo info;
        EXPECT_EQ(
            rss::ReadPackage(package.descriptor, package.block.data(), package.block.size(), buffer, entries, info),
            c.expected);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(buffer, std::vector<uint8_t>(3, 0xAB));
    }
}

TEST(FrameBufferPackage, StaleBlockReportsBothIds) {
    TwoEntryPackage package;
    package.descriptor.mutable_frame_buffer()->mutable_resource_package()->set_link_id(8);
    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    EXPECT_EQ(rss::ReadPackage(package.descriptor, package.block.data(), package.block.size(), buffer, entries, info),
              rss::PackageStatus::kStaleBlock);
    // The ids are filled in although the read is refused, so a caller can report them: packageId
    // is the one the descriptor names, storedId the one found in the block.
    EXPECT_EQ(info.packageId, 8u);
    EXPECT_EQ(info.storedId, 7u);
}

TEST(FrameBufferPackage, ReaderIgnoresTheStoredOffsetsAndKeepsItsLargestBuffer) {
    TwoEntryPackage package(4096);  // a block larger than the package, as a channel's block is
    ASSERT_TRUE(package.written);
    package.descriptor.mutable_frame_buffer()
        ->mutable_resource_package()
        ->mutable_resources(0)
        ->mutable_serializer()
        ->mutable_memory_info()
        ->set_offset(9999);
    std::vector<uint8_t> buffer(1000, 0);
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    ASSERT_EQ(rss::ReadPackage(package.descriptor, package.block.data(), package.block.size(), buffer, entries, info),
              rss::PackageStatus::kOk);
    // The package needs 150 bytes and the buffer has 1000, so it is not shrunk. A caller must
    // therefore take the payload sizes from the entries and not from buffer.size().
    EXPECT_EQ(buffer.size(), 1000u);
    EXPECT_EQ(entries[0].data, buffer.data());
    EXPECT_EQ(0, std::memcmp(entries[1].data, package.second.data(), 50));
}

TEST(FrameBufferPackage, ReaderRefusesAMissingBlock) {
    TwoEntryPackage package;
    std::vector<uint8_t> buffer;
    std::vector<rss::PackageEntry> entries;
    rss::PackageReadInfo info;
    // The size given is the right one, so only the null pointer can cause the refusal. It shares
    // its status with a wrong size.
    EXPECT_EQ(rss::ReadPackage(package.descriptor, nullptr, 158, buffer, entries, info),
              rss::PackageStatus::kBadBlockSize);
}

}  // namespace
