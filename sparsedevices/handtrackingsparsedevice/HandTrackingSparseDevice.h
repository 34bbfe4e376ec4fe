// The hand tracking of the headset: two hands (0 left, 1 right), each with a tracked flag, a state (key pose,
// confidences, keypoint mask, normalised hand centre), a hand centre kept by a transform dispatcher and 24
// keypoints. The states of both hands are published on the hand-tracking data channel in the pass after a change;
// each hand centre on its transform channel; each hand's keypoints on its keypoints channel. With the setting
// "EmitMockKeypoints" on, a hand's keypoints come from the key-pose file for its current key pose: all 24 once
// after the key pose changes or the hand centre moves, then the positioned ones on every pass. Hand-centre resets
// are announced to the server as sparse-device events and taken from other devices' events.
//
// The device's own work runs on its host thread; the per-hand operations lock, so other threads may call them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "shared/utils/protoutils/SdkTypes.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingActionFactory.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class AMessage;
class Channel;
class HandTrackingCommandHandler;
class TransformDispatcher;

class HandTrackingSparseDevice : public SparseDevice {
public:
    enum HandTrackingHandIndex : uint8_t { Left = 0, Right = 1 };

    static constexpr size_t kHandCount = 2;
    static constexpr size_t kKeypointCount = kSdkKeypointCount;
    static constexpr int32_t kNoHandKeyPose = 9;
    static constexpr const char* kDataChannelProperty = "HandTrackingDataChannel";
    static constexpr const char* kLeftCenterChannelProperty = "LeftHandCenterTransformChannel";
    static constexpr const char* kRightCenterChannelProperty = "RightHandCenterTransformChannel";
    static constexpr const char* kKeypointsChannelPropertySuffix = "HandKeypointsChannel";
    static constexpr const char* kKeypointsFileProperty = "KeypointsFile";
    static constexpr const char* kEmitMockKeypointsProperty = "EmitMockKeypoints";
    static constexpr const char* kPerceptionShimDeviceName = "PerceptionShimSparseDevice";

    using Listener = std::function<void(HandTrackingHandIndex)>;
    using MockKeypoint = HandTrackingManifestProcessor::MockKeypoint;

    // Answers requests with the mock handler, the one the program gives every hand-tracking device.
    HandTrackingSparseDevice();
    // Answers requests with the given handler, which the device takes over.
    explicit HandTrackingSparseDevice(HandTrackingCommandHandler* handler);
    ~HandTrackingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnPeerDeviceUnregistered(const std::string& deviceName) override;
    bool OnDeviceEvent(AMessage* event);

    // ---- Hand state. An invalid hand logs "Invalid hand index %d" and gives false, an empty or all-zero result.
    bool GetHandTrackingState(HandTrackingHandIndex hand, HandTrackingState* state);
    // Stores a state that differs in any bit from the stored one and publishes it in the next pass; an equal state
    // changes nothing. A new key pose takes the mock keypoints of that pose. True for a valid hand.
    bool SetHandTrackingState(HandTrackingHandIndex hand, const HandTrackingState& state);
    bool GetHandTracked(HandTrackingHandIndex hand);
    // Publishes the hand data in the next pass, also when the flag does not change.
    void SetHandTracked(HandTrackingHandIndex hand, bool tracked);

    // ---- Hand centre.
    TransformData GetHandCenter(HandTrackingHandIndex hand);
    // True for a valid hand, also when the dispatcher refuses a NaN value.
    bool SetHandCenter(HandTrackingHandIndex hand, const TransformData& transform);
    std::shared_ptr<TransformDispatcher> GetHandCenterDispatcher(HandTrackingHandIndex hand);
    // Applies a reset pose without publishing it; local changes not yet published or confirmed are dropped.
    void OnResetHandCenter(HandTrackingHandIndex hand, const glm::vec3& position, const glm::quat& orientation);
    // Announces the hand centre's current pose to the server in the next pass.
    void RequestHandCenterReset(HandTrackingHandIndex hand);
    void RegisterHandCenterResetListener(Listener listener);
    void RegisterHandCenterAnnouncedListener(Listener listener);

    // ---- Keypoints. A keypoint index of 24 or more logs "keypointIndex %zu is out of range" and gives false.
    bool GetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint, TransformData* transform);
    bool HasKeypointPosition(HandTrackingHandIndex hand, size_t keypoint);
    // Positioned: published on every pass from now on.
    bool SetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint, const TransformData& transform);
    // Cleared: published once more, all zero.
    bool ResetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint);
    // The keypoints of the hand's key pose from the key-pose file, when "EmitMockKeypoints" is on.
    bool TryMockKeypoints(HandTrackingHandIndex hand);
    // Clears every keypoint of the hand, then positions the listed ones, turned as the hand centre is.
    bool SetMockKeypoints(HandTrackingHandIndex hand, const std::vector<MockKeypoint>& keypoints);

    // ---- Tracker records, kept for device-side code; the tracker requests answer without them.
    int64_t GetTrackerHandle();
    bool SetTrackerHandle(int64_t handle);
    void SetConfiguration(const SdkHandTrackingConfiguration& configuration);
    SdkHandTrackingConfiguration GetConfiguration();

    // The key pose of a name of the key-pose table, compared case-insensitively.
    static bool GetKeyPoseFromName(const std::string& name, int32_t* keyPose);
    // The name of a key pose; false for a value without one (10).
    static bool GetKeyPoseName(int32_t keyPose, std::string* name);

    HandTrackingActionFactory& GetActionFactory() { return actionFactory_; }
    // A copy of the key poses read from the key-pose file (and the empty ones added for poses it lacks).
    std::map<std::string, HandTrackingManifestProcessor::KeyPoseKeypoints> GetKeyPoses();

protected:
    struct HandRecord {
        HandRecord();
        HandTrackingState state;                            // stateMutex_, keypoints_mask too
        Channel* keypointsChannel = nullptr;                // owned by the device base; set by Init
        std::atomic<bool> keypointChanged[kKeypointCount];  // publish keypoint i once
        std::atomic<bool> keypointSet[kKeypointCount];      // publish keypoint i on every pass
        std::mutex keypointMutex[kKeypointCount];
        TransformData keypointTransform[kKeypointCount];  // keypointMutex[i]
        std::shared_ptr<TransformDispatcher> handCenter;  // replaced by Init: dispatcherMutex_
        std::atomic<bool> handCenterAnnounce{false};
    };

    static bool IsValidHand(HandTrackingHandIndex hand);
    static bool IsValidKeypoint(size_t keypoint);
    // Positions or clears a keypoint: its mask bit in the hand state and its transform for the next pass. The caller
    // holds stateMutex_ (a state stored whole writes the mask too); the transform is taken under its keypointMutex.
    static void StoreKeypoint(HandRecord& record, size_t keypoint, bool positioned, const TransformData& transform);
    bool SetKeypointsChannel(HandRecord& record, const std::string& side);
    // A hand-centre dispatcher for the hand's setting; false (after the error) without its producer channel.
    bool MakeHandCenter(HandRecord& record, const char* property, bool left);
    void PublishHandData();
    void PublishKeypoints(HandTrackingHandIndex hand);
    bool EmitMockKeypoints();
    void NotifyHandCenterResetListeners(HandTrackingHandIndex hand);
    void NotifyHandCenterAnnouncedListeners(HandTrackingHandIndex hand);
    void Notify(const std::vector<Listener>& listeners, HandTrackingHandIndex hand);

    Channel* handTrackingDataChannel_ = nullptr;          // owned by the device base
    HandTrackingManifestProcessor manifestProcessor_;     // its key poses: stateMutex_
    std::vector<Listener> handCenterResetListeners_;      // listenerMutex_
    std::vector<Listener> handCenterAnnouncedListeners_;  // listenerMutex_
    HandRecord hands_[kHandCount];
    bool handTracked[kHandCount] = {true, true};  // stateMutex_
    std::atomic<bool> handDataChanged_{false};
    SdkHandTrackingConfiguration configuration_;  // stateMutex_
    std::mutex stateMutex_;
    std::mutex handleMutex_;
    int64_t handle_ = -1;  // handleMutex_
    HandTrackingActionFactory actionFactory_;

    mutable std::mutex dispatcherMutex_;
    std::mutex listenerMutex_;
};
