/*
 * Queues local changes to a pose, publishes them, and merges them with the pose that comes back
 * from the server. Public setters and movers pass through Accept, which rejects NaN, numbers the
 * change and appends it to the pending list. Update pushes the pending changes to the producer
 * and, with an observer, keeps them as unconfirmed until an observed event acknowledges their
 * sequence number. The getters replay unconfirmed and then pending changes over the stored pose,
 * so a caller sees its own change at once. Without an observer, changes go straight into the
 * stored pose. One mutex guards the pose and both lists; Init must come before use.
 */
#include "messaging/include/TransformDispatcher.h"

#include <cmath>
#include <string>

#include "logging/Logger.h"
#include "shared/utils/protoutils/ProtoUtils.h"

using qv::ch::TransformChange;

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// The log records of a change name the public operation ("TransformDispatcher::MovePosition").
const char* OperationName(TransformChange change) {
    // Built once and kept for the life of the program, so the returned pointers stay valid. The
    // table is indexed by the enum value, so the kinds must be listed in enum order; at() throws
    // for a value beyond the table.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const qv::ch::TransformChangeKind& kind : qv::ch::TransformChangeKinds()) {
            all.push_back("TransformDispatcher::" + std::string(kind.name));
        }
        return all;
    }();
    return names.at(static_cast<size_t>(change)).c_str();
}

// Takes the function name as an argument, so a record made inside Accept can name the operation
// the caller used. The arguments are evaluated only when the level is enabled.
#define QV_TD_LOG(level, function, fmt, ...)                                                              \
    do {                                                                                                  \
        if (::Logger::Instance().IsLevelEnabled(level)) {                                                 \
            ::LogMessage(false, "", __FILE__, __LINE__, function, level, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                 \
    } while (0)

glm::quat FromEulerDegrees(const glm::vec3& degrees) {
    // The glm constructor takes angles in radians about x, y and z. The input (0, 90, 0) gives a
    // quarter turn about y, with w and y both near 0.707.
    return glm::quat(degrees * kDegreesToRadians);
}

glm::vec3 ToVec3(const qv::math::QVVec3f& message) {
    glm::vec3 value;
    ProtoUtils::ConvertTo(message, &value);
    return value;
}

glm::quat ToQuat(const qv::math::QVQuaternionf& message) {
    glm::quat value;
    ProtoUtils::ConvertTo(message, &value);
    return value;
}

// The change event of a queued item, whichever kind of dispatcher made it.
const qv::ch::TransformChannelDataEvent* ChangeOf(const std::shared_ptr<IData>& item) {
    if (auto* plain = dynamic_cast<const TransformDispatcher::TransformData*>(item.get())) {
        return &plain->event;
    }
    if (auto* indexed = dynamic_cast<const TransformDispatcher::IndexedTransformData*>(item.get())) {
        return &indexed->event.transform();
    }
    return nullptr;
}

// Applies one change event to a pose: the rule by which unconfirmed changes are replayed.
void ApplyChange(const qv::ch::TransformChannelDataEvent& event, glm::vec3& position, glm::quat& orientation) {
    const glm::quat rotation = ToQuat(event.transform().rotation());
    if (TransformDispatcher::HasNaN(rotation)) {
        QV_LOG_WARNING("nan value found in local unobserved transform data");
        return;
    }
    if (event.absolute_orientation()) {
        orientation = rotation;
    } else {
        // The order of the factors decides the axes: with the new rotation on the right it turns
        // about the pose's own axes, on the left about the fixed ones.
        const glm::quat product = event.rotate_relative() ? orientation * rotation : rotation * orientation;
        const float length =
            std::sqrt(product.x * product.x + product.y * product.y + product.z * product.z + product.w * product.w);
        // Scaling to unit length stops rounding errors from growing over a long replay. A zero
        // product cannot be scaled and becomes the identity; glm takes w first.
        orientation = length > 0.0f ? product / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    glm::vec3 offset = ToVec3(event.transform().position());
    if (event.absolute_position()) {
        position = offset;
        return;
    }
    if (event.translate_relative()) {
        const float length = glm::length(offset);
        // Only the direction is rotated, and the length is put back afterwards. With the pose
        // turned 90 degrees about y, an offset of (0, 0, 2) becomes (2, 0, 0). A zero offset is
        // skipped, as dividing by its length would give NaN.
        if (length > 0.0f) {
            offset = length * glm::normalize(orientation * (offset / length));
        }
    }
    position += offset;
}

}  // namespace

bool TransformDispatcher::HasNaN(const glm::vec3& v) {
    return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z);
}

bool TransformDispatcher::HasNaN(const glm::quat& q) {
    return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w);
}

// Compares by signed distance, so the order holds across the wrap of the counter while the two
// numbers are less than 2^31 apart. Change 5 against confirmed 7 gives -2, so it is confirmed;
// change -2147483648 against confirmed 2147483647 gives 1, so it is still open.
bool TransformDispatcher::IsConfirmedBy(int32_t changeSequence, int32_t confirmedSequence) {
    return static_cast<int32_t>(static_cast<uint32_t>(changeSequence) - static_cast<uint32_t>(confirmedSequence)) <= 0;
}

// Sets up the plain kind, which must be driven by the Update without arguments. No lock is taken,
// so Init has to finish before other threads use the object. The channels are stored as plain
// pointers and must stay valid while Update uses them; either may be null.
void TransformDispatcher::Init(const std::string& deviceName_, int32_t contributorId_, TransformProducer* producer_,
                               TransformObserver* observer_) {
    deviceName = deviceName_;
    contributorId = contributorId_;
    kind = Kind::Transform;
    producer = producer_;
    observer = observer_;
    if (observer == nullptr) {
        QV_LOG_VERBOSE("No observer channel %s for deviceName %s",
                       producer != nullptr ? producer->GetName().c_str() : "", deviceName.c_str());
    }
}

// Sets up the indexed kind, whose events carry the two cfuid words so that dispatchers can share a
// channel. It must be driven by the Update that takes a list.
void TransformDispatcher::Init(const std::string& deviceName_, int32_t contributorId_, uint64_t cfuidLow,
                               uint64_t cfuidHigh, IndexedTransformProducer* producer_,
                               IndexedTransformObserver* observer_) {
    deviceName = deviceName_;
    contributorId = contributorId_;
    kind = Kind::IndexedTransform;
    cfuid[0] = cfuidLow;
    cfuid[1] = cfuidHigh;
    indexedProducer = producer_;
    indexedObserver = observer_;
    if (indexedObserver == nullptr) {
        QV_LOG_VERBOSE("No observer channel %s for deviceName %s",
                       indexedProducer != nullptr ? indexedProducer->GetName().c_str() : "", deviceName.c_str());
    }
}

// This answer fixes what the stored pose means. With an observer it is the last pose from the
// server and lacks the local changes; without one it already contains them. Accept and
// MixLocalTransforms must therefore agree on it, or changes would be lost or counted twice.
bool TransformDispatcher::HasObserver() const {
    return kind == Kind::Transform ? observer != nullptr : indexedObserver != nullptr;
}

bool TransformDispatcher::Accept(TransformChange change, const glm::vec3& value, const glm::quat& rotation) {
    // Rejected before anything is queued or numbered. A NaN that got into the pose would survive
    // each later relative change.
    if (HasNaN(value)) {
        QV_TD_LOG(kLogLevelVerbose, OperationName(change), "%s received NaN value when setting position",
                  deviceName.c_str());
        return false;
    }
    if (HasNaN(rotation)) {
        QV_TD_LOG(kLogLevelVerbose, OperationName(change), "%s received NaN value when setting orientation",
                  deviceName.c_str());
        return false;
    }

    // Built before the mutex is taken: the critical section is only the queueing and the direct update.
    std::shared_ptr<IData> item;
    // Points into the object owned by item, so it stays valid when the shared pointer is moved,
    // here and into the pending list.
    qv::ch::TransformChannelDataEvent* event;
    if (kind == Kind::Transform) {
        auto plain = std::make_shared<TransformData>();
        event = &plain->event;
        item = std::move(plain);
    } else {
        auto indexed = std::make_shared<IndexedTransformData>();
        indexed->event.mutable_cfuid()->add_data(cfuid[0]);
        indexed->event.mutable_cfuid()->add_data(cfuid[1]);
        event = indexed->event.mutable_transform();
        item = std::move(indexed);
    }
    ProtoUtils::ConvertTo(value, event->mutable_transform()->mutable_position());
    ProtoUtils::ConvertTo(rotation, event->mutable_transform()->mutable_rotation());
    qv::ch::SetChangeFlags(*event, change);

    // The number is drawn and the item queued under the same lock, so the pending list is in
    // sequence order even with several threads. ApplyObserved relies on this when it removes
    // confirmed changes from the front.
    std::lock_guard<std::mutex> lock(mutex);
    qv::ch::ContributorInfo* contributor = event->add_contributors();
    contributor->set_contributor_id(contributorId);
    // The counter wraps after 2^31 changes; the sum is taken unsigned so that the wrap is well defined.
    contributor->set_sequence(static_cast<int32_t>(static_cast<uint32_t>(sequence.fetch_add(1)) + 1u));
    pending.push_back(std::move(item));
    if (!HasObserver()) {
        ApplyDirectly(change, value, rotation);
    }
    return true;
}

// Runs under the lock taken by Accept, and only when there is no observer. The change is still
// queued for publishing as well.
void TransformDispatcher::ApplyDirectly(TransformChange change, const glm::vec3& value, const glm::quat& rotation) {
    switch (change) {
        case TransformChange::SetPosition:
            position = value;
            break;
        case TransformChange::SetOrientation:
            orientation = rotation;
            break;
        case TransformChange::SetTransform:
            position = value;
            orientation = rotation;
            break;
        case TransformChange::MovePosition:
            position += value;
            break;
        case TransformChange::RotateOrientation:
            orientation = rotation * orientation;
            break;
        case TransformChange::MoveTransform:
            position += value;
            orientation = rotation * orientation;
            break;
        case TransformChange::RotateOrientationLocally:
            // As the published event replays: about the pose's own axes.
            orientation = orientation * rotation;
            break;
        case TransformChange::MoveTransformLocally: {
            // The rotation comes first, so the offset is taken along the new axes, as in
            // ApplyChange.
            orientation = orientation * rotation;
            const float length = glm::length(value);
            if (length > 0.0f) {
                position += length * glm::normalize(orientation * (value / length));
            }
            break;
        }
    }
}

bool TransformDispatcher::SetPosition(const glm::vec3& value) {
    // An event carries both a position and a rotation, so the part a change does not concern gets
    // a neutral value: the identity here, a zero offset for pure rotations.
    return Accept(TransformChange::SetPosition, value, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
}

bool TransformDispatcher::SetPosition(float x, float y, float z) {
    return SetPosition(glm::vec3(x, y, z));
}

bool TransformDispatcher::SetOrientation(const glm::quat& value) {
    return Accept(TransformChange::SetOrientation, glm::vec3(0.0f), value);
}

bool TransformDispatcher::SetOrientation(const glm::vec3& eulerDegrees) {
    // A NaN angle turns into a NaN quaternion, which Accept then rejects, so the Euler forms need
    // no check of their own.
    return SetOrientation(FromEulerDegrees(eulerDegrees));
}

bool TransformDispatcher::SetOrientation(float x, float y, float z) {
    return SetOrientation(glm::vec3(x, y, z));
}

bool TransformDispatcher::SetTransform(const glm::vec3& value, const glm::quat& rotation) {
    return Accept(TransformChange::SetTransform, value, rotation);
}

bool TransformDispatcher::MovePosition(const glm::vec3& offset) {
    return Accept(TransformChange::MovePosition, offset, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
}

bool TransformDispatcher::MovePosition(float x, float y, float z) {
    return MovePosition(glm::vec3(x, y, z));
}

bool TransformDispatcher::MoveTransform(const glm::vec3& offset, const glm::quat& rotation) {
    return Accept(TransformChange::MoveTransform, offset, rotation);
}

bool TransformDispatcher::MoveTransformLocally(const glm::vec3& offset, const glm::quat& rotation) {
    return Accept(TransformChange::MoveTransformLocally, offset, rotation);
}

bool TransformDispatcher::RotateOrientation(const glm::quat& rotation) {
    return Accept(TransformChange::RotateOrientation, glm::vec3(0.0f), rotation);
}

bool TransformDispatcher::RotateOrientation(const glm::vec3& eulerDegrees) {
    return RotateOrientation(FromEulerDegrees(eulerDegrees));
}

bool TransformDispatcher::RotateOrientation(float x, float y, float z) {
    return RotateOrientation(glm::vec3(x, y, z));
}

bool TransformDispatcher::RotateOrientationLocally(const glm::quat& rotation) {
    return Accept(TransformChange::RotateOrientationLocally, glm::vec3(0.0f), rotation);
}

bool TransformDispatcher::RotateOrientationLocally(const glm::vec3& eulerDegrees) {
    return RotateOrientationLocally(FromEulerDegrees(eulerDegrees));
}

bool TransformDispatcher::RotateOrientationLocally(float x, float y, float z) {
    return RotateOrientationLocally(glm::vec3(x, y, z));
}

// Replaces the stored pose without creating an event, so nothing is published. Changes still
// queued are kept and, with an observer, are replayed on top of the new pose.
void TransformDispatcher::SetInitialTransform(const glm::vec3& value, const glm::quat& rotation) {
    std::lock_guard<std::mutex> lock(mutex);
    position = value;
    orientation = rotation;
}

// Drops pending changes without publishing them. The stored pose stays, and the sequence counter
// runs on, so a late confirmation of a dropped change cannot match a newer one.
void TransformDispatcher::ClearLocalTransforms() {
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
    unconfirmed.clear();
    unconfirmedOverflowReported = false;
}

void TransformDispatcher::MixLocalTransforms(glm::vec3& mixedPosition, glm::quat& mixedOrientation) {
    std::lock_guard<std::mutex> lock(mutex);
    mixedPosition = position;
    mixedOrientation = orientation;
    if (!HasObserver()) {
        return;  // every change is in the stored pose already
    }
    // Unconfirmed changes were made before the pending ones, and order matters once rotations are
    // involved. With a stored x of 1, an unconfirmed move of 2 and a pending move of 3, the caller
    // reads 6. The stored pose itself is not altered.
    for (const std::shared_ptr<IData>& item : unconfirmed) {
        if (const qv::ch::TransformChannelDataEvent* change = ChangeOf(item)) {
            ApplyChange(*change, mixedPosition, mixedOrientation);
        }
    }
    for (const std::shared_ptr<IData>& item : pending) {
        if (const qv::ch::TransformChannelDataEvent* change = ChangeOf(item)) {
            ApplyChange(*change, mixedPosition, mixedOrientation);
        }
    }
}

// GetPosition and GetOrientation each take their own snapshot, so another thread may change the
// pose between the two calls. GetTransform returns both parts from one snapshot.
glm::vec3 TransformDispatcher::GetPosition() {
    glm::vec3 mixedPosition;
    glm::quat mixedOrientation;
    MixLocalTransforms(mixedPosition, mixedOrientation);
    return mixedPosition;
}

glm::quat TransformDispatcher::GetOrientation() {
    glm::vec3 mixedPosition;
    glm::quat mixedOrientation;
    MixLocalTransforms(mixedPosition, mixedOrientation);
    return mixedOrientation;
}

glm::vec3 TransformDispatcher::GetOrientationEulerDegrees() {
    return QuaternionToEulerAngles(GetOrientation()) * kRadiansToDegrees;
}

SdkTransform TransformDispatcher::GetTransform() {
    glm::vec3 mixedPosition;
    glm::quat mixedOrientation;
    MixLocalTransforms(mixedPosition, mixedOrientation);
    SdkTransform transform{};
    ProtoUtils::ConvertTo(mixedOrientation, &transform.rotation);
    ProtoUtils::ConvertTo(mixedPosition, &transform.position);
    return transform;
}

// Must be called with the mutex held. The item is shared with the channel it was pushed to, so it
// must not be modified from here on.
void TransformDispatcher::KeepUnconfirmed(const std::shared_ptr<IData>& item) {
    unconfirmed.push_back(item);
    if (unconfirmed.size() > kMaxUnconfirmedChanges) {
        // A dropped change no longer counts in the mixed pose until an observed pose includes it.
        // The flag limits the warning to one until the list runs empty or is cleared.
        unconfirmed.pop_front();
        if (!unconfirmedOverflowReported) {
            unconfirmedOverflowReported = true;
            QV_LOG_WARNING("%s: more than %zu transform changes wait for confirmation; dropping the oldest",
                           deviceName.c_str(), kMaxUnconfirmedChanges);
        }
    }
}

// Takes over the server's pose and then removes the local changes it already includes, since
// replaying those again would apply them twice. The caller holds the mutex.
void TransformDispatcher::ApplyObserved(const qv::ch::TransformChannelDataEvent& event) {
    // The server's pose is absolute: the flags of an observed event are not consulted.
    const glm::vec3 observedPosition = ToVec3(event.transform().position());
    const glm::quat observedOrientation = ToQuat(event.transform().rotation());
    if (HasNaN(observedPosition) || HasNaN(observedOrientation)) {
        QV_LOG_WARNING("%s: observed transform holds a NaN value; keeping the previous pose", deviceName.c_str());
    } else {
        position = observedPosition;
        orientation = observedOrientation;
    }
    for (const qv::ch::ContributorInfo& contributor : event.contributors()) {
        if (contributor.contributor_id() != contributorId) {
            continue;
        }
        // Sequence numbers rise from front to back, so the loop can stop at the first unconfirmed
        // one. With 4, 5 and 6 waiting and 5 confirmed, 4 and 5 go and 6 stays. An entry without a
        // change or contributor is removed too, so it cannot block those behind it.
        while (!unconfirmed.empty()) {
            const qv::ch::TransformChannelDataEvent* change = ChangeOf(unconfirmed.front());
            if (change != nullptr && change->contributors_size() > 0 &&
                !IsConfirmedBy(change->contributors(0).sequence(), contributor.sequence())) {
                break;
            }
            unconfirmed.pop_front();
        }
    }
    if (unconfirmed.empty()) {
        unconfirmedOverflowReported = false;
    }
}

// Publishes first and reads back second. The result is true when at least one change was pushed or
// one observed event was taken in.
bool TransformDispatcher::Update() {
    if (kind != Kind::Transform) {
        QV_LOG_ERROR("Incorrect Update() method invoked!");
        return false;
    }
    bool result = false;
    // Held during the channel calls as well. The mutex is not recursive, so a producer or observer
    // must not call back into this dispatcher from within them.
    std::lock_guard<std::mutex> lock(mutex);
    if (producer != nullptr) {
        for (const std::shared_ptr<IData>& item : pending) {
            producer->PushData(item);
            result = true;
            if (observer != nullptr) {
                KeepUnconfirmed(item);
            }
        }
        // Cleared only after a push, so without a producer the changes stay pending.
        pending.clear();
    }
    if (observer != nullptr) {
        // The observer's queue is drained into a local list, and the events are applied in the
        // order they are listed, so the last valid pose is the one that stays.
        std::list<std::shared_ptr<IData>> observed;
        observer->PopAllData(observed);
        for (const std::shared_ptr<IData>& item : observed) {
            auto* data = dynamic_cast<const TransformData*>(item.get());
            if (data == nullptr) {
                continue;
            }
            result = true;
            ApplyObserved(data->event);
        }
    }
    return result;
}

// The caller reads the channel and passes the events in, because they may belong to other
// dispatchers; the same list can be handed to each in turn, as it is not modified. The observer
// pointer only tells whether confirmations are expected.
bool TransformDispatcher::Update(const std::list<std::shared_ptr<IData>>& observed) {
    if (kind != Kind::IndexedTransform) {
        QV_LOG_ERROR("Incorrect Update() method invoked!");
        return false;
    }
    bool result = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (indexedProducer != nullptr) {
        for (const std::shared_ptr<IData>& item : pending) {
            indexedProducer->PushData(item);
            result = true;
            if (indexedObserver != nullptr) {
                KeepUnconfirmed(item);
            }
        }
        pending.clear();
    }
    if (indexedObserver != nullptr) {
        for (const std::shared_ptr<IData>& item : observed) {
            auto* data = dynamic_cast<const IndexedTransformData*>(item.get());
            if (data == nullptr) {
                continue;
            }
            const auto& words = data->event.cfuid().data();
            // A missing word counts as 0, so an event with a short cfuid is compared without
            // reading past its end.
            const uint64_t low = words.size() > 0 ? words.Get(0) : 0;
            const uint64_t high = words.size() > 1 ? words.Get(1) : 0;
            if (low != cfuid[0] || high != cfuid[1]) {
                continue;
            }
            result = true;
            // From here the indexed event is handled like a plain one, since it wraps the same
            // transform event.
            ApplyObserved(data->event.transform());
        }
    }
    return result;
}

// Counts changes not yet pushed by Update; they move on to UnconfirmedCount only when there is an
// observer.
size_t TransformDispatcher::PendingCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

size_t TransformDispatcher::UnconfirmedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return unconfirmed.size();
}
