// Runtime rules that receivers and senders of the base and device data schemas rely on: full type names, declared
// defaults, unknown fields and unknown enum numbers kept through a round trip, both forms of repeated scalars,
// strict versus partial parses, one-of switching and the enum validity tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "headtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "meshing2.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "persistentcoordframe.pb.h"
#include "properties.pb.h"
#include "qvkeycodes.pb.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"

namespace {

using namespace qvtest;

// Holds a reference because MessageLite is abstract. The generated default instances live as long
// as the program, so rows can refer to them without owning anything.
struct TypeNameCase {
    const MessageLite& prototype;
    const char* expected;
};

// C++ joins a nested class to its parent with an underscore, but the type name uses a dot:
// QVAudioInitializeContext_Reply must answer "qv.sd.QVAudioInitializeContext.Reply". Code that
// looks types up by name, as the dynamic schema tests do, depends on this text, so moving a
// message to another package or parent breaks it even if its fields stay the same.
TEST(SchemaTypeNames, AreFullNamesWithNestedNamesJoinedByDots) {
    const TypeNameCase cases[] = {
        {qv::math::QVVec2f::default_instance(), "qv.math.QVVec2f"},
        {qv::math::QVVec3f::default_instance(), "qv.math.QVVec3f"},
        {qv::math::QVQuaternionf::default_instance(), "qv.math.QVQuaternionf"},
        {qv::math::QVTransform::default_instance(), "qv.math.QVTransform"},
        {qv::math::QVMat4f::default_instance(), "qv.math.QVMat4f"},
        {qv::math::QVRectf::default_instance(), "qv.math.QVRectf"},
        {qv::math::QVRecti::default_instance(), "qv.math.QVRecti"},
        {qv::time::timestamp::default_instance(), "qv.time.timestamp"},
        {qv::sd::QVHandle::default_instance(), "qv.sd.QVHandle"},
        {qv::sd::QVSnapshotTransformPair::default_instance(), "qv.sd.QVSnapshotTransformPair"},
        {qv::sd::QVCoordinateFrameUID::default_instance(), "qv.sd.QVCoordinateFrameUID"},
        {qv::st::StatsCollection::default_instance(), "qv.st.StatsCollection"},
        {qv::st::CounterData::default_instance(), "qv.st.CounterData"},
        {qv::cfg::Variant::default_instance(), "qv.cfg.Variant"},
        {qv::cfg::CommonPropertyInfo::default_instance(), "qv.cfg.CommonPropertyInfo"},
        {qv::cfg::PropertyFieldMapping::default_instance(), "qv.cfg.PropertyFieldMapping"},
        {qv::cfg::ConfigurationSetting::default_instance(), "qv.cfg.ConfigurationSetting"},
        {qv::sd::MonitorInfo::default_instance(), "qv.sd.MonitorInfo"},
        {qv::sd::ConfigurationPropertyInfo::default_instance(), "qv.sd.ConfigurationPropertyInfo"},
        {qv::rss::Codec::default_instance(), "qv.rss.Codec"},
        {qv::rss::GPUResourceSerializerInfo::default_instance(), "qv.rss.GPUResourceSerializerInfo"},
        {qv::rss::ResourcePackage::default_instance(), "qv.rss.ResourcePackage"},
        {qv::bd::BufferDescriptor::default_instance(), "qv.bd.BufferDescriptor"},
        {qv::bd::ManualSharedMemorySyncBufferDescriptor::default_instance(),
         "qv.bd.ManualSharedMemorySyncBufferDescriptor"},
        {qv::sd::QVAudioInitializeContext_Reply::default_instance(), "qv.sd.QVAudioInitializeContext.Reply"},
        {qv::sd::QVEyeTrackingState::default_instance(), "qv.sd.QVEyeTrackingState"},
        {qv::sd::QVEyeTrackingCreate_Reply::default_instance(), "qv.sd.QVEyeTrackingCreate.Reply"},
        {qv::sd::Options::default_instance(), "qv.sd.Options"},
        {qv::sd::CreateClient_Reply::default_instance(), "qv.sd.CreateClient.Reply"},
        {qv::sd::StartNewContract_Reply::default_instance(), "qv.sd.StartNewContract.Reply"},
        {qv::sd::QVHandTrackingHandState::default_instance(), "qv.sd.QVHandTrackingHandState"},
        {qv::sd::QVHandTrackingGetConfiguration_Reply::default_instance(),
         "qv.sd.QVHandTrackingGetConfiguration.Reply"},
        {qv::sd::QVInputControllerState::default_instance(), "qv.sd.QVInputControllerState"},
        {qv::sd::QVInputControllerState_Controller::default_instance(), "qv.sd.QVInputControllerState.Controller"},
        {qv::sd::QVInputStartControllerFeedbackPatternEffectLED_Reply::default_instance(),
         "qv.sd.QVInputStartControllerFeedbackPatternEffectLED.Reply"},
        {qv::sd::QVControllerSystemState::default_instance(), "qv.sd.QVControllerSystemState"},
        {qv::sd::QVMeshingRequestMeshInfo_Reply::default_instance(), "qv.sd.QVMeshingRequestMeshInfo.Reply"},
        {qv::sd::QVImageTrackerTargetResult::default_instance(), "qv.sd.QVImageTrackerTargetResult"},
        {qv::sd::QVImageTrackerAddTargetFromImageFile_Reply::default_instance(),
         "qv.sd.QVImageTrackerAddTargetFromImageFile.Reply"},
        {qv::sd::QVRaycastResult::default_instance(), "qv.sd.QVRaycastResult"},
        {qv::sd::QVRaycastGetResult_Reply::default_instance(), "qv.sd.QVRaycastGetResult.Reply"},
        {qv::sd::Pcf::default_instance(), "qv.sd.Pcf"},
        {qv::sd::QVPersistentCoordinateFrameRequestAll_Reply::default_instance(),
         "qv.sd.QVPersistentCoordinateFrameRequestAll.Reply"},
    };
    for (const TypeNameCase& c : cases) {
        EXPECT_EQ(c.prototype.GetTypeName(), c.expected);
        // New() is virtual and creates the concrete type behind the prototype, which lets one loop
        // serve unrelated classes. The caller owns the result, hence the unique_ptr.
        std::unique_ptr<MessageLite> fresh(c.prototype.New());
        EXPECT_EQ(fresh->GetTypeName(), c.expected) << "a new instance names the same type";
    }
}

// Declared defaults hold for a new message and again after Clear, while the field stays absent (and unwritten).
TEST(SchemaDefaults, NonZeroDefaultsReadBackWithoutPresence) {
    qv::math::QVQuaternionf quat;
    // Setting a different value before Clear() is what gives the check its force: w must go from
    // 0.25 back to the declared 1.0, neither keeping the old value nor falling to zero. The same
    // pattern is used for the other messages that are cleared below.
    quat.set_w(0.25f);
    quat.Clear();
    EXPECT_EQ(quat.w(), 1.0f);
    EXPECT_FALSE(quat.has_w());

    qv::sd::QVHandle handle;
    handle.set_handle(2);
    handle.Clear();
    // An absent handle reads as the largest 64-bit number and not as 0, so code that tests for
    // zero would take a missing handle for a real one.
    EXPECT_EQ(handle.handle(), UINT64_MAX);
    EXPECT_FALSE(handle.has_handle());

    qv::rss::Codec codec;
    // The default cannot be zero here, because 0 is not a declared CodecType number, as the
    // validity test further down shows.
    EXPECT_EQ(codec.type(), qv::rss::Codec_CodecType_CodecType_H264);
    EXPECT_FALSE(codec.has_type());

    qv::cfg::PropertyFieldMapping mapping;
    EXPECT_EQ(mapping.type(), "simple");
    // String defaults follow the same rule as numbers: Clear() must bring back the text "simple"
    // and not leave an empty string.
    mapping.set_type("other");
    mapping.Clear();
    EXPECT_EQ(mapping.type(), "simple");
    EXPECT_FALSE(mapping.has_type());

    qv::cfg::SimpleType simple;
    EXPECT_EQ(simple.out_of_range_handling(), qv::cfg::OutOfRangeHandling_Clamp);
    EXPECT_FALSE(simple.has_out_of_range_handling());
    // With a default of true, a reader that needs to know whether the sender set the flag has to
    // ask has_user_visible(); the value alone cannot tell.
    EXPECT_TRUE(qv::cfg::Enumerant().user_visible());
    EXPECT_TRUE(qv::cfg::CommonProperty().user_visible());

    // The default result differs between replies: 4 for the first five, 8 for hand tracking, 0 for
    // the controller feedback and meshing replies. A reply that lost its result thus reads as 4 or
    // 8 in most of these services, and a sender that means 0 has to set it explicitly.
    EXPECT_EQ(qv::sd::QVAudioInitializeContext_Reply().result(), 4);
    EXPECT_EQ(qv::sd::QVEyeTrackingGetState_Reply().result(), 4);
    EXPECT_EQ(qv::sd::QVImageTrackerDestroy_Reply().result(), 4);
    EXPECT_EQ(qv::sd::QVRaycastRequest_Reply().result_code(), 4);
    EXPECT_EQ(qv::sd::QVPersistentCoordinateFrameRequestAll_Reply().result(), 4);
    EXPECT_EQ(qv::sd::QVHandTrackingCreate_Reply().result(), 8);
    EXPECT_EQ(qv::sd::QVInputStartControllerFeedbackPatternVibe_Reply().result(), 0);
    EXPECT_EQ(qv::sd::QVMeshingDestroyClient_Reply().result_code(), 0u);

    qv::sd::QVEyeTrackingState eye;
    // A confidence that was not sent reads as 1.0, so only the has_ accessor can separate it from
    // one that was sent as 1.0.
    EXPECT_EQ(eye.fixation_confidence(), 1.0f);
    EXPECT_EQ(eye.left_center_confidence(), 1.0f);
    EXPECT_EQ(eye.right_center_confidence(), 1.0f);
    EXPECT_FALSE(eye.has_fixation_confidence());

    qv::sd::QVHandTrackingHandState hand;
    hand.set_keypose(qv::sd::QVHandTrackingKeyPose_Fist);
    hand.set_hand_confidence(0.5f);
    hand.Clear();
    // Both defaults hold at once: a cleared hand reads as NoHand with a confidence of 1.0, so the
    // confidence must not be read without looking at the pose or at presence.
    EXPECT_EQ(hand.keypose(), qv::sd::QVHandTrackingKeyPose_NoHand);
    EXPECT_EQ(hand.hand_confidence(), 1.0f);
    EXPECT_FALSE(hand.hand_untracked());
    EXPECT_FALSE(hand.has_keypose());

    qv::sd::QVInputControllerState_Controller controller;
    // Both setters pick values other than the defaults, so that Clear() has something to undo.
    controller.set_type(qv::sd::QVInputControllerType_Value2);
    controller.set_dof(qv::sd::QVInputControllerDof_None);
    controller.Clear();
    EXPECT_EQ(controller.type(), qv::sd::QVInputControllerType_Value1);
    EXPECT_EQ(controller.dof(), qv::sd::QVInputControllerDof_6Dof);
    EXPECT_FALSE(controller.has_type());

    qv::sd::FrameParams frame;
    EXPECT_EQ(frame.version(), 1);
    EXPECT_EQ(frame.extra_value_8(), 1000.0f);
    EXPECT_FALSE(frame.has_version());

    qv::sd::QVImageTrackerTargetResult target;
    target.set_status(qv::sd::QVImageTrackerTargetStatus_Tracked);
    target.Clear();
    EXPECT_EQ(target.status(), qv::sd::QVImageTrackerTargetStatus_Value1);
    EXPECT_FALSE(target.has_status());

    EXPECT_EQ(qv::sd::QVRaycastResult().state(),
              qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Unset);
    // Checked as a plain number besides the symbol above: renumbering the constant would satisfy
    // the symbolic check but change the value on the wire.
    EXPECT_EQ(static_cast<int>(qv::sd::QVRaycastResult().state()), -1);
}

// An unset sub-message reads as its type's default instance, with that type's declared defaults.
TEST(SchemaDefaults, UnsetSubMessagesReadAsDefaultInstances) {
    qv::math::QVTransform transform;
    // mutable_rotation() makes the rotation present, while reading position() below creates
    // nothing and leaves it absent.
    transform.mutable_rotation()->set_x(0);
    EXPECT_FALSE(transform.has_position());
    EXPECT_EQ(transform.position().x(), 0.0f);
    qv::math::QVTransform empty;
    EXPECT_EQ(empty.rotation().w(), 1.0f);
    // The addresses are equal because the accessor returns the shared default instance instead of
    // building one. It must be treated as read-only, and the rotation w of 1.0 just read comes
    // from that object.
    EXPECT_EQ(&empty.rotation(), &qv::math::QVQuaternionf::default_instance());

    qv::sd::QVEyeTrackingDestroy destroy;
    // The default of the inner type shows through an absent outer field: no handle message exists,
    // yet its number reads as UINT64_MAX.
    EXPECT_EQ(destroy.handle().handle(), UINT64_MAX);
    qv::cfg::DevicePropertyEntry entry;
    // Chained reads need no null checks. The absent value leads to its default instance, that
    // one's absent common_property leads to another, and there user_visible still reads as its
    // declared true.
    EXPECT_EQ(entry.value().common_property().name(), "");
    EXPECT_TRUE(entry.value().common_property().user_visible());
    qv::bd::FrameBufferDescriptor frame;
    EXPECT_FALSE(frame.has_resource_package());
    // A repeated field inside an absent sub-message has size 0, so a loop over it does nothing.
    EXPECT_EQ(frame.resource_package().resources_size(), 0);
    EXPECT_EQ(qv::sd::QVImageTrackerGetTargetResult_Reply().target_result().status(),
              qv::sd::QVImageTrackerTargetStatus_Value1);
}

// One parse-and-write case. Input and output are hex texts of wire bytes, and the two may differ
// in order but not in content.
struct RoundTripCase {
    const char* name;
    const MessageLite& prototype;
    const char* input;
    const char* output;  // known fields in number order, then the kept bytes unchanged
};

// The lite runtime stores fields it does not know as raw bytes in order of arrival and writes them
// behind the known ones. A relay built from an older schema therefore passes newer fields on, but
// not byte for byte in the same place.
TEST(SchemaUnknownFields, SurviveARoundTripAfterTheKnownFields) {
    // In the first row 28 is the tag of field 5 as a varint (5 * 8 + 0); it arrives first and
    // leaves last. In the vector row, 08 05 uses number 1 with a varint where a four-byte float is
    // declared, so it is kept as unknown and x stays unset. Field 200 has the two-byte tag C0 0C,
    // since 200 * 8 = 1600 = 12 * 128 + 64. The last row shows that kept fields are not sorted:
    // 4A, field 9, stays before 1A, field 3.
    const RoundTripCase cases[] = {
        {"field 5 of a common property", qv::cfg::CommonProperty::default_instance(), "28 01 0A 01 6E 12 01 74",
         "0A 01 6E 12 01 74 28 01"},
        {"field 7 of a device property group", qv::cfg::DevicePropertyGroup::default_instance(),
         "3A 01 7A 0A 01 67 12 01 47 32 01 78", "0A 01 67 12 01 47 32 01 78 3A 01 7A"},
        {"field 2 of a contract info", qv::rss::ContractInfo::default_instance(), "10 07 08 01 28 01",
         "08 01 28 01 10 07"},
        {"field 5 of a controller record", qv::sd::QVInputControllerState_Controller::default_instance(),
         "2D 00 00 80 3F 80 01 01", "80 01 01 2D 00 00 80 3F"},
        {"fields of a request that has none", qv::sd::QVAudioInitializeContext::default_instance(), "08 01 12 01 41",
         "08 01 12 01 41"},
        {"a known number with another wire type", qv::math::QVVec3f::default_instance(), "08 05 15 00 00 80 3F",
         "15 00 00 80 3F 08 05"},
        {"a field numbered 200 and a fixed64 one", qv::time::timestamp::default_instance(),
         "C0 0C 01 19 01 02 03 04 05 06 07 08 08 09", "08 09 C0 0C 01 19 01 02 03 04 05 06 07 08"},
        {"field 3 of a configuration setting", qv::cfg::ConfigurationSetting::default_instance(),
         "4A 00 1A 01 78 0A 01 73", "0A 01 73 4A 00 1A 01 78"},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MessageLite> message(c.prototype.New());
        // A strict parse would reject rows that lack a required field, such as the vector without
        // x, although keeping unknown bytes does not depend on completeness.
        ASSERT_TRUE(message->ParsePartialFromString(FromHex(c.input)));
        EXPECT_EQ(WireHex(*message), CanonicalHex(c.output));

        // A copy carries the kept bytes too, and a merge appends them.
        std::unique_ptr<MessageLite> copy(c.prototype.New());
        // This merge accepts a MessageLite but needs both sides to have the same concrete type,
        // which holds because the two come from one prototype. Merging into a fresh message
        // amounts to a copy.
        copy->CheckTypeAndMergeFrom(*message);
        EXPECT_EQ(WireHex(*copy), CanonicalHex(c.output));
    }
}

// One case with an enum number that may not be declared. The expected state after the parse is
// given beside the bytes, since a lost enum value shows in presence and completeness as well as in
// the output.
struct UnknownEnumCase {
    const char* name;
    const MessageLite& prototype;
    const char* input;
    const char* output;
    // MessageLite has no has_ accessors, so a row brings its own test for the field; the
    // serializer rows use it to check for exactly two elements.
    std::function<bool(const MessageLite&)> fieldPresent;
    bool presentAfterParse;
    // An undeclared number in a required field counts as missing and leaves this false, while in
    // an optional one, as in the out-of-range handling row, the message stays complete.
    bool initializedAfterParse;
};

// Turns a test on the concrete type T into one that takes a MessageLite. The downcast is
// unchecked, so T must be the type of the row's prototype. The callable is captured by value, so
// the returned function does not depend on the argument's lifetime.
template <class T, class Has>
std::function<bool(const MessageLite&)> Present(Has has) {
    return [has](const MessageLite& m) { return has(static_cast<const T&>(m)); };
}

// proto2 treats an enum number that the schema does not declare as an unknown field: the accessor
// shows the field as absent, and the number is still written back. Adding a value to an enum is
// thus visible to old receivers as a missing field, which makes a strict parse fail when the field
// is required.
TEST(SchemaUnknownEnums, StayUnsetAndAreKeptWithTheUnknownFields) {
    // The varint F3 03 is 115 + 3 * 128 = 499 and is not declared; F4 03 is 500 and is. In the
    // packed serializer row, 1A 03 00 07 02 holds 0, 7 and 2: the first and last stay in the list,
    // while 7 is kept as its own tagged varint 18 07 and moves to the end. Raycast state -1 is
    // accepted, but the message stays incomplete because other required fields are missing.
    const UnknownEnumCase cases[] = {
        {"data array stream type 7", qv::bd::DataArrayStream::default_instance(), "08 07 10 01 18 02 20 03",
         "10 01 18 02 20 03 08 07", Present<qv::bd::DataArrayStream>([](const auto& m) { return m.has_type(); }), false,
         false},
        {"codec type 2", qv::rss::Codec::default_instance(), "08 02", "08 02",
         Present<qv::rss::Codec>([](const auto& m) { return m.has_type(); }), false, false},
        {"serialization result 2", qv::rss::SerializationResult::default_instance(), "08 02 10 01 18 02",
         "10 01 18 02 08 02", Present<qv::rss::SerializationResult>([](const auto& m) { return m.has_result(); }),
         false, false},
        {"serialization result 499", qv::rss::SerializationResult::default_instance(), "08 F3 03 10 01 18 02",
         "10 01 18 02 08 F3 03", Present<qv::rss::SerializationResult>([](const auto& m) { return m.has_result(); }),
         false, false},
        {"serialization result 500 is valid", qv::rss::SerializationResult::default_instance(), "08 F4 03 10 01 18 02",
         "08 F4 03 10 01 18 02", Present<qv::rss::SerializationResult>([](const auto& m) { return m.has_result(); }),
         true, true},
        {"out-of-range handling 5", qv::cfg::SimpleType::default_instance(), "0A 01 74 12 01 66 30 05",
         "0A 01 74 12 01 66 30 05",
         Present<qv::cfg::SimpleType>([](const auto& m) { return m.has_out_of_range_handling(); }), false, true},
        {"calibration status 3", qv::sd::QVEyeTrackingState::default_instance(),
         "0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F 20 00 28 00 30 00 38 03",
         "0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F 20 00 28 00 30 00 38 03",
         Present<qv::sd::QVEyeTrackingState>([](const auto& m) { return m.has_calibration_status(); }), false, false},
        {"colour format 8", qv::sd::Options::default_instance(), "08 00 18 08 20 05", "08 00 20 05 18 08",
         Present<qv::sd::Options>([](const auto& m) { return m.has_color_format(); }), false, false},
        {"return code 5", qv::sd::StartNewContract_Reply::default_instance(), "10 05", "10 05",
         Present<qv::sd::StartNewContract_Reply>([](const auto& m) { return m.has_return_code(); }), false, false},
        {"serializer types 0, 7, 2 unpacked", qv::sd::CreateClient_Reply::default_instance(), "08 00 18 00 18 07 18 02",
         "08 00 18 00 18 02 18 07",
         Present<qv::sd::CreateClient_Reply>([](const auto& m) { return m.serializer_types_size() == 2; }), true, true},
        {"serializer types 0, 7, 2 packed", qv::sd::CreateClient_Reply::default_instance(), "08 00 1A 03 00 07 02",
         "08 00 18 00 18 02 18 07",
         Present<qv::sd::CreateClient_Reply>([](const auto& m) { return m.serializer_types_size() == 2; }), true, true},
        {"key pose 11", qv::sd::QVHandTrackingHandState::default_instance(), "08 0B", "08 0B",
         Present<qv::sd::QVHandTrackingHandState>([](const auto& m) { return m.has_keypose(); }), false, false},
        {"touchpad gesture type 12", qv::sd::QVInputControllerTouchpadGesture::default_instance(), "10 0C", "10 0C",
         Present<qv::sd::QVInputControllerTouchpadGesture>([](const auto& m) { return m.has_type(); }), false, false},
        {"image target status 3", qv::sd::QVImageTrackerTargetResult::default_instance(), "08 03", "08 03",
         Present<qv::sd::QVImageTrackerTargetResult>([](const auto& m) { return m.has_status(); }), false, false},
        {"raycast state 3", qv::sd::QVRaycastResult::default_instance(), "20 03", "20 03",
         Present<qv::sd::QVRaycastResult>([](const auto& m) { return m.has_state(); }), false, false},
        {"raycast state -2", qv::sd::QVRaycastResult::default_instance(), "20 FE FF FF FF FF FF FF FF FF 01",
         "20 FE FF FF FF FF FF FF FF FF 01",
         Present<qv::sd::QVRaycastResult>([](const auto& m) { return m.has_state(); }), false, false},
        {"raycast state -1 is valid", qv::sd::QVRaycastResult::default_instance(), "20 FF FF FF FF FF FF FF FF FF 01",
         "20 FF FF FF FF FF FF FF FF FF 01",
         Present<qv::sd::QVRaycastResult>([](const auto& m) { return m.has_state(); }), true, false},
    };
    ProtobufLogCapture quiet;
    for (const UnknownEnumCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MessageLite> message(c.prototype.New());
        // The parse itself must succeed for undeclared numbers too; they are well-formed varints,
        // and the effect is confined to the checks below.
        ASSERT_TRUE(message->ParsePartialFromString(FromHex(c.input)));
        EXPECT_EQ(c.fieldPresent(*message), c.presentAfterParse);
        EXPECT_EQ(message->IsInitialized(), c.initializedAfterParse);
        // Numbers that were rejected appear behind the known fields, so for rows with nothing else
        // the output equals the input and only the presence check reveals the difference.
        EXPECT_EQ(WireHex(*message), CanonicalHex(c.output));
    }
}

TEST(SchemaUnknownEnums, ValuesSeenThroughTheAccessors) {
    auto serializers = ParsePartialHex<qv::sd::CreateClient_Reply>("08 00 1A 03 00 07 02");
    // The undeclared 7 leaves no gap in the list. GPU was third on the wire and is element 1 here,
    // so a receiver cannot match elements to another list by position.
    ASSERT_EQ(serializers.serializer_types_size(), 2);
    EXPECT_EQ(serializers.serializer_types(0), qv::rss::ResourceSerializerType_Default);
    EXPECT_EQ(serializers.serializer_types(1), qv::rss::ResourceSerializerType_GPU);

    auto target = ParsePartialHex<qv::sd::QVImageTrackerTargetResult>("08 03");
    // The received 3 cannot be seen through the accessor, which gives the declared default
    // instead. Code that switches on status() without asking has_status() would act on Value1.
    EXPECT_EQ(target.status(), qv::sd::QVImageTrackerTargetStatus_Value1);
    auto codec = ParsePartialHex<qv::rss::Codec>("08 02");
    EXPECT_EQ(codec.type(), qv::rss::Codec_CodecType_CodecType_H264);
    auto raycast = ParsePartialHex<qv::sd::QVRaycastResult>("20 FF FF FF FF FF FF FF FF FF 01");
    // Here the number equals the default but is declared and was received, so presence is what
    // tells it from a message without a state.
    EXPECT_TRUE(raycast.has_state());
    EXPECT_EQ(static_cast<int>(raycast.state()), -1);
}

// One case in which the input may use the layout that the schema does not write.
struct BothFormsCase {
    const char* name;
    const MessageLite& prototype;
    const char* input;
    const char* canonical;  // how the schema writes the same values
};

// Parsers must take both layouts of a repeated scalar whatever the schema says, but a writer uses
// the declared one. Changing the packed option therefore stays readable for such parsers while it
// changes the bytes that are produced.
TEST(SchemaRepeatedScalars, ParsersAcceptPackedAndUnpackedFormsAlsoMixed) {
    // These strings are built before the table because its rows keep pointers from c_str(); they
    // must outlive the table and stay unmodified after it is filled.
    std::string matrixUnpacked;
    // 0A is field 1 with a length, and 40 hex is 64 bytes: 16 floats of four bytes. The unpacked
    // form repeats the tag 0D, field 1 as a four-byte value, before each float.
    std::string matrixPacked = "0A 40";
    for (int i = 0; i < 16; ++i) {
        matrixUnpacked += " 0D 00 00 80 3F";
        matrixPacked += " 00 00 80 3F";
    }
    // In the mixed row, 0A 01 01 gives 1, the tagged 08 02 gives 2 and 0A 01 03 gives 3; the
    // elements are appended in wire order and leave as the single record 0A 03 01 02 03. The int
    // list goes the other way: the packed 0A 02 01 02 is written as 08 01 08 02, since its schema
    // does not pack.
    const BothFormsCase cases[] = {
        {"matrix as 16 tagged floats", qv::math::QVMat4f::default_instance(), matrixUnpacked.c_str(),
         matrixPacked.c_str()},
        {"frame id words one by one", qv::sd::QVCoordinateFrameUID::default_instance(), "08 01 08 02", "0A 02 01 02"},
        {"frame id words mixed", qv::sd::QVCoordinateFrameUID::default_instance(), "0A 01 01 08 02 0A 01 03",
         "0A 03 01 02 03"},
        {"int list packed", qv::cfg::IntList::default_instance(), "0A 02 01 02", "08 01 08 02"},
        {"bool list packed", qv::cfg::BoolList::default_instance(), "0A 02 01 00", "08 01 08 00"},
        {"keypoint mask unpacked", qv::sd::QVHandTrackingHandState::default_instance(), "28 01 28 00", "2A 02 01 00"},
        {"key pose confidences packed", qv::sd::QVHandTrackingHandState::default_instance(),
         "1A 04 00 00 80 3F 22 04 00 00 00 3F", "1D 00 00 80 3F 25 00 00 00 3F"},
        {"enabled key poses unpacked", qv::sd::QVHandTrackingConfiguration::default_instance(), "08 01 08 00",
         "0A 02 01 00"},
        {"touch-active flags unpacked", qv::sd::QVInputControllerState_Controller::default_instance(), "50 01 50 00",
         "52 02 01 00"},
        {"touch-active flags mixed", qv::sd::QVInputControllerState_Controller::default_instance(), "52 01 01 50 00",
         "52 02 01 00"},
        {"serializer types packed", qv::sd::CreateClient_Reply::default_instance(), "1A 02 00 02", "18 00 18 02"},
    };
    for (const BothFormsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MessageLite> message(c.prototype.New());
        ASSERT_TRUE(message->ParsePartialFromString(FromHex(c.input)));
        // Compares against the declared layout, so this also fails if the packed option of one of
        // these fields is changed.
        EXPECT_EQ(WireHex(*message), CanonicalHex(c.canonical));
    }
}

// A strict parse reads the bytes just as the partial one does and then checks required fields,
// sub-messages included. Receivers that use the partial form get the declared defaults in place of
// what is missing and have to check presence themselves.
TEST(SchemaRequiredFields, StrictParseFailsWherePartialParseReadsDefaults) {
    // Has to exist before the first strict parse, because the lines it collects are searched at
    // the end of the test.
    ProtobufLogCapture log;

    // A quaternion received without w.
    const std::string noW = FromHex("0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00");
    qv::math::QVQuaternionf quat;
    EXPECT_FALSE(quat.ParseFromString(noW));
    // Parsing clears the message first, so nothing left by the failed strict parse can affect the
    // checks that follow.
    ASSERT_TRUE(quat.ParsePartialFromString(noW));
    EXPECT_FALSE(quat.has_w());
    EXPECT_EQ(quat.w(), 1.0f);
    EXPECT_FALSE(quat.IsInitialized());

    // A counter with only name and id makes its whole collection fail.
    const std::string collection = FromHex("0A 05 0A 01 63 10 01");
    qv::st::StatsCollection stats;
    // The collection record holds five bytes: 0A 01 63 is the name "c" and 10 01 the id.
    // StatsCollection has no required field of its own, so the failure comes from the counter
    // inside, and one incomplete counter costs the receiver the whole collection.
    EXPECT_FALSE(stats.ParseFromString(collection));
    ASSERT_TRUE(stats.ParsePartialFromString(collection));
    ASSERT_EQ(stats.counters_size(), 1);
    EXPECT_EQ(stats.counters(0).name(), "c");
    EXPECT_EQ(stats.counters(0).value(), 0);

    // A descriptor without buffersize, and one holding a frame whose package lacks a resource id half.
    qv::bd::BufferDescriptor descriptor;
    EXPECT_FALSE(descriptor.ParseFromString(FromHex("1A 00")));
    // The frame takes ten bytes: 08 08, then 12 06 opens a package of six, in which 12 02 opens a
    // resource of two that holds a single field. What is missing sits three levels down and still
    // fails the outermost parse.
    EXPECT_FALSE(descriptor.ParseFromString(FromHex("0A 0A 08 08 12 06 08 01 12 02 08 01 30 01")));
    ASSERT_TRUE(descriptor.ParsePartialFromString(FromHex("0A 0A 08 08 12 06 08 01 12 02 08 01 30 01")));
    EXPECT_EQ(descriptor.descriptor_case(), qv::bd::BufferDescriptor::kFrameBuffer);
    // The missing half of the id reads as 0 after a partial parse, which looks like an ordinary
    // number to code that does not check presence.
    EXPECT_EQ(descriptor.frame_buffer().resource_package().resources(0).uuid_high(), 0u);

    // A reply without its result reads the declared default.
    qv::sd::QVHandTrackingDestroy_Reply reply;
    EXPECT_FALSE(reply.ParseFromString(""));
    ASSERT_TRUE(reply.ParsePartialFromString(""));
    EXPECT_EQ(reply.result(), 8);

    // The same bytes with the field present pass the strict parse.
    EXPECT_TRUE(reply.ParseFromString(FromHex("08 00")));
    // The received 0 is kept and is not replaced by the default 8: a present zero and an absent
    // field are different things.
    EXPECT_EQ(reply.result(), 0);

    // Malformed bytes fail both parses: a length running past the end, a truncated varint, an end-group tag.
    for (const char* malformed : {"0A 05 0A 01", "08 FF", "0C"}) {
        SCOPED_TRACE(malformed);
        qv::cfg::NamedMap map;
        // Partial parsing relaxes the check for required fields, not the rules of the wire format.
        // NamedMap has no required field of its own, so the failure can be put down to the bytes.
        EXPECT_FALSE(map.ParsePartialFromString(FromHex(malformed)));
    }

    bool reportedMissing = false;
    for (const std::string& line : log.lines()) {
        // The flag keeps an earlier match, so one matching line is enough, whichever of the failed
        // parses wrote it.
        reportedMissing = reportedMissing || line.find("missing required fields") != std::string::npos;
    }
    EXPECT_TRUE(reportedMissing) << "the runtime names the missing fields of a strict parse";
}

// The members of a one-of share one slot: choosing another member destroys the one held before,
// contents included, so values needed later must be copied out first.
TEST(SchemaOneofs, SettingOrParsingAMemberReplacesTheOther) {
    qv::cfg::Variant variant;
    variant.mutable_string_list()->add_values("a");
    EXPECT_EQ(variant.value_case(), qv::cfg::Variant::kStringList);
    variant.set_bool_value(true);
    // The case number is the field number of the member held, here 4, and 0 when none is. Code
    // that switches on it is therefore tied to the field numbers of the schema.
    EXPECT_EQ(variant.value_case(), 4);
    EXPECT_FALSE(variant.has_string_list());
    // Just the flag is written, 20 being field 4 as a varint; the list and its "a" are gone.
    EXPECT_EQ(WireHex(variant), "20 01");
    // Clears the one-of as a whole, whichever member it holds, unlike the clear function of a
    // single member.
    variant.clear_value();
    EXPECT_EQ(variant.value_case(), 0);

    // Member 1 then member 5 on the wire: the last one read holds.
    auto descriptor = ParsePartialHex<qv::bd::BufferDescriptor>("0A 00 2A 02 08 07 30 01");
    // 0A 00 is an empty but present frame buffer, and 2A 02 08 07 then selects member 5. No error
    // is raised for the two members; the first is dropped.
    EXPECT_EQ(descriptor.descriptor_case(), 5);
    EXPECT_FALSE(descriptor.has_frame_buffer());
    // The trailing 30 01 belongs to a field outside the one-of, so it survives the switch, while
    // nothing of member 1 is written back.
    EXPECT_EQ(WireHex(descriptor), "2A 02 08 07 30 01");
    // Calling the mutable accessor is enough to switch, even if nothing is set through it. Using
    // it just to look at a value would discard the member held.
    descriptor.mutable_manual_sync_buffer();
    EXPECT_EQ(descriptor.descriptor_case(), 100);
    EXPECT_FALSE(descriptor.has_image_tracker_target());

    qv::rss::ResourceSerializer serializer;
    serializer.mutable_codec_info()->set_width(4);
    serializer.mutable_gpu_info();
    // An empty sub-message still counts as the chosen member, so the codec info and its width are
    // lost although the GPU info has no content.
    EXPECT_EQ(serializer.info_case(), 5);
    EXPECT_FALSE(serializer.has_codec_info());

    qv::rss::ResourceContext context;
    EXPECT_EQ(context.context_case(), qv::rss::ResourceContext::CONTEXT_NOT_SET);
    context.mutable_contract_info();
    EXPECT_EQ(context.context_case(), 1);
}

// One enum number and the expected answer. The number is a plain int, so undeclared ones can be
// tried without converting them to the enum type.
struct ValidityCase {
    const char* name;
    // Points to the generated check for one enum, which lets enums of unrelated types share a
    // table.
    bool (*isValid)(int);
    int value;
    bool valid;
};

// The generated checks decide whether the parser keeps a number or treats it as unknown, so a
// change in one of these answers also changes what receivers see in the fields.
TEST(SchemaEnumValidity, AcceptsExactlyTheDeclaredNumbers) {
    // Many rows sit at the edge of a range, such as 7 and 8 for QVResult. Others probe gaps that a
    // comparison with the lowest and highest number would miss: Result takes 1 and 502 but neither
    // 2 nor 499. QVKeyFlag takes certain single bits, among them 128 and 4194304; it refuses 3,
    // which has two bits set, and also single bits that are not declared, such as 256 and 32768.
    const ValidityCase cases[] = {
        {"QVResult 7", qv::sd::QVResult_IsValid, 7, true},
        {"QVResult 8", qv::sd::QVResult_IsValid, 8, false},
        {"HandIndex 1", qv::sd::HandIndex_IsValid, 1, true},
        {"HandIndex 2", qv::sd::HandIndex_IsValid, 2, false},
        {"OutOfRangeHandling 3", qv::cfg::OutOfRangeHandling_IsValid, 3, false},
        {"Result 1", qv::rss::Result_IsValid, 1, true},
        {"Result 2", qv::rss::Result_IsValid, 2, false},
        {"Result 499", qv::rss::Result_IsValid, 499, false},
        {"Result 502", qv::rss::Result_IsValid, 502, true},
        {"Result 503", qv::rss::Result_IsValid, 503, false},
        {"CodecType 0", qv::rss::Codec_CodecType_IsValid, 0, false},
        {"CodecType 1", qv::rss::Codec_CodecType_IsValid, 1, true},
        {"DataArrayType -1", qv::bd::DataArrayStream_DataArrayType_IsValid, -1, false},
        {"DataArrayType 5", qv::bd::DataArrayStream_DataArrayType_IsValid, 5, true},
        {"QVAudioEvent 6", qv::sd::QVAudioEvent_IsValid, 6, true},
        {"QVAudioEvent 7", qv::sd::QVAudioEvent_IsValid, 7, false},
        {"QVAudioOutputDevice 2", qv::sd::QVAudioOutputDevice_IsValid, 2, false},
        {"QVHeadTrackingMode 2", qv::sd::QVHeadTrackingMode_IsValid, 2, false},
        {"QVHeadTrackingError 3", qv::sd::QVHeadTrackingError_IsValid, 3, true},
        {"QVHeadTrackingError 4", qv::sd::QVHeadTrackingError_IsValid, 4, false},
        {"QVHeadTrackingError -1", qv::sd::QVHeadTrackingError_IsValid, -1, false},
        {"QVHandTrackingKeyPose 10", qv::sd::QVHandTrackingKeyPose_IsValid, 10, true},
        {"QVHandTrackingKeyPose 11", qv::sd::QVHandTrackingKeyPose_IsValid, 11, false},
        {"QVKeypointFilterLevel 3", qv::sd::QVKeypointFilterLevel_IsValid, 3, false},
        {"QVPoseFilterLevel 3", qv::sd::QVPoseFilterLevel_IsValid, 3, false},
        {"QVKeyCode 0", qv::sd::QVKeyCode_IsValid, 0, true},
        {"QVKeyCode 280", qv::sd::QVKeyCode_IsValid, 280, true},
        {"QVKeyCode 281", qv::sd::QVKeyCode_IsValid, 281, false},
        {"QVKeyCode -1", qv::sd::QVKeyCode_IsValid, -1, false},
        {"QVKeyFlag 1", qv::sd::QVKeyFlag_IsValid, 1, true},
        {"QVKeyFlag 128", qv::sd::QVKeyFlag_IsValid, 128, true},
        {"QVKeyFlag 4096", qv::sd::QVKeyFlag_IsValid, 4096, true},
        {"QVKeyFlag 4194304", qv::sd::QVKeyFlag_IsValid, 4194304, true},
        {"QVKeyFlag 0", qv::sd::QVKeyFlag_IsValid, 0, false},
        {"QVKeyFlag 3", qv::sd::QVKeyFlag_IsValid, 3, false},
        {"QVKeyFlag 256", qv::sd::QVKeyFlag_IsValid, 256, false},
        {"QVKeyFlag 32768", qv::sd::QVKeyFlag_IsValid, 32768, false},
        {"QVKeyFlag 524288", qv::sd::QVKeyFlag_IsValid, 524288, false},
        {"QVKeyFlag 8388608", qv::sd::QVKeyFlag_IsValid, 8388608, false},
        {"SurfaceFormat 7", qv::sd::SurfaceFormat_IsValid, 7, true},
        {"SurfaceFormat 8", qv::sd::SurfaceFormat_IsValid, 8, false},
        {"ReturnCode 5", qv::sd::StartNewContract_ReturnCode_IsValid, 5, false},
        {"QVInputControllerTouchpadGestureType 11", qv::sd::QVInputControllerTouchpadGestureType_IsValid, 11, true},
        {"QVInputControllerTouchpadGestureDirection 10", qv::sd::QVInputControllerTouchpadGestureDirection_IsValid, 10,
         false},
        {"QVInputHandGestureType 16", qv::sd::QVInputHandGestureType_IsValid, 16, true},
        {"QVInputControllerFeedbackPatternLED 20", qv::sd::QVInputControllerFeedbackPatternLED_IsValid, 20, false},
        {"QVControllerCalibAccuracy 4", qv::sd::QVControllerCalibAccuracy_IsValid, 4, false},
        {"QVMeshingResult 3", qv::sd::QVMeshingResult_IsValid, 3, true},
        {"QVMeshingMeshState 4", qv::sd::QVMeshingMeshState_IsValid, 4, false},
        {"QVImageTrackerTargetStatus 3", qv::sd::QVImageTrackerTargetStatus_IsValid, 3, false},
        {"QVImageTrackerImageFormat 2", qv::sd::QVImageTrackerImageFormat_IsValid, 2, true},
        {"QVRaycastResultState -1", qv::sd::QVRaycastResult_QVRaycastResultState_IsValid, -1, true},
        {"QVRaycastResultState -2", qv::sd::QVRaycastResult_QVRaycastResultState_IsValid, -2, false},
        {"QVRaycastResultState 3", qv::sd::QVRaycastResult_QVRaycastResultState_IsValid, 3, false},
    };
    for (const ValidityCase& c : cases) {
        // The name is added because a failure would otherwise show two booleans without saying
        // which row they belong to; the check is non-fatal, so the remaining rows still run.
        EXPECT_EQ(c.isValid(c.value), c.valid) << c.name;
    }
}

}  // namespace
