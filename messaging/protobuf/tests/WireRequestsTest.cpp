// Wire form of the server requests and their nested answers (vdsrequests.proto).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/protobuf/tests/WireTestUtil.h"
#include "vdsrequests.pb.h"

namespace {

using namespace qvtest;
using namespace qv::dov;

// Builds the smallest flat configuration used here, ten bytes: 08 01 for the version, then 12 06
// with the six-byte transmission 08 00 10 00 52 00. Cases that embed it rely on that length, 0A.
void FillFlatConfiguration(PortableSharedMemoryConfiguration& c) {
    c.set_version(1);
    c.mutable_transmission()->set_value(0);
    c.mutable_transmission()->set_flag(false);
    // Called for its side effect: asking for the mutable submessage marks it as present, which
    // writes 52 00 even though nothing is set inside it.
    c.mutable_transmission()->mutable_flat();
}

// Sets fields 1 to 6 to zero, false or empty so that each is present and takes two bytes. The
// setters are needed although the values equal the defaults: a reply with only found set is
// incomplete. Neither member of the portability oneof is touched, so callers add one afterwards.
void FillFoundNothing(FindServerSharedMemory::Reply& m) {
    m.set_found(false);
    m.set_memory_name("");
    m.set_generation_name("");
    m.set_mutex_name("");
    m.set_size(0);
    m.set_resizable(false);
}

// A complete device application description of 18 bytes.
void FillApplicationDescription(qv::descriptors::data::DeviceApplicationDescription& d) {
    // The sum is 3 + 3 for the two one-letter names, 2 for each of the three flags, and 2 each for
    // process id, flag_8 and the empty text. That gives 18, the length byte 12 hex in the cases
    // that nest it; changing a value here changes those bytes too.
    d.set_name("a");
    d.set_label("b");
    d.set_flag_4(false);
    d.set_flag_5(false);
    d.set_flag_6(false);
    d.set_process_id(42);
    d.set_flag_8(false);
    d.set_text("");
}

// Each row holds a case name, the built message and the expected bytes; kIncomplete marks messages
// that lack a required field somewhere. A negative int32 such as major -1 is sign-extended to 64
// bits before encoding and so takes ten value bytes.
const std::vector<WireCase> kControlCases = {
    {"ping", Build<Ping>([](auto&) {}), ""},
    {"ping reply", Build<Ping::Reply>([](auto&) {}), ""},
    {"kill server", Build<KillServer>([](auto&) {}), ""},
    {"version 1.2", Build<GetVersion::Reply>([](auto& m) {
         // Patch and build are left unset and leave no bytes, yet the message is complete.
         m.set_major(1);
         m.set_minor(2);
     }),
     "08 01 10 02"},
    {"version without major", Build<GetVersion::Reply>([](auto& m) {
         // Three of the four numbers are present, but major is required, so the message is
         // incomplete. Its bytes start at field 2 because an unset field leaves no placeholder.
         m.set_minor(2);
         m.set_patch(3);
         m.set_build(4);
     }),
     "10 02 18 03 20 04", WireCase::kIncomplete},
    {"protocol without its minimum", Build<GetProtocolVersion::Reply>([](auto& m) { m.set_protocol(5); }), "08 05",
     WireCase::kIncomplete},
    {"compatibility version with nothing set", Build<SetQVSDKCompatibilityVersion>([](auto&) {}), ""},
    {"compatibility version with a negative major",
     Build<GetQVSDKCompatibilityVersion::Reply>([](auto& m) { m.set_major(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
    {"log parameters keep empty strings and their order", Build<SetLogParameters>([](auto& m) {
         // Each element gets its own tag and length, so an empty string still appears as 0A 00.
         // Dropping empty elements would shift the position of those that follow.
         m.add_parameters("");
         m.add_parameters("a");
         m.add_parameters("");
     }),
     "0A 00 0A 01 61 0A 00"},
    {"data path", Build<GetDataPath::Reply>([](auto& m) { m.set_path("/"); }), "0A 01 2F"},
};

// Required and optional differ per message even for fields of the same name: flag is required in
// GetDeviceRequestReplyAddress, but GetChannelsOfType is complete without it. An incomplete
// element in a repeated field, as in the channel infos, makes the whole reply incomplete.
const std::vector<WireCase> kLookupCases = {
    {"request/reply address of A", Build<GetDeviceRequestReplyAddress>([](auto& m) {
         m.set_device_name("A");
         m.set_flag(false);
     }),
     "0A 01 41 10 00"},
    {"request/reply address of A with an empty client identity", Build<GetDeviceRequestReplyAddress>([](auto& m) {
         // Differs from the case before only in presence: an identity set to the empty string adds
         // 1A 00, while an unset one adds nothing, so a reader can tell the two apart.
         m.set_device_name("A");
         m.set_flag(false);
         m.set_client_identity("");
     }),
     "0A 01 41 10 00 1A 00"},
    {"request/reply address without flag", Build<GetDeviceRequestReplyAddress>([](auto& m) { m.set_device_name("A"); }),
     "0A 01 41", WireCase::kIncomplete},
    {"address reply without address", Build<GetServerEventAddress::Reply>([](auto&) {}), "", WireCase::kIncomplete},
    {"listener address without device id", Build<CreateServerDataEventListenerAddress>([](auto&) {}), ""},
    {"listener address for device 3", Build<CreateServerDataEventListenerAddress>([](auto& m) { m.set_device_id(3); }),
     "08 03"},
    {"listener address for device -1 (int32, not zigzag)",
     Build<CreateServerDataEventListenerAddress>([](auto& m) { m.set_device_id(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"channels of a type without flag", Build<GetChannelsOfType>([](auto& m) { m.set_type("T"); }), "0A 01 54"},
    {"devices of a type without type", Build<GetDevicesOfType>([](auto&) {}), "", WireCase::kIncomplete},
    {"devices of a type: A and B", Build<GetDevicesOfType::Reply>([](auto& m) {
         // Strings have no packed form, so each name repeats the tag 0A, followed by its own
         // length.
         m.add_device_names("A");
         m.add_device_names("B");
     }),
     "0A 01 41 0A 01 42"},
    {"device info without device name", Build<GetDeviceInfo>([](auto&) {}), "", WireCase::kIncomplete},
    {"device info error without message", Build<GetDeviceInfo::Error>([](auto&) {}), "", WireCase::kIncomplete},
    {"channel infos holding an incomplete record",
     Build<GetChannelInfos::Reply>([](auto& m) { m.add_infos()->set_id(1); }), "0A 02 08 01", WireCase::kIncomplete},
    {"channel infos, none", Build<GetChannelInfos::Reply>([](auto&) {}), ""},
    {"property info error without message", Build<GetDevicePropertyInfo::Error>([](auto&) {}), "",
     WireCase::kIncomplete},
};

const std::vector<WireCase> kDeviceCases = {
    {"register a head-pose device", Build<RegisterSparseDevice>([](auto& m) {
         // The description takes 3 + 3 + 3 bytes for the strings and 2 + 2 for the ids, 13 in all,
         // hence 0A 0D. The ids are fields 9 and 10 with tags 48 and 50, and the shim id is
         // written although it is 0.
         auto* d = m.mutable_description();
         d->set_name("h");
         d->set_label("h");
         d->set_type("H");
         d->set_application_id(5);
         d->set_shim_application_id(0);
         m.set_request_reply_address("a");
     }),
     "0A 0D 0A 01 68 12 01 68 1A 01 48 48 05 50 00 12 01 61"},
    {"register with a description lacking its shim id", Build<RegisterSparseDevice>([](auto& m) {
         // Without the shim id the description shrinks by two bytes to 0B. The outer message has
         // all its own fields, yet it is incomplete because the check descends into submessages.
         auto* d = m.mutable_description();
         d->set_name("h");
         d->set_label("h");
         d->set_type("H");
         d->set_application_id(5);
         m.set_request_reply_address("a");
     }),
     "0A 0B 0A 01 68 12 01 68 1A 01 48 48 05 12 01 61", WireCase::kIncomplete},
    {"registration refused (id 0)", Build<RegisterSparseDevice::Reply>([](auto& m) {
         // Id 0 and false are set explicitly and therefore written. An empty payload would mean
         // that the fields are missing, not that they are zero.
         m.set_device_id(0);
         m.set_automatic_stats_collection(false);
     }),
     "08 00 10 00"},
    {"register no channels", Build<RegisterSparseDeviceChannels>([](auto& m) { m.set_device_id(4); }), "08 04"},
    {"register one channel with automatic mapping", Build<RegisterSparseDeviceChannels>([](auto& m) {
         // The channel takes 3 + 3 bytes for name and type and 2 for each of the other four
         // fields, 14 in all, so its header is 12 0E. Output follows field numbers, which is why
         // the automatic mapping flag, field 3, comes last as 18 01.
         m.set_device_id(4);
         auto* c = m.add_channels();
         c->set_name("c");
         c->set_type("T");
         c->set_default_producer("");
         c->set_resizable(false);
         c->set_user_visible(true);
         c->set_role(qv::ch::ChannelRole_Observer);
         m.set_automap_producer_channels(true);
     }),
     "08 04 12 0E 0A 01 63 12 01 54 1A 00 20 00 28 01 30 01 18 01"},
    {"channel ids 7, 8, 9 one tag each", Build<RegisterSparseDeviceChannels::Reply>([](auto& m) {
         // Tag and value look alike in the middle pair: in 08 07 08 08 08 09 the third byte is the
         // tag of field 1 and the fourth is the id 8.
         m.add_channel_ids(7);
         m.add_channel_ids(8);
         m.add_channel_ids(9);
     }),
     "08 07 08 08 08 09"},
    {"unregister a channel", Build<UnregisterSparseDeviceChannels>([](auto& m) {
         m.set_device_id(1);
         m.add_channel_ids(2);
     }),
     "08 01 10 02"},
    {"stats update with empty statistics", Build<SparseDeviceStatsUpdate>([](auto& m) {
         // The call alone makes stats present and writes 1A 00. An empty statistics message is
         // complete, so the update is too.
         m.set_device_id(1);
         m.set_device_name("d");
         m.mutable_stats();
     }),
     "08 01 12 01 64 1A 00"},
    {"stats error without message", Build<SparseDeviceStatsUpdate::Error>([](auto&) {}), "", WireCase::kIncomplete},
    {"device event with an empty payload", Build<SendSparseDeviceEvent>([](auto& m) {
         m.set_device_id(1);
         m.set_type_name("t");
         m.set_data("");
     }),
     "08 01 12 01 74 1A 00"},
    {"unregister device", Build<UnregisterSparseDevice>([](auto& m) {
         // The lowest seven bits of -3 are 7D, and the continuation bit turns them into FD. The
         // sign bits then fill the remaining bytes up to the tenth, 01.
         m.set_device_id(-3);
         m.set_device_name("d");
     }),
     "08 FD FF FF FF FF FF FF FF FF 01 12 01 64"},
    {"device stats without names", Build<GetDeviceStats>([](auto&) {}), ""},
    {"automatic stats without enable", Build<EnableAutomaticStatsCollection>([](auto&) {}), "", WireCase::kIncomplete},
};

const std::vector<WireCase> kSharedMemoryCases = {
    {"create 1000 resizable bytes", Build<CreateServerSharedMemory>([](auto& m) {
         // 1000 is 7 * 128 + 104. The low part 104 is 68 hex, which becomes E8 with the
         // continuation bit, and 07 follows.
         m.set_name("m");
         m.set_size(1000);
         m.set_resizable(true);
     }),
     "0A 01 6D 10 E8 07 18 01"},
    {"not found still carries fields 2 to 6", Build<FindServerSharedMemory::Reply>(FillFoundNothing),
     "08 00 12 00 1A 00 22 00 28 00 30 00"},
    {"not found without its names", Build<FindServerSharedMemory::Reply>([](auto& m) { m.set_found(false); }), "08 00",
     WireCase::kIncomplete},
    {"found, not portable", Build<FindServerSharedMemory::Reply>([](auto& m) {
         // The common fields come from the helper, and the case then picks the oneof member.
         // not_portable is field 7, so it appears as 38 01 after the twelve common bytes.
         FillFoundNothing(m);
         m.set_not_portable(true);
     }),
     "08 00 12 00 1A 00 22 00 28 00 30 00 38 01"},
    {"found, portable", Build<FindServerSharedMemory::Reply>([](auto& m) {
         // The other oneof member is field 8 with tag 42, followed by the ten bytes the helper
         // builds. Setting it would clear not_portable if that had been set before.
         FillFoundNothing(m);
         FillFlatConfiguration(*m.mutable_portable_configuration());
     }),
     "08 00 12 00 1A 00 22 00 28 00 30 00 42 0A 08 01 12 06 08 00 10 00 52 00"},
    {"found with a configuration lacking its version", Build<FindServerSharedMemory::Reply>([](auto& m) {
         FillFoundNothing(m);
         FillFlatConfiguration(*m.mutable_portable_configuration());
         // Clearing removes presence, not just the value, so the two bytes 08 01 vanish and the
         // length drops from 0A to 08. Setting the version to 0 would keep the message complete.
         m.mutable_portable_configuration()->clear_version();
     }),
     "08 00 12 00 1A 00 22 00 28 00 30 00 42 08 12 06 08 00 10 00 52 00", WireCase::kIncomplete},
    {"configuration reply without configuration", Build<GetPortableSharedMemoryConfiguration::Reply>([](auto&) {}), "",
     WireCase::kIncomplete},
    {"not portable", Build<GetPortableSharedMemoryConfiguration::NotPortable>([](auto&) {}), ""},
    {"delete reply", Build<DeleteServerSharedMemory::Reply>([](auto&) {}), ""},
};

const std::vector<WireCase> kChannelMappingCases = {
    {"absolute data with flag: fields 1 and 4", Build<SetAbsoluteChannelData>([](auto& m) {
         // The flag is field 4, so its tag is 20 and directly follows the data. Fields 2 and 3 are
         // not part of the schema; the unknown-field test further down relies on that gap.
         m.mutable_data()->set_channel_name("c");
         m.set_flag(true);
     }),
     "0A 03 0A 01 63 20 01"},
    {"absolute data without channel name", Build<SetAbsoluteChannelData>([](auto& m) { m.mutable_data(); }), "0A 00",
     WireCase::kIncomplete},
    {"add no mappings", Build<AddChannelMappings>([](auto&) {}), ""},
    {"mapping error listing a half mapping",
     Build<AddChannelMappings::Error>([](auto& m) { m.add_mappings()->set_device_name("d"); }), "0A 03 0A 01 64",
     WireCase::kIncomplete},
    {"mappings and other mappings", Build<GetChannelMappings::Reply>([](auto& m) {
         // The first mapping has two one-letter names and takes six bytes. The other has two empty
         // names and takes four, 0A 00 12 00, because names set to the empty string still count as
         // present.
         auto* a = m.add_mappings();
         a->set_device_name("d");
         a->set_channel_name("c");
         auto* b = m.add_other_mappings();
         b->set_device_name("");
         b->set_channel_name("");
     }),
     "0A 06 0A 01 64 12 01 63 12 04 0A 00 12 00"},
};

const std::vector<WireCase> kPruneAndRemoteCases = {
    {"map port 0, reverse false", Build<MapRemotePort>([](auto& m) {
         // Port 0 and reverse false are ordinary values that must be set and are written. The next
         // case leaves out reverse and is incomplete, so an absent flag is not accepted as false.
         m.set_port(0);
         m.set_reverse(false);
     }),
     "08 00 10 00"},
    {"map port without reverse", Build<MapRemotePort>([](auto& m) { m.set_port(0); }), "08 00", WireCase::kIncomplete},
    {"prune the empty name", Build<PruneDevice>([](auto& m) { m.set_device_name(""); }), "0A 00"},
    {"prune settings with only timeout", Build<GetDevicePruneSettings::Reply>([](auto& m) { m.set_timeout(5); }),
     "08 05", WireCase::kIncomplete},
    {"connect without port", Build<ConnectRemoteDevice>([](auto& m) { m.set_serial("s"); }), "0A 01 73",
     WireCase::kIncomplete},
};

const std::vector<WireCase> kRecordingCases = {
    {"recording statuses one tag each", Build<GetRecordingStatus::Reply>([](auto& m) {
         // Enumeration values are plain varints with the tag repeated, so states 1 and 5 become 10
         // 01 10 05. The packed form would be 12 02 01 05.
         m.add_device_names("a");
         m.add_statuses(GetRecordingStatus::RecordingStatus_State1);
         m.add_statuses(GetRecordingStatus::RecordingStatus_State5);
     }),
     "0A 01 61 10 01 10 05"},
    {"start recording without archive", Build<StartRecording>([](auto& m) { m.set_recording_device_name(""); }),
     "12 00", WireCase::kIncomplete},
    {"start recording without device", Build<StartRecording>([](auto& m) { m.set_archive_path("p"); }), "0A 01 70"},
    {"loaded archive with an empty timestamp", Build<LoadPlaybackArchive::Reply>([](auto& m) {
         // The timestamp is present but has no value, which gives 1A 00. That value is required,
         // so this submessage alone makes the reply incomplete; the other three fields are set.
         m.set_playback_device_name("");
         m.set_archive_path("");
         m.mutable_timestamp();
         m.set_success(true);
     }),
     "0A 00 12 00 1A 00 20 01", WireCase::kIncomplete},
    {"loaded archive at time 0", Build<LoadPlaybackArchive::Reply>([](auto& m) {
         // Time 0 is a real value: it adds 08 00 inside the timestamp and completes the message,
         // unlike the empty timestamp in the previous case.
         m.set_playback_device_name("");
         m.set_archive_path("");
         m.mutable_timestamp()->set_value(0);
         m.set_success(true);
     }),
     "0A 00 12 00 1A 02 08 00 20 01"},
    {"playback stopped, unsuccessfully", Build<StopPlayback::Reply>([](auto& m) { m.set_success(false); }), "08 00"},
    {"playback stopped without success", Build<StopPlayback::Reply>([](auto&) {}), "", WireCase::kIncomplete},
    {"recording stopped, no recordings", Build<StopRecording::Reply>([](auto&) {}), ""},
    {"start recording reply", Build<StartRecording::Reply>([](auto&) {}), ""},
};

const std::vector<WireCase> kApplicationCases = {
    {"register with a process id above 2^31", Build<RegisterDeviceApplication>([](auto& m) {
         // The number needs 32 bits and gives five varint bytes: 81 carries the lowest bit and the
         // final 08 is 8 * 2^28 = 2^31. Passed through a signed 32-bit type it would turn negative
         // and grow to ten bytes.
         m.set_name("a");
         m.set_label("b");
         m.set_process_id(0x80000001ll);
     }),
     "0A 01 61 12 01 62 18 81 80 80 80 08"},
    {"register without label", Build<RegisterDeviceApplication>([](auto& m) {
         m.set_name("a");
         m.set_process_id(1);
     }),
     "0A 01 61 18 01", WireCase::kIncomplete},
    {"registration refused (id 0)", Build<RegisterDeviceApplication::Reply>([](auto& m) { m.set_application_id(0); }),
     "08 00"},
    {"launch without arguments", Build<LaunchDeviceApplication>([](auto& m) {
         m.set_app_name("a");
         m.set_option(false);
     }),
     "0A 01 61 18 00"},
    {"launch without option", Build<LaunchDeviceApplication>([](auto& m) { m.set_app_name("a"); }), "0A 01 61",
     WireCase::kIncomplete},
    {"launched with a negative process id",
     Build<LaunchDeviceApplication::Reply>([](auto& m) { m.set_process_id(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
    {"device application record, ids one tag each", Build<DeviceApplicationInfo>([](auto& m) {
         // The nested description has 18 bytes, 12 hex, so the record shows 12 12: first the tag
         // of field 2, then the length. Each device id follows with its own tag 20.
         m.set_application_id(1);
         FillApplicationDescription(*m.mutable_description());
         m.set_initialized(true);
         m.add_device_ids(7);
         m.add_device_ids(8);
         m.add_device_ids(9);
     }),
     "08 01 12 12 0A 01 61 12 01 62 20 00 28 00 30 00 38 2A 40 00 4A 00 18 01 20 07 20 08 20 09"},
    {"device application list holding a record without description text",
     Build<GetDeviceApplicationInfos::Reply>([](auto& m) {
         // Clearing the text takes 4A 00 away, so the description has 16 bytes, 10 hex. With the
         // id, the description's two header bytes and the flag, the record has 2 + 2 + 16 + 2 = 22
         // bytes, 16 hex. The gap two levels down makes the whole list incomplete.
         auto* info = m.add_infos();
         info->set_application_id(1);
         FillApplicationDescription(*info->mutable_description());
         info->mutable_description()->clear_text();
         info->set_initialized(false);
     }),
     "0A 16 08 01 12 10 0A 01 61 12 01 62 20 00 28 00 30 00 38 2A 40 00 18 00", WireCase::kIncomplete},
    {"SDK application record, ids one tag each", Build<QVSDKApplicationInfo>([](auto& m) {
         // Unlike the device application record, this one has no initialized flag in the built
         // message, and its device ids are field 3, tag 18.
         m.set_application_id(1);
         m.mutable_description()->set_name("a");
         m.mutable_description()->set_process_id(1);
         m.add_device_ids(7);
         m.add_device_ids(8);
         m.add_device_ids(9);
     }),
     "08 01 12 05 0A 01 61 10 01 18 07 18 08 18 09"},
    {"SDK registration with a process id of 2^63", Build<RegisterQVSDKApplication>([](auto& m) {
         m.set_name("a");
         // The ull suffix is needed, since shifting a plain int by 63 is undefined. Nine bytes of
         // 80 carry 63 zero bits, and the tenth, 01, supplies the top bit.
         m.set_process_id(1ull << 63);
     }),
     "0A 01 61 10 80 80 80 80 80 80 80 80 80 01"},
    {"SDK registration without process id", Build<RegisterQVSDKApplication>([](auto& m) { m.set_name("a"); }),
     "0A 01 61", WireCase::kIncomplete},
    {"no available applications", Build<GetAvailableDeviceApplications::Reply>([](auto&) {}), ""},
    {"report initialised without id", Build<ReportDeviceApplicationInitialized>([](auto&) {}), "",
     WireCase::kIncomplete},
};

// This test and the seven after it hand one table each to the shared checker. A new table needs
// such a test as well, or its rows are compiled but not checked.
TEST(RequestWire, ControlBytes) {
    ExpectWireCases(kControlCases);
}

TEST(RequestWire, LookupBytes) {
    ExpectWireCases(kLookupCases);
}

TEST(RequestWire, SparseDeviceBytes) {
    ExpectWireCases(kDeviceCases);
}

TEST(RequestWire, SharedMemoryBytes) {
    ExpectWireCases(kSharedMemoryCases);
}

TEST(RequestWire, ChannelMappingBytes) {
    ExpectWireCases(kChannelMappingCases);
}

TEST(RequestWire, PruneAndRemoteBytes) {
    ExpectWireCases(kPruneAndRemoteCases);
}

TEST(RequestWire, RecordingBytes) {
    ExpectWireCases(kRecordingCases);
}

TEST(RequestWire, ApplicationBytes) {
    ExpectWireCases(kApplicationCases);
}

TEST(RequestWire, NestedTypeNames) {
    struct Row {
        // MessageLite is abstract, so the row refers to the message instead of copying it. The
        // default instances live as long as the program, which keeps the references valid.
        const MessageLite& message;
        const char* typeName;
    };
    const Row rows[] = {
        {Ping::Reply::default_instance(), "qv.dov.Ping.Reply"},
        {GetQVSDKCompatibilityVersion::Reply::default_instance(), "qv.dov.GetQVSDKCompatibilityVersion.Reply"},
        {GetPortableSharedMemoryConfiguration::NotPortable::default_instance(),
         "qv.dov.GetPortableSharedMemoryConfiguration.NotPortable"},
        {DeviceApplicationInfo::default_instance(), "qv.dov.DeviceApplicationInfo"},
        {QVSDKApplicationInfo::default_instance(), "qv.dov.QVSDKApplicationInfo"},
        {PruneDevice::Error::default_instance(), "qv.dov.PruneDevice.Error"},
        {MapRemotePort::Reply::default_instance(), "qv.dov.MapRemotePort.Reply"},
        {RegisterSparseDevice::Reply::default_instance(), "qv.dov.RegisterSparseDevice.Reply"},
        {AddChannelMappings::Error::default_instance(), "qv.dov.AddChannelMappings.Error"},
        {RegisterDeviceApplication::Error::default_instance(), "qv.dov.RegisterDeviceApplication.Error"},
        {FindServerSharedMemory::Reply::default_instance(), "qv.dov.FindServerSharedMemory.Reply"},
        {GetRecordingStatus::Reply::default_instance(), "qv.dov.GetRecordingStatus.Reply"},
        {SendSparseDeviceEvent::Error::default_instance(), "qv.dov.SendSparseDeviceEvent.Error"},
        {GetQVSDKApplicationInfos::Reply::default_instance(), "qv.dov.GetQVSDKApplicationInfos.Reply"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.message.GetTypeName(), row.typeName);
    }
}

// Repeated integers and enumerations are written one tag per value but accepted packed as well.
TEST(RequestWire, PackedFormIsAccepted) {
    struct Row {
        const char* name;
        const MessageLite& prototype;
        const char* packed;
        const char* written;
    };
    // A packed field keeps its number but uses wire type 2, so tag 08 becomes 0A, followed by a
    // byte count: 0A 03 07 08 09 holds the ids 7, 8 and 9. The other fields in a row are there to
    // satisfy the strict parse below.
    const Row rows[] = {
        {"channel ids", RegisterSparseDeviceChannels::Reply::default_instance(), "0A 03 07 08 09", "08 07 08 08 08 09"},
        {"unregistered channel ids", UnregisterSparseDeviceChannels::default_instance(), "08 01 12 02 02 03",
         "08 01 10 02 10 03"},
        {"device application ids", DeviceApplicationInfo::default_instance(),
         "08 01 12 12 0A 01 61 12 01 62 20 00 28 00 30 00 38 2A 40 00 4A 00 18 01 22 03 07 08 09",
         "08 01 12 12 0A 01 61 12 01 62 20 00 28 00 30 00 38 2A 40 00 4A 00 18 01 20 07 20 08 20 09"},
        {"SDK application ids", QVSDKApplicationInfo::default_instance(), "08 01 12 05 0A 01 61 10 01 1A 03 07 08 09",
         "08 01 12 05 0A 01 61 10 01 18 07 18 08 18 09"},
        {"playback statuses", GetPlaybackStatus::Reply::default_instance(), "12 02 01 06", "10 01 10 06"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New() creates an empty message of the prototype's own type, which lets one loop handle
        // unrelated message types. The caller owns the result.
        std::unique_ptr<MessageLite> m(row.prototype.New());
        ASSERT_TRUE(m->ParseFromString(FromHex(row.packed)));
        // Writing back yields one tag per value, so the packed input is not reproduced byte for
        // byte.
        EXPECT_EQ(WireHex(*m), CanonicalHex(row.written));
    }
}

// Unknown fields and out-of-range status values survive a parse and are written after the known fields.
TEST(RequestWire, UnknownFieldsSurvive) {
    struct Row {
        const char* name;
        const MessageLite& prototype;
        const char* in;
        const char* out;
    };
    // The outputs differ from the inputs where an unknown field came before a known one. Playback
    // status 7 is out of range and 6 is not, so 10 07 10 06 comes back as 10 06 10 07. Unknown
    // fields keep their order among themselves, as recording statuses 6 and 0 show.
    const Row rows[] = {
        {"ping with a field", Ping::default_instance(), "08 01", "08 01"},
        {"version reply with field 5", GetVersion::Reply::default_instance(), "28 05 08 01", "08 01 28 05"},
        {"registration reply with field 3 first", RegisterSparseDevice::Reply::default_instance(), "18 01 08 02 10 00",
         "08 02 10 00 18 01"},
        {"absolute data with fields 2 and 3", SetAbsoluteChannelData::default_instance(),
         "0A 03 0A 01 63 10 01 1A 00 20 01", "0A 03 0A 01 63 20 01 10 01 1A 00"},
        {"recording status 6", GetRecordingStatus::Reply::default_instance(), "10 01 10 06 10 00", "10 01 10 06 10 00"},
        {"playback status 7", GetPlaybackStatus::Reply::default_instance(), "10 07 10 06", "10 06 10 07"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<MessageLite> m(row.prototype.New());
        // A partial parse keeps these rows about unknown fields alone, whether or not the required
        // fields of a message are given.
        ASSERT_TRUE(m->ParsePartialFromString(FromHex(row.in)));
        EXPECT_EQ(WireHex(*m), CanonicalHex(row.out));
    }

    // The row above cannot tell where 6 and 0 ended up, because the bytes would be the same if
    // they had entered the list. Checking the size shows that only status 1 is visible to callers.
    auto recording = ParsePartialHex<GetRecordingStatus::Reply>("10 01 10 06 10 00");
    ASSERT_EQ(recording.statuses_size(), 1);
    EXPECT_EQ(recording.statuses(0), GetRecordingStatus::RecordingStatus_State1);

    // In a packed run this protobuf keeps the out-of-range value too (unpacked, among the unknown fields)
    // rather than dropping it; either way it never enters the list.
    auto packed = ParsePartialHex<GetRecordingStatus::Reply>("12 02 01 06");
    // An assertion, like the one for the unpacked form: a list of another size ends the test
    // before the bytes are compared.
    ASSERT_EQ(packed.statuses_size(), 1);
    EXPECT_EQ(WireHex(packed), CanonicalHex("10 01 10 06"));
}

// Both members of the portability oneof on the wire: the later one stays.
TEST(RequestWire, OneofLastMemberWins) {
    // The input carries 38 01 first and the configuration second. Parsing the second member clears
    // the first, so the order on the wire decides, not the field number.
    auto m = ParsePartialHex<FindServerSharedMemory::Reply>(
        "08 01 12 00 1A 00 22 00 28 00 30 00 38 01 42 0A 08 01 12 06 08 00 10 00 52 00");
    EXPECT_EQ(m.portability_case(), FindServerSharedMemory::Reply::kPortableConfiguration);
    EXPECT_TRUE(m.IsInitialized());
    // The same two members in reverse order, so not_portable now replaces a configuration that was
    // already parsed.
    auto back = ParsePartialHex<FindServerSharedMemory::Reply>(
        "08 01 12 00 1A 00 22 00 28 00 30 00 42 0A 08 01 12 06 08 00 10 00 52 00 38 01");
    EXPECT_EQ(back.portability_case(), FindServerSharedMemory::Reply::kNotPortable);
    // The configuration is gone from the output altogether. A replaced oneof member is discarded,
    // not kept among the unknown fields.
    EXPECT_EQ(WireHex(back), CanonicalHex("08 01 12 00 1A 00 22 00 28 00 30 00 38 01"));
}

}  // namespace
