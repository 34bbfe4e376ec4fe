// The hand-written tables (channel types, server request index) against the schemas protoc built, so that a
// schema and its table cannot drift apart.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/protobuf/ChannelTypes.h"
#include "messaging/protobuf/ServerRequests.h"
#include "messaging/protobuf/testing/SchemaPool.h"
#include "messaging/protobuf/tests/WireTestUtil.h"

namespace {

namespace gp = google::protobuf;
using qvtest::SchemaPool;

// A pool error is recorded as a non-fatal failure, because gtest's ASSERT macros cannot be used in
// a function that returns a value. The lookup runs regardless and may give null, so callers assert
// the result before dereferencing it.
const gp::FileDescriptor* SchemaFile(const char* name) {
    const SchemaPool& schemas = SchemaPool::Instance();
    EXPECT_EQ(schemas.error(), "");
    return schemas.FindFile(name);
}

// Collects the schema's top-level messages minus the listed exceptions, collects the events of the
// table's rows, and compares the two sets. A message added to the schema therefore fails the test
// until it gets a row or joins the exceptions, and a row naming an event the schema lacks fails it
// as well.
TEST(ChannelTypeTable, EveryEventOfTheChannelFileHasExactlyOneType) {
    // Records that travel inside events or beside them, never as a channel's own event.
    const std::set<std::string> kNoChannelType = {"qv.ch.NamedChannelData", "qv.ch.ContributorInfo",
                                                  "qv.ch.HandTrackingKeypoint", "qv.ch.HelloDataEvent"};
    const gp::FileDescriptor* channels = SchemaFile("channels.proto");
    ASSERT_NE(channels, nullptr);
    const gp::FileDescriptor& file = *channels;
    std::set<std::string> events;
    for (int i = 0; i < file.message_type_count(); ++i) {
        const std::string& name = file.message_type(i)->full_name();
        if (kNoChannelType.count(name) == 0) {
            events.insert(name);
        }
    }

    std::set<std::string> names;
    std::set<std::string> tableEvents;
    for (const qv::ch::ChannelType& type : qv::ch::ChannelTypes()) {
        SCOPED_TRACE(std::string(type.name));
        // insert().second is false when the value was already present; without this check the sets
        // would swallow a repeated name or event.
        EXPECT_TRUE(names.insert(std::string(type.name)).second) << "channel type listed twice";
        EXPECT_TRUE(tableEvents.insert(std::string(type.eventTypeName)).second) << "event bound twice";
        EXPECT_EQ(type.eventPrototype().GetTypeName(), type.eventTypeName);
        // New() hands ownership of a heap object to the caller, hence the unique_ptr.
        std::unique_ptr<gp::MessageLite> fresh(type.eventPrototype().New());
        EXPECT_EQ(fresh->GetTypeName(), type.eventTypeName);
    }
    EXPECT_EQ(qv::ch::ChannelTypes().size(), 25u);
    EXPECT_EQ(tableEvents, events);
}

TEST(ChannelTypeTable, LookupIsExact) {
    const qv::ch::ChannelType* transform = qv::ch::FindChannelType("Transform");
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->eventTypeName, "qv.ch.TransformChannelDataEvent");
    const qv::ch::ChannelType* shared = qv::ch::FindChannelType("Shared Buffer Data");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->eventTypeName, "qv.ch.SharedBufferChannelDataUpdatedEvent");
    // Pointers are compared, so both lookups must return the very same row, not equal copies.
    EXPECT_EQ(qv::ch::FindChannelTypeByEvent("qv.ch.MeshInfoDataEvent"), qv::ch::FindChannelType("Mesh Info"));

    using namespace std::literals;
    // The sv literals keep their length, so the last one has 8 characters: six letters, a NUL and
    // an x. As a plain C string it would end at "Planes". The other misses include a wrong case, a
    // trailing blank and the empty text.
    for (std::string_view miss : {"transform"sv, "Transform "sv, ""sv, "Hand Tracking"sv, "Planes\0x"sv}) {
        EXPECT_EQ(qv::ch::FindChannelType(miss), nullptr) << '"' << miss << '"';
    }
    // The first is a full name from the exceptions of the previous test, the second a bound event
    // without its package.
    EXPECT_EQ(qv::ch::FindChannelTypeByEvent("qv.ch.HelloDataEvent"), nullptr);
    EXPECT_EQ(qv::ch::FindChannelTypeByEvent("TransformChannelDataEvent"), nullptr);
}

TEST(ServerRequestTable, MatchesTheRequestSchema) {
    const gp::FileDescriptor* vdsrequests = SchemaFile("vdsrequests.proto");
    ASSERT_NE(vdsrequests, nullptr);
    const gp::FileDescriptor& file = *vdsrequests;
    const auto requests = qv::dov::ServerRequests();
    // This check has to be fatal: the loop below indexes the rows by message number and would read
    // past the end of a shorter table.
    ASSERT_EQ(static_cast<int>(requests.size()), file.message_type_count());

    int messages = 0;
    for (int i = 0; i < file.message_type_count(); ++i) {
        const gp::Descriptor& top = *file.message_type(i);
        const qv::dov::ServerRequest& row = requests[i];
        SCOPED_TRACE(top.full_name());
        EXPECT_EQ(top.full_name(), row.typeName) << "declaration order";
        std::vector<std::string> nested;
        for (int j = 0; j < top.nested_type_count(); ++j) {
            nested.push_back(top.nested_type(j)->name());
        }
        std::vector<std::string> expected;
        // The names are compared as ordered vectors, so a row's answer names must follow the
        // declaration order of the nested messages.
        for (std::string_view name : qv::dov::NestedAnswerNames(row.answers)) {
            expected.emplace_back(name);
        }
        EXPECT_EQ(nested, expected);
        // Counts the message itself plus its direct nested messages; one with two nested answers
        // adds 3.
        messages += 1 + top.nested_type_count();
    }
    EXPECT_EQ(messages, 168);
}

TEST(ServerRequestTable, CountsAndLookups) {
    int sent = 0;
    int withError = 0;
    for (const qv::dov::ServerRequest& row : qv::dov::ServerRequests()) {
        sent += row.sentByThisProgram ? 1 : 0;
        // The comparison binds tighter than ?: and the += comes last, so this adds 1 exactly for a
        // row whose answers equal ReplyOrError.
        withError += row.answers == qv::dov::RequestAnswers::ReplyOrError ? 1 : 0;
    }
    EXPECT_EQ(sent, 29);
    EXPECT_EQ(withError, 23);

    const qv::dov::ServerRequest* find = qv::dov::FindServerRequest("qv.dov.FindServerSharedMemory");
    ASSERT_NE(find, nullptr);
    EXPECT_TRUE(find->sentByThisProgram);
    EXPECT_EQ(qv::dov::NestedTypeName(*find, "Reply"), "qv.dov.FindServerSharedMemory.Reply");
    const qv::dov::ServerRequest* portable = qv::dov::FindServerRequest("qv.dov.GetPortableSharedMemoryConfiguration");
    ASSERT_NE(portable, nullptr);
    EXPECT_EQ(portable->answers, qv::dov::RequestAnswers::ReplyOrNotPortable);
    EXPECT_TRUE(portable->sentByThisProgram);  // the shared-memory accessor asks for a memory's configuration
    EXPECT_EQ(qv::dov::FindServerRequest("qv.dov.DeviceApplicationInfo")->answers, qv::dov::RequestAnswers::Record);

    // Nested answers and names without a package do not match a row.
    EXPECT_EQ(qv::dov::FindServerRequest("qv.dov.Ping.Reply"), nullptr);
    EXPECT_EQ(qv::dov::FindServerRequest("Ping"), nullptr);
    EXPECT_EQ(qv::dov::FindServerRequest("qv.dov.Error"), nullptr);
}

}  // namespace
