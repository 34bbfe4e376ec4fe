// Keeps one tracked pose of a device and publishes every change of it as a transform channel event.
//
// Each accepted change carries a contributor record (the device id and a running sequence number). Without an
// observer channel the change is applied to the stored pose at once. With one, the stored pose is the last pose
// the server sent back on the observer channel, and reads replay on top of it the changes the server has not yet
// confirmed; an observed event naming this device's id with sequence s confirms every change up to s.
//
// All operations may be called from any thread; each takes the dispatcher's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "channels.pb.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/protobuf/TransformChanges.h"
#include "shared/utils/protoutils/SdkTypes.h"

class TransformDispatcher {
public:
    enum class Kind : int32_t { Transform = 0, IndexedTransform = 1 };

    using TransformData = ProtoMessageDataTemplate<qv::ch::TransformChannelDataEvent>;
    using IndexedTransformData = ProtoMessageDataTemplate<qv::ch::IndexedTransformChannelDataEvent>;
    using TransformProducer = ChannelProducerTemplate<qv::ch::TransformChannelDataEvent, TransformData>;
    using TransformObserver = ChannelObserverTemplate<qv::ch::TransformChannelDataEvent, TransformData>;
    using IndexedTransformProducer =
        ChannelProducerTemplate<qv::ch::IndexedTransformChannelDataEvent, IndexedTransformData>;
    using IndexedTransformObserver =
        ChannelObserverTemplate<qv::ch::IndexedTransformChannelDataEvent, IndexedTransformData>;

    // At most this many published changes wait for the server's confirmation; beyond it the oldest are dropped,
    // so that a server that never confirms cannot make every read replay an ever longer list.
    static constexpr size_t kMaxUnconfirmedChanges = 512;

    // True when a component is NaN: a pose holding one is refused (every later change would add to it).
    static bool HasNaN(const glm::vec3& v);
    static bool HasNaN(const glm::quat& q);

    TransformDispatcher() = default;
    TransformDispatcher(const TransformDispatcher&) = delete;
    TransformDispatcher& operator=(const TransformDispatcher&) = delete;

    // Binds a dispatcher of a plain transform channel; the observer may be null (no prediction).
    void Init(const std::string& deviceName, int32_t contributorId, TransformProducer* producer,
              TransformObserver* observer);
    // Binds a dispatcher of one coordinate frame of an indexed transform channel.
    void Init(const std::string& deviceName, int32_t contributorId, uint64_t cfuidLow, uint64_t cfuidHigh,
              IndexedTransformProducer* producer, IndexedTransformObserver* observer);

    // Changes: false (and no effect) when a component is NaN. Degrees where the arguments are Euler angles.
    bool SetPosition(const glm::vec3& position);
    bool SetPosition(float x, float y, float z);
    bool SetOrientation(const glm::quat& orientation);
    bool SetOrientation(const glm::vec3& eulerDegrees);
    bool SetOrientation(float x, float y, float z);
    bool SetTransform(const glm::vec3& position, const glm::quat& orientation);
    bool MovePosition(const glm::vec3& offset);
    bool MovePosition(float x, float y, float z);
    bool MoveTransform(const glm::vec3& offset, const glm::quat& rotation);
    // The rotation turns about the pose's own axes, and the offset is turned by the resulting orientation.
    bool MoveTransformLocally(const glm::vec3& offset, const glm::quat& rotation);
    // About the world axes (the rotation multiplies from the left).
    bool RotateOrientation(const glm::quat& rotation);
    bool RotateOrientation(const glm::vec3& eulerDegrees);
    bool RotateOrientation(float x, float y, float z);
    // About the pose's own axes (the rotation multiplies from the right).
    bool RotateOrientationLocally(const glm::quat& rotation);
    bool RotateOrientationLocally(const glm::vec3& eulerDegrees);
    bool RotateOrientationLocally(float x, float y, float z);

    // Overwrites the stored pose; nothing is published.
    void SetInitialTransform(const glm::vec3& position, const glm::quat& orientation);
    // Forgets every queued and every unconfirmed change.
    void ClearLocalTransforms();

    // The current pose as this device sees it, every accepted change included.
    glm::vec3 GetPosition();
    glm::quat GetOrientation();
    glm::vec3 GetOrientationEulerDegrees();
    SdkTransform GetTransform();
    void MixLocalTransforms(glm::vec3& position, glm::quat& orientation);

    // Plain kind: publishes the queued changes and applies what the observer channel received. True when
    // something was published or observed.
    bool Update();
    // Indexed kind: the same, with the items the caller took from the indexed observer channel (only those of this
    // dispatcher's coordinate frame count).
    bool Update(const std::list<std::shared_ptr<IData>>& observed);

    // Whether a change of the given sequence number is confirmed by an observed one. Sequence numbers are 32-bit
    // and wrap, so "not after" is read on the signed difference.
    static bool IsConfirmedBy(int32_t changeSequence, int32_t confirmedSequence);

    Kind GetKind() const { return kind; }
    int32_t GetContributorId() const { return contributorId; }
    // The sequence number of the last accepted change.
    int32_t GetSequence() const { return sequence.load(); }
    size_t PendingCount();
    size_t UnconfirmedCount();

private:
    bool Accept(qv::ch::TransformChange change, const glm::vec3& position, const glm::quat& rotation);
    bool HasObserver() const;
    void ApplyDirectly(qv::ch::TransformChange change, const glm::vec3& position, const glm::quat& rotation);
    // Under the mutex: an observed absolute pose and the confirmations it carries.
    void ApplyObserved(const qv::ch::TransformChannelDataEvent& event);
    void KeepUnconfirmed(const std::shared_ptr<IData>& item);

    std::string deviceName;
    int32_t contributorId = -1;
    std::atomic<int32_t> sequence{0};
    Kind kind = Kind::Transform;
    TransformProducer* producer = nullptr;
    TransformObserver* observer = nullptr;
    uint64_t cfuid[2] = {0, 0};
    IndexedTransformProducer* indexedProducer = nullptr;
    IndexedTransformObserver* indexedObserver = nullptr;

    std::mutex mutex;
    std::vector<std::shared_ptr<IData>> pending;
    std::deque<std::shared_ptr<IData>> unconfirmed;
    bool unconfirmedOverflowReported = false;
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};  // glm takes w first: the identity
};
