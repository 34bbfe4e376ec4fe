// Exact bytes of the base schemas (math, time stamp, SDK types, statistics, configuration, device properties,
// resource sharing, buffer descriptors). Expected bytes are written by hand from field numbers and wire types.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bufferdescriptors.pb.h"
#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "properties.pb.h"
#include "qvsdktypes.pb.h"
#include "resourcesharingservice.pb.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"

namespace {

using namespace qvtest;

// Little-endian floats as they travel (wire type 5).
constexpr const char* F60 = "00 00 70 42";

// Identity rotation and position (1, 2, 3): 2 + 20 + 2 + 15 = 39 bytes.
const std::string kTransform = Cat({"0A 14", kIdentity, "12 0F", kVec123});

// Setting a component marks it present even when the value is 0, so each call leads to one
// five-byte record: a tag (0D, 15 or 1D) and four bytes of float. Callers that need a component
// missing must use the setters directly instead of this helper.
void SetVec(qv::math::QVVec3f* v, float x, float y, float z) {
    v->set_x(x);
    v->set_y(y);
    v->set_z(z);
}
// Builds the message whose bytes are kTransform, so the values here and that constant must change
// together. Any change in size also alters the length byte 27 (39) in front of the transform in
// the snapshot pair case.
void SetTransform(qv::math::QVTransform* t) {
    SetIdentity(t->mutable_rotation());
    SetVec(t->mutable_position(), 1, 2, 3);
}

TEST(WireMath, Bytes) {
    // 0A is field 1 with wire type 2, and 40 is the payload length: 16 floats of 4 bytes make 64,
    // which is 0x40. The tag and length appear once for the whole run, so the loop below adds only
    // raw floats.
    std::string identityMatrix = "0A 40";
    for (int i = 0; i < 16; ++i) {
        identityMatrix += " ";
        // Indexes 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix, so these get 1.0 and the
        // other twelve get 0.0.
        identityMatrix += (i % 5 == 0) ? F1 : F0;
    }
    // Each row holds a label, a built message and the expected hex text. Rows marked kIncomplete
    // leave a required field unset, at the top level or in a nested message, and still list the
    // bytes of whatever was set.
    ExpectWireCases({
        {"vec2 (1, 2)", Build<qv::math::QVVec2f>([](auto& m) {
             // A tag is the field number shifted left by three, plus the wire type. For x that is
             // 1 * 8 + 5 = 0x0D, and for y 2 * 8 + 5 = 0x15.
             m.set_x(1);
             m.set_y(2);
         }),
         Cat({"0D", F1, "15", F2})},
        {"vec3 (1, 2, 3): 15 bytes", Build<qv::math::QVVec3f>([](auto& m) { SetVec(&m, 1, 2, 3); }), kVec123},
        {"vec3 without z", Build<qv::math::QVVec3f>([](auto& m) {
             m.set_x(1);
             m.set_y(2);
         }),
         Cat({"0D", F1, "15", F2}), WireCase::kIncomplete},
        {"quaternion identity: 20 bytes, w written because set", Build<qv::math::QVQuaternionf>(SetIdentity),
         kIdentity},
        {"quaternion without w: the default 1.0 is not written", Build<qv::math::QVQuaternionf>([](auto& m) {
             // Zero differs from unset here: the three zeros are set, so they take 15 bytes.
             // Leaving w alone gives no bytes even though reading it would return 1.0, and the
             // message counts as incomplete despite that default.
             m.set_x(0);
             m.set_y(0);
             m.set_z(0);
         }),
         Cat({"0D", F0, "15", F0, "1D", F0}), WireCase::kIncomplete},
        {"transform: 39 bytes", Build<qv::math::QVTransform>(SetTransform), kTransform},
        {"transform with rotation only",
         Build<qv::math::QVTransform>([](auto& m) { SetIdentity(m.mutable_rotation()); }), Cat({"0A 14", kIdentity}),
         WireCase::kIncomplete},
        {"transform whose position lacks z", Build<qv::math::QVTransform>([](auto& m) {
             SetIdentity(m.mutable_rotation());
             // Only two of the three floats are set, so the nested length is 2 * 5 = 10 (0A)
             // instead of 0F. The gap sits one level down, yet it makes the outer transform
             // incomplete too.
             m.mutable_position()->set_x(1);
             m.mutable_position()->set_y(2);
         }),
         Cat({"0A 14", kIdentity, "12 0A 0D", F1, "15", F2}), WireCase::kIncomplete},
        {"matrix of 16: one packed run, 66 bytes", Build<qv::math::QVMat4f>([](auto& m) {
             // This must follow the same i % 5 rule as the loop that builds identityMatrix, since
             // the two are compared byte for byte.
             for (int i = 0; i < 16; ++i)
                 m.add_matrix(i % 5 == 0 ? 1.0f : 0.0f);
         }),
         identityMatrix},
        {"empty matrix writes nothing", Build<qv::math::QVMat4f>([](auto&) {}), ""},
        {"rectf (0, 0, 1, 1)", Build<qv::math::QVRectf>([](auto& m) {
             m.set_x(0);
             m.set_y(0);
             m.set_w(1);
             m.set_h(1);
         }),
         Cat({"0D", F0, "15", F0, "1D", F1, "25", F1})},
        {"recti x = -1 takes ten bytes (int32, not zigzag)", Build<qv::math::QVRecti>([](auto& m) {
             // A negative int32 is sign-extended to 64 bits before encoding, and 64 bits in groups
             // of seven need ten bytes. Zigzag encoding would turn -1 into 1 and take a single
             // byte.
             m.set_x(-1);
             m.set_y(0);
             m.set_w(2);
             m.set_h(3);
         }),
         Cat({"08", kMinusOneVarint, "10 00 18 02 20 03"})},
    });
}

TEST(WireTimeAndSdkTypes, Bytes) {
    ExpectWireCases({
        {"timestamp 0 set", Build<qv::time::timestamp>([](auto& m) { m.set_value(0); }), "08 00"},
        {"timestamp unset", Build<qv::time::timestamp>([](auto&) {}), "", WireCase::kIncomplete},
        {"handle all ones: tag and ten-byte varint",
         Build<qv::sd::QVHandle>([](auto& m) { m.set_handle(0xFFFFFFFFFFFFFFFFull); }), Cat({"08", kMinusOneVarint})},
        {"handle 2", Build<qv::sd::QVHandle>([](auto& m) { m.set_handle(2); }), "08 02"},
        {"handle unset: the all-ones default is not written", Build<qv::sd::QVHandle>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"snapshot 5", Build<qv::sd::QVSnapshot>([](auto& m) { m.set_snapshot(5); }), "08 05"},
        {"frame id (1, 2) packed", Build<qv::sd::QVCoordinateFrameUID>([](auto& m) {
             // The words are varints in one packed run. The length 02 counts bytes, not words; the
             // two agree only because both values are below 128.
             m.add_data(1);
             m.add_data(2);
         }),
         "0A 02 01 02"},
        {"frame id without words", Build<qv::sd::QVCoordinateFrameUID>([](auto&) {}), ""},
        {"snapshot transform pair", Build<qv::sd::QVSnapshotTransformPair>([](auto& m) {
             // Lengths build up from the inside: the two words take 2 bytes, the packed record
             // around them takes 4, hence 0A 04. The transform then follows as field 2 with length
             // 27, which is 39.
             m.mutable_cfuid()->add_data(1);
             m.mutable_cfuid()->add_data(2);
             SetTransform(m.mutable_transform());
         }),
         Cat({"0A 04 0A 02 01 02 12 27", kTransform})},
        {"snapshot transform pair without transform",
         Build<qv::sd::QVSnapshotTransformPair>([](auto& m) { m.mutable_cfuid(); }), "0A 00", WireCase::kIncomplete},
    });
}

TEST(WireStats, Bytes) {
    ExpectWireCases({
        {"counter; min -1 takes eleven bytes", Build<qv::st::CounterData>([](auto& m) {
             m.set_name("c");
             m.set_id(1);
             m.set_value(2);
             m.set_count(3);
             // Tag 28 (field 5) plus the ten-byte varint gives eleven bytes. The other numbers are
             // small and take two bytes each with their tags.
             m.set_min(-1);
             m.set_max(4);
             m.set_last(5);
         }),
         Cat({"0A 01 63 10 01 18 02 20 03 28", kMinusOneVarint, "30 04 38 05"})},
        {"timer", Build<qv::st::TimerData>([](auto& m) {
             m.set_name("t");
             m.set_id(2);
             // 100 is 0x64 and below 128, so it fits one varint byte. Values from 128 upward would
             // need a second byte.
             m.set_total(100);
             m.set_count(1);
             m.set_min(100);
             m.set_max(100);
             m.set_last(100);
         }),
         "0A 01 74 10 02 18 64 20 01 28 64 30 64 38 64"},
        {"empty collection", Build<qv::st::StatsCollection>([](auto&) {}), ""},
        {"collection holding a counter with only name and id", Build<qv::st::StatsCollection>([](auto& m) {
             // The counter is added to the collection first and then filled through the returned
             // pointer. Its five bytes give the length 05, and its missing numbers make the whole
             // collection incomplete.
             auto* c = m.add_counters();
             c->set_name("c");
             c->set_id(1);
         }),
         "0A 05 0A 01 63 10 01", WireCase::kIncomplete},
        {"counters and timers keep their order", Build<qv::st::StatsCollection>([](auto& m) {
             // The names are deliberately not in alphabetical order, so any sorting of the
             // repeated field would change the bytes and show up here. Each timer takes 3 bytes
             // for its name and 6 * 2 for its numbers, 15 in total, hence 0F.
             for (const char* name : {"b", "a"}) {
                 auto* t = m.add_timers();
                 t->set_name(name);
                 // The zeros must be set explicitly. Left unset, they would drop out of the bytes
                 // and the timers would be incomplete.
                 t->set_id(0);
                 t->set_total(0);
                 t->set_count(0);
                 t->set_min(0);
                 t->set_max(0);
                 t->set_last(0);
             }
         }),
         "12 0F 0A 01 62 10 00 18 00 20 00 28 00 30 00 38 00 12 0F 0A 01 61 10 00 18 00 20 00 28 00 30 00 38 00"},
    });
}

TEST(WireProperties, Bytes) {
    ExpectWireCases({
        {"variant int -1", Build<qv::cfg::Variant>([](auto& m) { m.set_int_value(-1); }), Cat({"10", kMinusOneVarint})},
        {"variant float 1.0", Build<qv::cfg::Variant>([](auto& m) { m.set_float_value(1.0f); }), Cat({"1D", F1})},
        {"variant bool true", Build<qv::cfg::Variant>([](auto& m) { m.set_bool_value(true); }), "20 01"},
        {"variant string", Build<qv::cfg::Variant>([](auto& m) { m.set_string_value("s"); }), "0A 01 73"},
        {"variant int list (not packed)", Build<qv::cfg::Variant>([](auto& m) {
             // Without packing, each value repeats the tag 08, so two values take four bytes. A
             // packed list would read 0A 02 01 02, as the coordinate frame words do.
             m.mutable_int_list()->add_values(1);
             m.mutable_int_list()->add_values(2);
         }),
         "32 04 08 01 08 02"},
        {"variant named map list", Build<qv::cfg::Variant>([](auto& m) { m.mutable_named_map_list()->add_values(); }),
         "52 02 0A 00"},
        {"variant not set", Build<qv::cfg::Variant>([](auto&) {}), ""},
        {"string list keeps an empty text", Build<qv::cfg::StringList>([](auto& m) {
             m.add_values("a");
             // An element of a repeated field is written whatever its content, so the empty text
             // still gives 0A 00. Dropping it would shift the position of later elements.
             m.add_values("");
         }),
         "0A 01 61 0A 00"},
        {"int list 1, 2", Build<qv::cfg::IntList>([](auto& m) {
             m.add_values(1);
             m.add_values(2);
         }),
         "08 01 08 02"},
        {"float list", Build<qv::cfg::FloatList>([](auto& m) {
             m.add_values(1.0f);
             m.add_values(2.0f);
         }),
         Cat({"0D", F1, "0D", F2})},
        {"bool list", Build<qv::cfg::BoolList>([](auto& m) {
             m.add_values(true);
             m.add_values(false);
         }),
         "08 01 08 00"},
        {"named map k = true", Build<qv::cfg::NamedMap>([](auto& m) {
             // From the inside out: the bool takes 2 bytes (20 01), its wrapper adds 12 02, and
             // the key takes 3 bytes. 3 + 4 = 7 is the entry length in 0A 07.
             auto* e = m.add_fields();
             e->set_key("k");
             e->mutable_value()->set_bool_value(true);
         }),
         "0A 07 0A 01 6B 12 02 20 01"},
        {"named map whose entry lacks its value",
         Build<qv::cfg::NamedMap>([](auto& m) { m.add_fields()->set_key("k"); }), "0A 03 0A 01 6B",
         WireCase::kIncomplete},
        {"variant holding that incomplete map",
         Build<qv::cfg::Variant>([](auto& m) { m.mutable_named_map()->add_fields()->set_key("k"); }),
         "4A 05 0A 03 0A 01 6B", WireCase::kIncomplete},
        {"constant", Build<qv::cfg::Constant>([](auto& m) {
             m.set_name("N");
             m.mutable_value()->set_int_value(3);
         }),
         "0A 01 4E 12 02 10 03"},
        {"new simple type: the Clamp default is not written", Build<qv::cfg::SimpleType>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"simple type with Wrap", Build<qv::cfg::SimpleType>([](auto& m) {
             m.set_name("t");
             m.set_base_type("float");
             // Field 6 carries the enum number: Wrap is 2, so the bytes end in 30 02.
             m.set_out_of_range_handling(qv::cfg::OutOfRangeHandling_Wrap);
         }),
         "0A 01 74 12 05 66 6C 6F 61 74 30 02"},
        {"simple type with Clamp set explicitly", Build<qv::cfg::SimpleType>([](auto& m) {
             m.set_name("t");
             m.set_base_type("f");
             // Clamp is also the default, but an explicit set marks the field present, so 30 01 is
             // written. Compare the new simple type above, which reads Clamp and writes nothing.
             m.set_out_of_range_handling(qv::cfg::OutOfRangeHandling_Clamp);
         }),
         "0A 01 74 12 01 66 30 01"},
        {"enumerant with only a name: user_visible default not written",
         Build<qv::cfg::Enumerant>([](auto& m) { m.set_name("a"); }), "0A 01 61"},
        {"enumerant hidden", Build<qv::cfg::Enumerant>([](auto& m) {
             m.set_name("a");
             m.set_user_visible(false);
         }),
         "0A 01 61 18 00"},
        {"enumeration without enumerants", Build<qv::cfg::Enumeration>([](auto& m) { m.set_name("e"); }), "0A 01 65"},
        {"array type without element type", Build<qv::cfg::ArrayType>([](auto& m) {
             m.set_name("a");
             m.set_label("b");
         }),
         "0A 01 61 12 01 62", WireCase::kIncomplete},
        {"array type with a constant as count", Build<qv::cfg::ArrayType>([](auto& m) {
             m.set_name("a");
             m.set_label("b");
             m.set_element_type("f");
             // The count is itself a variant, so it can hold a constant's name instead of a
             // number. The text takes 3 bytes inside it (0A 01 4E), which gives 2A 03.
             m.mutable_element_count()->set_string_value("N");
         }),
         "0A 01 61 12 01 62 22 01 66 2A 03 0A 01 4E"},
        {"category with negative aux number", Build<qv::cfg::PropertyCategory>([](auto& m) {
             m.set_path("p");
             m.set_label("l");
             // The low seven bits of -2 are 7E, and the continuation bit makes that FE. Sign
             // extension fills the next eight bytes with FF and leaves 01 for the last bit.
             m.set_aux_number(-2);
         }),
         "0A 01 70 12 01 6C 20 FE FF FF FF FF FF FF FF FF 01"},
        {"common property: fields 15 and 16 written because set, 16 with a two-byte tag",
         Build<qv::cfg::CommonProperty>([](auto& m) {
             m.set_name("n");
             m.set_type("integer");
             // Field 15 is the last one whose tag fits a single byte: 15 * 8 = 120 = 0x78. Field
             // 16 gives 128, which as a varint becomes 80 01.
             m.set_user_visible(false);
             m.set_aux_flag(true);
         }),
         "0A 01 6E 12 07 69 6E 74 65 67 65 72 78 00 80 01 01"},
        {"common property metadata is field 17", Build<qv::cfg::CommonProperty>([](auto& m) {
             m.set_name("n");
             m.set_type("t");
             // Calling the mutable accessor is enough to mark the sub-message present, so it is
             // written with length 0. Its tag is 17 * 8 + 2 = 138, or 8A 01, and it comes after
             // label (field 10) although label is set later.
             m.mutable_metadata();
             m.set_label("L");
         }),
         "0A 01 6E 12 01 74 52 01 4C 8A 01 00"},
        {"type catalogue with one category", Build<qv::cfg::CommonPropertyInfo>([](auto& m) {
             auto* c = m.add_categories();
             c->set_path("p");
             c->set_label("l");
         }),
         "0A 06 0A 01 70 12 01 6C"},
    });
}

TEST(WireDeviceProperties, Bytes) {
    ExpectWireCases({
        {"new field mapping: default \"simple\" not written", Build<qv::cfg::PropertyFieldMapping>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"field mapping with only the property name",
         Build<qv::cfg::PropertyFieldMapping>([](auto& m) { m.set_property_name("p"); }), "12 01 70",
         WireCase::kIncomplete},
        {"field mapping without type", Build<qv::cfg::PropertyFieldMapping>([](auto& m) {
             // Type has a default and is not required, so this mapping is complete without it and
             // field 1 does not appear in the bytes.
             m.set_property_name("p");
             m.set_field_path("f");
         }),
         "12 01 70 1A 01 66"},
        {"field mapping with type set to \"simple\" writes it", Build<qv::cfg::PropertyFieldMapping>([](auto& m) {
             // The text equals the default, yet setting it adds eight bytes: tag, length 06 and
             // six characters.
             m.set_type("simple");
             m.set_property_name("p");
             m.set_field_path("f");
         }),
         "0A 06 73 69 6D 70 6C 65 12 01 70 1A 01 66"},
        {"channel mapping: one record per message field, empty ones included",
         Build<qv::cfg::ChannelMessageMapping>([](auto& m) {
             m.set_channel_name("c");
             m.set_message_name("m");
             // Strings cannot be packed, so each one gets its own 2A tag and length. The empty
             // middle entry stays as 2A 00 and keeps \"b\" in third place.
             m.add_message_fields("a");
             m.add_message_fields("");
             m.add_message_fields("b");
         }),
         "0A 01 63 12 01 6D 2A 01 61 2A 00 2A 01 62"},
        {"group with category", Build<qv::cfg::DevicePropertyGroup>([](auto& m) {
             m.set_name("g");
             m.set_label("G");
             m.set_category("x");
         }),
         "0A 01 67 12 01 47 32 01 78"},
        {"group whose property lacks its value", Build<qv::cfg::DevicePropertyGroup>([](auto& m) {
             m.set_name("g");
             m.set_label("G");
             // The group has its own required fields, but the added property holds only a key. Its
             // three bytes are still written under tag 22, and the gap makes the group incomplete.
             m.add_properties()->set_key("k");
         }),
         "0A 01 67 12 01 47 22 03 0A 01 6B", WireCase::kIncomplete},
        {"property entry", Build<qv::cfg::DevicePropertyEntry>([](auto& m) {
             m.set_key("k");
             // Two levels are created in one chain. The name and type take 6 bytes, and the tag
             // and length around them make the value 8 bytes long: 12 08 0A 06.
             auto* common = m.mutable_value()->mutable_common_property();
             common->set_name("n");
             common->set_type("t");
         }),
         "0A 01 6B 12 08 0A 06 0A 01 6E 12 01 74"},
        {"message mapping", Build<qv::cfg::MessagePropertyMapping>([](auto& m) {
             m.set_message_name("M");
             auto* f = m.add_field_mappings();
             f->set_property_name("p");
             f->set_field_path("f");
         }),
         "0A 01 4D 12 06 12 01 70 1A 01 66"},
    });
}

TEST(WireConfiguration, Bytes) {
    ExpectWireCases({
        {"setting: value under tag 0x4A, also when it holds no member",
         Build<qv::cfg::ConfigurationSetting>([](auto& m) {
             m.set_name("s");
             // Touching the value creates an empty variant, written as 4A 00. That satisfies the
             // required field, because a variant with no member set is complete in itself; without
             // this call the setting is incomplete, as the next row shows.
             m.mutable_value();
         }),
         "0A 01 73 4A 00"},
        {"setting with only a name", Build<qv::cfg::ConfigurationSetting>([](auto& m) { m.set_name("s"); }), "0A 01 73",
         WireCase::kIncomplete},
        {"configuration property", Build<qv::cfg::ConfigurationProperty>([](auto& m) {
             // Both calls return the same sub-message, so the name and type end up in one record
             // of 6 bytes.
             m.mutable_common_property()->set_name("n");
             m.mutable_common_property()->set_type("t");
         }),
         "0A 06 0A 01 6E 12 01 74"},
        {"monitor with x = -1: all five fields written", Build<qv::sd::MonitorInfo>([](auto& m) {
             m.set_x(-1);
             // The zeros are set on purpose: each contributes a tag and 00, and leaving one out
             // would make the monitor incomplete.
             m.set_y(0);
             m.set_x_size(0);
             m.set_y_size(0);
             m.set_refresh_rate(60.0f);
         }),
         Cat({"08", kMinusOneVarint, "10 00 18 00 20 00 2D", F60})},
        {"monitor without refresh rate", Build<qv::sd::MonitorInfo>([](auto& m) {
             m.set_x(0);
             m.set_y(0);
             m.set_x_size(0);
             m.set_y_size(0);
         }),
         "08 00 10 00 18 00 20 00", WireCase::kIncomplete},
        {"property info with empty catalogue",
         Build<qv::sd::ConfigurationPropertyInfo>([](auto& m) { m.mutable_common_info(); }), "0A 00"},
        {"property info without catalogue",
         Build<qv::sd::ConfigurationPropertyInfo>([](auto& m) { m.add_properties(); }), "12 00", WireCase::kIncomplete},
    });
}

TEST(WireResourceSharing, Bytes) {
    ExpectWireCases({
        {"codec with type set",
         Build<qv::rss::Codec>([](auto& m) { m.set_type(qv::rss::Codec_CodecType_CodecType_H264); }), "08 01"},
        {"new codec: type reads H.264 but is not written", Build<qv::rss::Codec>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"codec info whose codec lacks its type",
         Build<qv::rss::CodecResourceSerializerInfo>([](auto& m) { m.mutable_codec(); }), "0A 00",
         WireCase::kIncomplete},
        {"default serializer info", Build<qv::rss::DefaultResourceSerializerInfo>([](auto&) {}), ""},
        {"GPU serializer with memory info, fields in number order", Build<qv::rss::ResourceSerializer>([](auto& m) {
             // The GPU part is set first but is field 5, so it comes last in the bytes.
             // Serialization follows field numbers, not the order of the setter calls: type (08),
             // memory info (12), then GPU info (2A).
             m.mutable_gpu_info()->set_memory_handle(7);
             m.mutable_gpu_info()->set_semaphore_handle(8);
             m.set_type(qv::rss::ResourceSerializerType_GPU);
             m.mutable_memory_info()->set_offset(0);
             m.mutable_memory_info()->set_size(16);
         }),
         "08 02 12 04 08 00 10 10 2A 04 08 07 10 08"},
        {"contract info: no field 2, value -1 takes ten bytes", Build<qv::rss::ContractInfo>([](auto& m) {
             m.set_contract_id(9);
             m.set_surface_type(qv::rss::SurfaceType_1);
             m.set_value(-1);
             m.set_origin(qv::rss::OriginCoordinate_1);
         }),
         Cat({"08 09 18 01 20", kMinusOneVarint, "28 01"})},
        {"resource context",
         Build<qv::rss::ResourceContext>([](auto& m) { m.mutable_contract_info()->set_contract_id(3); }),
         "0A 02 08 03"},
        {"surface without layers", Build<qv::rss::SurfaceInformation>([](auto& m) {
             m.set_format(qv::rss::SurfaceResourceFormat_RGBA8);
             // 1280 is 10 * 128 + 0, so its varint is 80 0A. 960 is 7 * 128 + 64, which gives C0
             // 07. The low seven bits go first, with the high bit set while more bytes follow.
             m.set_width(1280);
             m.set_height(960);
         }),
         "08 00 10 80 0A 18 C0 07"},
        {"package with one complete resource", Build<qv::rss::ResourcePackage>([](auto& m) {
             m.set_link_id(1);
             // The two ids take 4 bytes and the context takes 6 (2A 04 0A 02 08 05), so the
             // resource length is 10, written as 0A. That length byte only looks like a tag.
             auto* r = m.add_resources();
             r->set_uuid_low(1);
             r->set_uuid_high(2);
             r->mutable_context()->mutable_contract_info()->set_contract_id(5);
         }),
         "08 01 12 0A 08 01 10 02 2A 04 0A 02 08 05"},
        {"package whose resource lacks uuid_high", Build<qv::rss::ResourcePackage>([](auto& m) {
             m.set_link_id(1);
             m.add_resources()->set_uuid_low(1);
         }),
         "08 01 12 02 08 01", WireCase::kIncomplete},
        {"sharing config", Build<qv::rss::ResourceSharingConfig>([](auto& m) {
             // Default is enum number 0 and is still written as 08 00 because it is set. With the
             // four bytes of default info, the serializer is 6 bytes long.
             m.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
             m.mutable_serializer()->mutable_default_info()->set_format(qv::rss::SurfaceResourceFormat_BGRA8);
         }),
         "0A 06 08 00 1A 02 08 03"},
        {"serialization result 501", Build<qv::rss::SerializationResult>([](auto& m) {
             // 501 is 3 * 128 + 117. The low part 0x75 with the continuation bit is F5, followed
             // by 03.
             m.set_result(qv::rss::Result_GPUMismatch);
             m.set_uuid_low(1);
             m.set_uuid_high(2);
         }),
         "08 F5 03 10 01 18 02"},
    });
}

// Sets the six fields of the message and returns the same pointer it was given. The result is 3
// bytes for the text and 5 * 2 for the rest, 13 in total, which is the length 0D expected by the
// manual-sync case.
qv::bd::ManualSharedMemorySyncBufferDescriptor* FillManual(qv::bd::ManualSharedMemorySyncBufferDescriptor* m) {
    m->set_value_1("m");
    m->set_value_2(2);
    m->set_value_3(3);
    m->set_value_4(4);
    m->set_value_5(5);
    m->set_value_6(true);
    return m;
}

TEST(WireBufferDescriptors, Bytes) {
    ExpectWireCases({
        {"only buffersize", Build<qv::bd::BufferDescriptor>([](auto& m) { m.set_buffersize(1); }), "30 01"},
        {"raw member goes before field 6", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             m.mutable_raw_buffer();
         }),
         "1A 00 30 01"},
        {"manual-sync member 100 goes after field 6, two-byte tag", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             // The tag is 100 * 8 + 2 = 802, which is 6 * 128 + 34 and so becomes A2 06. The high
             // field number puts this member behind buffersize, unlike the members numbered 1 to
             // 5.
             FillManual(m.mutable_manual_sync_buffer());
         }),
         "30 01 A2 06 0D 0A 01 6D 10 02 18 03 20 04 28 05 30 01"},
        {"frame buffer switched to data array", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             m.mutable_frame_buffer();
             // The buffer members are alternatives of which one can be set at a time, so choosing
             // the data array clears the frame buffer. Only 12 00 remains and no 0A record is
             // left.
             m.mutable_data_array();
         }),
         "12 00 30 01"},
        {"frame of 136 bytes in a 4096-byte memory", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(4096);
             // 136 needs two varint bytes (88 01), so with its tag it takes 3 bytes; the package
             // takes 4, giving length 07. The buffer size 4096 is 32 * 128, hence 80 20.
             m.mutable_frame_buffer()->set_byte_size(136);
             m.mutable_frame_buffer()->mutable_resource_package()->set_link_id(1);
         }),
         "0A 07 08 88 01 12 02 08 01 30 80 20"},
        {"frame member without package", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             m.mutable_frame_buffer()->set_byte_size(8);
         }),
         "0A 02 08 08 30 01", WireCase::kIncomplete},
        {"member without buffersize", Build<qv::bd::BufferDescriptor>([](auto& m) { m.mutable_raw_buffer(); }), "1A 00",
         WireCase::kIncomplete},
        {"data array with one stream", Build<qv::bd::DataArray>([](auto& m) {
             m.set_value_1(1);
             m.set_value_2(2);
             // Four fields with small values take two bytes each, so the stream is 8 bytes long
             // and follows the array's own two numbers as 1A 08.
             auto* s = m.add_streams();
             s->set_type(qv::bd::DataArrayStream_DataArrayType_DataArrayType_1);
             s->set_value_2(2);
             s->set_value_3(3);
             s->set_value_4(4);
         }),
         "08 01 10 02 1A 08 08 01 10 02 18 03 20 04"},
        {"data array descriptor without arrays", Build<qv::bd::DataArrayDescriptor>([](auto&) {}), ""},
        {"image tracker target member", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             m.mutable_image_tracker_target()->set_value_1(7);
         }),
         "2A 02 08 07 30 01"},
        {"planes member lacking value_9", Build<qv::bd::BufferDescriptor>([](auto& m) {
             m.set_buffersize(1);
             // Eight of the values are set at two bytes each, 16 in total, which gives the length
             // 10 in hex. The missing ninth makes the descriptor incomplete even though buffersize
             // is set.
             auto* p = m.mutable_planes_buffer();
             p->set_value_1(1);
             p->set_value_2(2);
             p->set_value_3(3);
             p->set_value_4(4);
             p->set_value_5(5);
             p->set_value_6(6);
             p->set_value_7(7);
             p->set_value_8(8);
         }),
         "22 10 08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 30 01", WireCase::kIncomplete},
    });
}

}  // namespace
