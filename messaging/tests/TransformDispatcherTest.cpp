// The transform dispatcher: the change events it publishes, the pose it keeps with and without an observer
// channel, confirmation by sequence number, NaN rejection and the rotation conventions.
#include <cmath>
#include <limits>
#include <thread>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "messaging/include/TransformDispatcher.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;

namespace {

using Dispatcher = TransformDispatcher;
using qv::ch::TransformChannelDataEvent;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// This id goes to Init and comes back in each published event as contributor_id. Observed poses
// that list kDeviceId confirm this dispatcher's changes, while kDeviceId + 1 stands for somebody
// else.
constexpr int32_t kDeviceId = 12;

// Keeps what would be published instead of sending it.
template <class Base>
class Recording : public Base {
public:
    // The first base argument is null because the overridden PushData below keeps the items in
    // memory instead.
    explicit Recording(ChannelDescriptor* descriptor) : Base(nullptr, descriptor) {}
    // Items land in call order, so an index into pushed is also the publishing order. There is no
    // lock: calls to PushData and reads of pushed must not overlap between threads.
    void PushData(std::shared_ptr<IData> data) override { pushed.push_back(std::move(data)); }
    std::vector<std::shared_ptr<IData>> pushed;
};
using RecordingProducer = Recording<Dispatcher::TransformProducer>;
using RecordingIndexedProducer = Recording<Dispatcher::IndexedTransformProducer>;

// The cast is to a reference, so an item of another type throws std::bad_cast and fails the test.
// The result points into the item and is valid only while some shared_ptr keeps that item alive;
// growth of the pushed vector does not move it.
const TransformChannelDataEvent& EventOf(const std::shared_ptr<IData>& item) {
    return dynamic_cast<Dispatcher::TransformData&>(*item).event;
}

// glm::angleAxis does not normalise its axis, so callers have to pass a unit vector such as kX or
// kY.
glm::quat AxisAngle(float degrees, const glm::vec3& axis) {
    return glm::angleAxis(glm::radians(degrees), axis);
}

const glm::vec3 kX(1, 0, 0);
const glm::vec3 kY(0, 1, 0);

// The tolerance is absolute. It absorbs rounding near 1, but around 2000 neighbouring floats are
// already about 1.2e-4 apart, so there the values must be equal. A NaN component fails the check.
void ExpectNear(const glm::vec3& actual, const glm::vec3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

// Components are compared one by one, so q and -q count as different although they describe the
// same rotation. Expected values therefore need the right sign too.
void ExpectNear(const glm::quat& actual, const glm::quat& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
    EXPECT_NEAR(actual.w, expected.w, 1e-5f);
}

// The server's answer on the observer channel: an absolute pose and the sequences it has applied.
std::shared_ptr<IData> Observed(const glm::vec3& position, const glm::quat& orientation,
                                std::vector<std::pair<int32_t, int32_t>> contributors) {
    auto item = std::make_shared<Dispatcher::TransformData>();
    ProtoUtils::ConvertTo(position, item->event.mutable_transform()->mutable_position());
    ProtoUtils::ConvertTo(orientation, item->event.mutable_transform()->mutable_rotation());
    // Flags that would mean a relative change: an observed pose is absolute whatever they say.
    item->event.set_absolute_position(false);
    item->event.set_absolute_orientation(false);
    // Each pair is a contributor id and the newest sequence applied for it. The list may name
    // several contributors, and the dispatcher has to pick out its own entry.
    for (const auto& [id, sequence] : contributors) {
        auto* contributor = item->event.add_contributors();
        contributor->set_contributor_id(id);
        contributor->set_sequence(sequence);
    }
    return item;
}

// A new fixture is built for each test, so sequence numbers start at 1 again. Member order
// matters: producer and observer take the address of descriptor, and dispatcher is given pointers
// to both, so it is declared last and destroyed first.
class DispatcherTest : public ::testing::Test {
protected:
    // With a null observer nobody sends a pose back, so the dispatcher applies each change to its
    // own pose.
    void WithoutObserver() { dispatcher.Init("head", kDeviceId, &producer, nullptr); }
    // With an observer the stored pose comes from the channel, and reads replay the changes that
    // are not yet confirmed on top of it.
    void WithObserver() { dispatcher.Init("head", kDeviceId, &producer, &observer); }

    ChannelDescriptor descriptor{"HeadTransform", "HeadTransform", "Transform", "", false, true};
    RecordingProducer producer{&descriptor};
    Dispatcher::TransformObserver observer{nullptr, nullptr, &descriptor};
    Dispatcher dispatcher;
};

}  // namespace

// A setter changes the readable pose and queues an event, and Update hands the queue to the
// producer. The second Update returns false because the queue is empty by then.
TEST_F(DispatcherTest, WithoutObserverAChangeIsReadAtOnceAndPublishedOnce) {
    WithoutObserver();
    ASSERT_TRUE(dispatcher.SetPosition(1, 2, 3));
    ExpectNear(dispatcher.GetPosition(), glm::vec3(1, 2, 3));
    EXPECT_TRUE(producer.pushed.empty()) << "nothing goes out before Update";

    EXPECT_TRUE(dispatcher.Update());
    ASSERT_EQ(producer.pushed.size(), 1u);
    const TransformChannelDataEvent& event = EventOf(producer.pushed[0]);
    EXPECT_TRUE(event.IsInitialized());
    EXPECT_EQ(event.transform().position().x(), 1.0f);
    EXPECT_EQ(event.transform().position().z(), 3.0f);
    // SetPosition has no rotation to send, so that part is filled with the identity, w 1 and x 0,
    // rather than left unset.
    EXPECT_EQ(event.transform().rotation().w(), 1.0f);
    EXPECT_EQ(event.transform().rotation().x(), 0.0f);
    // The has_ checks tell a flag that was written as false from one that was never written, which
    // the plain getters cannot do.
    EXPECT_TRUE(event.has_absolute_position() && event.has_absolute_orientation() && event.has_translate_relative() &&
                event.has_rotate_relative())
        << "every flag is set explicitly";
    EXPECT_TRUE(event.absolute_position());
    EXPECT_FALSE(event.absolute_orientation());
    EXPECT_FALSE(event.translate_relative());
    EXPECT_FALSE(event.rotate_relative());
    ASSERT_EQ(event.contributors_size(), 1);
    EXPECT_EQ(event.contributors(0).contributor_id(), kDeviceId);
    // The first change takes number 1, not 0.
    EXPECT_EQ(event.contributors(0).sequence(), 1);

    EXPECT_FALSE(dispatcher.Update()) << "the pose itself is never sent again";
    EXPECT_EQ(producer.pushed.size(), 1u);
}

// One dispatcher runs through all eight operations. Each case makes one call and one Update, so
// the last pushed item belongs to the case at hand.
TEST_F(DispatcherTest, EveryOperationPublishesItsFlagsAndNeutralParts) {
    WithoutObserver();
    const glm::vec3 offset(1, 2, 3);
    const glm::quat rotation = AxisAngle(30, kY);
    struct Case {
        qv::ch::TransformChange change;
        std::function<bool()> call;
    };
    using qv::ch::TransformChange;
    const Case cases[] = {
        {TransformChange::SetPosition, [&] { return dispatcher.SetPosition(offset); }},
        {TransformChange::SetOrientation, [&] { return dispatcher.SetOrientation(rotation); }},
        {TransformChange::SetTransform, [&] { return dispatcher.SetTransform(offset, rotation); }},
        {TransformChange::MovePosition, [&] { return dispatcher.MovePosition(offset); }},
        {TransformChange::RotateOrientation, [&] { return dispatcher.RotateOrientation(rotation); }},
        {TransformChange::RotateOrientationLocally, [&] { return dispatcher.RotateOrientationLocally(rotation); }},
        {TransformChange::MoveTransform, [&] { return dispatcher.MoveTransform(offset, rotation); }},
        {TransformChange::MoveTransformLocally, [&] { return dispatcher.MoveTransformLocally(offset, rotation); }},
    };
    int32_t sequence = 0;
    for (const Case& c : cases) {
        // The expected flags and carried parts come from KindOf, so a case lists just the
        // operation and its call.
        const qv::ch::TransformChangeKind& kind = qv::ch::KindOf(c.change);
        SCOPED_TRACE(std::string(kind.name));
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(dispatcher.Update());
        const TransformChannelDataEvent& event = EventOf(producer.pushed.back());
        EXPECT_EQ(event.absolute_position(), kind.absolutePosition);
        EXPECT_EQ(event.absolute_orientation(), kind.absoluteOrientation);
        EXPECT_EQ(event.translate_relative(), kind.translateRelative);
        EXPECT_EQ(event.rotate_relative(), kind.rotateRelative);
        glm::vec3 position;
        glm::quat orientation;
        ProtoUtils::ConvertTo(event.transform().position(), &position);
        ProtoUtils::ConvertTo(event.transform().rotation(), &orientation);
        // A part that the operation does not carry must be neutral, zero for the position and the
        // identity for the rotation, so that a receiver can read both parts without looking at the
        // kind.
        ExpectNear(position, kind.carriesPosition ? offset : glm::vec3(0));
        ExpectNear(orientation, kind.carriesRotation ? rotation : glm::quat(1, 0, 0, 0));
        // An operation takes one number even when it changes position and rotation together, so
        // the eight cases give 1 to 8.
        EXPECT_EQ(event.contributors(0).sequence(), ++sequence);
    }
}

// The same two moves are followed from queued to published to confirmed. What GetPosition returns
// is the stored pose plus the moves that are still outstanding.
TEST_F(DispatcherTest, ObserverConfirmationsDropChangesUpToTheirSequence) {
    WithObserver();
    // The initial pose is only stored: after the two moves below, exactly two events have been
    // published.
    dispatcher.SetInitialTransform(glm::vec3(10, 0, 0), glm::quat(1, 0, 0, 0));
    ASSERT_TRUE(dispatcher.MovePosition(1, 0, 0));
    ASSERT_TRUE(dispatcher.MovePosition(1, 0, 0));
    // queued changes are replayed before Update
    ExpectNear(dispatcher.GetPosition(), glm::vec3(12, 0, 0));
    // Each queued change goes out as its own event, not as one summed move, and then waits in the
    // unconfirmed list.
    EXPECT_TRUE(dispatcher.Update());
    EXPECT_EQ(producer.pushed.size(), 2u);
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 2u);
    // unconfirmed changes are replayed too
    ExpectNear(dispatcher.GetPosition(), glm::vec3(12, 0, 0));

    // Another contributor's pose replaces the stored one and confirms nothing of ours.
    observer.PushNewData(Observed(glm::vec3(0, 5, 0), glm::quat(1, 0, 0, 0), {{kDeviceId + 1, 2}}));
    // Update returns true although nothing was left to publish, because a new observed pose was
    // taken. The stored (0, 5, 0) plus two outstanding moves of 1 in x reads (2, 5, 0).
    EXPECT_TRUE(dispatcher.Update());
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 2u);
    ExpectNear(dispatcher.GetPosition(), glm::vec3(2, 5, 0));

    // The server has now applied the first move, so its x is 1 and only the second move is
    // replayed: 1 + 1 = 2. The 9 belongs to another contributor and must not confirm our sequence
    // 2.
    observer.PushNewData(Observed(glm::vec3(1, 5, 0), glm::quat(1, 0, 0, 0), {{kDeviceId + 1, 9}, {kDeviceId, 1}}));
    EXPECT_TRUE(dispatcher.Update());
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 1u) << "sequence 1 confirms the first change only";
    ExpectNear(dispatcher.GetPosition(), glm::vec3(2, 5, 0));

    // The observed pose now contains both moves. Replaying either of them again would read x as 3
    // or 4 instead of 2.
    observer.PushNewData(Observed(glm::vec3(2, 5, 0), glm::quat(1, 0, 0, 0), {{kDeviceId, 2}}));
    EXPECT_TRUE(dispatcher.Update());
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 0u) << "an equal sequence confirms";
    ExpectNear(dispatcher.GetPosition(), glm::vec3(2, 5, 0));
    EXPECT_EQ(producer.pushed.size(), 2u) << "observing publishes nothing";
}

// Pose and confirmation in one observed item are handled separately. The move is dropped as
// confirmed while the old pose stays, so the result is (1, 1, 1) and not (2, 1, 1).
TEST_F(DispatcherTest, ObservedPoseWithNaNIsNotTakenButStillConfirms) {
    WithObserver();
    dispatcher.SetInitialTransform(glm::vec3(1, 1, 1), glm::quat(1, 0, 0, 0));
    ASSERT_TRUE(dispatcher.MovePosition(1, 0, 0));
    // Publishing first turns the queued move into an unconfirmed one. The log capture starts after
    // this, so its single warning belongs to the NaN pose.
    dispatcher.Update();
    LogCapture log(kLogLevelVerbose);
    observer.PushNewData(Observed(glm::vec3(kNaN, 0, 0), glm::quat(1, 0, 0, 0), {{kDeviceId, 1}}));
    EXPECT_TRUE(dispatcher.Update());
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 1);
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 0u);
    ExpectNear(dispatcher.GetPosition(), glm::vec3(1, 1, 1));
}

// Sequence numbers are compared by their distance around the 32-bit circle, not by plain size. The
// number after max is min, so min confirms max, although it is the smaller value.
TEST(DispatcherSequenceTest, ConfirmationSurvivesTheWrapOfTheCounter) {
    struct Case {
        int32_t change;
        int32_t confirmed;
        bool dropped;
    };
    const int32_t max = std::numeric_limits<int32_t>::max();
    const int32_t min = std::numeric_limits<int32_t>::min();
    // From max - 5 to min + 5 is 11 steps forward across the wrap, so the change is confirmed. In
    // the opposite direction the confirmation lies 11 steps behind and the change stays. The pairs
    // with -1 and 0 check that the sign change is nothing special.
    for (const Case& c :
         {Case{1, 1, true}, Case{1, 2, true}, Case{2, 1, false}, Case{max, min, true}, Case{min, max, false},
          Case{max - 5, min + 5, true}, Case{min + 5, max - 5, false}, Case{-1, 0, true}, Case{0, -1, false}}) {
        EXPECT_EQ(Dispatcher::IsConfirmedBy(c.change, c.confirmed), c.dropped) << c.change << " by " << c.confirmed;
    }
}

// No confirmation arrives inside the loop, so each Update adds one change to the unconfirmed list
// until the limit holds it. The last 40 rounds overflow but give a single warning.
TEST_F(DispatcherTest, UnconfirmedChangesAreBounded) {
    WithObserver();
    LogCapture log(kLogLevelVerbose);
    const size_t extra = 40;
    for (size_t i = 0; i < Dispatcher::kMaxUnconfirmedChanges + extra; ++i) {
        ASSERT_TRUE(dispatcher.MovePosition(1, 0, 0));
        dispatcher.Update();
    }
    EXPECT_EQ(dispatcher.UnconfirmedCount(), Dispatcher::kMaxUnconfirmedChanges);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 1) << "reported once, not per change";
    // Only changes still in the list are replayed. The 40 that fell out are missing from the pose,
    // so x equals the limit and not the number of moves made.
    ExpectNear(dispatcher.GetPosition(), glm::vec3(static_cast<float>(Dispatcher::kMaxUnconfirmedChanges), 0, 0));

    // Confirming the newest change empties the list; the next overflow is reported again.
    observer.PushNewData(Observed(glm::vec3(0), glm::quat(1, 0, 0, 0), {{kDeviceId, dispatcher.GetSequence()}}));
    // GetSequence supplies the number of the newest change, and a confirmation covers all earlier
    // ones as well, so one observed item is enough to empty a full list.
    dispatcher.Update();
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 0u);
}

// Each setter checks its input before it queues anything: on NaN it returns false, logs one line
// and leaves pose, queue and counter alone.
TEST_F(DispatcherTest, NaNIsRejectedWithoutTakingASequenceNumberAndInfinityPasses) {
    WithoutObserver();
    struct Case {
        const char* operation;
        std::function<bool()> call;
        const char* part;
    };
    // The SetTransform case has NaN in both parts but expects only "position", so the position is
    // checked first and the first hit ends the call. The overloads taking separate numbers log
    // under the same function name as those taking a vector or quaternion.
    const Case cases[] = {
        {"SetPosition", [&] { return dispatcher.SetPosition(kNaN, 0, 0); }, "position"},
        {"SetOrientation", [&] { return dispatcher.SetOrientation(glm::quat(1, 0, kNaN, 0)); }, "orientation"},
        {"SetOrientation", [&] { return dispatcher.SetOrientation(0, kNaN, 0); }, "orientation"},
        {"SetTransform", [&] { return dispatcher.SetTransform(glm::vec3(0, 0, kNaN), glm::quat(kNaN, 0, 0, 0)); },
         "position"},
        {"MovePosition", [&] { return dispatcher.MovePosition(0, kNaN, 0); }, "position"},
        {"MoveTransform", [&] { return dispatcher.MoveTransform(glm::vec3(0), glm::quat(1, kNaN, 0, 0)); },
         "orientation"},
        {"MoveTransformLocally",
         [&] { return dispatcher.MoveTransformLocally(glm::vec3(kNaN), glm::quat(1, 0, 0, 0)); }, "position"},
        {"RotateOrientation", [&] { return dispatcher.RotateOrientation(glm::quat(1, 0, 0, kNaN)); }, "orientation"},
        {"RotateOrientationLocally", [&] { return dispatcher.RotateOrientationLocally(kNaN, 0, 0); }, "orientation"},
    };
    // This valid change takes number 1 and gives a pose that a wrongly accepted NaN would spoil.
    dispatcher.SetPosition(5, 5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // A new capture for each case keeps the line count to the one call under test.
        LogCapture log(kLogLevelVerbose);
        EXPECT_FALSE(c.call());
        const std::vector<CapturedRecord> lines = log.Records();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, kLogLevelVerbose);
        EXPECT_EQ(lines[0].function, std::string("TransformDispatcher::") + c.operation);
        EXPECT_EQ(lines[0].message, std::string("head received NaN value when setting ") + c.part);
    }
    // Only the valid SetPosition is queued; none of the rejected calls left an entry.
    EXPECT_EQ(dispatcher.PendingCount(), 1u);
    ExpectNear(dispatcher.GetPosition(), glm::vec3(5, 5, 5));

    // Infinity is accepted and takes number 2, directly after the valid change, however many calls
    // were rejected in between.
    EXPECT_TRUE(dispatcher.MovePosition(kInfinity, 0, 0));
    EXPECT_TRUE(std::isinf(dispatcher.GetPosition().x));
    dispatcher.Update();
    ASSERT_EQ(producer.pushed.size(), 2u);
    EXPECT_EQ(EventOf(producer.pushed[1]).contributors(0).sequence(), 2) << "a rejected change takes no number";
}

// The order of multiplication shows in the sign of z: x90 * y90 has w, x, y and z all at 0.5,
// while y90 * x90 has z at -0.5. Each path is tested from the identity.
TEST_F(DispatcherTest, WorldRotationsMultiplyFromTheLeftLocalOnesFromTheRight) {
    const glm::quat y90 = AxisAngle(90, kY);
    const glm::quat x90 = AxisAngle(90, kX);

    WithoutObserver();
    dispatcher.RotateOrientation(y90);
    dispatcher.RotateOrientation(x90);
    ExpectNear(dispatcher.GetOrientation(), x90 * y90);

    Dispatcher predicted;
    // The two extra dispatchers share the fixture's producer, which does no harm because Update is
    // never called here.
    predicted.Init("head", kDeviceId, &producer, &observer);
    predicted.RotateOrientationLocally(y90);
    predicted.RotateOrientationLocally(x90);
    // replayed with rotate_relative
    ExpectNear(predicted.GetOrientation(), y90 * x90);

    Dispatcher direct;
    direct.Init("head", kDeviceId, &producer, nullptr);
    direct.RotateOrientationLocally(y90);
    direct.RotateOrientationLocally(x90);
    // without an observer the same as the replay
    ExpectNear(direct.GetOrientation(), y90 * x90);
}

// A turn of 90 degrees about Y takes (0, 0, 1) to (1, 0, 0). The third case starts at the
// identity, so it reaches (1, 0, 0) only if the rotation is applied before the offset; the other
// order would give (0, 0, 1).
TEST_F(DispatcherTest, LocalMovesTurnTheOffsetByTheNewOrientation) {
    const glm::quat y90 = AxisAngle(90, kY);
    struct Case {
        const char* what;
        bool observed;
        glm::quat start;
        glm::vec3 offset;
        glm::quat rotation;
        glm::vec3 position;
        glm::quat orientation;
    };
    const glm::quat identity(1, 0, 0, 0);
    const Case cases[] = {
        {"zero offset turns only", false, identity, glm::vec3(0), y90, glm::vec3(0), y90},
        {"offset along the turned pose", false, y90, glm::vec3(0, 0, 1), identity, glm::vec3(1, 0, 0), y90},
        {"rotation first, then the offset", false, identity, glm::vec3(0, 0, 1), y90, glm::vec3(1, 0, 0), y90},
        {"replayed", true, identity, glm::vec3(0, 0, 1), y90, glm::vec3(1, 0, 0), y90},
        {"replayed zero offset", true, y90, glm::vec3(0), identity, glm::vec3(0), y90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new dispatcher for each case keeps pose and queued changes from carrying over.
        Dispatcher local;
        // The observer decides which path is tested: replay on top of the stored pose with it,
        // direct application without it. Both must give the same result.
        local.Init("head", kDeviceId, &producer, c.observed ? &observer : nullptr);
        local.SetInitialTransform(glm::vec3(0), c.start);
        ASSERT_TRUE(local.MoveTransformLocally(c.offset, c.rotation));
        ExpectNear(local.GetPosition(), c.position);
        ExpectNear(local.GetOrientation(), c.orientation);
    }
}

// A zero quaternion contains no NaN, so it is accepted. Its product with the start pose is all
// zeros and has no direction to normalise; the read gives the identity, and the 40 degree start is
// not kept.
TEST_F(DispatcherTest, ReplayOfAZeroRotationGivesTheIdentity) {
    WithObserver();
    dispatcher.SetInitialTransform(glm::vec3(0), AxisAngle(40, kX));
    ASSERT_TRUE(dispatcher.RotateOrientation(glm::quat(0, 0, 0, 0)));
    ExpectNear(dispatcher.GetOrientation(), glm::quat(1, 0, 0, 0));
}

// At the time of the clear one move is published but unconfirmed and another is still queued. Both
// are dropped, and the pose falls back to the stored (3, 3, 3).
TEST_F(DispatcherTest, ClearedChangesAreNeverPublished) {
    WithObserver();
    dispatcher.SetInitialTransform(glm::vec3(3, 3, 3), glm::quat(1, 0, 0, 0));
    dispatcher.MovePosition(1, 0, 0);
    dispatcher.Update();
    dispatcher.MovePosition(1, 0, 0);
    dispatcher.ClearLocalTransforms();
    EXPECT_FALSE(dispatcher.Update());
    EXPECT_EQ(producer.pushed.size(), 1u);
    EXPECT_EQ(dispatcher.UnconfirmedCount(), 0u);
    ExpectNear(dispatcher.GetPosition(), glm::vec3(3, 3, 3));
    dispatcher.MovePosition(0, 1, 0);
    dispatcher.Update();
    // The published move took 1 and the cleared one took 2, so this one gets 3. Numbers are not
    // reused after a clear, and the published sequence may have gaps.
    EXPECT_EQ(EventOf(producer.pushed.back()).contributors(0).sequence(), 3) << "the counter keeps counting";
}

// The angles go through a quaternion and back, so they are compared in degrees with a wider
// tolerance of 1e-3.
TEST_F(DispatcherTest, EulerDegreesReadBackAsSet) {
    WithoutObserver();
    ASSERT_TRUE(dispatcher.SetOrientation(10, 20, 30));
    const glm::vec3 degrees = dispatcher.GetOrientationEulerDegrees();
    EXPECT_NEAR(degrees.x, 10.0f, 1e-3f);
    EXPECT_NEAR(degrees.y, 20.0f, 1e-3f);
    EXPECT_NEAR(degrees.z, 30.0f, 1e-3f);
    const SdkTransform transform = dispatcher.GetTransform();
    const glm::quat orientation = dispatcher.GetOrientation();
    // Exact equality is meant here: both getters report the same orientation without further
    // arithmetic.
    EXPECT_EQ(transform.rotation.w, orientation.w);
    EXPECT_EQ(transform.rotation.x, orientation.x);
}

// A plain dispatcher is driven by Update without arguments, an indexed one by Update with a list.
// The wrong form returns false, logs and publishes nothing, even with a change waiting.
TEST_F(DispatcherTest, UpdateOfTheWrongKindIsRefused) {
    WithoutObserver();
    dispatcher.MovePosition(1, 0, 0);
    LogCapture log(kLogLevelVerbose);
    EXPECT_FALSE(dispatcher.Update(std::list<std::shared_ptr<IData>>()));
    EXPECT_EQ(log.CountMentions("Incorrect Update() method invoked!"), 1);
    EXPECT_TRUE(producer.pushed.empty());

    ChannelDescriptor indexedDescriptor("Targets", "Targets", "Indexed Transform", "", false, true);
    RecordingIndexedProducer indexedProducer(&indexedDescriptor);
    Dispatcher indexed;
    indexed.Init("images", kDeviceId, 1, 2, &indexedProducer, nullptr);
    indexed.MovePosition(1, 0, 0);
    EXPECT_FALSE(indexed.Update());
    // The same capture is still running, so the count of 2 includes the first refusal.
    EXPECT_EQ(log.CountMentions("Incorrect Update() method invoked!"), 2);
    EXPECT_TRUE(indexedProducer.pushed.empty());
}

// The list given to Update may hold items of several coordinate frames. An item counts only if
// both words of its frame id match those given to Init.
TEST_F(DispatcherTest, IndexedDispatcherKeepsToItsCoordinateFrame) {
    ChannelDescriptor indexedDescriptor("Targets", "Targets", "Indexed Transform", "", false, true);
    RecordingIndexedProducer indexedProducer(&indexedDescriptor);
    Dispatcher::IndexedTransformObserver indexedObserver(nullptr, nullptr, &indexedDescriptor);
    Dispatcher indexed;
    indexed.Init("images", kDeviceId, 0x1111, 0x2222, &indexedProducer, &indexedObserver);

    ASSERT_TRUE(indexed.SetPosition(1, 2, 3));
    std::list<std::shared_ptr<IData>> observed;
    // The list is empty, but the queued change is published, and that alone makes Update return
    // true.
    EXPECT_TRUE(indexed.Update(observed));
    ASSERT_EQ(indexedProducer.pushed.size(), 1u);
    const auto& published = dynamic_cast<Dispatcher::IndexedTransformData&>(*indexedProducer.pushed[0]).event;
    EXPECT_TRUE(published.IsInitialized());
    ASSERT_EQ(published.cfuid().data_size(), 2);
    EXPECT_EQ(published.cfuid().data(0), 0x1111u);
    EXPECT_EQ(published.cfuid().data(1), 0x2222u);
    EXPECT_EQ(published.transform().contributors(0).sequence(), 1);

    // Builds an item that confirms sequence 1. The event is copied because the item made by
    // Observed lives only until the end of that statement.
    const auto indexedItem = [](uint64_t low, uint64_t high, float x) {
        auto item = std::make_shared<Dispatcher::IndexedTransformData>();
        item->event.mutable_transform()->CopyFrom(
            EventOf(Observed(glm::vec3(x, 0, 0), glm::quat(1, 0, 0, 0), {{kDeviceId, 1}})));
        item->event.mutable_cfuid()->add_data(low);
        item->event.mutable_cfuid()->add_data(high);
        return std::shared_ptr<IData>(item);
    };
    observed.push_back(indexedItem(0x1111, 0x9999, 50));  // other frame: the second word differs
    EXPECT_FALSE(indexed.Update(observed));
    // The foreign item names our device and sequence 1, yet it neither confirms the change nor
    // brings its x of 50 into the pose.
    EXPECT_EQ(indexed.UnconfirmedCount(), 1u);
    ExpectNear(indexed.GetPosition(), glm::vec3(1, 2, 3));

    // The foreign item is still ahead of this one in the list and must be skipped again, not end
    // the search.
    observed.push_back(indexedItem(0x1111, 0x2222, 7));
    EXPECT_TRUE(indexed.Update(observed));
    EXPECT_EQ(indexed.UnconfirmedCount(), 0u);
    // The SetPosition is confirmed and no longer replayed, so the observed pose shows through;
    // otherwise the read would still give (1, 2, 3).
    ExpectNear(indexed.GetPosition(), glm::vec3(7, 0, 0));
    EXPECT_EQ(observed.size(), 2u) << "the caller's list is left as it was";
}

// The device thread publishes while the window's panels change the pose from another thread.
TEST_F(DispatcherTest, ChangesFromSeveralThreadsAreAllKeptInOrder) {
    WithObserver();
    constexpr int kPerThread = 2000;
    std::atomic<bool> done{false};
    // While the other threads run, only this one calls Update, so the producer's unlocked vector
    // has a single writer. The position read is there to run against the concurrent changes; its
    // value is not used.
    std::thread updater([&] {
        while (!done) {
            dispatcher.Update();
            dispatcher.GetPosition();
        }
    });
    std::thread first([&] {
        for (int i = 0; i < kPerThread; ++i) {
            dispatcher.MovePosition(1, 0, 0);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kPerThread; ++i) {
            dispatcher.MovePosition(0, 1, 0);
        }
    });
    first.join();
    second.join();
    // The flag is set only after both changing threads have ended, and pushed is read only after
    // the updater has been joined.
    done = true;
    updater.join();
    // The updater may leave its loop with changes still queued, so one last Update publishes the
    // rest.
    dispatcher.Update();
    ASSERT_EQ(producer.pushed.size(), 2u * kPerThread);
    for (size_t i = 0; i < producer.pushed.size(); ++i) {
        // Taking a number and joining the queue must happen as one step. If another thread could
        // slip in between, events would go out with swapped numbers even though all of them
        // arrived.
        ASSERT_EQ(EventOf(producer.pushed[i]).contributors(0).sequence(), static_cast<int32_t>(i + 1));
    }
    // The sum is taken from the published events because the unconfirmed list is bounded, so
    // GetPosition need not include all of the moves. Steps of 1 up to 2000 are exact in float, so
    // the order of adding does not matter.
    glm::vec3 sum(0);
    for (const auto& item : producer.pushed) {
        glm::vec3 offset;
        ProtoUtils::ConvertTo(EventOf(item).transform().position(), &offset);
        sum += offset;
    }
    ExpectNear(sum, glm::vec3(kPerThread, kPerThread, 0));
}
