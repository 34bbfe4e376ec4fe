/*
 * Holds the registry of image targets and carries its changes to the channels. Requests and
 * in-process callers change a target's pose or status under the registry mutex; OnUpdate later
 * takes the same mutex, runs each target's dispatcher and pushes the pending result records. Init
 * finds the channels and Uninit drops them, and both go through SetChannels, so targets may be
 * added before, between or after these calls. A pose lives in the target's dispatcher, while
 * status, settings and frame ids live in the Target entry.
 */
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingSparseDevice.h"

#include <list>

#include "channels.pb.h"
#include "imagetracking.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/imagetrackingsparsedevice/ImageTrackingCommandHandler.h"

namespace {

using FeatureProducer =
    ChannelProducerTemplate<qv::ch::FeatureChannelDataEvent, ProtoMessageDataTemplate<qv::ch::FeatureChannelDataEvent>>;
using ResultData = ProtoMessageDataTemplate<qv::ch::ImageTargetResultDataEvent>;

// The %llu format needs exactly unsigned long long, and uint64_t is unsigned long on some 64-bit
// platforms.
unsigned long long Printable(uint64_t handle) {
    return static_cast<unsigned long long>(handle);
}

}  // namespace

// The handler must not be null. It learns its device before it is installed, so it has one by the
// time requests can reach it.
ImageTrackingSparseDevice::ImageTrackingSparseDevice(ImageTrackingCommandHandler* handler)
    : SparseDevice(SparseDeviceType::ImageTracking) {
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

// The channel pointers are only cleared, not deleted, since the base owns the channels. This body
// runs before the base is destroyed, so the registry lets go of its dispatchers while those
// channels still exist.
ImageTrackingSparseDevice::~ImageTrackingSparseDevice() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    featureChannel_ = nullptr;
    resultChannel_ = nullptr;
    transformChannel_ = nullptr;
    transformObserver_ = nullptr;
    targets_.clear();
}

bool ImageTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& entry,
                                     SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run are gone.
    SetChannels(nullptr, nullptr, nullptr, nullptr);
    // The property lookups below search the base's channel maps, so the base has to be initialised
    // first. Each early return leaves the channel pointers null, as they are set together only at
    // the end.
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    auto* feature = ProducerForProperty<FeatureProducer>(kFeatureChannelProperty);
    if (feature == nullptr) {
        QV_LOG_ERROR("Failed to find Image Tracking Feature channel property %s", kFeatureChannelProperty);
        return false;
    }
    auto* transform = ProducerForProperty<TransformDispatcher::IndexedTransformProducer>(kTransformChannelProperty);
    // Any producer will do for the results.
    auto* result = ProducerForProperty<ChannelProducer>(kResultChannelProperty);
    if (transform == nullptr || result == nullptr) {
        QV_LOG_ERROR("Failed to find producer channels for image targets!");
        return false;
    }
    // The observer is looked up under the same property as the transform producer. It is optional:
    // without it OnUpdate hands the dispatchers an empty list.
    auto* observer = ObserverForProperty<TransformDispatcher::IndexedTransformObserver>(kTransformChannelProperty);
    if (observer == nullptr) {
        QV_LOG_VERBOSE(
            "Failed to find observer channel for image targets, will not use globally corrected transform values");
    }
    SetChannels(feature, result, transform, observer);
    return true;
}

void ImageTrackingSparseDevice::Uninit() {
    // The pointers go before the base shuts down. In the reverse order an AddTarget on another
    // thread could bind a dispatcher to a channel that is already gone.
    SetChannels(nullptr, nullptr, nullptr, nullptr);
    SparseDevice::Uninit();
}

void ImageTrackingSparseDevice::SetChannels(Channel* feature, ChannelProducer* result,
                                            TransformDispatcher::IndexedTransformProducer* transform,
                                            TransformDispatcher::IndexedTransformObserver* observer) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    featureChannel_ = feature;
    resultChannel_ = result;
    transformChannel_ = transform;
    transformObserver_ = observer;
    // Each dispatcher was given the channel pointers at its own Init, so changing the members
    // alone would leave it with the old ones.
    for (auto& [handle, target] : targets_) {
        target.dispatcher->Init(GetDeviceName(), GetDeviceId(), target.transformFrameId.data[0],
                                target.transformFrameId.data[1], transformChannel_, transformObserver_);
    }
}

void ImageTrackingSparseDevice::OnPeerDeviceUnregistered(const std::string& deviceName) {
    ForwardPerceptionShimUnregistered(deviceName);
}

bool ImageTrackingSparseDevice::OnUpdate() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // The corrected poses the server sent back: one list for every target of this pass, each dispatcher taking
    // the items of its own frame id.
    std::list<std::shared_ptr<IData>> observed;
    // Popped once, ahead of the loop: popping inside it would hand the items to the first target
    // and leave the later ones without theirs.
    if (transformObserver_ != nullptr) {
        transformObserver_->PopAllData(observed);
    }
    for (auto& [handle, target] : targets_) {
        target.dispatcher->Update(observed);
        // The flag is cleared only after a push, so a change made while there is no result channel
        // waits for the first update that has one. Several changes between two updates give one
        // record with the last status: 2 to 0 to 1 publishes just 1.
        if (resultChannel_ != nullptr && target.resultChanged) {
            PublishResult(target);
            target.resultChanged = false;
        }
    }
    return true;
}

// The caller holds the registry mutex and has checked that the result channel is set. Status 0 is
// logged as tracked, every other value as not tracked.
void ImageTrackingSparseDevice::PublishResult(const Target& target) {
    auto item = std::make_shared<ResultData>();
    ProtoUtils::ConvertTo(target.resultFrameId, item->event.mutable_cfuid());
    ProtoUtils::ConvertTo(SdkImageTrackerTargetStatus{target.status}, item->event.mutable_result());
    resultChannel_->PushData(item);
    QV_LOG_TRACE("Image tracker result status [%s]", target.status == 0 ? "Tracked" : "Not Tracked");
}

// The pointer survives later insertions into the map but not the removal of its entry, so callers
// use it only while they hold the mutex.
ImageTrackingSparseDevice::Target* ImageTrackingSparseDevice::FindTarget(uint64_t handle) {
    auto found = targets_.find(handle);
    if (found == targets_.end()) {
        QV_LOG_ERROR_LIMITED("Target handle: [%llu] invalid!", Printable(handle));
        return nullptr;
    }
    return &found->second;
}

bool ImageTrackingSparseDevice::AddTarget(uint64_t handle, const SdkCoordinateFrameUID& transformFrameId) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // Checked with count rather than FindTarget, which would log the free handle, the normal case
    // here, as invalid.
    if (targets_.count(handle) != 0) {
        QV_LOG_ERROR("Target handle: [%llu] exists!", Printable(handle));
        return false;
    }
    Target target;
    // Handle 7 gets the result frame id {4, 7}. It is separate from the transform frame id, which
    // the caller chooses.
    target.resultFrameId = SdkCoordinateFrameUID{{kResultFrameKind, handle}};
    target.transformFrameId = transformFrameId;
    target.dispatcher = std::make_shared<TransformDispatcher>();
    // The channels may still be null here, before Init; SetChannels binds the dispatcher again
    // once they are found.
    target.dispatcher->Init(GetDeviceName(), GetDeviceId(), transformFrameId.data[0], transformFrameId.data[1],
                            transformChannel_, transformObserver_);
    // Moving the entry is sound because its settings name is still null. A pointer into the name
    // string could dangle after the move, as a short string keeps its text inside the object.
    targets_.emplace(handle, std::move(target));
    return true;
}

// A status change not yet published goes with the entry, and no result record announces the
// removal.
bool ImageTrackingSparseDevice::RemoveTarget(uint64_t handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (FindTarget(handle) == nullptr) {
        return false;
    }
    targets_.erase(handle);
    return true;
}

// The output is written only when the handle is found; otherwise the caller's value stays as it
// was.
bool ImageTrackingSparseDevice::GetTargetPosition(uint64_t handle, SdkVec3f* position) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    ProtoUtils::ConvertTo(target->dispatcher->GetPosition(), position);
    return true;
}

bool ImageTrackingSparseDevice::GetTargetOrientationQuat(uint64_t handle, SdkQuaternionf* orientation) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    ProtoUtils::ConvertTo(target->dispatcher->GetOrientation(), orientation);
    return true;
}

bool ImageTrackingSparseDevice::GetTargetState(uint64_t handle, int32_t* status) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    *status = target->status;
    return true;
}

// The caller shares ownership, so the dispatcher outlives a RemoveTarget. Its use after the return
// is no longer covered by the registry mutex.
std::shared_ptr<TransformDispatcher> ImageTrackingSparseDevice::GetTargetTransformDispatcher(uint64_t handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    return target == nullptr ? nullptr : target->dispatcher;
}

bool ImageTrackingSparseDevice::GetTargetTransformUID(uint64_t handle, SdkCoordinateFrameUID* frameId) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    *frameId = target->transformFrameId;
    return true;
}

bool ImageTrackingSparseDevice::SetTargetPosition(uint64_t handle, const SdkVec3f& position) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    // The dispatcher's verdict is dropped on purpose: the return value speaks only for the handle.
    static_cast<void>(target->dispatcher->SetPosition(position.x, position.y, position.z));
    return true;
}

bool ImageTrackingSparseDevice::SetTargetOrientationQuat(uint64_t handle, const SdkQuaternionf& orientation) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    // Filled by component name because the glm::quat constructor takes w first, while the Sdk
    // struct is read here as x, y, z, w.
    glm::quat rotation;
    rotation.x = orientation.x;
    rotation.y = orientation.y;
    rotation.z = orientation.z;
    rotation.w = orientation.w;
    static_cast<void>(target->dispatcher->SetOrientation(rotation));
    return true;
}

bool ImageTrackingSparseDevice::SetTargetSettings(uint64_t handle, const SdkImageTrackerTargetSettings& settings) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    // The order matters: the text is copied first, then the struct, whose name still points at the
    // caller's text, and last that pointer is turned to the copy. A null name stays null, and an
    // empty one stays a non-null empty string.
    target->name = settings.name != nullptr ? settings.name : "";
    target->settings = settings;
    target->settings.name = settings.name != nullptr ? target->name.c_str() : nullptr;
    return true;
}

bool ImageTrackingSparseDevice::GetTargetSettings(uint64_t handle, SdkImageTrackerTargetSettings* settings,
                                                  std::string* name) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    *name = target->name;
    *settings = target->settings;
    // Taken after the copy into name, as the assignment may move the string's buffer. The pointer
    // holds only while the caller keeps that string alive and unchanged.
    settings->name = target->settings.name != nullptr ? name->c_str() : nullptr;
    return true;
}

bool ImageTrackingSparseDevice::SetTargetState(uint64_t handle, int32_t status) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    Target* target = FindTarget(handle);
    if (target == nullptr) {
        return false;
    }
    // Going from 2 to 0 and back to 2 before an update leaves the flag set, so a record with 2
    // still goes out.
    if (target->status != status) {
        target->status = status;
        target->resultChanged = true;
    }
    return true;
}

// The list is a snapshot: a handle in it may be gone by the time the caller uses it.
std::vector<uint64_t> ImageTrackingSparseDevice::GetTargets() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    std::vector<uint64_t> handles;
    handles.reserve(targets_.size());
    for (const auto& [handle, target] : targets_) {
        handles.push_back(handle);
    }
    return handles;
}

// Unlike the lookups through FindTarget, asking for an absent handle here logs nothing.
bool ImageTrackingSparseDevice::HasTarget(uint64_t handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    return targets_.count(handle) != 0;
}

// The targets are cleared even when the handle equals the stored one. GetTrackerHandle reads
// without the mutex, so it can return the new handle shortly before the old targets are gone.
void ImageTrackingSparseDevice::SetTrackerHandle(uint64_t handle) {
    trackerHandle_.store(handle);
    std::lock_guard<std::mutex> lock(registryMutex_);
    targets_.clear();
}
