/*
 * Checks the ProtoUtils::ConvertTo overloads for hand states, for the pair of hands and for the
 * tracking configuration. The records have arrays of fixed length while the messages have repeated
 * fields of free length, so most cases vary the number of entries sent. Targets are filled with
 * other values first and followed by a guard, which reveals both elements that were not written
 * and writes past the end. MakeHand supplies the hands for the tests of single hands and of the
 * pair.
 */
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "handtracking.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

// Raw confidences rise from base and filtered ones fall from it, so the two arrays agree at index
// 0 alone and cannot be exchanged unnoticed. The mask is true at 0, 3, 6 and so on up to 21.
SdkHandTrackingHandState MakeHand(int32_t keypose, float base) {
    SdkHandTrackingHandState hand{};
    hand.keypose = keypose;
    hand.hand_confidence = base;
    for (size_t i = 0; i < kSdkKeyPoseConfidenceCount; ++i) {
        hand.keypose_confidence[i] = base + static_cast<float>(i);
        hand.keypose_confidence_filtered[i] = base - static_cast<float>(i);
    }
    for (size_t i = 0; i < kSdkKeypointCount; ++i) {
        hand.keypoints_mask[i] = (i % 3 == 0);
    }
    hand.hand_center_normalized = {0.5f, 0.25f, base};
    return hand;
}

TEST(HandTrackingConversions, HandStateWritesEveryArrayAfterEmptyingIt) {
    qv::sd::QVHandTrackingHandState message;
    message.add_keypoints_mask(true);  // earlier content is replaced, not appended to
    message.add_keypose_confidence(42.0f);
    message.set_hand_untracked(true);
    ProtoUtils::ConvertTo(MakeHand(3, 0.5f), &message);

    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.keypose(), qv::sd::QVHandTrackingKeyPose_Thumb);
    EXPECT_EQ(message.hand_confidence(), 0.5f);
    // Entries appended to the earlier content would give 25 masks and 11 confidences instead.
    ASSERT_EQ(message.keypoints_mask_size(), 24);
    ASSERT_EQ(message.keypose_confidence_size(), 10);
    ASSERT_EQ(message.keypose_confidence_filtered_size(), 10);
    EXPECT_TRUE(message.keypoints_mask(0));
    EXPECT_FALSE(message.keypoints_mask(1));
    // With base 0.5 the last raw confidence is 0.5 + 9 = 9.5 and the last filtered one 0.5 - 9 =
    // -8.5.
    EXPECT_EQ(message.keypose_confidence(9), 9.5f);
    EXPECT_EQ(message.keypose_confidence_filtered(9), -8.5f);
    EXPECT_EQ(message.hand_center_normalized().y(), 0.25f);
    EXPECT_TRUE(message.hand_untracked());  // field 7 belongs to the publishing device
}

// Peers choose the lengths of the repeated fields: extra entries are ignored, missing ones read as zero.
TEST(HandTrackingConversions, HandStateWayBackBoundsEveryArray) {
    struct Case {
        int masks;
        int confidences;
        bool expectedLastMask;
        float expectedLastConfidence;
    };
    // Confidences are sent as 1, 2, 3 and so on. Four entries do not reach the last element, which
    // becomes 0; of 17 entries the tenth is the last one used, so the expected value is 10 and not
    // 17.
    const Case cases[] = {{0, 0, false, 0.0f}, {4, 4, false, 0.0f}, {24, 10, true, 10.0f}, {30, 17, true, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.masks << " masks, " << c.confidences << " confidences");
        qv::sd::QVHandTrackingHandState message;
        message.set_keypose(qv::sd::QVHandTrackingKeyPose_Ok);
        for (int i = 0; i < c.masks; ++i) {
            message.add_keypoints_mask(true);
        }
        for (int i = 0; i < c.confidences; ++i) {
            message.add_keypose_confidence(static_cast<float>(i + 1));
            message.add_keypose_confidence_filtered(static_cast<float>(i + 1));
        }
        // The guard lies behind the hand state, where entries beyond the arrays would end up.
        struct Guarded {
            SdkHandTrackingHandState hand;
            uint64_t guard;
        } target;
        target.hand = MakeHand(1, 7.0f);  // every array holds non-zero values first
        target.guard = 0x1234567812345678u;
        ProtoUtils::ConvertTo(message, &target.hand);

        EXPECT_EQ(target.guard, 0x1234567812345678u);
        EXPECT_EQ(target.hand.keypose, 6);
        EXPECT_EQ(target.hand.hand_confidence, 1.0f);  // default of the unset field
        // The message has no hand center, so the 7 that MakeHand stored here has to be replaced by
        // 0.
        EXPECT_EQ(target.hand.hand_center_normalized.z, 0.0f);
        EXPECT_EQ(target.hand.keypoints_mask[23], c.expectedLastMask);
        EXPECT_EQ(target.hand.keypose_confidence[9], c.expectedLastConfidence);
        EXPECT_EQ(target.hand.keypose_confidence_filtered[9], c.expectedLastConfidence);
        // Looks at both sides of the border: the fourth entry is copied, and the fifth element is
        // cleared of its old value.
        if (c.confidences == 4) {
            EXPECT_EQ(target.hand.keypose_confidence[3], 4.0f);
            EXPECT_EQ(target.hand.keypose_confidence[4], 0.0f);
        }
    }
}

TEST(HandTrackingConversions, DataCarriesLeftThenRight) {
    // The hands differ in keypose and base, so exchanging left and right fails the checks.
    const SdkHandTrackingData data{MakeHand(0, 1.0f), MakeHand(5, 2.0f)};
    qv::sd::QVHandTrackingData message;
    ProtoUtils::ConvertTo(data, &message);
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.left_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_Finger);
    EXPECT_EQ(message.right_hand_state().keypose(), qv::sd::QVHandTrackingKeyPose_OpenHand);
    // The conversion leaves this field unset, in keeping with the previous test, where a value set
    // beforehand survived.
    EXPECT_FALSE(message.left_hand_state().has_hand_untracked());

    SdkHandTrackingData back{};
    ProtoUtils::ConvertTo(message, &back);
    // A comparison of bytes covers both hands with their arrays, so the round trip must not lose
    // or round a single value.
    EXPECT_EQ(std::memcmp(&back, &data, sizeof(data)), 0);

    // Absent hands read as default hand states: no hand, full confidence.
    ProtoUtils::ConvertTo(qv::sd::QVHandTrackingData(), &back);
    // The record still held the hands of the round trip, with keyposes 0 and 5 and the first mask
    // set. The values expected here therefore show that missing hands overwrite old data.
    EXPECT_EQ(back.left_hand_state.keypose, 9);
    EXPECT_EQ(back.right_hand_state.hand_confidence, 1.0f);
    EXPECT_FALSE(back.right_hand_state.keypoints_mask[0]);
}

// The record has nine keypose switches. Three entries leave the last switch off, nine reach it
// exactly, and the last three of twelve are dropped.
TEST(HandTrackingConversions, ConfigurationCopiesAtMostNineKeyPoses) {
    struct Case {
        int count;
        bool expectedLast;
    };
    const Case cases[] = {{0, false}, {3, false}, {9, true}, {12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        qv::sd::QVHandTrackingConfiguration message;
        for (int i = 0; i < c.count; ++i) {
            message.add_enabled_keyposes(true);
        }
        message.set_tracking_enabled(true);
        // The two filter levels differ, so reading one in place of the other is noticed.
        message.set_keypoints_filter_level(qv::sd::QVKeypointFilterLevel_Level2);
        message.set_pose_filter_level(qv::sd::QVPoseFilterLevel_Level1);
        struct Guarded {
            SdkHandTrackingConfiguration configuration;
            uint64_t guard;
        } target;
        // Everything starts as true, so a false afterwards proves that switches without an entry
        // are written and not skipped.
        std::fill(std::begin(target.configuration.keypose_config), std::end(target.configuration.keypose_config), true);
        target.guard = 77;
        ProtoUtils::ConvertTo(message, &target.configuration);
        EXPECT_EQ(target.configuration.keypose_config[8], c.expectedLast);
        EXPECT_EQ(target.configuration.keypose_config[0], c.count > 0);
        EXPECT_TRUE(target.configuration.tracking_enabled);
        EXPECT_EQ(target.configuration.keypoints_filter_level, 2);
        EXPECT_EQ(target.configuration.pose_filter_level, 1);
        EXPECT_EQ(target.guard, 77u);
    }
}

}  // namespace
