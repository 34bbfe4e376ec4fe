// The descriptor set that tools load at run time describes the same wire as the generated lite classes: a dynamic
// message of the same full name reads the lite bytes, writes them back unchanged and sees the same defaults.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "bufferdescriptors.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "messaging/protobuf/testing/SchemaPool.h"
#include "messaging/protobuf/tests/WireTestUtil.h"
#include "properties.pb.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"

namespace {

namespace gp = google::protobuf;
using namespace qvtest;

class DynamicSchema : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so a descriptor set that did
    // not load shows its own error instead of a row of failed type lookups.
    void SetUp() override { ASSERT_TRUE(SchemaPool::Instance().error().empty()) << SchemaPool::Instance().error(); }

    // Takes the full name with package and dots, as GetTypeName() gives it. An unknown name is
    // recorded as a non-fatal failure and yields null, because the ASSERT macros cannot be used in
    // a function that returns a value; callers therefore check for null before use.
    std::unique_ptr<gp::Message> NewDynamic(const std::string& fullName) {
        const gp::Descriptor* type = SchemaPool::Instance().pool().FindMessageTypeByName(fullName);
        EXPECT_NE(type, nullptr) << fullName << " is not in the descriptor set";
        if (type == nullptr) {
            return nullptr;
        }
        // GetPrototype() hands out an instance that the factory owns; New() makes a separate one
        // that belongs to the caller.
        return std::unique_ptr<gp::Message>(factory_.GetPrototype(type)->New());
    }

    // Lite bytes parsed by the dynamic message of the same name come back unchanged, with the same completeness.
    void ExpectSameWire(const MessageLite& lite) {
        SCOPED_TRACE(lite.GetTypeName());
        std::unique_ptr<gp::Message> dynamic = NewDynamic(lite.GetTypeName());
        ASSERT_NE(dynamic, nullptr);
        std::string bytes;
        // Partial calls are needed because a sample may leave required fields unset, as the
        // raycast result with nothing but its state does; a strict parse would reject it before
        // the bytes could be compared.
        ASSERT_TRUE(lite.SerializePartialToString(&bytes));
        ASSERT_TRUE(dynamic->ParsePartialFromString(bytes));
        EXPECT_EQ(ToHex(dynamic->SerializePartialAsString()), ToHex(bytes));
        // IsInitialized() also looks into sub-messages, so this compares the required labels on
        // both sides for the fields that a sample leaves out.
        EXPECT_EQ(dynamic->IsInitialized(), lite.IsInitialized());
    }

    // Dynamic messages rely on type data held by the factory and must be destroyed before it. The
    // tests keep them in local variables, which end before the fixture does.
    gp::DynamicMessageFactory factory_;
};

TEST_F(DynamicSchema, ReadsAndWritesTheBytesOfTheLiteClasses) {
    qv::math::QVTransform transform;
    transform.mutable_rotation()->set_x(0.5f);
    // A zero that was set is still written in proto2, because presence is tracked apart from the
    // value: y and z take five bytes each here, a tag and a four-byte float.
    transform.mutable_rotation()->set_y(0);
    transform.mutable_rotation()->set_z(0);
    transform.mutable_rotation()->set_w(0.5f);
    transform.mutable_position()->set_x(1);
    ExpectSameWire(transform);

    qv::sd::QVCoordinateFrameUID id;
    id.add_data(1);
    // The largest value needs a ten-byte varint and the 1 before it a single byte, so the packed
    // record has a payload of 11 bytes.
    id.add_data(UINT64_MAX);
    ExpectSameWire(id);

    qv::bd::BufferDescriptor descriptor;
    descriptor.set_buffersize(64);
    // This one-of member has field number 100, so its tag no longer fits in one byte: 100 * 8 + 2
    // = 802 is written as A2 06.
    auto* manual = descriptor.mutable_manual_sync_buffer();
    manual->set_value_1("m");
    manual->set_value_6(true);
    ExpectSameWire(descriptor);

    qv::cfg::CommonProperty property;
    property.set_name("n");
    property.set_type("t");
    property.set_aux_flag(true);
    property.mutable_metadata()->add_fields()->set_key("k");
    ExpectSameWire(property);

    qv::sd::QVInputControllerState_Controller controller;
    controller.add_is_touch_active(true);
    controller.add_is_touch_active(false);
    controller.set_hardware_index(300);
    controller.set_dof(qv::sd::QVInputControllerDof_3Dof);
    ExpectSameWire(controller);

    qv::sd::QVHandTrackingHandState hand;
    hand.add_keypose_confidence(0.25f);
    hand.add_keypoints_mask(true);
    hand.set_hand_untracked(true);
    ExpectSameWire(hand);

    qv::sd::CreateClient_Reply reply;
    reply.set_result(qv::sd::QVResult_Failure);
    reply.add_serializer_types(qv::rss::ResourceSerializerType_GPU);
    ExpectSameWire(reply);

    qv::sd::QVRaycastResult result;
    // A negative enum number is sign-extended to 64 bits, so -1 goes out as 20 followed by nine FF
    // bytes and 01. It is also the declared default, yet setting it makes the field present and
    // therefore written.
    result.set_state(qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Unset);
    ExpectSameWire(result);
}

TEST_F(DynamicSchema, SeesTheDeclaredDefaults) {
    std::unique_ptr<gp::Message> handle = NewDynamic("qv.sd.QVHandle");
    ASSERT_NE(handle, nullptr);
    const gp::Reflection* reflection = handle->GetReflection();
    // Nothing was set on the message, so reflection falls back to the default stored in the field
    // descriptor.
    EXPECT_EQ(reflection->GetUInt64(*handle, handle->GetDescriptor()->FindFieldByName("handle")), UINT64_MAX);

    std::unique_ptr<gp::Message> state = NewDynamic("qv.sd.QVRaycastResult");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->GetReflection()->GetEnumValue(*state, state->GetDescriptor()->FindFieldByName("state")), -1);

    std::unique_ptr<gp::Message> mapping = NewDynamic("qv.cfg.PropertyFieldMapping");
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->GetReflection()->GetString(*mapping, mapping->GetDescriptor()->FindFieldByName("type")),
              "simple");
}

// A tool that fills a message through reflection produces bytes that the lite class reads.
TEST_F(DynamicSchema, BytesWrittenThroughReflectionParseIntoTheLiteClass) {
    std::unique_ptr<gp::Message> options = NewDynamic("qv.sd.Options");
    ASSERT_NE(options, nullptr);
    const gp::Descriptor* type = options->GetDescriptor();
    const gp::Reflection* reflection = options->GetReflection();
    // Reflection takes plain numbers for enum fields; 1 and 5 must be the numbers behind
    // SurfaceFormat_Color and SurfaceFormat_Depth for the checks below to hold.
    reflection->SetUInt32(options.get(), type->FindFieldByName("graphics_flags"), 3);
    reflection->SetEnumValue(options.get(), type->FindFieldByName("color_format"), 1);
    reflection->SetEnumValue(options.get(), type->FindFieldByName("depth_format"), 5);

    qv::sd::Options lite;
    ASSERT_TRUE(lite.ParseFromString(options->SerializeAsString()));
    EXPECT_EQ(lite.graphics_flags(), 3u);
    EXPECT_EQ(lite.color_format(), qv::sd::SurfaceFormat_Color);
    EXPECT_EQ(lite.depth_format(), qv::sd::SurfaceFormat_Depth);
    // The tags 08, 18 and 20 are fields 1, 3 and 4, each followed by a one-byte varint; field 2
    // was not set and leaves no trace.
    EXPECT_EQ(WireHex(lite), "08 03 18 01 20 05");
}

// Of the 63 messages of the ten base files, exactly these carry no required field of their own.
TEST_F(DynamicSchema, BaseMessagesWithoutRequiredFieldsAreExactlyTheListedOnes) {
    const char* baseFiles[] = {"math.proto",
                               "timestamp.proto",
                               "qvsdktypes.proto",
                               "stats.proto",
                               "properties.proto",
                               "deviceproperties.proto",
                               "sparsedevice.proto",
                               "configurationsettings.proto",
                               "resourcesharingservice.proto",
                               "bufferdescriptors.proto"};
    std::set<std::string> withoutRequired;
    int messages = 0;
    for (const char* name : baseFiles) {
        const gp::FileDescriptor* file = SchemaPool::Instance().FindFile(name);
        ASSERT_NE(file, nullptr) << name;
        // Covers top-level messages; nested types are neither counted nor listed.
        for (int m = 0; m < file->message_type_count(); ++m) {
            const gp::Descriptor* type = file->message_type(m);
            ++messages;
            bool required = false;
            for (int f = 0; f < type->field_count(); ++f) {
                // Looks at the labels of the type's own fields without descending. That is why
                // qv.st.StatsCollection is listed although the counters it holds have required
                // fields.
                required = required || type->field(f)->is_required();
            }
            if (!required) {
                withoutRequired.insert(type->full_name());
            }
        }
    }
    // The count catches what the set comparison cannot: a new message that has a required field
    // leaves the set unchanged.
    EXPECT_EQ(messages, 63);
    const std::set<std::string> expected = {"qv.math.QVMat4f",
                                            "qv.sd.QVCoordinateFrameUID",
                                            "qv.st.StatsCollection",
                                            "qv.cfg.StringList",
                                            "qv.cfg.IntList",
                                            "qv.cfg.FloatList",
                                            "qv.cfg.BoolList",
                                            "qv.cfg.NamedMap",
                                            "qv.cfg.NamedMapList",
                                            "qv.cfg.CommonPropertyInfo",
                                            "qv.cfg.Variant",
                                            "qv.rss.DefaultResourceSerializerInfo",
                                            "qv.rss.CodecResourceSerializerInfo",
                                            "qv.rss.ResourceContext",
                                            "qv.bd.DataArrayDescriptor",
                                            "qv.bd.RawBufferDescriptor"};
    EXPECT_EQ(withoutRequired, expected);
}

}  // namespace
