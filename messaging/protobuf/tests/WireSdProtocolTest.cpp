// Exact bytes of the sparse-device protocol schemas: the requests every device answers (sparsedevicerequests),
// the recorder's channel entry and the sparse-device events. Expected bytes are written by hand from field numbers
// and wire types.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/protobuf/tests/WireTestUtil.h"
#include "recorder.pb.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using namespace qvtest;
namespace sd = qv::sd;

// 30 as a 32-bit float is 41F00000, and the wire carries fixed 32-bit values lowest byte first.
constexpr const char* F30 = "00 00 F0 41";
// Setting "k" with the integer 1, and "r" with the integer 0 (a removed setting): 7 bytes each.
const std::string kSettingK1 = "0A 01 6B 4A 02 10 01";
// The name is field 1 (0A 01 72). The value is a sub-message in field 9 (4A 02) whose integer is
// field 2, so 10 00 is an integer that is present and zero. Rows that embed a setting write the
// length 07 themselves, so a longer name or a value above 127 would change those bytes too.
const std::string kSettingR0 = "0A 01 72 4A 02 10 00";

// Takes the element that an add_ call has just returned and fills both parts a setting needs. With
// only the name set, the setting and the message that holds it would be incomplete, as the rows
// "lacking its value" show. A value of 0 still creates the value sub-message and marks the integer
// as present.
void SetInt(qv::cfg::ConfigurationSetting* setting, const std::string& name, int64_t value) {
    setting->set_name(name);
    setting->mutable_value()->set_int_value(value);
}

// The rate is a float, tag 0D for field 1 with wire type 5, so it always takes four bytes after
// the tag. That is why a rate of 0 is as long as a rate of 30, and why only an unset rate gives
// empty output.
TEST(WireSparseDeviceRequests, ControlAndLoggingBytes) {
    ExpectWireCases({
        {"update rate 30", Build<sd::SetDeviceMaximumUpdateRate>([](auto& m) { m.set_rate(30); }), Cat({"0D", F30})},
        {"update rate reply 30", Build<sd::GetDeviceMaximumUpdateRate_Reply>([](auto& m) { m.set_rate(30); }),
         Cat({"0D", F30})},
        {"update rate 0 is present", Build<sd::SetDeviceMaximumUpdateRate>([](auto& m) { m.set_rate(0); }),
         Cat({"0D", F0})},
        {"update rate missing", Build<sd::SetDeviceMaximumUpdateRate>([](auto&) {}), "", WireCase::kIncomplete},
        {"log parameters keep order, duplicates and empty elements", Build<sd::GetLogParameters_Reply>([](auto& m) {
             // The list is neither sorted nor freed of duplicates. "-V4" is 2D 56 34 and appears
             // twice, with the empty element 0A 00 kept in its place between them.
             m.add_parameters("-V4");
             m.add_parameters("");
             m.add_parameters("-V4");
         }),
         "0A 03 2D 56 34 0A 00 0A 03 2D 56 34"},
        {"set log parameters without elements", Build<sd::SetLogParameters>([](auto&) {}), ""},
        {"request/reply pipe with two empty texts", Build<sd::SparseDeviceRequestReplyPipe>([](auto& m) {
             // Both texts are required, and an empty text satisfies that once it is set. The row
             // after this one leaves the address unset and is incomplete, which is the difference
             // a receiver sees between "empty" and "missing".
             m.set_device_name("");
             m.set_request_reply_address("");
         }),
         "0A 00 12 00"},
        {"request/reply pipe without address",
         Build<sd::SparseDeviceRequestReplyPipe>([](auto& m) { m.set_device_name("d"); }), "0A 01 64",
         WireCase::kIncomplete},
        {"quit device error x", Build<sd::QuitDevice_Error>([](auto& m) { m.set_message("x"); }), "0A 01 78"},
        {"notify error without text", Build<sd::NotifyServerStopping_Error>([](auto&) {}), "", WireCase::kIncomplete},
    });
}

// The rows pin the field numbers of messages that look alike but are numbered differently.
// Settings are field 1 in the device configuration reply, field 2 in the set and serialize
// requests, and field 3 in the configuration data.
TEST(WireSparseDeviceRequests, ConfigurationBytes) {
    ExpectWireCases({
        {"property info with an empty description",
         Build<sd::GetConfigurationPropertyInfo_Reply>([](auto& m) { m.mutable_info()->mutable_common_info(); }),
         "0A 02 0A 00"},
        {"property info whose description lacks its common part",
         Build<sd::GetConfigurationPropertyInfo_Reply>([](auto& m) { m.mutable_info(); }), "0A 00",
         WireCase::kIncomplete},
        {"set configuration: the settings are field 2",
         Build<sd::SetDeviceConfiguration>([](auto& m) { SetInt(m.add_settings(), "k", 1); }),
         Cat({"12 07", kSettingK1})},
        {"set configuration with a setting lacking its value",
         Build<sd::SetDeviceConfiguration>([](auto& m) { m.add_settings()->set_name("k"); }), "12 03 0A 01 6B",
         WireCase::kIncomplete},
        {"reset keys b, a with force_remove false", Build<sd::ResetDeviceConfiguration>([](auto& m) {
             // The keys stay in the order added, b before a. The optional force_remove is written
             // as 10 00 because it was set; the next row leaves it out, is still complete, and a
             // reader gets false in both cases.
             m.add_keys("b");
             m.add_keys("a");
             m.set_force_remove(false);
         }),
         "0A 01 62 0A 01 61 10 00"},
        {"reset without force_remove", Build<sd::ResetDeviceConfiguration>([](auto& m) { m.add_keys("b"); }),
         "0A 01 62"},
        {"device configuration reply",
         Build<sd::GetDeviceConfiguration_Reply>([](auto& m) { SetInt(m.add_settings(), "k", 1); }),
         Cat({"0A 07", kSettingK1})},
        {"serialize: name 1, settings 2, label 3 on the wire", Build<sd::SerializeDeviceConfiguration>([](auto& m) {
             // The label is set before the settings, but the bytes follow the field numbers, so
             // the settings (tag 12) come before the label (tag 1A).
             m.set_device_name("n");
             m.set_device_label("l");
             SetInt(m.add_settings(), "k", 1);
         }),
         Cat({"0A 01 6E 12 07", kSettingK1, "1A 01 6C"})},
        {"deserialize reply: the same numbering", Build<sd::DeserializeDeviceConfiguration_Reply>([](auto& m) {
             // Same layout as the serialize request, here with a label that is set to the empty
             // text and therefore written as 1A 00.
             m.set_device_name("n");
             m.set_device_label("");
             SetInt(m.add_settings(), "k", 1);
         }),
         Cat({"0A 01 6E 12 07", kSettingK1, "1A 00"})},
        {"configuration data: label 2, settings 3", Build<sd::DeviceConfigurationData>([](auto& m) {
             // Label and settings trade places compared with the serialize request: the label is
             // now tag 12 and the settings are tag 1A. The two messages are therefore not
             // interchangeable on the wire, since the bytes of a setting from one would be read as
             // the label of the other.
             m.set_device_name("n");
             m.set_device_label("l");
             SetInt(m.add_settings(), "k", 1);
         }),
         Cat({"0A 01 6E 12 01 6C 1A 07", kSettingK1})},
        {"configuration data without label",
         Build<sd::DeviceConfigurationData>([](auto& m) { m.set_device_name("n"); }), "0A 01 6E",
         WireCase::kIncomplete},
        {"serialize several devices", Build<sd::SerializeMultiDeviceConfiguration>([](auto& m) {
             // The element is a DeviceConfigurationData record of six bytes, three for the name
             // and three for the label. It has no settings and is still complete, because an empty
             // list needs nothing; the next row drops the label and is not.
             auto* device = m.add_devices();
             device->set_device_name("n");
             device->set_device_label("l");
         }),
         "0A 06 0A 01 6E 12 01 6C"},
        {"deserialized devices with one lacking its label",
         Build<sd::DeserializeMultiDeviceConfiguration_Reply>([](auto& m) { m.add_devices()->set_device_name("n"); }),
         "0A 03 0A 01 6E", WireCase::kIncomplete},
        {"deserialize an empty text", Build<sd::DeserializeDeviceConfiguration>([](auto& m) { m.set_json(""); }),
         "0A 00"},
        {"serialize reply without text", Build<sd::SerializeDeviceConfiguration_Reply>([](auto&) {}), "",
         WireCase::kIncomplete},
    });
}

// Several of these messages combine a required field with an optional list, so the shortest
// complete form is pinned next to a fuller one. The statistics rows add two levels of nesting,
// where each length byte depends on the one inside it.
TEST(WireSparseDeviceRequests, RecordingPlaybackAndStatsBytes) {
    ExpectWireCases({
        {"start recording", Build<sd::StartRecording>([](auto& m) {
             m.set_recording("a");
             m.set_archive("b");
         }),
         "0A 01 61 12 01 62"},
        {"start recording with one text", Build<sd::StartRecording>([](auto& m) { m.set_recording("a"); }), "0A 01 61",
         WireCase::kIncomplete},
        {"stop recording reply as a device sends it",
         Build<sd::StopRecording_Reply>([](auto& m) { m.set_result(false); }), "08 00"},
        {"stop recording reply with a recording", Build<sd::StopRecording_Reply>([](auto& m) {
             // The recordings list is field 2 and comes on top of the required result. The row
             // before this one shows that a reply with just the result is complete too.
             m.set_result(true);
             m.add_recordings("a");
         }),
         "08 01 12 01 61"},
        {"stop playback reply as a device sends it",
         Build<sd::StopPlayback_Reply>([](auto& m) { m.set_result(false); }), "08 00"},
        {"start playback with the recording only", Build<sd::StartPlayback>([](auto& m) { m.set_recording("r"); }),
         "12 01 72"},
        {"start playback with archives", Build<sd::StartPlayback>([](auto& m) {
             // Archives are field 1 and the recording is field 2, so the archives are written
             // first. Only the recording is needed: the row above has no archives and is complete.
             m.add_archives("a");
             m.add_archives("b");
             m.set_recording("r");
         }),
         "0A 01 61 0A 01 62 12 01 72"},
        {"enable automatic statistics", Build<sd::EnableAutomaticStatsCollection>([](auto& m) { m.set_enable(true); }),
         "08 01"},
        {"enable automatic statistics without a value", Build<sd::EnableAutomaticStatsCollection>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"statistics reply with an empty collection", Build<sd::RequestStats_Reply>([](auto& m) { m.mutable_stats(); }),
         "0A 00"},
        {"statistics reply without a collection", Build<sd::RequestStats_Reply>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"statistics reply with one complete counter", Build<sd::RequestStats_Reply>([](auto& m) {
             // The counter takes 15 bytes, three for the name and two for each of the six numbers,
             // hence 0F. The collection adds its own tag and length, 15 + 2 = 17, hence 11. The
             // numbers run from 1 to 6 so that two swapped fields would show up in the bytes.
             auto* counter = m.mutable_stats()->add_counters();
             counter->set_name("c");
             counter->set_id(1);
             counter->set_value(2);
             counter->set_count(3);
             counter->set_min(4);
             counter->set_max(5);
             counter->set_last(6);
         }),
         "0A 11 0A 0F 0A 01 63 10 01 18 02 20 03 28 04 30 05 38 06"},
        {"statistics reply with a counter lacking its last value", Build<sd::RequestStats_Reply>([](auto& m) {
             // Without the last value the counter is 13 bytes (0D) and the collection 15 (0F). The
             // gap is two levels below the reply, and the reply is still incomplete, because
             // completeness is checked all the way down.
             auto* counter = m.mutable_stats()->add_counters();
             counter->set_name("c");
             counter->set_id(1);
             counter->set_value(2);
             counter->set_count(3);
             counter->set_min(4);
             counter->set_max(5);
         }),
         "0A 0F 0A 0D 0A 01 63 10 01 18 02 20 03 28 04 30 05", WireCase::kIncomplete},
    });
}

// Name and type are both required and may both be empty. The six bytes of the first row return
// inside AddChannelsEvent, where they follow the tag and length 0A 06.
TEST(WireRecorder, ChannelEntryBytes) {
    ExpectWireCases({
        {"channel a of type b", Build<sd::RecorderChannelEntry>([](auto& m) {
             m.set_channel_name("a");
             m.set_channel_type("b");
         }),
         "0A 01 61 12 01 62"},
        {"both texts set and empty", Build<sd::RecorderChannelEntry>([](auto& m) {
             m.set_channel_name("");
             m.set_channel_type("");
         }),
         "0A 00 12 00"},
        {"without the type", Build<sd::RecorderChannelEntry>([](auto& m) { m.set_channel_name("a"); }), "0A 01 61",
         WireCase::kIncomplete},
    });
}

TEST(WireSparseDeviceRequests, ParsingKeepsWhatItCannotStore) {
    // A field is recognised by its whole tag, number and wire type together. 08 1E has the number
    // of the rate but the type of a varint, so it is kept as unknown and the rate stays missing.
    // The varint 80 80 80 80 80 01 has just bit 35 set, so it reads as true only if the whole
    // number is tested and not its low 32 bits.
    ExpectParseCases({
        {"a rate sent as a varint is not the rate", &sd::SetDeviceMaximumUpdateRate::default_instance(), "08 1E",
         "08 1E", false},
        {"a rate given twice keeps the last", &sd::SetDeviceMaximumUpdateRate::default_instance(),
         Cat({"0D", F1, "0D", F30}), Cat({"0D", F30}), true},
        {"a setting under field 1 is not a list element", &sd::SetDeviceConfiguration::default_instance(),
         Cat({"0A 07", kSettingK1}), Cat({"0A 07", kSettingK1}), true},
        {"unknown fields follow the known ones", &sd::SerializeDeviceConfiguration::default_instance(),
         Cat({"20 07 1A 01 6C 0A 01 6E"}), "0A 01 6E 1A 01 6C 20 07", true},
        {"stop recording reply result given as a wide varint", &sd::StopRecording_Reply::default_instance(),
         "08 80 80 80 80 80 01", "08 01", true},
    });
    ProtobufLogCapture quiet;
    const auto rate = ParsePartialHex<sd::SetDeviceMaximumUpdateRate>("08 1E");
    EXPECT_FALSE(rate.has_rate());
    // The setting was sent under field 1, but the list is field 2. Nothing reaches the list, and
    // since the message has no required field it still counts as complete; the bytes survive as an
    // unknown field.
    const auto settings = ParsePartialHex<sd::SetDeviceConfiguration>(Cat({"0A 07", kSettingK1}));
    EXPECT_EQ(settings.settings_size(), 0);
}

TEST(WireSparseDeviceRequests, EmptyMessagesAreZeroBytesAndKeepUnknownFields) {
    // These messages must give zero bytes and be complete without any field, so a message that
    // gains a required field has to leave this list. SetLogParameters gives zero bytes too, but it
    // has a list field and is covered with the byte rows above.
    ExpectEmptyAndKeepsUnknownFields({
        &sd::GetLogParameters::default_instance(),
        &sd::SetLogParameters_Reply::default_instance(),
        &sd::RefreshDevice::default_instance(),
        &sd::RefreshDevice_Reply::default_instance(),
        &sd::QuitDevice::default_instance(),
        &sd::QuitDevice_Reply::default_instance(),
        &sd::QuitApplication::default_instance(),
        &sd::QuitApplication_Reply::default_instance(),
        &sd::NotifyServerStopping::default_instance(),
        &sd::NotifyServerStopping_Reply::default_instance(),
        &sd::SetDeviceMaximumUpdateRate_Reply::default_instance(),
        &sd::GetDeviceMaximumUpdateRate::default_instance(),
        &sd::GetConfigurationPropertyInfo::default_instance(),
        &sd::GetDeviceConfiguration::default_instance(),
        &sd::SetDeviceConfiguration_Reply::default_instance(),
        &sd::ResetDeviceConfiguration_Reply::default_instance(),
        &sd::StartRecording_Reply::default_instance(),
        &sd::StartPlayback_Reply::default_instance(),
        &sd::RequestStats::default_instance(),
        &sd::EnableAutomaticStatsCollection_Reply::default_instance(),
    });
}

TEST(WireSparseDeviceRequests, TypeNamesOfNestedMessagesUseDots) {
    // The schemas included here share the package qv.sd, so a recorder entry and the events carry
    // the same prefix as the device requests. Receivers that look messages up by this name would
    // be affected by a changed nesting or package, even if the bytes stayed the same.
    const std::vector<std::pair<const google::protobuf::MessageLite*, std::string>> rows = {
        {&sd::QuitDevice::default_instance(), "qv.sd.QuitDevice"},
        {&sd::QuitDevice_Reply::default_instance(), "qv.sd.QuitDevice.Reply"},
        {&sd::QuitDevice::Error::default_instance(), "qv.sd.QuitDevice.Error"},
        {&sd::SetDeviceConfiguration_Error::default_instance(), "qv.sd.SetDeviceConfiguration.Error"},
        {&sd::DeserializeMultiDeviceConfiguration_Reply::default_instance(),
         "qv.sd.DeserializeMultiDeviceConfiguration.Reply"},
        {&sd::DeviceConfigurationData::default_instance(), "qv.sd.DeviceConfigurationData"},
        {&sd::SparseDeviceRequestReplyPipe::default_instance(), "qv.sd.SparseDeviceRequestReplyPipe"},
        {&sd::EnableAutomaticStatsCollection_Error::default_instance(), "qv.sd.EnableAutomaticStatsCollection.Error"},
        {&sd::RecorderChannelEntry::default_instance(), "qv.sd.RecorderChannelEntry"},
        {&sd::HeadposeResetEvent::default_instance(), "qv.sd.HeadposeResetEvent"},
        {&sd::ImageTargetRemovedEvent::default_instance(), "qv.sd.ImageTargetRemovedEvent"},
    };
    for (const auto& [message, name] : rows) {
        EXPECT_EQ(message->GetTypeName(), name);
    }
}

TEST(WireSparseDeviceRequests, AbsentSubMessagesReadAsDefaults) {
    const sd::RequestStats_Reply stats;
    // The chained read goes through the default collection, so an absent collection looks like one
    // with no counters. The field is required in the reply, but neither reading nor the const
    // object complains about it; has_stats tells the cases apart.
    EXPECT_EQ(stats.stats().counters_size(), 0);
    EXPECT_FALSE(stats.has_stats());
    const sd::GetConfigurationPropertyInfo_Reply info;
    EXPECT_EQ(info.info().properties_size(), 0);
    EXPECT_FALSE(info.has_info());
    const sd::ResetDeviceConfiguration reset;
    // The unset flag reads as false, the same as an explicit false, although the two differ on the
    // wire by the bytes 10 00.
    EXPECT_FALSE(reset.force_remove());
}

TEST(WireSparseDeviceEvents, PoseResetBytes) {
    // The lengths add up from the parts: a position is 2 + 15 bytes and an orientation 2 + 20,
    // together 39. The hand and controller events put a two-byte index in front, which gives 41
    // and moves the position to field 2 (tag 12) and the orientation to field 3 (tag 1A).
    ExpectWireCases({
        {"head pose reset at the origin: 39 bytes", Build<sd::HeadposeResetEvent>([](auto& m) {
             SetOrigin(m.mutable_position());
             SetIdentity(m.mutable_orientation());
         }),
         Cat({"0A 0F", kVec000, "12 14", kIdentity})},
        {"head pose reset whose orientation lacks w", Build<sd::HeadposeResetEvent>([](auto& m) {
             SetOrigin(m.mutable_position());
             // Vectors and rotations number x, y and z alike, so an orientation with three zeros
             // and no w has exactly the bytes of a zero vector. That is why kVec000 stands for
             // both parts of the expected hex. The missing w makes the event incomplete despite
             // its default of 1.
             m.mutable_orientation()->set_x(0);
             m.mutable_orientation()->set_y(0);
             m.mutable_orientation()->set_z(0);
         }),
         Cat({"0A 0F", kVec000, "12 0F", kVec000}), WireCase::kIncomplete},
        {"head pose reset without orientation",
         Build<sd::HeadposeResetEvent>([](auto& m) { SetOrigin(m.mutable_position()); }), Cat({"0A 0F", kVec000}),
         WireCase::kIncomplete},
        {"hand 1 center reset: 41 bytes", Build<sd::HandCenterResetEvent>([](auto& m) {
             // Index 1 is written as 08 01. The controller event below has the same layout and
             // gives the same bytes, so the payload alone does not say which of the two events it
             // is; the receiver has to know the type.
             m.set_hand_index(1);
             SetOrigin(m.mutable_position());
             SetIdentity(m.mutable_orientation());
         }),
         Cat({"08 01 12 0F", kVec000, "1A 14", kIdentity})},
        {"controller 1 reset: 41 bytes", Build<sd::InputControllerResetEvent>([](auto& m) {
             m.set_controller_id(1);
             SetOrigin(m.mutable_position());
             SetIdentity(m.mutable_orientation());
         }),
         Cat({"08 01 12 0F", kVec000, "1A 14", kIdentity})},
    });
}

TEST(WireSparseDeviceEvents, ConfigurationUserMessageAndChannelBytes) {
    ExpectWireCases({
        {"configuration changed: all settings 1, changed 2", Build<sd::ConfigurationChangedEvent>([](auto& m) {
             SetInt(m.add_settings(), "k", 1);
             // A changed setting is listed in full a second time, under field 2, besides its entry
             // in the complete list under field 1. The event does not refer from one list to the
             // other.
             SetInt(m.add_changed_settings(), "k", 1);
         }),
         Cat({"0A 07", kSettingK1, "12 07", kSettingK1})},
        {"configuration changed: a removed setting is field 3 with the integer 0",
         Build<sd::ConfigurationChangedEvent>([](auto& m) {
             SetInt(m.add_settings(), "k", 1);
             // A setting without a value is incomplete, so even a removed one has to carry
             // something; here it is the integer 0. The entry under field 3 is what marks it as
             // removed, not the zero, which could equally be a normal value.
             SetInt(m.add_removed_settings(), "r", 0);
         }),
         Cat({"0A 07", kSettingK1, "1A 07", kSettingR0})},
        {"configuration changed with a setting lacking its value",
         Build<sd::ConfigurationChangedEvent>([](auto& m) { m.add_settings()->set_name("k"); }), "0A 03 0A 01 6B",
         WireCase::kIncomplete},
        {"no change lists at all", Build<sd::ConfigurationChangedEvent>([](auto&) {}), ""},
        {"user message a, category 1, value 0, id 5", Build<sd::UserMessageEvent>([](auto& m) {
             // The value 0 is set explicitly and written as 18 00. The four fields are written in
             // number order, so the id, field 4, closes the message.
             m.set_text("a");
             m.set_category(sd::USER_MESSAGE_CATEGORY_1);
             m.set_value(0);
             m.set_message_id(5);
         }),
         "0A 01 61 10 01 18 00 20 05"},
        {"user message without id", Build<sd::UserMessageEvent>([](auto& m) {
             // Category 3 is the highest number the enumeration accepts; 4 is refused in the parse
             // test below. The row is incomplete because of the id alone.
             m.set_text("a");
             m.set_category(sd::USER_MESSAGE_CATEGORY_3);
             m.set_value(0);
         }),
         "0A 01 61 10 03 18 00", WireCase::kIncomplete},
        {"cancel message 1", Build<sd::CancelUserMessageEvent>([](auto& m) { m.set_message_id(1); }), "08 01"},
        {"cancel the largest id", Build<sd::CancelUserMessageEvent>([](auto& m) { m.set_message_id(~0ull); }),
         Cat({"08", kMaxUint64Varint})},
        {"cancel without id", Build<sd::CancelUserMessageEvent>([](auto&) {}), "", WireCase::kIncomplete},
        {"add channels a of type b", Build<sd::AddChannelsEvent>([](auto& m) {
             // The entry is filled through the pointer returned by add_channels, and its six bytes
             // get the length 06. An event with no entries at all is complete, but an entry that
             // has been added must have both its name and its type.
             auto* entry = m.add_channels();
             entry->set_channel_name("a");
             entry->set_channel_type("b");
         }),
         "0A 06 0A 01 61 12 01 62"},
        {"add channels with an entry lacking its type",
         Build<sd::AddChannelsEvent>([](auto& m) { m.add_channels()->set_channel_name("a"); }), "0A 03 0A 01 61",
         WireCase::kIncomplete},
        {"add channels without entries", Build<sd::AddChannelsEvent>([](auto&) {}), ""},
    });
}

// The rows separate three states of a text: given, set but empty (0A 00, complete) and never set
// (no bytes, incomplete). Lists, such as the added recordings, may be empty without making the
// event incomplete.
TEST(WireSparseDeviceEvents, RecordingAndPlaybackBytes) {
    ExpectWireCases({
        {"recording started a", Build<sd::RecordingSessionStartedEvent>([](auto& m) { m.set_recording("a"); }),
         "0A 01 61"},
        {"recording started with an empty text",
         Build<sd::RecordingSessionStartedEvent>([](auto& m) { m.set_recording(""); }), "0A 00"},
        {"recording started without text", Build<sd::RecordingSessionStartedEvent>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"recording stopped a, false", Build<sd::RecordingSessionStoppedEvent>([](auto& m) {
             m.set_recording("a");
             // A false result must be set, not left out. It is written as 10 00, while the next
             // row, without the call, is incomplete.
             m.set_result(false);
         }),
         "0A 01 61 10 00"},
        {"recording stopped without result",
         Build<sd::RecordingSessionStoppedEvent>([](auto& m) { m.set_recording("a"); }), "0A 01 61",
         WireCase::kIncomplete},
        {"archive a loaded at 5", Build<sd::PlaybackArchiveLoadedEvent>([](auto& m) {
             m.set_recording("a");
             // The time is a message of its own with the number in field 1, so 5 arrives as 08 05
             // inside 12 02.
             m.mutable_archive_time()->set_value(5);
         }),
         "0A 01 61 12 02 08 05"},
        {"archive loaded with an empty time", Build<sd::PlaybackArchiveLoadedEvent>([](auto& m) {
             m.set_recording("a");
             // The bare mutable_ call is the point of this row: it creates a time that is present
             // but has no value. It is written as 12 00, and the required number inside is
             // missing, so the event is incomplete.
             m.mutable_archive_time();
         }),
         "0A 01 61 12 00", WireCase::kIncomplete},
        {"playback stopping", Build<sd::PlaybackSessionStoppingEvent>([](auto& m) { m.set_recording("a"); }),
         "0A 01 61"},
        {"recordings b and c added to a", Build<sd::AddRecordingsEvent>([](auto& m) {
             // The archive is the required field 1 and the recordings repeat field 2, one tag
             // each. The rows after this one show both halves: an archive with no recordings is
             // complete, recordings without an archive are not.
             m.set_archive("a");
             m.add_recordings("b");
             m.add_recordings("c");
         }),
         "0A 01 61 12 01 62 12 01 63"},
        {"no recordings added to a", Build<sd::AddRecordingsEvent>([](auto& m) { m.set_archive("a"); }), "0A 01 61"},
        {"recordings without archive", Build<sd::AddRecordingsEvent>([](auto& m) { m.add_recordings("b"); }),
         "12 01 62", WireCase::kIncomplete},
    });
}

// Node references in these events are NodeID messages and not plain texts, so each id is wrapped
// once more: "a" becomes 03 0A 01 61 after the field's tag. Passing a plain text under the same
// tag would give different bytes.
TEST(WireSparseDeviceEvents, SceneBytes) {
    ExpectWireCases({
        {"room a loaded", Build<sd::RoomLoadCompletedEvent>([](auto& m) {
             m.set_room("a");
             m.set_loaded(true);
         }),
         "0A 01 61 10 01"},
        {"session a not loaded", Build<sd::SessionLoadCompletedEvent>([](auto& m) {
             m.set_session("a");
             m.set_loaded(false);
         }),
         "0A 01 61 10 00"},
        {"room without loaded", Build<sd::RoomLoadCompletedEvent>([](auto& m) { m.set_room("a"); }), "0A 01 61",
         WireCase::kIncomplete},
        {"model m not loaded, node a", Build<sd::ModelLoadCompletedEvent>([](auto& m) {
             m.set_model("m");
             m.set_loaded(false);
             // The node ids are an optional list in field 3. The next row leaves it empty and is
             // complete, so a reader must not rely on an element being there.
             m.add_node_ids()->set_id("a");
         }),
         "0A 01 6D 10 00 1A 03 0A 01 61"},
        {"model m without nodes", Build<sd::ModelLoadCompletedEvent>([](auto& m) {
             m.set_model("m");
             m.set_loaded(false);
         }),
         "0A 01 6D 10 00"},
        {"node a moved from c to b", Build<sd::NodeParentChangedEvent>([](auto& m) {
             // Field 2 holds the new parent and field 3 the previous one. Three different letters
             // are used so that swapping the two parents would change the bytes.
             m.mutable_node_id()->set_id("a");
             m.mutable_parent_id()->set_id("b");
             m.mutable_previous_parent_id()->set_id("c");
         }),
         "0A 03 0A 01 61 12 03 0A 01 62 1A 03 0A 01 63"},
        {"node parent without the previous parent", Build<sd::NodeParentChangedEvent>([](auto& m) {
             // The previous parent is required. A sender with no earlier parent to name still has
             // to set the field, and a NodeID whose text is set to empty is enough to count as
             // complete.
             m.mutable_node_id()->set_id("a");
             m.mutable_parent_id()->set_id("b");
         }),
         "0A 03 0A 01 61 12 03 0A 01 62", WireCase::kIncomplete},
        {"no nodes deleted", Build<sd::NodesDeletedEvent>([](auto&) {}), ""},
        {"deleted node without its text", Build<sd::NodesDeletedEvent>([](auto& m) { m.add_node_ids(); }), "0A 00",
         WireCase::kIncomplete},
        {"selected node data carries node ids",
         Build<sd::SelectedNodesDataChangedEvent>([](auto& m) { m.add_node_ids()->set_id("a"); }), "0A 03 0A 01 61"},
        {"anchor mode 1", Build<sd::AnchorModeChangedEvent>([](auto& m) { m.set_anchor_mode(sd::ANCHOR_MODE_1); }),
         "08 01"},
        {"scene camera mode 1",
         Build<sd::SceneViewCameraModeChangedEvent>([](auto& m) { m.set_mode(sd::SCENE_VIEW_CAMERA_MODE_1); }),
         "08 01"},
        {"scene camera transform whose rotation lacks w", Build<sd::SceneViewCameraTransformChangedEvent>([](auto& m) {
             SetOrigin(m.mutable_position());
             // Three zeros without w are written like a zero vector, as with the head pose above.
             // The position is complete, so the missing w is the sole reason for the incomplete
             // result.
             m.mutable_rotation()->set_x(0);
             m.mutable_rotation()->set_y(0);
             m.mutable_rotation()->set_z(0);
         }),
         Cat({"0A 0F", kVec000, "12 0F", kVec000}), WireCase::kIncomplete},
        {"scene camera reset", Build<sd::SceneViewCameraResetEvent>([](auto& m) {
             // The two fields have their own names here, but the layout equals that of the head
             // pose reset: position in field 1, orientation in field 2, and the same bytes for the
             // origin and identity.
             SetOrigin(m.mutable_reset_position());
             SetIdentity(m.mutable_reset_orientation());
         }),
         Cat({"0A 0F", kVec000, "12 14", kIdentity})},
        {"image target 1 removed", Build<sd::ImageTargetRemovedEvent>([](auto& m) { m.set_image_target_id(1); }),
         "08 01"},
        {"largest image target removed",
         Build<sd::ImageTargetRemovedEvent>([](auto& m) { m.set_image_target_id(~0ull); }),
         Cat({"08", kMaxUint64Varint})},
        {"scene cleared", Build<sd::SceneClearedEvent>([](auto&) {}), ""},
        {"coordinate frames cleared", Build<sd::PcfsClearedEvent>([](auto&) {}), ""},
    });
}

TEST(WireSparseDeviceEvents, ParsingKeepsWhatItCannotStore) {
    // The refused category 4 moves behind the known fields, from the second place to the end, and
    // leaves a required field missing. Numbers behave differently from enumerations: the
    // controller id takes the low 32 bits of 80 80 80 80 10, which is 2 to the 32nd, and becomes
    // 0. The reset position arrives in two halves around the orientation and is still merged into
    // one vector.
    ExpectParseCases({
        {"category 4 is no value: kept after the known fields", &sd::UserMessageEvent::default_instance(),
         "0A 01 61 10 04 18 00 20 05", "0A 01 61 18 00 20 05 10 04", false},
        {"controller id keeps the low 32 bits of a wider varint", &sd::InputControllerResetEvent::default_instance(),
         "08 80 80 80 80 10", "08 00", false},
        {"result 2 reads true", &sd::RecordingSessionStoppedEvent::default_instance(), "0A 01 61 10 02",
         "0A 01 61 10 01", true},
        {"anchor mode 2 is no value", &sd::AnchorModeChangedEvent::default_instance(), "08 02", "08 02", false},
        {"manipulation mode 2 is a value", &sd::ManipulationModeChangedEvent::default_instance(), "08 02", "08 02",
         true},
        {"manipulation mode 4 is not", &sd::ManipulationModeChangedEvent::default_instance(), "08 04", "08 04", false},
        {"camera state 5 reads true", &sd::DeviceViewCameraModeChangedEvent::default_instance(), "08 05", "08 01",
         true},
        {"a reset position given twice merges", &sd::SceneViewCameraResetEvent::default_instance(),
         Cat({"0A 0A 0D", F0, "15", F2, "12 14", kIdentity, "0A 0A 0D", F1, "1D", F3}),
         Cat({"0A 0F", kVec123, "12 14", kIdentity}), true},
        {"field 4 on a node parent event", &sd::NodeParentChangedEvent::default_instance(),
         "0A 03 0A 01 61 20 07 12 03 0A 01 62 1A 03 0A 01 63", "0A 03 0A 01 61 12 03 0A 01 62 1A 03 0A 01 63 20 07",
         true},
        {"field 3 on a playback event", &sd::PlaybackSessionStartedEvent::default_instance(), "0A 01 61 18 07",
         "0A 01 61 18 07", true},
        {"the largest id parses back", &sd::CancelUserMessageEvent::default_instance(), Cat({"08", kMaxUint64Varint}),
         Cat({"08", kMaxUint64Varint}), true},
    });

    ProtobufLogCapture quiet;
    const auto controller = ParsePartialHex<sd::InputControllerResetEvent>("08 80 80 80 80 10");
    // The shortened number counts as a received field: the id is present and reads 0. Nothing in
    // the parsed message shows that a larger number was sent. The row above is incomplete because
    // position and orientation are missing, not because of the id.
    EXPECT_TRUE(controller.has_controller_id());
    EXPECT_EQ(controller.controller_id(), 0u);

    // A category of -1 (its ten-byte varint) is refused like any other number outside the enumeration; this runtime
    // keeps the varint as it arrived among the unknown fields.
    const auto minusOne = ParsePartialHex<sd::UserMessageEvent>(Cat({"0A 01 61 10", kMaxUint64Varint, "18 00 20 05"}));
    // An unset category makes the whole event incomplete, although text, value and id arrived.
    // Completeness is therefore how a receiver can notice a category it does not know.
    EXPECT_FALSE(minusOne.has_category());
    EXPECT_FALSE(minusOne.IsInitialized());
    // The tag 10 and its ten-byte varint move from behind the text to the end, since unknown
    // fields are written last. The number keeps its full length and is not cut to 32 bits.
    EXPECT_EQ(WireHex(minusOne), CanonicalHex(Cat({"0A 01 61 18 00 20 05 10", kMaxUint64Varint})));

    // The checks on the plain numbers confirm where the range ends: 3 is the last value, and -1
    // and 4 lie just outside, which is why the parser refused them above.
    EXPECT_FALSE(sd::UserMessageCategory_IsValid(-1));
    EXPECT_FALSE(sd::UserMessageCategory_IsValid(4));
    EXPECT_TRUE(sd::UserMessageCategory_IsValid(3));
}

TEST(WireSparseDeviceEvents, AbsentSubMessagesReadAsDefaults) {
    const sd::HeadposeResetEvent head;
    EXPECT_FALSE(head.has_orientation());
    // The orientation was never set, yet w reads 1 from the schema's default. Code that uses the
    // orientation without has_orientation would not notice that none was sent.
    EXPECT_FLOAT_EQ(head.orientation().w(), 1.0f);
    const sd::PlaybackArchiveLoadedEvent archive;
    // The chained read yields 0 for a time that was never given, the same as for a time explicitly
    // set to 0.
    EXPECT_EQ(archive.archive_time().value(), 0u);
    const sd::UserMessageEvent message;
    // An unset category reads as category 0, which is also a number a sender can choose, so
    // has_category is needed to tell them apart.
    EXPECT_EQ(message.category(), sd::USER_MESSAGE_CATEGORY_0);
}

TEST(WireSparseDeviceEvents, FieldlessEventsAreZeroBytesAndKeepUnknownFields) {
    // Not everything here lacks fields: ConfigurationChangedEvent and AddChannelsEvent have lists.
    // They qualify because an empty list writes nothing and is not required. The unknown field
    // used for the check must have a number these messages do not use, which for
    // ConfigurationChangedEvent excludes 1 to 3.
    ExpectEmptyAndKeepsUnknownFields({
        &sd::SceneClearedEvent::default_instance(),
        &sd::PcfsClearedEvent::default_instance(),
        &sd::ConfigurationChangedEvent::default_instance(),
        &sd::AddChannelsEvent::default_instance(),
        &sd::SelectedNodesChangedEvent::default_instance(),
    });
}

}  // namespace
