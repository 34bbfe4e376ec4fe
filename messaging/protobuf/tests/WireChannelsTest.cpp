// Wire form of the channel data events (channels.proto): exact bytes, defaults, oneofs, packing, unknown
// fields and nested type names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "messaging/protobuf/HelloTexts.h"
#include "messaging/protobuf/TransformChanges.h"
#include "messaging/protobuf/tests/WireTestUtil.h"

namespace {

using namespace qvtest;
using qv::ch::TransformChange;

// Assigns all seven components, zeros included, because these messages write a field when it has
// been set, whatever its value. Each float costs a tag and four bytes, so the rotation payload is
// 20 bytes (0x14) and the position payload 15 (0x0F). With two header bytes each, the transform
// comes to 39 bytes (0x27), the length the expected strings below rely on.
void SetPose(qv::math::QVTransform& t, float qx, float qy, float qz, float qw, float px, float py, float pz) {
    t.mutable_rotation()->set_x(qx);
    t.mutable_rotation()->set_y(qy);
    t.mutable_rotation()->set_z(qz);
    t.mutable_rotation()->set_w(qw);
    t.mutable_position()->set_x(px);
    t.mutable_position()->set_y(py);
    t.mutable_position()->set_z(pz);
}

// Assigns x, y and z even when they are zero, so the vector always takes 15 bytes. Leaving out a
// zero component would shorten the output and change the lengths of the enclosing messages.
void SetVec(qv::math::QVVec3f& v, float x, float y, float z) {
    v.set_x(x);
    v.set_y(y);
    v.set_z(z);
}

// QVTransform with the identity rotation and position (1, 2, 3), as field payload (39 bytes).
constexpr const char* kIdentityAt123 =
    "0A 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 80 3F "
    "12 0F 0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40";

// Identity rotation, zero position (39 bytes).
constexpr const char* kIdentityAtOrigin =
    "0A 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 80 3F "
    "12 0F 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00";

// Must stay above the case table: objects with dynamic initialisation in one source file are
// constructed in order of definition, and the table reads these strings while it is being built.
// The tail 32 04 08 07 10 01 is field 6 with a four-byte contributor, id 7 and sequence 1.
const std::string kSetPositionChange =
    std::string("0A 27 ") + kIdentityAt123 + " 10 01 18 00 20 00 28 00 32 04 08 07 10 01";
// The contributor shrinks to two bytes (32 02 08 07) when its sequence is left out, and fields 2
// to 5 vanish because no flag was set.
const std::string kChangeWithoutSequence = std::string("0A 27 ") + kIdentityAt123 + " 32 02 08 07";
// The entry length 0x2B is 43: two bytes for index 3, two for the transform's tag and length, and
// 39 for the transform itself.
const std::string kKeypointEvent = std::string("1A 2B 08 03 12 27 ") + kIdentityAtOrigin;

// Each row pairs a message, filled by its lambda, with the hex it must serialise to; kIncomplete
// marks rows in which a required field is absent somewhere in the message tree. Such rows still
// list bytes, since partial serialisation writes whatever has been set. Setter order inside a
// lambda does not affect the result, because known fields are written by field number.
const std::vector<WireCase> kChannelEventCases = {
    {"integer -1 is a ten-byte varint", Build<qv::ch::IntegerChannelDataEvent>([](auto& m) { m.set_value(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"integer unset", Build<qv::ch::IntegerChannelDataEvent>([](auto&) {}), "", WireCase::kIncomplete},
    {"contributor of an uninitialised dispatcher (-1)", Build<qv::ch::ContributorInfo>([](auto& m) {
         // A negative value is sign-extended to 64 bits before varint encoding. At seven bits per
         // byte that takes ten bytes: nine FF and a final 01 holding the top bit.
         m.set_contributor_id(-1);
         m.set_sequence(1);
     }),
     "08 FF FF FF FF FF FF FF FF FF 01 10 01"},
    {"set-position change writes all four flags and one contributor",
     Build<qv::ch::TransformChannelDataEvent>([](auto& m) {
         SetPose(*m.mutable_transform(), 0, 0, 0, 1, 1, 2, 3);
         qv::ch::SetChangeFlags(m, TransformChange::SetPosition);
         // add_contributors() appends an entry and returns a pointer owned by the event, so it
         // must not be deleted or used after the event is gone.
         auto* c = m.add_contributors();
         c->set_contributor_id(7);
         c->set_sequence(1);
     }),
     kSetPositionChange.c_str()},
    {"transform change whose contributor lacks its sequence", Build<qv::ch::TransformChannelDataEvent>([](auto& m) {
         SetPose(*m.mutable_transform(), 0, 0, 0, 1, 1, 2, 3);
         // Completeness is checked through repeated sub-messages as well, so one contributor
         // without a sequence makes the whole event incomplete. The unset flags play no part in
         // that.
         m.add_contributors()->set_contributor_id(7);
     }),
     kChangeWithoutSequence.c_str(), WireCase::kIncomplete},
    {"indexed transform whose inner change lacks its transform",
     Build<qv::ch::IndexedTransformChannelDataEvent>([](auto& m) {
         // Calling the mutable accessor is enough to make the field present, hence 0A 00: a
         // sub-message of length zero. That inner change has a required transform of its own,
         // which is what leaves the outer event incomplete.
         m.mutable_transform();
         // The two values share one tag, 0A 02 01 02, because this repeated field is packed: tag,
         // byte length, then the values back to back.
         m.mutable_cfuid()->add_data(1);
         m.mutable_cfuid()->add_data(2);
     }),
     "0A 00 12 04 0A 02 01 02", WireCase::kIncomplete},
    {"quaternion with every component set to its default; absolute stays absent",
     Build<qv::ch::QuatChannelDataEvent>([](auto& m) {
         // Being equal to the default does not suppress a field; having been set is what counts.
         // The tags 0D, 15, 1D and 25 are fields 1 to 4 with wire type 5 (field * 8 + 5), each
         // followed by a little-endian float.
         m.set_x(0);
         m.set_y(0);
         m.set_z(0);
         m.set_w(1);
     }),
     "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 80 3F"},
    {"vec3 with x, y, z only; absolute absent", Build<qv::ch::Vec3ChannelDataEvent>([](auto& m) {
         // Floats go out low byte first: 1.0 is 0x3F800000 and appears as 00 00 80 3F, while 3.0
         // is 0x40400000 and appears as 00 00 40 40.
         m.set_x(1);
         m.set_y(2);
         m.set_z(3);
     }),
     "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40"},
    {"head tracking 6DOF, no error, full confidence", Build<qv::ch::HeadTrackingStateDataEvent>([](auto& m) {
         // 6DOF is enumeration number 0, yet it has to be written out, because a reader that finds
         // no mode gets the default Unavailable instead.
         m.set_mode(qv::sd::QVHeadTrackingMode_6DOF);
         m.set_confidence(1.0f);
         m.set_error(qv::sd::QVHeadTrackingError_None);
         m.set_map_events(0);
     }),
     "08 00 15 00 00 80 3F 18 00 20 00"},
    {"audio buffer present but empty", Build<qv::ch::AudioBufferChannelDataEvent>([](auto& m) { m.set_buffer(""); }),
     "12 00"},
    {"audio buffer absent", Build<qv::ch::AudioBufferChannelDataEvent>([](auto&) {}), ""},
    {"audio status: volume set after output device replaces it",
     Build<qv::ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
         // Both setters target the same oneof, so set_volume() clears the output device. What
         // remains is field 2 with 0.5 (0x3F000000); no trace of the first call reaches the wire.
         m.set_output_device(qv::sd::QVAudioOutputDevice_Value1);
         m.set_volume(0.5f);
     }),
     "15 00 00 00 3F"},
    {"audio status without any member", Build<qv::ch::AudioOutputStatusChannelDataEvent>([](auto&) {}), ""},
    {"graphics contract with mode_flag false still writes it",
     Build<qv::ch::GraphicsContractChannelDataEvent>([](auto& m) {
         m.set_contract_id(1);
         // Lengths nest from the inside out: four floats make a 20-byte viewport (0x14). Adding
         // its two header bytes and the two bytes of the camera count gives 24 (0x18) for the
         // whole camera record.
         auto* cams = m.mutable_virtual_cameras();
         cams->set_num_virtual_cameras(0);
         auto* vp = cams->mutable_viewport();
         vp->set_x(0);
         vp->set_y(0);
         vp->set_w(0);
         vp->set_h(0);
         m.set_mode_flag(false);
     }),
     "08 01 12 18 08 00 12 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00 18 00"},
    {"keypoint event: entries under tag 26 only", Build<qv::ch::HandTrackingKeypointDataEvent>([](auto& m) {
         // Tag 26 (0x1A) is field 3 with wire type 2, 3 * 8 + 2. The event has no bytes before it,
         // so the keypoint list alone makes up the message.
         auto* k = m.add_keypoints();
         k->set_index(3);
         SetPose(*k->mutable_transform(), 0, 0, 0, 1, 0, 0, 0);
     }),
     kKeypointEvent.c_str()},
    {"keyboard character 0 is a tag and a zero varint",
     Build<qv::ch::KeyboardDataEvent>([](auto& m) { m.set_char_code(0); }), "08 00"},
    {"keyboard key released without modifiers writes both", Build<qv::ch::KeyboardDataEvent>([](auto& m) {
         // All three members have to be set for the record to be complete, so a release with no
         // modifiers still needs explicit false and 0. Key code 65 fits one varint byte, 0x41.
         auto* k = m.mutable_key_up_down();
         k->set_key_code(qv::sd::QVKeyCode_Value65);
         k->set_pressed(false);
         k->set_modifiers(0);
     }),
     "12 06 08 41 10 00 18 00"},
    {"keyboard key without modifiers", Build<qv::ch::KeyboardDataEvent>([](auto& m) {
         // 280 needs two varint bytes: 280 = 2 * 128 + 24, so the low group 24 gets the
         // continuation bit (0x98) and 02 follows. The second mutable call returns the same
         // record, as the oneof already holds it.
         m.mutable_key_up_down()->set_key_code(qv::sd::QVKeyCode_Value280);
         m.mutable_key_up_down()->set_pressed(true);
     }),
     "12 05 08 98 02 10 01", WireCase::kIncomplete},
    {"keyboard event with neither member", Build<qv::ch::KeyboardDataEvent>([](auto&) {}), ""},
    {"lifecycle kind 9",
     Build<qv::ch::LifecycleDataEvent>([](auto& m) { m.set_type(qv::ch::LifecycleDataEvent::Type_Value9); }), "08 09"},
    {"mesh block: indices and confidence one tag per value", Build<qv::ch::MeshDataEvent::Block>([](auto& m) {
         m.set_result(qv::sd::QVMeshingResult_Failed);
         // Two encodings meet in one block: the cfuid values are packed under a single tag, while
         // indices (30) and confidence (45) repeat their tag for each value. A reader of the bytes
         // cannot assume one style for all repeated numbers.
         m.mutable_cfuid()->add_data(1);
         m.mutable_cfuid()->add_data(2);
         m.set_level(3);
         m.set_flags(0);
         m.add_indices(0);
         m.add_indices(1);
         m.add_indices(2);
         m.add_confidence(0.5f);
         m.add_confidence(1.0f);
     }),
     "08 01 12 04 0A 02 01 02 18 03 20 00 30 00 30 01 30 02 45 00 00 00 3F 45 00 00 80 3F"},
    {"mesh event answering a failed request, no blocks", Build<qv::ch::MeshDataEvent>([](auto& m) {
         // result_code (field 1) and result (field 3) are independent fields and both must be
         // filled. An empty block list adds no bytes and does not make the event incomplete.
         m.set_result_code(7);
         m.mutable_request_handle()->set_handle(2);
         m.set_result(qv::sd::QVMeshingResult_Failed);
         m.set_timestamp(0);
     }),
     "08 07 12 02 08 02 18 01 20 00"},
    {"mesh event without its request handle", Build<qv::ch::MeshDataEvent>([](auto& m) {
         // Without the handle the bytes jump from field 1 to field 3. Nothing is written as a
         // placeholder, so completeness is the one thing that reveals the gap.
         m.set_result_code(0);
         m.set_result(qv::sd::QVMeshingResult_Value0);
         m.set_timestamp(5);
     }),
     "08 00 18 00 20 05", WireCase::kIncomplete},
    {"planes event holding a plane without height", Build<qv::ch::PlaneDataEvent>([](auto& m) {
         // The plane's length 0x32 is 50: id 4, position 17, rotation 22, width 5 and flags 2. The
         // missing height makes the plane incomplete, and through it the event.
         m.set_result_code(0);
         m.mutable_request_handle()->set_handle(5);
         auto* p = m.add_planes();
         p->mutable_id()->set_handle(1);
         SetVec(*p->mutable_position(), 0, 0, 0);
         // Position and rotation are separate fields of the plane, not a QVTransform, so SetPose
         // does not fit and the rotation is filled by hand. All four components are needed for a
         // complete rotation.
         auto* r = p->mutable_rotation();
         r->set_x(0);
         r->set_y(0);
         r->set_z(0);
         r->set_w(1);
         p->set_width(1.0f);
         p->set_flags(0);
     }),
     "08 00 12 02 08 05 1A 32 0A 02 08 01 12 0F 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 "
     "1A 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 80 3F 25 00 00 80 3F 30 00",
     WireCase::kIncomplete},
    {"shared-buffer update of offset 16, 1008 bytes", Build<qv::ch::SharedBufferChannelDataUpdatedEvent>([](auto& m) {
         // The numbers describe an update reaching the end of the buffer: 16 + 1008 = 1024. 1024
         // is 8 * 128 and encodes as 80 08; 1008 is 7 * 128 + 112 and encodes as F0 07.
         m.set_server_memory_id("m");
         m.mutable_descriptor()->set_buffersize(1024);
         m.set_generation(5);
         m.set_updated_offset(16);
         m.set_updated_size(1008);
     }),
     "0A 01 6D 12 03 30 80 08 18 05 20 10 28 F0 07"},
    {"shared-buffer update without descriptor", Build<qv::ch::SharedBufferChannelDataUpdatedEvent>([](auto& m) {
         // Dropping the descriptor removes field 2 and leaves the other bytes as they were in the
         // row above, but the event no longer counts as complete.
         m.set_server_memory_id("m");
         m.set_generation(5);
         m.set_updated_offset(16);
         m.set_updated_size(1008);
     }),
     "0A 01 6D 18 05 20 10 28 F0 07", WireCase::kIncomplete},
    {"named channel data with only its channel name",
     Build<qv::ch::NamedChannelData>([](auto& m) { m.set_channel_name("c"); }), "0A 01 63"},
    {"feature event", Build<qv::ch::FeatureChannelDataEvent>([](auto&) {}), ""},
};

// All rows go through one shared check, so covering another event takes a new table row and no new
// test body.
TEST(ChannelEventWire, BytesAndCompleteness) {
    ExpectWireCases(kChannelEventCases);
}

// Unset fields read their declared defaults without being present on the wire.
TEST(ChannelEventWire, DefaultsOfFreshEvents) {
    // Absent flags read as an absolute pose with no relative motion. Getters return these defaults
    // without marking anything present, which is why has_absolute_position() is still false
    // afterwards.
    qv::ch::TransformChannelDataEvent transform;
    EXPECT_TRUE(transform.absolute_position());
    EXPECT_TRUE(transform.absolute_orientation());
    EXPECT_FALSE(transform.translate_relative());
    EXPECT_FALSE(transform.rotate_relative());
    EXPECT_FALSE(transform.has_absolute_position());

    qv::ch::QuatChannelDataEvent quat;
    EXPECT_EQ(quat.w(), 1.0f);
    EXPECT_TRUE(quat.absolute());
    // Readable defaults do not satisfy required fields: the quaternion gives w as 1 here and is
    // still not initialised.
    EXPECT_FALSE(quat.IsInitialized());

    EXPECT_TRUE(qv::ch::Vec3ChannelDataEvent().absolute());

    qv::ch::HeadTrackingStateDataEvent head;
    // The declared default is not the zero value, so code that forgets has_mode() sees Unavailable
    // and not 6DOF.
    EXPECT_EQ(head.mode(), qv::sd::QVHeadTrackingMode_Unavailable);
    EXPECT_EQ(head.confidence(), 1.0f);
    EXPECT_EQ(head.error(), qv::sd::QVHeadTrackingError_None);
    EXPECT_EQ(head.map_events(), 0u);
    EXPECT_FALSE(head.IsInitialized());

    qv::ch::LifecycleDataEvent lifecycle;
    EXPECT_EQ(lifecycle.type(), qv::ch::LifecycleDataEvent::Type_Value1);
    EXPECT_FALSE(lifecycle.IsInitialized());
    // 0 and 10 sit just outside the accepted kinds: the default is Type_Value1, and kind 9 is
    // written as a known value in the table above.
    EXPECT_FALSE(qv::ch::LifecycleDataEvent::Type_IsValid(0));
    EXPECT_FALSE(qv::ch::LifecycleDataEvent::Type_IsValid(10));

    // An unset handle reads all ones.
    EXPECT_EQ(qv::ch::RaycastResultsDataEvent().query_handle().handle(), ~0ull);

    // A transform event parsed from a bare transform reads the same defaults.
    auto parsed = ParsePartialHex<qv::ch::TransformChannelDataEvent>(std::string("0A 27 ") + kIdentityAt123);
    // The transform is the event's one required part, so 41 bytes (two header bytes plus 39) are
    // enough for a complete message.
    EXPECT_TRUE(parsed.IsInitialized());
    EXPECT_TRUE(parsed.absolute_position());
    EXPECT_TRUE(parsed.absolute_orientation());
    EXPECT_FALSE(parsed.translate_relative());
    EXPECT_FALSE(parsed.rotate_relative());
}

// Each kind of change writes its four flags explicitly, as fields 2 to 5.
TEST(ChannelEventWire, TransformChangeFlags) {
    // Pairs a kind of change with fields 2 to 5 in wire order: absolute position, absolute
    // orientation, translate relative, rotate relative.
    struct Row {
        TransformChange change;
        const char* flagsHex;
    };
    // The Set kinds turn on absolute flags and the Locally kinds turn on relative ones.
    // MovePosition, RotateOrientation and MoveTransform all produce four zeros, so a receiver
    // cannot tell these three apart by the flags.
    const Row rows[] = {
        {TransformChange::SetPosition, "10 01 18 00 20 00 28 00"},
        {TransformChange::SetOrientation, "10 00 18 01 20 00 28 00"},
        {TransformChange::SetTransform, "10 01 18 01 20 00 28 00"},
        {TransformChange::MovePosition, "10 00 18 00 20 00 28 00"},
        {TransformChange::RotateOrientation, "10 00 18 00 20 00 28 00"},
        {TransformChange::RotateOrientationLocally, "10 00 18 00 20 00 28 01"},
        {TransformChange::MoveTransform, "10 00 18 00 20 00 28 00"},
        {TransformChange::MoveTransformLocally, "10 00 18 00 20 01 28 01"},
    };
    // Ties the table to the list of kinds: adding a kind without a row here stops the test before
    // the loop.
    ASSERT_EQ(qv::ch::TransformChangeKinds().size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(qv::ch::KindOf(row.change).name));
        // A fresh event per row keeps flags from carrying over. It has no transform and is
        // therefore incomplete, but that leaves exactly the flag bytes to compare.
        qv::ch::TransformChannelDataEvent event;
        qv::ch::SetChangeFlags(event, row.change);
        EXPECT_EQ(WireHex(event), CanonicalHex(row.flagsHex));
    }
    // The neutral parts: set/move position carry no rotation, orientation changes no position.
    EXPECT_FALSE(qv::ch::KindOf(TransformChange::SetPosition).carriesRotation);
    EXPECT_FALSE(qv::ch::KindOf(TransformChange::MovePosition).carriesRotation);
    EXPECT_FALSE(qv::ch::KindOf(TransformChange::RotateOrientationLocally).carriesPosition);
    EXPECT_TRUE(qv::ch::KindOf(TransformChange::MoveTransformLocally).carriesPosition);
    EXPECT_TRUE(qv::ch::KindOf(TransformChange::MoveTransformLocally).carriesRotation);
}

TEST(ChannelEventWire, Hellos) {
    // The bytes 4A and 43 are the text lengths, 74 and 67. They are written out by hand, so a
    // change to either greeting's length must be made here too; from 128 bytes on the length would
    // also need a second varint byte.
    qv::ch::HelloDataEvent producer;
    producer.set_text(std::string(qv::ch::kProducerChannelHelloText));
    EXPECT_EQ(WireHex(producer), CanonicalHex("0A 4A " + ToHex(qv::ch::kProducerChannelHelloText)));

    qv::ch::HelloDataEvent device;
    device.set_text(std::string(qv::ch::kDeviceHelloText));
    device.set_value(7);
    EXPECT_EQ(WireHex(device), CanonicalHex("0A 43 " + ToHex(qv::ch::kDeviceHelloText) + " 10 07"));
    EXPECT_EQ(device.GetTypeName(), "qv.ch.HelloDataEvent");
}

// A oneof keeps the member that comes last on the wire, and writes only that one back.
TEST(ChannelEventWire, OneofLastMemberWins) {
    {
        // The character in field 1 arrives first and is discarded when the key record in field 2
        // is parsed. The next block feeds the same two members in reverse and expects the opposite
        // outcome.
        auto m = ParsePartialHex<qv::ch::KeyboardDataEvent>("08 05 12 06 08 41 10 00 18 00");
        EXPECT_EQ(m.event_case(), qv::ch::KeyboardDataEvent::kKeyUpDown);
        EXPECT_EQ(WireHex(m), CanonicalHex("12 06 08 41 10 00 18 00"));
    }
    {
        auto m = ParsePartialHex<qv::ch::KeyboardDataEvent>("12 06 08 41 10 00 18 00 08 05");
        EXPECT_EQ(m.event_case(), qv::ch::KeyboardDataEvent::kCharCode);
        EXPECT_EQ(m.char_code(), 5u);
        EXPECT_EQ(WireHex(m), CanonicalHex("08 05"));
    }
    {
        // Field 3 comes before field 2 in this input, and field 2 survives. Position on the wire
        // decides, not the higher field number.
        auto m = ParsePartialHex<qv::ch::AudioOutputStatusChannelDataEvent>("18 01 15 00 00 00 3F");
        EXPECT_EQ(m.status_case(), qv::ch::AudioOutputStatusChannelDataEvent::kVolume);
        EXPECT_EQ(WireHex(m), CanonicalHex("15 00 00 00 3F"));
    }
    {
        // Asking for the key record drops a character that was set.
        qv::ch::KeyboardDataEvent m;
        // mutable_key_up_down() is no plain getter: it switches the oneof, destroys the character
        // and leaves an empty record, written as 12 00. Check event_case() before calling it on an
        // event whose content matters.
        m.set_char_code(9);
        m.mutable_key_up_down();
        EXPECT_FALSE(m.has_char_code());
        EXPECT_EQ(WireHex(m), CanonicalHex("12 00"));
    }
}

// Parsers take a packed run of an unpacked field too and append in wire order; writing goes back to one tag
// per value.
TEST(ChannelEventWire, PackedFormOfUnpackedFieldsIsAccepted) {
    // Tag 32 is field 6 as a length-delimited run holding 0, 1 and 2; tag 30 then adds a single 5
    // to the same field. Tag 42 is field 8 with four bytes, which is one float.
    auto block = ParsePartialHex<qv::ch::MeshDataEvent::Block>(
        "08 01 12 04 0A 02 01 02 18 03 20 00 32 03 00 01 02 30 05 42 04 00 00 00 3F");
    // ASSERT and not EXPECT, because the indexed reads below would go out of bounds if fewer
    // values had been parsed.
    ASSERT_EQ(block.indices_size(), 4);
    EXPECT_EQ(block.indices(0), 0u);
    EXPECT_EQ(block.indices(2), 2u);
    EXPECT_EQ(block.indices(3), 5u);
    ASSERT_EQ(block.confidence_size(), 1);
    EXPECT_EQ(block.confidence(0), 0.5f);
    EXPECT_EQ(WireHex(block), CanonicalHex("08 01 12 04 0A 02 01 02 18 03 20 00 30 00 30 01 30 02 30 05 "
                                           "45 00 00 00 3F"));
}

// Fields a message does not know, and enumeration values out of range, are kept and written back after the
// known fields; an out-of-range required enumeration leaves its field absent.
TEST(ChannelEventWire, UnknownFieldsSurvive) {
    // The prototype refers to a type's default instance, which lives as long as the program, so
    // holding a reference is fine. Working through MessageLite lets one loop serve unrelated
    // message types.
    struct Row {
        const char* name;
        const MessageLite& prototype;
        const char* in;
        const char* out;
        bool initialized;
    };
    // Bytes move only when an unknown field precedes a known one. Key code 281 (99 02, or 2 * 128
    // + 25) starts in front and ends up last, while mesh state 4 was already behind field 3 and
    // stays put.
    const Row rows[] = {
        {"lifecycle kind 10", qv::ch::LifecycleDataEvent::default_instance(), "08 0A", "08 0A", false},
        {"lifecycle kind 0", qv::ch::LifecycleDataEvent::default_instance(), "08 00", "08 00", false},
        {"head mode 2 moves behind the known fields", qv::ch::HeadTrackingStateDataEvent::default_instance(),
         "08 02 15 00 00 80 3F 18 00", "15 00 00 80 3F 18 00 08 02", false},
        {"key code 281", qv::ch::KeyboardDataEvent::KeyUpDownData::default_instance(), "08 99 02 10 01 18 00",
         "10 01 18 00 08 99 02", false},
        {"feature event with a stray varint", qv::ch::FeatureChannelDataEvent::default_instance(), "28 01", "28 01",
         true},
        {"hello with fields 3 (string) and 9 (fixed64)", qv::ch::HelloDataEvent::default_instance(),
         "0A 01 78 1A 02 61 62 49 01 02 03 04 05 06 07 08", "0A 01 78 1A 02 61 62 49 01 02 03 04 05 06 07 08", true},
        {"mesh state 4 in a block info", qv::ch::MeshInfoDataEvent::BlockInfo::default_instance(), "18 01 20 04",
         "18 01 20 04", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New() creates an empty message of the prototype's concrete type on the heap, and the
        // unique_ptr takes ownership. The shared default instance itself must not be parsed into.
        std::unique_ptr<MessageLite> m(row.prototype.New());
        // The partial parse accepts input with required fields absent. A plain ParseFromString
        // would return false for the rows expected to be uninitialised.
        ASSERT_TRUE(m->ParsePartialFromString(FromHex(row.in)));
        EXPECT_EQ(m->IsInitialized(), row.initialized);
        EXPECT_EQ(WireHex(*m), CanonicalHex(row.out));
    }
    // Repeats the head mode row through typed accessors: the raw 2 is not exposed as a mode, and
    // the getter falls back to the default.
    auto head = ParsePartialHex<qv::ch::HeadTrackingStateDataEvent>("08 02 15 00 00 80 3F 18 00");
    EXPECT_FALSE(head.has_mode());
    EXPECT_EQ(head.mode(), qv::sd::QVHeadTrackingMode_Unavailable);
}

TEST(ChannelEventWire, NestedTypeNames) {
    struct Row {
        const MessageLite& message;
        const char* typeName;
    };
    // The names follow the schema's scopes, so a nested message carries its parent's name
    // separated by a dot. Moving a message in or out of its parent changes this string.
    const Row rows[] = {
        {qv::ch::KeyboardDataEvent::KeyUpDownData::default_instance(), "qv.ch.KeyboardDataEvent.KeyUpDownData"},
        {qv::ch::MeshInfoDataEvent::BlockInfo::default_instance(), "qv.ch.MeshInfoDataEvent.BlockInfo"},
        {qv::ch::MeshDataEvent::Block::default_instance(), "qv.ch.MeshDataEvent.Block"},
        {qv::ch::PlaneDataEvent::Polygon::default_instance(), "qv.ch.PlaneDataEvent.Polygon"},
        {qv::ch::PlaneDataEvent::PlaneBoundary::default_instance(), "qv.ch.PlaneDataEvent.PlaneBoundary"},
        {qv::ch::PlaneDataEvent::PlaneBoundaries::default_instance(), "qv.ch.PlaneDataEvent.PlaneBoundaries"},
        {qv::ch::PlaneDataEvent::Plane::default_instance(), "qv.ch.PlaneDataEvent.Plane"},
        {qv::ch::ContributorInfo::default_instance(), "qv.ch.ContributorInfo"},
        {qv::ch::HandTrackingKeypoint::default_instance(), "qv.ch.HandTrackingKeypoint"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.message.GetTypeName(), row.typeName);
    }
}

}  // namespace
