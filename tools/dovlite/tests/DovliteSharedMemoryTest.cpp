// Shared memory served by the stand-in: the project's accessor creates, finds, resizes and writes blocks whose
// objects the dovlite process makes and holds, and dovlite reads the same objects back.
#include <cstring>
#include <optional>

#include "messaging/include/SharedMemoryAccessor.h"
#include "sharedmemorymanager.pb.h"
#include "tools/dovlite/tests/DovliteTestSupport.h"

namespace dovtest {
namespace {

using SharedMemoryService = DovliteTest;

Json::Value MemoryStatus(DovliteFixture& server, const std::string& name) {
    const Json::Value status = server.CommandJson("status");
    for (const Json::Value& entry : status["memories"]) {
        if (entry["name"] == name)
            return entry;
    }
    ADD_FAILURE() << "no memory " << name << " in " << server.Command("status");
    return Json::Value();
}

bool Write(SharedMemoryAccessor& accessor, const std::string& text) {
    void* view = accessor.Lock(SharedMemory::ReadWrite, 2000, nullptr);
    if (view == nullptr)
        return false;
    std::memcpy(view, text.data(), text.size());
    qv::bd::BufferDescriptor descriptor;
    return !accessor.Unlock(nullptr, descriptor, 0, text.size());
}

std::string Read(SharedMemoryAccessor& accessor, size_t size, uint64_t generation = 0) {
    uint64_t seen = 0;
    const void* view = accessor.Lock(SharedMemory::Read, generation, &seen, 2000, nullptr);
    if (view == nullptr)
        return "<no lock>";
    std::string text(static_cast<const char*>(view), size);
    accessor.Unlock();
    return text;
}

TEST_F(SharedMemoryService, WriterAndReaderMeetInTheServersBlock) {
    SharedMemoryAccessor writer(Client("producer"), "FrameBuffer", false);
    ASSERT_TRUE(writer.Create(64, nullptr));
    EXPECT_EQ(writer.GetSize(), 64u);
    ASSERT_TRUE(Write(writer, "first frame"));
    ASSERT_TRUE(Write(writer, "second frame"));

    // Another accessor finds the block through the server and reads the data under the same mutex.
    SharedMemoryAccessor reader(Client("observer"), "FrameBuffer", false);
    ASSERT_TRUE(reader.Exists());
    EXPECT_EQ(Read(reader, 12), "second frame");

    // The server process maps the same counter: two completed writes.
    const Json::Value status = MemoryStatus(*server, "FrameBuffer");
    EXPECT_EQ(status["generation"].asUInt64(), 2u) << status.toStyledString();
    EXPECT_FALSE(status["resizable"].asBool());
    EXPECT_FALSE(status["portable"].asBool());
    // Not portable: no modified events were sent.
    EXPECT_EQ(status["modified_events"].asUInt64(), 0u);

    // Creating an existing block answers with that block.
    qv::dov::CreateServerSharedMemory create;
    create.set_name("FrameBuffer");
    create.set_size(64);
    create.set_resizable(false);
    qv::dov::CreateServerSharedMemory_Reply created;
    ASSERT_TRUE(Call(create, created));
    EXPECT_EQ(created.memory_name(), status["memory_name"].asString());
}

TEST_F(SharedMemoryService, ResizeGivesANewDataObjectWithTheContents) {
    SharedMemoryAccessor producer(Client("producer"), "Resizable", true);
    ASSERT_TRUE(producer.Create(1000, nullptr));
    ASSERT_TRUE(Write(producer, "kept across the resize"));
    const std::string before = MemoryStatus(*server, "Resizable")["memory_name"].asString();

    ASSERT_TRUE(producer.Resize(5000));
    EXPECT_EQ(producer.GetSize(), 5000u);
    const Json::Value after = MemoryStatus(*server, "Resizable");
    EXPECT_NE(after["memory_name"].asString(), before);
    EXPECT_EQ(after["size"].asUInt64(), 5000u);
    EXPECT_EQ(after["generation"].asUInt64(), 1u);  // the counter carries on
    EXPECT_EQ(Read(producer, 22), "kept across the resize");

    SharedMemoryAccessor observer(Client("observer"), "Resizable", true);
    ASSERT_TRUE(observer.Exists());
    EXPECT_EQ(observer.GetSize(), 5000u);
    EXPECT_EQ(Read(observer, 22), "kept across the resize");

    // Refusals: a block that is not resizable, an unknown block, sizes out of range.
    SharedMemoryAccessor fixed(Client("producer"), "Fixed", false);
    ASSERT_TRUE(fixed.Create(100, nullptr));
    struct Case {
        const char* name;
        uint64_t size;
        const char* text;
    } cases[] = {
        {"Fixed", 200, "shared memory 'Fixed' is not resizable"},
        {"Unknown", 200, "unknown shared memory 'Unknown'"},
        {"Resizable", 0, "invalid shared memory size 0 (1 to 1073741824 bytes)"},
        {"Resizable", 1ull << 40, "invalid shared memory size 1099511627776 (1 to 1073741824 bytes)"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        qv::dov::ResizeServerSharedMemory resize;
        resize.set_name(entry.name);
        resize.set_size(entry.size);
        qv::dov::ResizeServerSharedMemory_Reply resized;
        qv::dov::Error error;
        ASSERT_TRUE(Call3(resize, resized, error));
        EXPECT_EQ(error.message(), entry.text);
    }
}

TEST_F(SharedMemoryService, FindAndPortableConfiguration) {
    qv::dov::FindServerSharedMemory find;
    find.set_name("Missing");
    qv::dov::FindServerSharedMemory_Reply found;
    ASSERT_TRUE(Call(find, found));  // a complete reply even for an unknown block
    EXPECT_FALSE(found.found());
    EXPECT_TRUE(found.memory_name().empty());
    EXPECT_EQ(found.portability_case(), qv::dov::FindServerSharedMemory_Reply::PORTABILITY_NOT_SET);

    SharedMemoryAccessor writer(Client("producer"), "Portable", false);
    qv::dov::PortableSharedMemoryConfiguration configuration;
    configuration.set_version(3);
    configuration.mutable_transmission()->set_value(9);
    configuration.mutable_transmission()->set_flag(true);
    ASSERT_TRUE(writer.Create(32, &configuration));  // Set... follows the creation

    find.set_name("Portable");
    ASSERT_TRUE(Call(find, found));
    ASSERT_TRUE(found.found());
    ASSERT_TRUE(found.has_portable_configuration());
    EXPECT_EQ(found.portable_configuration().version(), 3u);

    // A portable block's writes are announced to the server's memory-event address.
    ASSERT_TRUE(Write(writer, "announced"));
    ASSERT_TRUE(server->WaitForTrace(DovliteFixture::Received("qv.dov.SharedMemoryModifiedEvent"), 5000));
    Json::Value status = MemoryStatus(*server, "Portable");
    EXPECT_EQ(status["modified_events"].asUInt64(), 1u);
    EXPECT_EQ(status["last_modified_generation"].asUInt64(), 1u);

    qv::dov::GetPortableSharedMemoryConfiguration get;
    get.set_name("Portable");
    qv::dov::GetPortableSharedMemoryConfiguration_Reply portable;
    qv::dov::GetPortableSharedMemoryConfiguration_NotPortable notPortable;
    ASSERT_TRUE(Call3(get, portable, notPortable));
    EXPECT_EQ(portable.configuration().transmission().value(), 9u);

    ASSERT_TRUE(writer.SetConfiguration(nullptr));  // Clear...
    portable.Clear();
    ASSERT_TRUE(Call3(get, portable, notPortable));
    EXPECT_FALSE(portable.has_configuration());
    ASSERT_TRUE(Call(find, found));
    EXPECT_TRUE(found.not_portable());

    // The control command marks a block portable for tests of the portable paths.
    EXPECT_EQ(server->Command("portable Portable on"), "ok");
    ASSERT_TRUE(Call(find, found));
    EXPECT_TRUE(found.has_portable_configuration());
    EXPECT_EQ(server->Command("portable Missing on"), "error: no shared memory 'Missing'");
}

TEST_F(SharedMemoryService, StopRemovesTheBlocks) {
    std::optional<SharedMemoryAccessor> writer;
    writer.emplace(Client("producer"), "Gone", true);
    ASSERT_TRUE(writer->Create(4096, nullptr));
    const std::string memoryName = MemoryStatus(*server, "Gone")["memory_name"].asString();
    ASSERT_FALSE(memoryName.empty());
    auto probe = SharedMemory::Make(memoryName, 4096, SharedMemory::FILE);
    EXPECT_TRUE(probe->Exists());
    ASSERT_TRUE(server->Stop());
    // The backing file of the resizable block goes with its last holder.
    writer.reset();
    EXPECT_FALSE(probe->Exists());
}

}  // namespace
}  // namespace dovtest
