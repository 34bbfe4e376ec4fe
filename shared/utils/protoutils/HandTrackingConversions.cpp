// Hand-tracking data, hand state and configuration conversions.

#include <algorithm>

#include "handtracking.pb.h"
#include "shared/utils/protoutils/EnumCheck.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace ProtoUtilsDetail {

void ConvertTo(const SdkHandTrackingData& from, qv::sd::QVHandTrackingData* to) {
    ConvertTo(from.left_hand_state, to->mutable_left_hand_state());
    ConvertTo(from.right_hand_state, to->mutable_right_hand_state());
}

void ConvertTo(const qv::sd::QVHandTrackingData& from, SdkHandTrackingData* to) {
    ConvertTo(from.left_hand_state(), &to->left_hand_state);
    ConvertTo(from.right_hand_state(), &to->right_hand_state);
}

// Fills a message that may be reused: the lists are cleared and rebuilt, the scalars overwritten.
// List lengths come from the record's arrays, so each message carries full-size lists.
void ConvertTo(const SdkHandTrackingHandState& from, qv::sd::QVHandTrackingHandState* to) {
    // Field 7 (hand_untracked) belongs to the device that publishes the data; it is never written here.
    to->set_keypose(CheckedEnum(from.keypose, qv::sd::QVHandTrackingKeyPose_IsValid,
                                qv::sd::QVHandTrackingHandState::default_instance().keypose(), "key pose"));
    to->set_hand_confidence(from.hand_confidence);
    // The add_ calls below append, so without these clears a second conversion into the same
    // message would double each list, and a receiver reading the first entries would see the old
    // values.
    to->clear_keypoints_mask();
    to->clear_keypose_confidence();
    to->clear_keypose_confidence_filtered();
    to->mutable_keypoints_mask()->Reserve(kSdkKeypointCount);
    for (bool flag : from.keypoints_mask) {
        to->add_keypoints_mask(flag);
    }
    to->mutable_keypose_confidence()->Reserve(kSdkKeyPoseConfidenceCount);
    for (float value : from.keypose_confidence) {
        to->add_keypose_confidence(value);
    }
    to->mutable_keypose_confidence_filtered()->Reserve(kSdkKeyPoseConfidenceCount);
    for (float value : from.keypose_confidence_filtered) {
        to->add_keypose_confidence_filtered(value);
    }
    ConvertTo(from.hand_center_normalized, to->mutable_hand_center_normalized());
}

void ConvertTo(const qv::sd::QVHandTrackingHandState& from, SdkHandTrackingHandState* to) {
    // Stored as a number, without the range check made when sending.
    to->keypose = from.keypose();
    to->hand_confidence = from.hand_confidence();
    ConvertTo(from.hand_center_normalized(), &to->hand_center_normalized);

    // Extra entries are ignored, missing ones stay zero.
    std::fill(std::begin(to->keypoints_mask), std::end(to->keypoints_mask), false);
    // Zeroing comes before the copies: a record reused from an earlier message would otherwise
    // keep old confidences in slots the new one does not reach.
    std::fill(std::begin(to->keypose_confidence), std::end(to->keypose_confidence), 0.0f);
    std::fill(std::begin(to->keypose_confidence_filtered), std::end(to->keypose_confidence_filtered), 0.0f);
    // The smaller of the two lengths bounds both the read and the write. A message with two mask
    // entries sets slots 0 and 1 and leaves the others false.
    const int masks = std::min<int>(from.keypoints_mask_size(), kSdkKeypointCount);
    for (int i = 0; i < masks; ++i) {
        to->keypoints_mask[i] = from.keypoints_mask(i);
    }
    const int confidences = std::min<int>(from.keypose_confidence_size(), kSdkKeyPoseConfidenceCount);
    for (int i = 0; i < confidences; ++i) {
        to->keypose_confidence[i] = from.keypose_confidence(i);
    }
    // Counted apart from the unfiltered list, as a peer may send the two with different lengths.
    const int filtered = std::min<int>(from.keypose_confidence_filtered_size(), kSdkKeyPoseConfidenceCount);
    for (int i = 0; i < filtered; ++i) {
        to->keypose_confidence_filtered[i] = from.keypose_confidence_filtered(i);
    }
}

// Entry i of enabled_keyposes is the on/off flag for slot i, not the id of a pose to enable. With
// the entries true, false, true, slots 0 and 2 are on, and slots past the end of the list are off.
void ConvertTo(const qv::sd::QVHandTrackingConfiguration& from, SdkHandTrackingConfiguration* to) {
    std::fill(std::begin(to->keypose_config), std::end(to->keypose_config), false);
    const int count = std::min<int>(from.enabled_keyposes_size(), kSdkKeyPoseConfigCount);
    for (int i = 0; i < count; ++i) {
        to->keypose_config[i] = from.enabled_keyposes(i);
    }
    to->tracking_enabled = from.tracking_enabled();
    to->keypoints_filter_level = from.keypoints_filter_level();
    to->pose_filter_level = from.pose_filter_level();
}

}  // namespace ProtoUtilsDetail
