// Wire form of the server records (dov.proto), server events (vdsevents.proto), descriptions
// (descriptors.proto) and the shared-memory schemas (portablesharedmemoryconfiguration.proto,
// sharedmemorymanager.proto).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.pb.h"
#include "dov.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemorymanager.pb.h"
#include "vdsevents.pb.h"

namespace {

using namespace qvtest;

// Compares protobuf messages with hand-written hex bytes, in both directions. Four tables pair a
// message built through its setters with its expected bytes, marking it with WireCase::kIncomplete
// where a required field is left out, and four short tests hand these tables to ExpectWireCases.
// The later tests start from a default instance or from raw bytes and check presence, oneof
// selection and what is written back. Two helpers fill the fields that several cases share, so a
// change in either one alters the expected bytes of each case that calls it.
void FillDeviceInfo(qv::dov::DeviceInfo& m) {
    m.set_id(3);
    m.set_name("d");
    // Setting a proto2 field marks it present even when the value equals the default, so this line
    // yields 1A 00 in the output. Removing it would drop those two bytes.
    m.set_label("");
    m.set_type("T");
    m.set_flag_7(false);
    m.set_flag_8(false);
    // The ids have field numbers 11 and 12, hence the tags 58 and 60 (11 * 8 = 0x58). Numbers 9
    // and 10 are skipped, and UnknownFieldsSurvive relies on that gap for its unknown fields.
    m.set_application_id(5);
    m.set_shim_application_id(0);
}

void FillFlatSettings(qv::dov::TransmissionSettings& m) {
    m.set_value(0);
    m.set_flag(false);
    // The call alone selects the flat member of the oneof. The message has no content, but it is
    // still written as tag and zero length: 52 00, where 0x52 is field 10 with wire type 2.
    m.mutable_flat();
}

// To read an expected string, split each tag into field number * 8 + wire type, where type 0 is a
// varint and type 2 is a length followed by that many bytes. The heartbeat 0A 02 68 62 is thus
// field 1, length 2, "hb". The optional fourth member is given only for messages with a required
// field missing.
const std::vector<WireCase> kServerRecordCases = {
    {"error with an empty text", Build<qv::dov::Error>([](auto& m) { m.set_message(""); }), "0A 00"},
    {"error without its text", Build<qv::dov::Error>([](auto&) {}), "", WireCase::kIncomplete},
    {"empty", Build<qv::dov::Empty>([](auto&) {}), ""},
    {"device info without channels; defaults set explicitly are written", Build<qv::dov::DeviceInfo>(FillDeviceInfo),
     "08 03 12 01 64 1A 00 22 01 54 38 00 40 00 58 05 60 00"},
    {"device info with a producer channel", Build<qv::dov::DeviceInfo>([](auto& m) {
         FillDeviceInfo(m);
         // Added last but written in the middle: the list is field 5, so 2A 01 70 lands between
         // the type (22) and flag_7 (38). An empty list writes nothing, which is why the case
         // above has no 2A.
         m.add_producer_channels("p");
     }),
     "08 03 12 01 64 1A 00 22 01 54 2A 01 70 38 00 40 00 58 05 60 00"},
    {"device info with a negative id", Build<qv::dov::DeviceInfo>([](auto& m) {
         FillDeviceInfo(m);
         // Replaces the 3 set by the helper. A negative value of a plain integer field is
         // sign-extended to 64 bits before varint encoding, so it takes ten bytes: FE, eight times
         // FF, then 01. A zigzag-encoded type would give the single byte 03 instead, so this row
         // pins the field's type.
         m.set_id(-2);
     }),
     "08 FE FF FF FF FF FF FF FF FF 01 12 01 64 1A 00 22 01 54 38 00 40 00 58 05 60 00"},
    {"device info without flag_8", Build<qv::dov::DeviceInfo>([](auto& m) {
         FillDeviceInfo(m);
         // Clearing removes the presence of the field and not just its value, so 40 00 disappears
         // and a required field is missing. Setting it to false would have kept the message
         // complete.
         m.clear_flag_8();
     }),
     "08 03 12 01 64 1A 00 22 01 54 38 00 58 05 60 00", WireCase::kIncomplete},
    {"channel info with all eight fields", Build<qv::dov::ChannelInfo>([](auto& m) {
         m.set_id(1);
         m.set_name("n");
         m.set_label("");
         m.set_type("T");
         m.set_default_producer("");
         m.set_resizable(false);
         // The only true value among the three bools, so the expected 30 00 38 01 40 00 would show
         // a swap with a neighbouring field.
         m.set_user_visible(true);
         m.set_flag_8(false);
     }),
     "08 01 12 01 6E 1A 00 22 01 54 2A 00 30 00 38 01 40 00"},
    {"channel info without its bools", Build<qv::dov::ChannelInfo>([](auto& m) {
         m.set_id(1);
         m.set_name("n");
         m.set_label("");
         m.set_type("T");
         m.set_default_producer("");
     }),
     "08 01 12 01 6E 1A 00 22 01 54 2A 00", WireCase::kIncomplete},
    {"mapping with only the device", Build<qv::dov::DeviceAndChannel>([](auto& m) { m.set_device_name("d"); }),
     "0A 01 64", WireCase::kIncomplete},
    {"stat entry with an empty collection", Build<qv::dov::DeviceStatEntry>([](auto& m) {
         m.set_device_name("d");
         // Taking the mutable pointer creates the submessage, even though nothing is set in it. It
         // is then present and is written as 12 00.
         m.mutable_stats();
     }),
     "0A 01 64 12 00"},
    {"property info with empty common info", Build<qv::dov::DevicePropertyInfo>([](auto& m) {
         m.set_value(1);
         // As with the stats above, the access is what makes the submessage present, here too as
         // 12 00.
         m.mutable_common_info();
     }),
     "08 01 12 00"},
    {"heartbeat", Build<qv::dov::ServerHeartbeat>([](auto& m) { m.set_text("hb"); }), "0A 02 68 62"},
};

// The setters in these cases need not follow the wire order, because known fields are written by
// ascending field number. Registered and initialized events share one layout: name 1, label 2, id
// 3. The unregistered event has no label and carries its id as field 2.
const std::vector<WireCase> kServerEventCases = {
    {"device unregistered: field 1 first although the id is declared first",
     Build<qv::dov::DeviceUnregisteredEvent>([](auto& m) {
         m.set_device_id(7);
         m.set_device_name("dev");
     }),
     "0A 03 64 65 76 10 07"},
    {"device registered", Build<qv::dov::DeviceRegisteredEvent>([](auto& m) {
         m.set_device_id(3);
         m.set_device_name("a");
         m.set_device_label("b");
     }),
     "0A 01 61 12 01 62 18 03"},
    {"device initialized without its label", Build<qv::dov::DeviceInitializedEvent>([](auto& m) {
         // Without the label, the output jumps from field 1 (0A) straight to field 3 (18). The gap
         // makes the event incomplete.
         m.set_device_id(3);
         m.set_device_name("a");
     }),
     "0A 01 61 18 03", WireCase::kIncomplete},
    {"device event with an empty payload", Build<qv::dov::DeviceEvent>([](auto& m) {
         m.set_device_name("d");
         m.set_type_name("t");
         // An empty payload still counts as set and is written as 1A 00, which keeps the event
         // complete.
         m.set_data("");
     }),
     "0A 01 64 12 01 74 1A 00"},
    {"observer channel registered", Build<qv::dov::ChannelRegisteredEvent>([](auto& m) {
         m.set_device_name("d");
         m.set_channel_name("c");
         m.set_role(qv::ch::ChannelRole_Observer);
     }),
     "0A 01 64 12 01 63 18 01"},
    {"producer channel unregistered", Build<qv::dov::ChannelUnregisteredEvent>([](auto& m) {
         m.set_device_name("d");
         m.set_channel_name("c");
         // Producer has the value 0 and is written as 18 00 all the same. Leaving the role out
         // would give different bytes, so a reader can tell a producer from a missing role.
         m.set_role(qv::ch::ChannelRole_Producer);
     }),
     "0A 01 64 12 01 63 18 00"},
    {"mapping changed with only the channel",
     Build<qv::dov::ChannelMappingChangedEvent>([](auto& m) { m.set_channel_name("c"); }), "0A 01 63"},
    {"mapping changed, mapped to one device", Build<qv::dov::ChannelMappingChangedEvent>([](auto& m) {
         m.set_channel_name("c");
         // An empty string is a real element of a repeated field and is written as 12 00. The case
         // above adds no elements and so has neither 12 nor 1A in its bytes, yet it is complete,
         // since a repeated field can't be required.
         m.add_previous_device_names("");
         m.add_device_names("a");
     }),
     "0A 01 63 12 00 1A 01 61"},
    {"shared memory changed, not portable", Build<qv::dov::ServerSharedMemoryChangedEvent>([](auto& m) {
         m.set_name("m");
         m.set_size(64);
         m.set_resizable(true);
         m.set_not_portable(true);
     }),
     "0A 01 6D 10 40 18 01 20 01"},
    {"shared memory changed: a configuration set afterwards replaces not_portable",
     Build<qv::dov::ServerSharedMemoryChangedEvent>([](auto& m) {
         m.set_name("m");
         m.set_size(64);
         m.set_resizable(true);
         m.set_not_portable(true);
         // Touching the configuration switches the oneof and clears not_portable, so no 20 01
         // appears. Field 5 is written instead as 2A 0A, with a body of ten bytes: two for the
         // version (08 01), two for the transmission header (12 06) and six from FillFlatSettings.
         // A change to any inner field must also adjust both lengths.
         m.mutable_portable_configuration()->set_version(1);
         FillFlatSettings(*m.mutable_portable_configuration()->mutable_transmission());
     }),
     "0A 01 6D 10 40 18 01 2A 0A 08 01 12 06 08 00 10 00 52 00"},
    {"shared memory changed with a configuration lacking its version",
     Build<qv::dov::ServerSharedMemoryChangedEvent>([](auto& m) {
         m.set_name("m");
         m.set_size(64);
         m.set_resizable(true);
         // The event has its own required fields, but completeness is checked through nested
         // messages too, so the absent version makes the whole event incomplete. The body shrinks
         // from ten bytes to eight (2A 08).
         FillFlatSettings(*m.mutable_portable_configuration()->mutable_transmission());
     }),
     "0A 01 6D 10 40 18 01 2A 08 12 06 08 00 10 00 52 00", WireCase::kIncomplete},
    {"shared memory changed with neither member", Build<qv::dov::ServerSharedMemoryChangedEvent>([](auto& m) {
         // A oneof can't be required in proto2, so the event is complete with neither member
         // selected. A receiver has to handle that third state besides the two members.
         m.set_name("m");
         m.set_size(64);
         m.set_resizable(true);
     }),
     "0A 01 6D 10 40 18 01"},
    {"absolute data changed",
     Build<qv::dov::ChannelAbsoluteDataChangedEvent>([](auto& m) { m.mutable_channel_data()->set_channel_name("c"); }),
     "0A 03 0A 01 63"},
    {"device application registered with a description lacking its text",
     Build<qv::dov::DeviceApplicationRegisteredEvent>([](auto& m) {
         m.set_application_id(1);
         // The pointer refers to a submessage owned by m, so it must not be deleted or outlive m.
         // The body comes to 16 bytes (12 10): three each for name and label, then five varint
         // fields of two bytes. The text would be field 9. The empty text list does no harm,
         // because repeated fields are optional by nature.
         auto* d = m.mutable_description();
         d->set_name("a");
         d->set_label("b");
         d->set_flag_4(false);
         d->set_flag_5(false);
         d->set_flag_6(false);
         d->set_process_id(42);
         d->set_flag_8(false);
     }),
     "08 01 12 10 0A 01 61 12 01 62 20 00 28 00 30 00 38 2A 40 00", WireCase::kIncomplete},
    {"device application crashed", Build<qv::dov::DeviceApplicationCrashedEvent>([](auto& m) {
         m.set_application_id(4);
         m.set_reason("r");
     }),
     "08 04 12 01 72"},
    {"SDK application registered with a negative process id",
     Build<qv::dov::QVSDKApplicationRegisteredEvent>([](auto& m) {
         m.set_application_id(2);
         m.mutable_description()->set_name("a");
         // Repeated calls of mutable_description() return the same submessage, so the name set
         // above is kept. -1 takes ten varint bytes, nine times FF and then 01, which gives a body
         // of 3 + 1 + 10 = 14 bytes, the 0E after the tag 12.
         m.mutable_description()->set_process_id(-1);
     }),
     "08 02 12 0E 0A 01 61 10 FF FF FF FF FF FF FF FF FF 01"},
};

// The same setter names have other numbers here than in DeviceInfo: application_id is field 9 (48)
// and shim_application_id field 10 (50), against 11 and 12 there. Bytes of one message can't be
// used for the other.
const std::vector<WireCase> kDescriptionCases = {
    {"head-pose device of application 5: both ids written",
     Build<qv::descriptors::data::SparseDeviceDescription>([](auto& m) {
         m.set_name("h");
         m.set_label("h");
         m.set_type("Headpose");
         m.set_application_id(5);
         m.set_shim_application_id(0);
     }),
     "0A 01 68 12 01 68 1A 08 48 65 61 64 70 6F 73 65 48 05 50 00"},
    {"shim device of application 5", Build<qv::descriptors::data::SparseDeviceDescription>([](auto& m) {
         m.set_name("s");
         m.set_label("s");
         m.set_type("Shim");
         // The mirror image of the case above: 48 00 50 05 instead of 48 05 50 00. The two ids
         // differ only in their tags, so this pair of rows would catch them being swapped.
         m.set_application_id(0);
         m.set_shim_application_id(5);
     }),
     "0A 01 73 12 01 73 1A 04 53 68 69 6D 48 00 50 05"},
    {"channel description with empty texts and every field set",
     Build<qv::descriptors::data::ChannelDescription>([](auto& m) {
         m.set_name("");
         m.set_type("");
         m.set_default_producer("");
         m.set_resizable(false);
         m.set_user_visible(true);
         // The zero-valued role is set explicitly and ends the output as 30 00. The next case
         // leaves it out and is incomplete.
         m.set_role(qv::ch::ChannelRole_Producer);
     }),
     "0A 00 12 00 1A 00 20 00 28 01 30 00"},
    {"channel description without its role", Build<qv::descriptors::data::ChannelDescription>([](auto& m) {
         m.set_name("c");
         m.set_type("T");
         m.set_default_producer("undefined");
         m.set_resizable(false);
         m.set_user_visible(true);
     }),
     "0A 01 63 12 01 54 1A 09 75 6E 64 65 66 69 6E 65 64 20 00 28 01", WireCase::kIncomplete},
    {"device application description: text list one tag per element",
     Build<qv::descriptors::data::DeviceApplicationDescription>([](auto& m) {
         m.set_name("a");
         m.set_label("b");
         // Each element gets its own tag and length, giving 1A 01 78 and then 1A 00 for the empty
         // one. Strings can't be packed under one shared tag, and the order of the calls is the
         // order on the wire.
         m.add_text_list("x");
         m.add_text_list("");
         m.set_flag_4(true);
         m.set_flag_5(false);
         m.set_flag_6(false);
         m.set_process_id(42);
         m.set_flag_8(false);
         // Even empty, this field must be set: its 4A 00 is what the description in the device
         // application registered event lacks, and that event is incomplete for it.
         m.set_text("");
     }),
     "0A 01 61 12 01 62 1A 01 78 1A 00 20 01 28 00 30 00 38 2A 40 00 4A 00"},
};

const std::vector<WireCase> kSharedMemoryCases = {
    {"settings without a method", Build<qv::dov::TransmissionSettings>([](auto& m) {
         // Only value and flag are needed for complete settings; the choice of a method is a oneof
         // and may stay open.
         m.set_value(0);
         m.set_flag(false);
     }),
     "08 00 10 00"},
    {"settings with an empty flat method", Build<qv::dov::TransmissionSettings>(FillFlatSettings), "08 00 10 00 52 00"},
    {"settings with a delta method lacking its method", Build<qv::dov::TransmissionSettings>([](auto& m) {
         m.set_value(1);
         m.set_flag(true);
         // This selects delta but leaves its required method unset. The bytes 5A 00 have the same
         // shape as the flat 52 00, yet here the empty body makes the settings incomplete.
         m.mutable_delta();
     }),
     "08 01 10 01 5A 00", WireCase::kIncomplete},
    {"settings with delta variant 3", Build<qv::dov::TransmissionSettings>([](auto& m) {
         m.set_value(1);
         m.set_flag(true);
         m.mutable_delta()->set_method(qv::dov::TransmissionMethodDelta::Method_Variant3);
     }),
     "08 01 10 01 5A 02 08 03"},
    {"configuration without transmission",
     Build<qv::dov::PortableSharedMemoryConfiguration>([](auto& m) { m.set_version(1); }), "08 01",
     WireCase::kIncomplete},
    {"memory modified", Build<qv::dov::SharedMemoryModifiedEvent>([](auto& m) {
         m.set_name("m");
         m.set_generation(2);
         m.set_offset(0);
         // 1024 needs two varint bytes, lowest seven bits first: those are 0, written as 80 with
         // the continuation bit, and the remaining 1024 / 128 = 8 follows as 08.
         m.set_size(1024);
     }),
     "0A 01 6D 10 02 18 00 20 80 08"},
    {"memory modified at the largest generation", Build<qv::dov::SharedMemoryModifiedEvent>([](auto& m) {
         m.set_name("");
         // All 64 bits set take ten bytes, nine times FF and then 01. A generation cut to 32 bits
         // would end after five bytes, so this row guards the width of the field.
         m.set_generation(~0ull);
         m.set_offset(16);
         // 1008 is 7 * 128 + 112, hence F0 (112 plus the continuation bit) and 07.
         m.set_size(1008);
     }),
     "0A 00 10 FF FF FF FF FF FF FF FF FF 01 18 10 20 F0 07"},
    {"memory modified without its size", Build<qv::dov::SharedMemoryModifiedEvent>([](auto& m) {
         m.set_name("m");
         m.set_generation(2);
         m.set_offset(0);
     }),
     "0A 01 6D 10 02 18 00", WireCase::kIncomplete},
    {"manager heartbeat", Build<qv::dov::HeartbeatEvent>([](auto& m) { m.set_text(""); }), "0A 00"},
};

// A new case needs only a row in the table; the test bodies stay as they are.
TEST(ServerWire, RecordBytes) {
    ExpectWireCases(kServerRecordCases);
}

TEST(ServerWire, EventBytes) {
    ExpectWireCases(kServerEventCases);
}

TEST(ServerWire, DescriptionBytes) {
    ExpectWireCases(kDescriptionCases);
}

TEST(ServerWire, SharedMemoryBytes) {
    ExpectWireCases(kSharedMemoryCases);
}

// Type names, and what zero bytes parse into: only the messages without required fields are complete then.
TEST(ServerWire, TypeNamesAndEmptyPayloads) {
    struct Row {
        // default_instance() returns an immutable object that lives as long as the program, so a
        // reference to it can be kept in the table. Through the base class, one loop can serve
        // unrelated message types.
        const MessageLite& prototype;
        const char* typeName;
        bool emptyIsComplete;
    };
    // Only Empty and TransmissionMethodFlat have true here. Adding a required field to either, or
    // making the last required field of another message optional, means changing its row.
    const Row rows[] = {
        {qv::dov::Error::default_instance(), "qv.dov.Error", false},
        {qv::dov::Empty::default_instance(), "qv.dov.Empty", true},
        {qv::dov::DeviceInfo::default_instance(), "qv.dov.DeviceInfo", false},
        {qv::dov::ChannelInfo::default_instance(), "qv.dov.ChannelInfo", false},
        {qv::dov::DeviceAndChannel::default_instance(), "qv.dov.DeviceAndChannel", false},
        {qv::dov::ServerHeartbeat::default_instance(), "qv.dov.ServerHeartbeat", false},
        {qv::dov::DeviceStatEntry::default_instance(), "qv.dov.DeviceStatEntry", false},
        {qv::dov::DevicePropertyInfo::default_instance(), "qv.dov.DevicePropertyInfo", false},
        {qv::dov::ServerStartedEvent::default_instance(), "qv.dov.ServerStartedEvent", false},
        {qv::dov::ServerStoppingEvent::default_instance(), "qv.dov.ServerStoppingEvent", false},
        {qv::dov::DeviceRegisteredEvent::default_instance(), "qv.dov.DeviceRegisteredEvent", false},
        {qv::dov::DeviceInitializedEvent::default_instance(), "qv.dov.DeviceInitializedEvent", false},
        {qv::dov::DeviceUnregisteredEvent::default_instance(), "qv.dov.DeviceUnregisteredEvent", false},
        {qv::dov::DeviceEvent::default_instance(), "qv.dov.DeviceEvent", false},
        {qv::dov::ChannelRegisteredEvent::default_instance(), "qv.dov.ChannelRegisteredEvent", false},
        {qv::dov::ChannelUnregisteredEvent::default_instance(), "qv.dov.ChannelUnregisteredEvent", false},
        {qv::dov::ChannelMappingChangedEvent::default_instance(), "qv.dov.ChannelMappingChangedEvent", false},
        {qv::dov::ServerSharedMemoryCreatedEvent::default_instance(), "qv.dov.ServerSharedMemoryCreatedEvent", false},
        {qv::dov::ServerSharedMemoryChangedEvent::default_instance(), "qv.dov.ServerSharedMemoryChangedEvent", false},
        {qv::dov::ServerSharedMemoryDeletedEvent::default_instance(), "qv.dov.ServerSharedMemoryDeletedEvent", false},
        {qv::dov::HelloEvent::default_instance(), "qv.dov.HelloEvent", false},
        {qv::dov::ChannelAbsoluteDataChangedEvent::default_instance(), "qv.dov.ChannelAbsoluteDataChangedEvent", false},
        {qv::dov::DeviceApplicationRegisteredEvent::default_instance(), "qv.dov.DeviceApplicationRegisteredEvent",
         false},
        {qv::dov::DeviceApplicationStartedEvent::default_instance(), "qv.dov.DeviceApplicationStartedEvent", false},
        {qv::dov::DeviceApplicationUnregisteredEvent::default_instance(), "qv.dov.DeviceApplicationUnregisteredEvent",
         false},
        {qv::dov::DeviceApplicationCrashedEvent::default_instance(), "qv.dov.DeviceApplicationCrashedEvent", false},
        {qv::dov::QVSDKApplicationRegisteredEvent::default_instance(), "qv.dov.QVSDKApplicationRegisteredEvent", false},
        {qv::dov::QVSDKApplicationUnregisteredEvent::default_instance(), "qv.dov.QVSDKApplicationUnregisteredEvent",
         false},
        {qv::descriptors::data::SparseDeviceDescription::default_instance(),
         "qv.descriptors.data.SparseDeviceDescription", false},
        {qv::descriptors::data::ChannelDescription::default_instance(), "qv.descriptors.data.ChannelDescription",
         false},
        {qv::descriptors::data::DeviceApplicationDescription::default_instance(),
         "qv.descriptors.data.DeviceApplicationDescription", false},
        {qv::descriptors::data::QVSDKApplicationDescription::default_instance(),
         "qv.descriptors.data.QVSDKApplicationDescription", false},
        {qv::dov::TransmissionMethodFlat::default_instance(), "qv.dov.TransmissionMethodFlat", true},
        {qv::dov::TransmissionMethodDelta::default_instance(), "qv.dov.TransmissionMethodDelta", false},
        {qv::dov::TransmissionSettings::default_instance(), "qv.dov.TransmissionSettings", false},
        {qv::dov::PortableSharedMemoryConfiguration::default_instance(), "qv.dov.PortableSharedMemoryConfiguration",
         false},
        {qv::dov::HeartbeatEvent::default_instance(), "qv.dov.HeartbeatEvent", false},
        {qv::dov::SharedMemoryModifiedEvent::default_instance(), "qv.dov.SharedMemoryModifiedEvent", false},
    };
    for (const Row& row : rows) {
        // Adds the type name to failures within this iteration; without it, a failed check in the
        // loop would not tell which row it came from.
        SCOPED_TRACE(row.typeName);
        EXPECT_EQ(row.prototype.GetTypeName(), row.typeName);
        // New() creates an empty object of the prototype's actual type on the heap and hands
        // ownership to the caller, hence the unique_ptr.
        std::unique_ptr<MessageLite> m(row.prototype.New());
        // The partial variant is needed because the ordinary parse reports failure when required
        // fields are missing, which would stop the test at its first row.
        ASSERT_TRUE(m->ParsePartialFromString(""));
        EXPECT_EQ(m->IsInitialized(), row.emptyIsComplete);
    }
}

// The parser applies fields in the order they arrive, and each oneof member it meets discards the
// one before. The three blocks cover both orders of flat and delta and a pair in which the later
// member has the lower field number.
TEST(ServerWire, OneofLastMemberWins) {
    {
        auto m = ParsePartialHex<qv::dov::TransmissionSettings>("08 00 10 00 52 00 5A 02 08 02");
        EXPECT_EQ(m.transmission_method_case(), qv::dov::TransmissionSettings::kDelta);
        EXPECT_EQ(m.delta().method(), qv::dov::TransmissionMethodDelta::Method_Variant2);
        EXPECT_TRUE(m.IsInitialized());
        // The flat member is dropped entirely and not kept as an unknown field, so 52 00 must be
        // missing from the rewritten bytes.
        EXPECT_EQ(WireHex(m), CanonicalHex("08 00 10 00 5A 02 08 02"));
    }
    {
        auto m = ParsePartialHex<qv::dov::TransmissionSettings>("08 00 10 00 5A 00 52 00");
        EXPECT_EQ(m.transmission_method_case(), qv::dov::TransmissionSettings::kFlat);
        EXPECT_TRUE(m.IsInitialized());  // the incomplete delta is gone with its member
    }
    {
        // The configuration (field 5) arrives first and not_portable (field 4) second. Position in
        // the input decides and not the field number, so not_portable wins and the whole 2A 0A
        // record, twelve bytes with its header, is gone after rewriting.
        auto m = ParsePartialHex<qv::dov::ServerSharedMemoryChangedEvent>(
            "0A 01 6D 10 40 18 01 2A 0A 08 01 12 06 08 00 10 00 52 00 20 01");
        EXPECT_EQ(m.portability_case(), qv::dov::ServerSharedMemoryChangedEvent::kNotPortable);
        EXPECT_EQ(WireHex(m), CanonicalHex("0A 01 6D 10 40 18 01 20 01"));
    }
}

// A fresh delta reads its first method, yet is incomplete until the method is set.
TEST(ServerWire, EnumerationsWithoutZero) {
    qv::dov::TransmissionMethodDelta delta;
    // An unset proto2 enumeration without a declared default reads as its first listed value. The
    // getter alone therefore can't show whether a method was received; that takes the presence
    // check or IsInitialized().
    EXPECT_EQ(delta.method(), qv::dov::TransmissionMethodDelta::Method_Variant1);
    EXPECT_FALSE(delta.IsInitialized());
    // These checks mark the limits the parser applies: a number that is not valid is not stored in
    // the field. The rows for delta methods 0 and 4 in UnknownFieldsSurvive show the result.
    EXPECT_FALSE(qv::dov::TransmissionMethodDelta::Method_IsValid(0));
    EXPECT_TRUE(qv::dov::TransmissionMethodDelta::Method_IsValid(3));
    EXPECT_FALSE(qv::dov::TransmissionMethodDelta::Method_IsValid(4));
    // Roles do include zero: Producer is 0 and Observer is 1, so 2 is the first number past the
    // end.
    EXPECT_FALSE(qv::ch::ChannelRole_IsValid(2));
}

// Unknown field numbers and out-of-range enumeration values are kept and written back after the known fields.
TEST(ServerWire, UnknownFieldsSurvive) {
    struct Row {
        const char* name;
        const MessageLite& prototype;
        const char* in;
        const char* out;
        bool initialized;
    };
    // In the first row, 48 01 and 52 01 78 stand before 58 05 in the input and move behind 60 00
    // in the output, keeping their own order. An out-of-range enumeration value goes the same way,
    // and its field counts as unset. That is why the role and delta rows expect an incomplete
    // message although the number is written back, while the rows with merely unknown field
    // numbers stay complete.
    const Row rows[] = {
        {"device info fields 9 and 10", qv::dov::DeviceInfo::default_instance(),
         "08 03 12 01 64 1A 00 22 01 54 38 00 40 00 48 01 52 01 78 58 05 60 00",
         "08 03 12 01 64 1A 00 22 01 54 38 00 40 00 58 05 60 00 48 01 52 01 78", true},
        {"sparse-device description fields 4 and 8", qv::descriptors::data::SparseDeviceDescription::default_instance(),
         "0A 01 68 22 01 78 12 01 68 1A 01 48 40 01 48 05 50 00",
         "0A 01 68 12 01 68 1A 01 48 48 05 50 00 22 01 78 40 01", true},
        {"channel registered with role 2", qv::dov::ChannelRegisteredEvent::default_instance(),
         "18 02 0A 01 64 12 01 63", "0A 01 64 12 01 63 18 02", false},
        {"channel description with role 5", qv::descriptors::data::ChannelDescription::default_instance(),
         "0A 00 12 00 1A 00 20 00 28 01 30 05", "0A 00 12 00 1A 00 20 00 28 01 30 05", false},
        {"delta method 4", qv::dov::TransmissionMethodDelta::default_instance(), "08 04", "08 04", false},
        {"delta method 0", qv::dov::TransmissionMethodDelta::default_instance(), "08 00", "08 00", false},
        {"heartbeat with a fixed32 field 2", qv::dov::ServerHeartbeat::default_instance(), "15 01 02 03 04 0A 00",
         "0A 00 15 01 02 03 04", true},
        {"memory modified with a string field 7", qv::dov::SharedMemoryModifiedEvent::default_instance(),
         "0A 01 6D 3A 01 7A 10 02 18 00 20 00", "0A 01 6D 10 02 18 00 20 00 3A 01 7A", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<MessageLite> m(row.prototype.New());
        // Partial parsing again, because the rows with bad enumeration values lack a required
        // field once parsed. A failure here ends the test, so later rows are not reached.
        ASSERT_TRUE(m->ParsePartialFromString(FromHex(row.in)));
        EXPECT_EQ(m->IsInitialized(), row.initialized);
        EXPECT_EQ(WireHex(*m), CanonicalHex(row.out));
    }
    // The loop sees messages only through MessageLite, which has no field accessors, so the
    // concrete type is parsed once more. It shows that the role is absent to a caller even though
    // 18 02 survives in the rewritten bytes.
    auto registered = ParsePartialHex<qv::dov::ChannelRegisteredEvent>("0A 01 64 12 01 63 18 02");
    EXPECT_FALSE(registered.has_role());
}

}  // namespace
