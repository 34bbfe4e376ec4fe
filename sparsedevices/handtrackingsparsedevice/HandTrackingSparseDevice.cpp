/*
 * Holds the state of two hands (key pose, tracked flag, centre and keypoints) and publishes it on
 * channels. Setters on other threads store values under a lock and raise flags; OnUpdate looks at
 * the flags, sends what changed and announces requested centre resets. Resets announced by other
 * devices arrive through OnDeviceEvent and move the centre here. A change of key pose or a
 * published move of the centre rebuilds the mock keypoints, if they are enabled. Init must find
 * the channels before anything can be sent. stateMutex_ is taken before the dispatcher and
 * keypoint locks, not after them.
 */
#include "sparsedevices/handtrackingsparsedevice/HandTrackingSparseDevice.h"

#include <cstring>
#include <map>
#include <utility>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/EventDispatcher.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingCommandHandler.h"
#include "vdsevents.pb.h"

namespace {

using HandDataItem = ProtoMessageDataTemplate<qv::ch::HandTrackingDataEvent>;
using HandDataProducer = ChannelProducerTemplate<qv::ch::HandTrackingDataEvent, HandDataItem>;
using KeypointItem = ProtoMessageDataTemplate<qv::ch::HandTrackingKeypointDataEvent>;
using KeypointProducer = ChannelProducerTemplate<qv::ch::HandTrackingKeypointDataEvent, KeypointItem>;

// The names of the key poses; 10 has none.
const std::map<std::string, int32_t>& KeyPoseNameTable() {
    // The spelling matters beyond messages: TryMockKeypoints looks up the loaded poses by these
    // exact names, so a file's "fist" is not used for pose 1, "Fist".
    static const std::map<std::string, int32_t> table = {
        {"Finger", 0},   {"Fist", 1}, {"Pinch", 2}, {"Thumb", 3},  {"L", 4},
        {"OpenHand", 5}, {"Ok", 6},   {"C", 7},     {"NoPose", 8}, {"NoHand", 9},
    };
    return table;
}

HandTrackingState InitialHandState() {
    HandTrackingState state;
    // Clears the raw bytes, including possible padding, because SetHandTrackingState compares
    // whole records with memcmp.
    std::memset(&state, 0, sizeof state);
    // Zero would mean the pose "Finger", so the state of a hand that has not been seen yet is set
    // explicitly.
    state.keypose = HandTrackingSparseDevice::kNoHandKeyPose;
    state.hand_confidence = 1.0f;
    return state;
}

SdkHandTrackingConfiguration InitialConfiguration() {
    SdkHandTrackingConfiguration configuration{};
    for (bool& enabled : configuration.keypose_config) {
        enabled = true;
    }
    configuration.tracking_enabled = false;
    return configuration;
}

const TransformData kZeroTransform{};

}  // namespace

HandTrackingSparseDevice::HandRecord::HandRecord() : state(InitialHandState()) {
    for (size_t i = 0; i < kKeypointCount; ++i) {
        keypointChanged[i].store(false);
        keypointSet[i].store(false);
        keypointTransform[i] = kZeroTransform;
    }
}

HandTrackingSparseDevice::HandTrackingSparseDevice() : HandTrackingSparseDevice(new MockHandTrackingCommandHandler()) {}

HandTrackingSparseDevice::HandTrackingSparseDevice(HandTrackingCommandHandler* handler)
    : SparseDevice(SparseDeviceType::HandTracking), configuration_(InitialConfiguration()) {
    // The handler is given its device before it is registered, since its get and set requests go
    // straight to GetDevice().
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

HandTrackingSparseDevice::~HandTrackingSparseDevice() {
    // The base uninitialises in its destructor; the dispatchers must not outlive the channels they point at in use.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    for (HandRecord& record : hands_) {
        record.handCenter.reset();
    }
}

// Guards the hands_ and handTracked arrays. Hand indices can come from a message as a plain cast,
// so methods that index by a caller's hand ask here first. The log is rate-limited because a peer
// may repeat a bad index.
bool HandTrackingSparseDevice::IsValidHand(HandTrackingHandIndex hand) {
    if (hand == Left || hand == Right) {
        return true;
    }
    QV_LOG_ERROR_LIMITED("Invalid hand index %d", static_cast<int>(hand));
    return false;
}

bool HandTrackingSparseDevice::IsValidKeypoint(size_t keypoint) {
    // The argument is unsigned, so one comparison covers both ends: 0 to 23 pass, and a negative
    // number widened to size_t is far above the limit.
    if (keypoint < kKeypointCount) {
        return true;
    }
    QV_LOG_WARNING_LIMITED("keypointIndex %zu is out of range", keypoint);
    return false;
}

bool HandTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& entry,
                                    SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    handTrackingDataChannel_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        for (HandRecord& record : hands_) {
            record.keypointsChannel = nullptr;
            record.handCenter.reset();
        }
    }
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    // The data channel is required: without it Init fails, and OnUpdate skips the hand data
    // because the pointer stays null.
    auto* data = ProducerForProperty<HandDataProducer>(kDataChannelProperty);
    if (data == nullptr) {
        QV_LOG_ERROR("Failed to find hand tracking data channel property %s", kDataChannelProperty);
        return false;
    }
    handTrackingDataChannel_ = data;

    // The results are ignored on purpose of use: a hand without a keypoints channel still tracks
    // its state and centre, and PublishKeypoints drops its events. A missing centre producer, in
    // contrast, fails Init.
    SetKeypointsChannel(hands_[Left], "Left");
    SetKeypointsChannel(hands_[Right], "Right");
    if (!MakeHandCenter(hands_[Left], kLeftCenterChannelProperty, true) ||
        !MakeHandCenter(hands_[Right], kRightCenterChannelProperty, false)) {
        return false;
    }

    GetEventDispatcher()->AddHandler(qv::dov::DeviceEvent().GetTypeName(),
                                     [this](AMessage* event) { return OnDeviceEvent(event); });

    // Both settings exist from here on, so that a read from another thread only looks them up.
    GetManifestData().configuration.EnsureValue(kEmitMockKeypointsProperty);
    const std::string file = ConfigurationText(kKeypointsFileProperty);
    if (!file.empty()) {
        // Read aside, then stored under the state lock, which guards the key poses against other threads.
        HandTrackingManifestProcessor loaded;
        // The file setting is appended directly to the data directory. Reading into a separate
        // processor keeps file access outside the state lock, so updates and requests do not wait
        // for the disk.
        const bool read = loaded.ParseHandTrackingKeypointsManifest(GetDovDataDirectory() + file);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Entries are merged even when the load failed part-way, so the poses read before the
            // failure can be used, and Init still succeeds. A loaded pose replaces a stored one of
            // the same name.
            for (auto& [name, pose] : loaded.keyPoseKeypoints) {
                manifestProcessor_.keyPoseKeypoints[name] = std::move(pose);
            }
        }
        if (read) {
            QV_LOG_VERBOSE("Successfully read in hand tracking keypoints file %s.", file.c_str());
        }
    }
    return true;
}

bool HandTrackingSparseDevice::SetKeypointsChannel(HandRecord& record, const std::string& side) {
    for (size_t i = 0; i < kKeypointCount; ++i) {
        // Clears the publish flags left from a previous run, so that old keypoints are not sent on
        // the new channel.
        record.keypointChanged[i].exchange(false);
        record.keypointSet[i].exchange(false);
    }
    // The property is the side followed by the common suffix, so "Left" and "Right" name two
    // separate settings.
    const std::string property = side + kKeypointsChannelPropertySuffix;
    // Keypoint events pushed on a channel of another type would reach its observers as that type's data.
    Channel* channel = dynamic_cast<KeypointProducer*>(FindProducerChannel(ConfigurationText(property)));
    if (channel == nullptr) {
        QV_LOG_ERROR("Failed to find %s hand keypoints channel property %s", side.c_str(), property.c_str());
        return false;
    }
    record.keypointsChannel = channel;
    return true;
}

bool HandTrackingSparseDevice::MakeHandCenter(HandRecord& record, const char* property, bool left) {
    // The same property is looked up twice, as producer and as observer. The producer is required;
    // without an observer the dispatcher still works, but gets a null pointer for it.
    auto* producer = ProducerForProperty<TransformDispatcher::TransformProducer>(property);
    if (producer == nullptr) {
        if (left) {
            QV_LOG_ERROR("Failed to find hand tracking left hand center transform producer channel property %s",
                         property);
        } else {
            QV_LOG_ERROR("Failed to find hand tracking right hand center transform producer channel property %s",
                         property);
        }
        return false;
    }
    auto* observer = ObserverForProperty<TransformDispatcher::TransformObserver>(property);
    if (observer == nullptr) {
        if (left) {
            QV_LOG_VERBOSE(
                "Failed to find hand tracking left hand center transform observer channel for property %s, will not "
                "use globally corrected transform values",
                property);
        } else {
            QV_LOG_VERBOSE(
                "Failed to find hand tracking right hand center transform observer channel property %s, will not use "
                "globally corrected transform values",
                property);
        }
    }
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->Init(GetDeviceName(), GetDeviceId(), producer, observer);
    // The dispatcher is fully initialised before it is put in the record, so a thread calling
    // GetHandCenterDispatcher sees either none or a finished one.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    record.handCenter = dispatcher;
    return true;
}

void HandTrackingSparseDevice::OnPeerDeviceUnregistered(const std::string& deviceName) {
    // Other devices leaving have no effect; the command handler is told about the perception shim
    // alone, and there may be no handler to tell.
    if (deviceName != kPerceptionShimDeviceName) {
        return;
    }
    if (ASparseDeviceCommandHandler* handler = GetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey)) {
        handler->OnPerceptionShimUnregistered();
    }
}

// ---- Update pass

bool HandTrackingSparseDevice::OnUpdate() {
    // If the channel is missing, the changed flag stays raised, so the state is sent once a later
    // Init has found the channel.
    if (handTrackingDataChannel_ != nullptr && handDataChanged_.load()) {
        PublishHandData();
    }
    for (HandTrackingHandIndex hand : {Left, Right}) {
        HandRecord& record = hands_[hand];
        // Read once per hand and pass, so that the call to the listeners and the event queued
        // below belong to the same request.
        const bool announce = record.handCenterAnnounce.load();
        if (announce) {
            NotifyHandCenterAnnouncedListeners(hand);
        }
        // A hand without a dispatcher is announced at the origin with the identity rotation.
        glm::vec3 position(0.0f, 0.0f, 0.0f);
        glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
        if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
            // The pose is read before Update, so the announced event carries the centre as it
            // stood at the start of this hand's turn.
            position = dispatcher->GetPosition();
            orientation = dispatcher->GetOrientation();
            // A published move turns the mock keypoints with the hand.
            if (dispatcher->Update()) {
                TryMockKeypoints(hand);
            }
        }
        // Comes after the dispatcher's update, so that keypoints rebuilt for a moved hand go out
        // in the same pass.
        PublishKeypoints(hand);
        if (announce) {
            qv::sd::HandCenterResetEvent event;
            event.set_hand_index(hand);
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_orientation());
            QueueEvent(event);
            record.handCenterAnnounce.exchange(false);
        }
    }
    return true;
}

void HandTrackingSparseDevice::PublishHandData() {
    // The lock covers both hands, their tracked flags and the clearing of the changed flag, so one
    // message shows a single consistent moment.
    std::lock_guard<std::mutex> lock(stateMutex_);
    const HandTrackingData data{hands_[Left].state, hands_[Right].state};
    auto item = std::make_shared<HandDataItem>();
    qv::sd::QVHandTrackingData* message = item->event.mutable_data();
    ProtoUtils::ConvertTo(data, message);
    // The tracked flag is kept apart from the state record, so it is added after the conversion.
    // The field is written just for an untracked hand; otherwise it keeps what the conversion gave
    // it.
    if (!handTracked[Left]) {
        message->mutable_left_hand_state()->set_hand_untracked(true);
    }
    if (!handTracked[Right]) {
        message->mutable_right_hand_state()->set_hand_untracked(true);
    }
    static_cast<ChannelProducer*>(handTrackingDataChannel_)->PushData(item);
    // Cleared while the lock is still held. A setter that stores after this raises the flag again.
    // One that stored just before but raises it just after causes a second, identical message
    // rather than a lost change.
    handDataChanged_.exchange(false);
}

void HandTrackingSparseDevice::PublishKeypoints(HandTrackingHandIndex hand) {
    HandRecord& record = hands_[hand];
    auto item = std::make_shared<KeypointItem>();
    for (size_t i = 0; i < kKeypointCount; ++i) {
        // A set keypoint is sent in every pass, a cleared one once. After ResetKeypointPosition on
        // keypoint 5, set is false and changed is true: the next pass sends index 5 with the zero
        // transform, and later passes leave it out.
        if (record.keypointSet[i].load() || record.keypointChanged[i].load()) {
            qv::ch::HandTrackingKeypoint* keypoint = item->event.add_keypoints();
            keypoint->set_index(static_cast<uint32_t>(i));
            // Taken per keypoint, so a writer is held up just while its own keypoint is copied.
            std::lock_guard<std::mutex> lock(record.keypointMutex[i]);
            ProtoUtils::ConvertTo(record.keypointTransform[i], keypoint->mutable_transform());
        }
        record.keypointChanged[i].exchange(false);
    }
    // A hand whose keypoints channel was not found (Init said so) publishes nothing.
    if (item->event.keypoints_size() > 0 && record.keypointsChannel != nullptr) {
        static_cast<ChannelProducer*>(record.keypointsChannel)->PushData(item);
    }
}

// ---- Resets from other devices

bool HandTrackingSparseDevice::OnDeviceEvent(AMessage* event) {
    qv::dov::DeviceEvent deviceEvent;
    if (!DecodeServerEvent(event, deviceEvent)) {
        QV_LOG_ERROR_LIMITED("Can't decode device event message.");
        return false;
    }
    // OnUpdate queues reset events under this device's own name; acting on them would reset the
    // centre that was just announced.
    if (deviceEvent.device_name() == GetDeviceName()) {
        return true;
    }
    if (deviceEvent.type_name() != qv::sd::HandCenterResetEvent().GetTypeName()) {
        return true;
    }
    // A payload that does not parse resets the left hand to the origin: peers may rely on it.
    uint32_t hand = Left;
    glm::vec3 position(0.0f, 0.0f, 0.0f);
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    qv::sd::HandCenterResetEvent reset;
    if (reset.ParseFromString(deviceEvent.data())) {
        // The index is taken from the message as it is and tested below, before it is cast and
        // used on the arrays. An event that leaves it unset carries 0.
        hand = reset.hand_index();
        glm::vec3 announcedPosition;
        glm::quat announcedOrientation;
        ProtoUtils::ConvertTo(reset.position(), &announcedPosition);
        ProtoUtils::ConvertTo(reset.orientation(), &announcedOrientation);
        // A NaN would stay in the centre and its keypoints for good: the hand goes to the origin instead.
        if (TransformDispatcher::HasNaN(announcedPosition) || TransformDispatcher::HasNaN(announcedOrientation)) {
            QV_LOG_WARNING_LIMITED("Hand center reset from %s holds a NaN value; resetting to the origin",
                                   PeerText(deviceEvent.device_name()).c_str());
        } else {
            position = announcedPosition;
            orientation = announcedOrientation;
        }
    } else {
        QV_LOG_WARNING_LIMITED("Failed to parse hand center reset event");
    }
    if (hand != Left && hand != Right) {
        QV_LOG_WARNING_LIMITED("Hand center reset event from %s names hand %u, which does not exist; ignored",
                               PeerText(deviceEvent.device_name()).c_str(), hand);
        return true;
    }
    OnResetHandCenter(static_cast<HandTrackingHandIndex>(hand), position, orientation);
    return true;
}

void HandTrackingSparseDevice::OnResetHandCenter(HandTrackingHandIndex hand, const glm::vec3& position,
                                                 const glm::quat& orientation) {
    if (!IsValidHand(hand)) {
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
        // The new pose becomes the initial transform and the local transforms are then cleared, so
        // that moves made before the reset are not applied on top of it.
        dispatcher->SetInitialTransform(position, orientation);
        dispatcher->ClearLocalTransforms();
    }
    // The listeners are told after the centre has its new pose, so they can read it. They are also
    // told when the hand has no dispatcher.
    NotifyHandCenterResetListeners(hand);
}

void HandTrackingSparseDevice::RequestHandCenterReset(HandTrackingHandIndex hand) {
    if (IsValidHand(hand)) {
        // Just raises a flag; the listeners and the event follow in the next OnUpdate. Several
        // requests before that pass result in one announcement, and the centre itself is not
        // changed here.
        hands_[hand].handCenterAnnounce.exchange(true);
    }
}

void HandTrackingSparseDevice::RegisterHandCenterResetListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    handCenterResetListeners_.push_back(std::move(listener));
}

void HandTrackingSparseDevice::RegisterHandCenterAnnouncedListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    handCenterAnnouncedListeners_.push_back(std::move(listener));
}

void HandTrackingSparseDevice::NotifyHandCenterResetListeners(HandTrackingHandIndex hand) {
    Notify(handCenterResetListeners_, hand);
}

void HandTrackingSparseDevice::NotifyHandCenterAnnouncedListeners(HandTrackingHandIndex hand) {
    Notify(handCenterAnnouncedListeners_, hand);
}

void HandTrackingSparseDevice::Notify(const std::vector<Listener>& listeners, HandTrackingHandIndex hand) {
    // A copy, so that a listener may register further listeners.
    std::vector<Listener> copy;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        copy = listeners;
    }
    // Called without the lock: a listener that registers another would otherwise wait for a mutex
    // its own thread holds. The newcomer is first called at the next notification.
    for (const Listener& listener : copy) {
        listener(hand);
    }
}

// ---- Hand state

bool HandTrackingSparseDevice::GetHandTrackingState(HandTrackingHandIndex hand, HandTrackingState* state) {
    if (!IsValidHand(hand)) {
        return false;
    }
    // Copies the whole record under the lock, so the caller cannot get a mixture of two updates.
    std::lock_guard<std::mutex> lock(stateMutex_);
    *state = hands_[hand].state;
    return true;
}

bool HandTrackingSparseDevice::SetHandTrackingState(HandTrackingHandIndex hand, const HandTrackingState& state) {
    if (!IsValidHand(hand)) {
        return false;
    }
    bool stored = false;
    bool keyPoseChanged = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        HandTrackingState& current = hands_[hand].state;
        // Bit for bit: a NaN equals the same NaN, and 0 differs from -0.
        if (std::memcmp(&current, &state, sizeof state) != 0) {
            // Must be worked out before the assignment, which overwrites the old key pose.
            keyPoseChanged = current.keypose != state.keypose;
            current = state;
            stored = true;
        }
    }
    // Runs after the lock is released, because TryMockKeypoints takes the same non-recursive
    // mutex. A failure here is logged and the new state is kept.
    if (keyPoseChanged && !TryMockKeypoints(hand)) {
        QV_LOG_WARNING("Problem setting mock keypoint data");
    }
    if (stored) {
        handDataChanged_.exchange(true);
    }
    // True means the hand exists. A record equal to the stored one also returns true, but raises
    // no flag and publishes nothing.
    return true;
}

bool HandTrackingSparseDevice::GetHandTracked(HandTrackingHandIndex hand) {
    // False for an invalid hand too, so the result alone does not tell it from an untracked one.
    if (!IsValidHand(hand)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return handTracked[hand];
}

void HandTrackingSparseDevice::SetHandTracked(HandTrackingHandIndex hand, bool tracked) {
    if (!IsValidHand(hand)) {
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    handTracked[hand] = tracked;
    // Raised even when the value is the same as before, so each call on a valid hand leads to a
    // publication.
    handDataChanged_.exchange(true);
}

// ---- Hand centre

std::shared_ptr<TransformDispatcher> HandTrackingSparseDevice::GetHandCenterDispatcher(HandTrackingHandIndex hand) {
    if (!IsValidHand(hand)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    // Returns a shared pointer so that the dispatcher stays alive for the caller even if Init or
    // the destructor drops the record's own reference meanwhile.
    return hands_[hand].handCenter;
}

TransformData HandTrackingSparseDevice::GetHandCenter(HandTrackingHandIndex hand) {
    std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand);
    // Without a dispatcher, as before Init or for an invalid hand, the caller gets kZeroTransform.
    return dispatcher ? dispatcher->GetTransform() : kZeroTransform;
}

bool HandTrackingSparseDevice::SetHandCenter(HandTrackingHandIndex hand, const TransformData& transform) {
    if (!IsValidHand(hand)) {
        return false;
    }
    // Without a dispatcher the transform is dropped, yet the result is true: it reports a valid
    // hand, not a moved centre.
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
        const glm::quat orientation(transform.rotation.w, transform.rotation.x, transform.rotation.y,
                                    transform.rotation.z);  // glm takes w first
        const glm::vec3 position(transform.position.x, transform.position.y, transform.position.z);
        dispatcher->SetTransform(position, orientation);
    }
    return true;
}

// ---- Keypoints

bool HandTrackingSparseDevice::GetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint,
                                                   TransformData* transform) {
    *transform = kZeroTransform;
    // The output has been zeroed already, so a refused call leaves a zero transform instead of the
    // caller's old contents.
    if (!IsValidHand(hand) || !IsValidKeypoint(keypoint)) {
        return false;
    }
    HandRecord& record = hands_[hand];
    std::lock_guard<std::mutex> lock(record.keypointMutex[keypoint]);
    *transform = record.keypointTransform[keypoint];
    return true;
}

bool HandTrackingSparseDevice::HasKeypointPosition(HandTrackingHandIndex hand, size_t keypoint) {
    if (!IsValidHand(hand) || !IsValidKeypoint(keypoint)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Answers from the mask in the state record, which SetHandTrackingState can replace as a
    // whole, and not from the keypointSet flag that governs publishing.
    return hands_[hand].state.keypoints_mask[keypoint];
}

bool HandTrackingSparseDevice::SetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint,
                                                   const TransformData& transform) {
    if (!IsValidHand(hand) || !IsValidKeypoint(keypoint)) {
        return false;
    }
    // StoreKeypoint writes the mask in the state record and takes just the keypoint lock itself,
    // so its callers must hold stateMutex_.
    std::lock_guard<std::mutex> lock(stateMutex_);
    StoreKeypoint(hands_[hand], keypoint, true, transform);
    return true;
}

bool HandTrackingSparseDevice::ResetKeypointPosition(HandTrackingHandIndex hand, size_t keypoint) {
    if (!IsValidHand(hand) || !IsValidKeypoint(keypoint)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Resetting stores a zero transform and still marks the keypoint as changed, so that observers
    // are sent the cleared value once.
    StoreKeypoint(hands_[hand], keypoint, false, kZeroTransform);
    return true;
}

void HandTrackingSparseDevice::StoreKeypoint(HandRecord& record, size_t keypoint, bool positioned,
                                             const TransformData& transform) {
    // Keeps four things in step: the mask bit, the transform, the changed flag that asks for one
    // publication, and the set flag that asks for one in every pass.
    record.state.keypoints_mask[keypoint] = positioned;
    std::lock_guard<std::mutex> lock(record.keypointMutex[keypoint]);
    record.keypointTransform[keypoint] = transform;
    record.keypointChanged[keypoint].exchange(true);
    record.keypointSet[keypoint].exchange(positioned);
}

bool HandTrackingSparseDevice::EmitMockKeypoints() {
    const qv::cfg::Variant& value = GetManifestData().configuration.GetValue(kEmitMockKeypointsProperty);
    // A setting that is absent or not a boolean counts as off.
    return value.has_bool_value() && value.bool_value();
}

bool HandTrackingSparseDevice::TryMockKeypoints(HandTrackingHandIndex hand) {
    // With mock keypoints off there is nothing to do, which counts as success; otherwise
    // SetHandTrackingState would log a warning at each change of key pose.
    if (!EmitMockKeypoints()) {
        return true;
    }
    if (!IsValidHand(hand)) {
        return false;
    }
    std::vector<MockKeypoint> keypoints;
    {
        // The key-pose map gains entries here, from whichever thread changes a key pose.
        std::lock_guard<std::mutex> lock(stateMutex_);
        const int32_t keyPose = hands_[hand].state.keypose;
        std::string name;
        // A number without a name, such as 10, fails here and leaves the hand's present keypoints
        // untouched.
        if (!GetKeyPoseName(keyPose, &name)) {
            QV_LOG_ERROR("Missing handTracking name entry for handTracking category: %d", keyPose);
            return false;
        }
        // A pose the file does not define gets an empty entry, and clears the hand's keypoints.
        const HandTrackingManifestProcessor::KeyPoseKeypoints& pose = manifestProcessor_.keyPoseKeypoints[name];
        // Copied so that the lock can be released first: SetMockKeypoints takes stateMutex_ again,
        // and holding it across the call would deadlock.
        keypoints = hand == Left ? pose.left : pose.right;
    }
    return SetMockKeypoints(hand, keypoints);
}

bool HandTrackingSparseDevice::SetMockKeypoints(HandTrackingHandIndex hand,
                                                const std::vector<MockKeypoint>& keypoints) {
    if (!IsValidHand(hand)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    TransformData transform = kZeroTransform;
    // Takes the dispatcher lock while the state lock is held. Code that holds the dispatcher lock
    // must therefore not ask for stateMutex_, or two threads could wait for each other.
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
        // One rotation, the hand centre's, is shared by the keypoints of this call. Their
        // positions are stored as loaded, without being turned or shifted by the centre.
        ProtoUtils::ConvertTo(dispatcher->GetOrientation(), &transform.rotation);
    } else {
        // A rotation with x, y and z zero needs w = 1 to be the identity.
        transform.rotation.w = 1.0f;
    }
    HandRecord& record = hands_[hand];
    for (size_t i = 0; i < kKeypointCount; ++i) {
        // Clears the full set first, so keypoints the new pose lacks do not linger from the old
        // one. If the pose gives just 0 and 4, the other 22 are published once as zero and then no
        // more.
        StoreKeypoint(record, i, false, kZeroTransform);
    }
    for (const MockKeypoint& keypoint : keypoints) {
        QV_LOG_VERBOSE("Setting keypoint %d position to (%f, %f, %f)", keypoint.index, keypoint.x, keypoint.y,
                       keypoint.z);
        transform.position = SdkVec3f{keypoint.x, keypoint.y, keypoint.z};
        // Widened with its sign: a negative index becomes a huge one, which is refused.
        const size_t index = static_cast<size_t>(static_cast<int64_t>(keypoint.index));
        if (IsValidKeypoint(index)) {
            // For an index listed twice, the later entry overwrites the earlier one. A refused
            // index is logged and skipped, and the rest are still stored.
            StoreKeypoint(record, index, true, transform);
        }
    }
    return true;
}

// ---- Tracker records

int64_t HandTrackingSparseDevice::GetTrackerHandle() {
    // The handle has a mutex of its own, so reading it does not wait for work done under the state
    // lock.
    std::lock_guard<std::mutex> lock(handleMutex_);
    return handle_;
}

bool HandTrackingSparseDevice::SetTrackerHandle(int64_t value) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    handle_ = value;
    return true;
}

void HandTrackingSparseDevice::SetConfiguration(const SdkHandTrackingConfiguration& value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Stores the record for GetConfiguration; it raises no changed flag, so nothing is published.
    configuration_ = value;
}

SdkHandTrackingConfiguration HandTrackingSparseDevice::GetConfiguration() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return configuration_;
}

std::map<std::string, HandTrackingManifestProcessor::KeyPoseKeypoints> HandTrackingSparseDevice::GetKeyPoses() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Returns a copy made under the lock, because a change of key pose on another thread can add
    // entries to the map.
    return manifestProcessor_.keyPoseKeypoints;
}

bool HandTrackingSparseDevice::GetKeyPoseFromName(const std::string& name, int32_t* keyPose) {
    const std::string wanted = ToLower(name);
    for (const auto& [known, value] : KeyPoseNameTable()) {
        // Both sides are lowered, so "openhand" and "OPENHAND" both give 5. An unknown name
        // returns false and leaves the output unwritten.
        if (ToLower(known) == wanted) {
            *keyPose = value;
            return true;
        }
    }
    return false;
}

bool HandTrackingSparseDevice::GetKeyPoseName(int32_t keyPose, std::string* name) {
    // The reverse search returns the table's own spelling. The numbers in the table are distinct,
    // so at most one entry matches; for 10 none does, and the output stays as it was.
    for (const auto& [known, value] : KeyPoseNameTable()) {
        if (value == keyPose) {
            *name = known;
            return true;
        }
    }
    return false;
}
