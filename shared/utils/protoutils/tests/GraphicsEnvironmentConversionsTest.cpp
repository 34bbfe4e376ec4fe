/*
 * Checks the ProtoUtils::ConvertTo overloads that carry clip extents, frame parameters, meshing
 * extents, plane and raycast queries, image tracker records and identity attributes between Sdk
 * records and protobuf messages. A test fills one side with distinct numbers, converts, and
 * compares the other side, so a swapped or forgotten member shows up as a wrong number. Where a
 * message may hold more entries than the record has room for, the record sits in front of a guard
 * value that has to survive the conversion. LogCapture counts the log records that a rejected
 * value or count causes.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "graphics.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "logging/testing/LogCapture.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

using qvtest::LogCapture;

namespace {

// The projection counts up from base, so an element tells both its source and its index: with base
// 100, element 15 is 115. The position reuses base, while the rotation is the identity.
SdkClipExtentsInfo MakeExtents(uint32_t id, float base) {
    SdkClipExtentsInfo extents{};
    extents.virtual_camera_id = id;
    for (int i = 0; i < 16; ++i) {
        extents.projection[i] = base + static_cast<float>(i);
    }
    extents.transform = {{0.0f, 0.0f, 0.0f, 1.0f}, {base, 0.0f, -base}};
    return extents;
}

// The argument sets nothing but the count. Both camera entries are filled whatever it says, which
// lets a caller claim 5 cameras in a record that has room for two. The ids 1 and 0 differ from the
// indexes, and the bases 100, 200 and 300 tell the three extents apart.
SdkClipExtentsInfoArray MakeArray(uint32_t cameras) {
    SdkClipExtentsInfoArray array{};
    array.version = 1;
    array.num_virtual_cameras = cameras;
    array.full_extents = MakeExtents(0xFFFFFFFFu, 100.0f);
    array.virtual_camera_extents[0] = MakeExtents(1, 200.0f);
    array.virtual_camera_extents[1] = MakeExtents(0, 300.0f);
    return array;
}

TEST(GraphicsConversions, ClipExtentsIntoTheMessage) {
    struct Case {
        uint32_t cameras;
        int expectedEntries;
        size_t expectedErrors;
    };
    // A count of 5 is cut to the two entries the record holds and costs one log record; counts of
    // 0 to 2 pass silently.
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {5, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        // Created inside the loop, so that the count checked at its end belongs to this case
        // alone.
        LogCapture log(kLogLevelInfo);
        qv::sd::ClipExtentsInfoArray message;
        ProtoUtils::ConvertTo(MakeArray(c.cameras), &message);
        // IsInitialized is true when no required field is missing, also in the nested messages.
        EXPECT_TRUE(message.IsInitialized());
        // The count sent always matches the entries sent.
        EXPECT_EQ(message.num_virtual_cameras(), static_cast<uint32_t>(c.expectedEntries));
        // ASSERT rather than EXPECT, because the indexed reads further down would run past the end
        // of a shorter list.
        ASSERT_EQ(message.virtual_camera_extents_size(), c.expectedEntries);
        EXPECT_EQ(message.full_extents().virtual_camera_id(), 0xFFFFFFFFu);
        ASSERT_EQ(message.full_extents().projection().matrix_size(), 16);
        EXPECT_EQ(message.full_extents().projection().matrix(15), 115.0f);
        for (int i = 0; i < c.expectedEntries; ++i) {
            EXPECT_EQ(message.virtual_camera_extents(i).projection().matrix_size(), 16);
        }
        if (c.expectedEntries == 2) {
            // 300 is the base of the second entry, so this checks the order of the entries as well
            // as their number.
            EXPECT_EQ(message.virtual_camera_extents(1).projection().matrix(0), 300.0f);
            EXPECT_EQ(message.virtual_camera_extents(1).transform().position().x(), 300.0f);
        }
        EXPECT_EQ(log.Records().size(), c.expectedErrors);
    }
}

// A peer's count may exceed the entries it sent and the record's two cameras; the record's count is what was copied.
TEST(GraphicsConversions, ClipExtentsWayBackIsBounded) {
    struct Case {
        uint32_t count;
        int entries;
        uint32_t expectedCount;
    };
    // The expected count is the smallest of the claimed count, the entries sent and 2: {2, 1}
    // gives 1, {9, 5} gives 2, and {1, 5} gives 1 although more entries are there.
    const Case cases[] = {{2, 2, 2}, {0, 2, 0}, {2, 1, 1}, {9, 2, 2}, {9, 5, 2}, {1, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", entries " << c.entries);
        qv::sd::ClipExtentsInfoArray message;
        message.set_num_virtual_cameras(c.count);
        ProtoUtils::ConvertTo(MakeExtents(0xFFFFFFFFu, 1.0f), message.mutable_full_extents());
        for (int i = 0; i < c.entries; ++i) {
            ProtoUtils::ConvertTo(MakeExtents(static_cast<uint32_t>(i), 10.0f * static_cast<float>(i + 1)),
                                  message.add_virtual_camera_extents());
        }
        // The guard lies behind the array, so a third camera written past the end would run into
        // it.
        struct Guarded {
            SdkClipExtentsInfoArray array;
            uint64_t guard;
        } target{};
        // Set beforehand because 1 has to be there after the conversion too; the test puts no
        // version into the message.
        target.array.version = 1;
        target.guard = 0xFEEDFACEu;
        ProtoUtils::ConvertTo(message, &target.array);
        EXPECT_EQ(target.guard, 0xFEEDFACEu);
        EXPECT_EQ(target.array.version, 1u);
        EXPECT_EQ(target.array.num_virtual_cameras, c.expectedCount);
        EXPECT_EQ(target.array.full_extents.virtual_camera_id, 0xFFFFFFFFu);
        // The full extents were built with base 1, which makes the last element 1 + 15 = 16.
        EXPECT_EQ(target.array.full_extents.projection[15], 16.0f);
        for (uint32_t i = 0; i < c.expectedCount; ++i) {
            EXPECT_EQ(target.array.virtual_camera_extents[i].projection[0], 10.0f * static_cast<float>(i + 1));
        }
    }
}

// A sender can put any number of floats into the matrix field. The last projection element is
// written once 16 have arrived and otherwise keeps its old value; from 33 entries it takes the one
// at index 15, not the last one.
TEST(GraphicsConversions, ClipExtentsProjectionOfAnyLengthStaysInBounds) {
    for (int count : {0, 4, 16, 33}) {
        SCOPED_TRACE(count);
        qv::sd::ClipExtentsInfo message;
        message.set_virtual_camera_id(3);
        for (int i = 0; i < count; ++i) {
            message.mutable_projection()->add_matrix(static_cast<float>(i));
        }
        struct Guarded {
            SdkClipExtentsInfo extents;
            float guard;
        } target;
        // The target is not zeroed at its declaration. The entries sent start at 0 and go up, so a
        // remaining -1 can only be this fill.
        std::fill(std::begin(target.extents.projection), std::end(target.extents.projection), -1.0f);
        target.guard = 5.0f;
        ProtoUtils::ConvertTo(message, &target.extents);
        EXPECT_EQ(target.extents.virtual_camera_id, 3u);
        EXPECT_EQ(target.extents.projection[15], count >= 16 ? 15.0f : -1.0f);
        // No transform was put into the message, and a missing one reads as the identity rotation.
        EXPECT_EQ(target.extents.transform.rotation.w, 1.0f);
        EXPECT_EQ(target.guard, 5.0f);
    }
}

TEST(GraphicsConversions, FrameParamsLandInTheMembersOfTheSameMeaning) {
    qv::sd::FrameParams message;
    message.set_near_clip(0.1f);
    message.set_far_clip(100.0f);
    message.set_extra_value_3(3.0f);
    message.set_projection_type(1);
    message.set_surface_scale(0.5f);
    message.set_extra_flag_6(true);
    // Zeroed first, so the 1 and the 1000 expected further down must have been written by the
    // conversion.
    SdkFrameParams params{};
    ProtoUtils::ConvertTo(message, &params);
    EXPECT_EQ(params.near_clip, 0.1f);
    EXPECT_EQ(params.far_clip, 100.0f);
    EXPECT_EQ(params.extra_value_3, 3.0f);
    EXPECT_EQ(params.projection_type, 1);
    EXPECT_EQ(params.surface_scale, 0.5f);
    EXPECT_TRUE(params.extra_flag_6);
    EXPECT_FALSE(params.extra_flag_9);
    EXPECT_EQ(params.version, 1);  // defaults of the optional fields
    EXPECT_EQ(params.extra_value_8, 1000.0f);

    // The values follow the member order of the record, in which extra_flag_9 comes before
    // extra_flag_6. The flags differ, so exchanging them would fail the checks below.
    const SdkFrameParams sdk{2, 0.5f, 50.0f, 7.0f, 8.0f, 0.75f, true, false, 2};
    qv::sd::FrameParams out;
    ProtoUtils::ConvertTo(sdk, &out);
    EXPECT_TRUE(out.IsInitialized());
    EXPECT_EQ(out.version(), 2);
    EXPECT_EQ(out.near_clip(), 0.5f);
    EXPECT_EQ(out.far_clip(), 50.0f);
    EXPECT_EQ(out.extra_value_3(), 7.0f);
    EXPECT_EQ(out.extra_value_8(), 8.0f);
    EXPECT_EQ(out.surface_scale(), 0.75f);
    EXPECT_TRUE(out.extra_flag_9());
    EXPECT_FALSE(out.extra_flag_6());
    EXPECT_EQ(out.projection_type(), 2);
}

TEST(EnvironmentConversions, MeshingExtentsAndPlanesQueryBothWays) {
    // The rotation is not of unit length and still has to come back unchanged, so the conversion
    // must not normalize it.
    const SdkMeshingExtents extents{{1, 2, 3}, {0, 0, 0.5f, 0.5f}, {4, 5, 6}};
    qv::sd::QVMeshingExtents meshing;
    ProtoUtils::ConvertTo(extents, &meshing);
    EXPECT_TRUE(meshing.IsInitialized());
    SdkMeshingExtents meshingBack{};
    ProtoUtils::ConvertTo(meshing, &meshingBack);
    // Comparing bytes covers the whole record at once and demands floats that are identical to the
    // bit.
    EXPECT_EQ(std::memcmp(&meshingBack, &extents, sizeof(extents)), 0);

    // The rotation has y 1 and w 0, which sets it apart from the identity that a missing rotation
    // gives.
    const SdkPlanesQuery query{0x1C7, {1, 2, 3}, {0, 1, 0, 0}, {7, 8, 9}, 12, 0.25f, 0.5f};
    qv::sd::QVPlanesQueryBegin begin;
    ProtoUtils::ConvertTo(query, &begin);
    EXPECT_TRUE(begin.IsInitialized());
    EXPECT_EQ(begin.query().flags(), 0x1C7u);
    EXPECT_EQ(begin.query().max_results(), 12u);
    SdkPlanesQuery queryBack{};
    ProtoUtils::ConvertTo(begin, &queryBack);
    EXPECT_EQ(queryBack.flags, 0x1C7u);
    EXPECT_EQ(queryBack.rotation.y, 1.0f);
    EXPECT_EQ(queryBack.extents.z, 9.0f);
    EXPECT_EQ(queryBack.min_plane_area, 0.5f);

    // w starts at 0 here, so the 1 expected below shows that a message without a query still
    // writes an identity rotation.
    SdkPlanesQuery empty{};
    ProtoUtils::ConvertTo(qv::sd::QVPlanesQueryBegin(), &empty);
    EXPECT_EQ(empty.rotation.w, 1.0f);
    EXPECT_EQ(empty.max_results, 0u);
}

TEST(EnvironmentConversions, RaycastQueryAndResult) {
    // Neighbouring parameters get different numbers, such as 7 and 8 for the two unsigned ones, so
    // that an exchange is noticed.
    const SdkRaycastQuery query{{1, 2, 3}, {0, 0, -1}, {4, 5, 6}, 7, 8, 0.5f, true};
    qv::sd::QVRaycastQuery message;
    ProtoUtils::ConvertTo(query, &message);
    EXPECT_TRUE(message.IsInitialized());
    SdkRaycastQuery queryBack{};
    ProtoUtils::ConvertTo(message, &queryBack);
    EXPECT_EQ(queryBack.position.z, 3.0f);
    EXPECT_EQ(queryBack.direction.z, -1.0f);
    EXPECT_EQ(queryBack.param_vector.x, 4.0f);
    EXPECT_EQ(queryBack.param_uint_b, 8u);
    EXPECT_TRUE(queryBack.param_flag);

    qv::sd::QVRaycastResult result;
    ProtoUtils::ConvertTo(SdkRaycastResult{{1, 1, 1}, {0, 1, 0}, 0.5f, 2}, &result);
    EXPECT_TRUE(result.IsInitialized());
    EXPECT_EQ(result.state(), qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Value2);

    // A result without its vectors gives zero vectors, with the scalar and the state copied.
    qv::sd::QVRaycastResult partial;
    partial.set_aux_float(0.25f);
    partial.set_state(qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Value0);
    // Filled with nines to show that the conversion overwrites the vectors even when the message
    // has none.
    SdkRaycastResult back{{9, 9, 9}, {9, 9, 9}, 9.0f, 9};
    ProtoUtils::ConvertTo(partial, &back);
    EXPECT_EQ(back.hitpoint.x, 0.0f);
    EXPECT_EQ(back.aux_vector.y, 0.0f);
    EXPECT_EQ(back.aux_float, 0.25f);
    EXPECT_EQ(back.state, 0);

    // Opened after the earlier conversions, so the one expected record belongs to the state 3
    // below. That value is not accepted and is sent as Unset, replacing the Value2 that result
    // still holds.
    LogCapture log(kLogLevelInfo);
    ProtoUtils::ConvertTo(SdkRaycastResult{{}, {}, 0.0f, 3}, &result);
    EXPECT_EQ(result.state(), qv::sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Unset);
    EXPECT_EQ(log.Records().size(), 1u);
}

TEST(EnvironmentConversions, ImageTrackerRecords) {
    qv::sd::QVImageTrackerTargetResult result;
    ProtoUtils::ConvertTo(SdkImageTrackerTargetStatus{2}, &result);
    EXPECT_TRUE(result.has_status());
    EXPECT_EQ(result.status(), qv::sd::QVImageTrackerTargetStatus_NotTracked);
    // 99 matches neither expected status, so a conversion that writes nothing would be noticed.
    uint32_t status = 99;
    ProtoUtils::ConvertTo(result, &status);
    EXPECT_EQ(status, 2u);
    ProtoUtils::ConvertTo(qv::sd::QVImageTrackerTargetResult(), &status);
    EXPECT_EQ(status, 1u);  // the field's default

    qv::sd::QVImageTrackerSettings settings;
    ProtoUtils::ConvertTo(SdkImageTrackerSettings{17, true}, &settings);
    EXPECT_TRUE(settings.IsInitialized());
    SdkImageTrackerSettings settingsBack{};
    ProtoUtils::ConvertTo(settings, &settingsBack);
    EXPECT_EQ(settingsBack.tracker_setting, 17u);
    EXPECT_TRUE(settingsBack.tracker_flag);

    // The name points into the message: it shows the message's text, also after the text changes.
    qv::sd::QVImageTrackerTargetSettings target;
    target.set_target_text("poster");
    target.set_target_value(0.5f);
    // Just one of the two flags is set, so that mixing them up would fail.
    target.set_second_target_flag(true);
    // The record does not own its name: the pointer is usable as long as the message lives and its
    // string keeps the same buffer.
    SdkImageTrackerTargetSettings targetBack{};
    ProtoUtils::ConvertTo(target, &targetBack);
    EXPECT_STREQ(targetBack.name, "poster");
    EXPECT_EQ(targetBack.target_value, 0.5f);
    EXPECT_FALSE(targetBack.first_target_flag);
    EXPECT_TRUE(targetBack.second_target_flag);
    // Six characters replace six, so the string has no need to grow and move its buffer, which
    // would leave the name dangling.
    target.mutable_target_text()->replace(0, 6, "banner");
    EXPECT_STREQ(targetBack.name, "banner");
}

TEST(EnvironmentConversions, IdentityAttributeReadsNullTextsAsEmpty) {
    qv::sd::QVIdentityAttribute attribute;
    ProtoUtils::ConvertTo(SdkIdentityAttribute{5, "given_name", "Ada", true, false}, &attribute);
    EXPECT_TRUE(attribute.IsInitialized());
    EXPECT_EQ(attribute.key(), qv::sd::QVIdentityAttributeKey_Value5);
    EXPECT_EQ(attribute.name(), "given_name");
    EXPECT_EQ(attribute.value(), "Ada");
    EXPECT_TRUE(attribute.is_requested());
    EXPECT_FALSE(attribute.is_granted());

    qv::sd::QVIdentityAttribute empty;
    // A std::string must not be built from a null pointer, so the conversion has to handle null
    // texts itself. It sets the field to an empty text instead of leaving it out, as has_name
    // shows.
    ProtoUtils::ConvertTo(SdkIdentityAttribute{7, nullptr, nullptr, false, true}, &empty);
    EXPECT_TRUE(empty.IsInitialized());
    EXPECT_TRUE(empty.has_name());
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty.value(), "");
    EXPECT_TRUE(empty.is_granted());
}

}  // namespace
