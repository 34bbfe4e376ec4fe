// The channel factory and the channel type registry: descriptors, channel creation by type name and role, the
// data creators and the channel descriptions sent to the server.
#include <set>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "channels.pb.h"
#include "descriptors.pb.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/protobuf/ChannelTypes.h"
#include "messaging/protobuf/testing/SchemaPool.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

using namespace messagingtest;

namespace {

const auto kProducer = qv::ch::ChannelRole_Producer;
const auto kObserver = qv::ch::ChannelRole_Observer;
// A value outside the two real roles, cast so that it compiles. It reaches the refusal inside the
// channel creators that a valid role would never reach.
const auto kInvalidRole = static_cast<qv::ch::ChannelRole>(2);

// The 25 type names in registration order.
const std::vector<std::string> kTypeNames = {"Integer",
                                             "Timestamp",
                                             "Vec3",
                                             "Quat",
                                             "Transform",
                                             "Indexed Transform",
                                             "Audio Buffer Data",
                                             "Audio Output Status",
                                             "Shared Buffer Data",
                                             "Head Tracking State",
                                             "Graphics Contract",
                                             "Eye Tracking State",
                                             "Hand Tracking Keypoint Data",
                                             "Hand Tracking Data",
                                             "Input Controller",
                                             "Lifecycle Event",
                                             "Feature",
                                             "Image Target Result",
                                             "Raycast Results",
                                             "Mesh",
                                             "Mesh Info",
                                             "Planes",
                                             "Pcf",
                                             "Controller System State",
                                             "Keyboard Data"};

// Member order matters here. The responder comes first because the environment variable is
// initialised from its address, and the variable comes before the context so that it is already
// set while the context and its channels are built. Destruction runs the other way round, so the
// context goes while the responder still exists. The two pipe pointers are plain observers that
// the fixture never deletes.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const LoopbackEventPair pair = MakeLoopbackEventPair(context.context.get(), false);
        sender = pair.sender;
        listener = pair.listener;
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use both pipes
        // without checking them again.
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(listener, nullptr);
    }

    // Shared-buffer channels open a request pipe to the server when they are made: give them a stand-in.
    SharedMemoryResponder server;
    ScopedEnvironment serverAddress{"QV_DOV_ADDRESS", server.AddressText()};
    TestContext context;
    AMessagePipeEventSender* sender = nullptr;
    AMessagePipeEventListener* listener = nullptr;
};

// Builds a received message with a type and a payload but no channel name, since the data creators
// are exercised by type alone. The zmq message copies the bytes, so a temporary string may be
// passed as the payload.
std::unique_ptr<ZMQChannelMessage> Wire(const std::string& type, const std::string& payload) {
    auto message = std::make_unique<ZMQChannelMessage>();
    message->SetType(type);
    message->payload = zmq::message_t(payload.data(), payload.size());
    return message;
}

// A complete event, in text form, of every channel type whose event has a required field (at any depth).
struct CompleteEvent {
    // Spelled exactly as in kTypeNames, because it is looked up with FindChannelType and compared
    // with the item's data type name.
    const char* type;
    // Must name each required field, or the text parser rejects the row. Optional and repeated
    // records are filled in too where they hold required fields, because CollectOmissions only
    // descends into records that are present.
    const char* text;
};
// Holds 22 of the 25 types. Audio Buffer Data, Audio Output Status and Feature are absent, and the
// last loop of DataCreatorsNeedEveryRequiredField checks that their empty events are complete.
const CompleteEvent kCompleteEvents[] = {
    {"Integer", "value: -7"},
    {"Timestamp", "timestamp { value: 123456789 }"},
    {"Vec3", "x: 1 y: 2 z: 3 absolute: false"},
    {"Quat", "x: 0 y: 0 z: 0.7071068 w: 0.7071068"},
    {"Transform",
     "transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 1 y: 2 z: 3 } } absolute_position: false contributors "
     "{ contributor_id: 4 sequence: 9 }"},
    {"Indexed Transform",
     "transform { transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 1 y: 2 z: 3 } } } cfuid { data: 1 data: 2 "
     "}"},
    {"Shared Buffer Data",
     "server_memory_id: \"Frames\" descriptor { buffersize: 64 raw_buffer { } } generation: 2 updated_offset: 0 "
     "updated_size: 64"},
    {"Head Tracking State",
     "mode: QVHeadTrackingMode_Unavailable confidence: 0.5 error: QVHeadTrackingError_None map_events: 3"},
    {"Graphics Contract",
     "contract_id: 11 virtual_cameras { num_virtual_cameras: 2 viewport { x: 0 y: 0 w: 640 h: 480 } }"},
    {"Eye Tracking State",
     "state { fixation_confidence: 0.9 left_center_confidence: 1 right_center_confidence: 1 left_blink: false "
     "right_blink: true error: QVEyeTrackingError_None calibration_status: QVEyeTrackingCalibrationStatus_None }"},
    {"Hand Tracking Keypoint Data",
     "keypoints { index: 3 transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 0.1 y: 0.2 z: 0.3 } } }"},
    {"Hand Tracking Data",
     "data { left_hand_state { keypose: QVHandTrackingKeyPose_Finger hand_confidence: 0.5 hand_center_normalized { x: "
     "0.5 y: 0.5 z: 0 } } right_hand_state { keypose: QVHandTrackingKeyPose_Finger hand_confidence: 1 "
     "hand_center_normalized { x: 0 y: 0 z: 0 } } }"},
    {"Input Controller",
     "state { controller_id: 1 timestamp_ms: 7 controller { trigger_normalized: 0.5 button_state_move: true "
     "button_state_app: false button_state_bumper: false button_state_home_tap: true is_connected: true "
     "touchpad_gesture { pos_and_force { x: 0 y: 0 z: 1 } type: QVInputControllerTouchpadGestureType_Value1 direction: "
     "QVInputControllerTouchpadGestureDirection_Value1 speed: 1 distance: 2 finger_gap: 3 radius: 4 angle: 5 } "
     "touchpad_gesture_state: QVInputControllerTouchpadGestureState_Continue type: QVInputControllerType_Value1 dof: "
     "QVInputControllerDof_6Dof hardware_index: 300 } }"},
    {"Lifecycle Event", "type: Type_Value3"},
    {"Image Target Result", "result { status: QVImageTrackerTargetStatus_Tracked } cfuid { data: 5 }"},
    {"Raycast Results",
     "query_handle { handle: 12 } result { hitpoint { x: 1 y: 2 z: 3 } aux_vector { x: 0 y: 1 z: 0 } aux_float: 0.25 "
     "state: QVRaycastResultState_Unset }"},
    {"Mesh",
     "result_code: 1 request_handle { handle: 8 } result: QVMeshingResult_Value0 timestamp: 5 blocks { result: "
     "QVMeshingResult_Value0 cfuid { data: 1 } level: 2 flags: 3 vertices { x: 1 y: 2 z: 3 } indices: 0 }"},
    {"Mesh Info",
     "result_code: 1 request_handle { handle: 8 } timestamp: 5 block_infos { cfuid { data: 1 } extents { center { x: 1 "
     "y: 2 z: 3 } rotation { x: 0 y: 0 z: 0 w: 1 } extents { x: 4 y: 5 z: 6 } } timestamp: 6 state: "
     "QVMeshingMeshState_Value0 }"},
    {"Planes",
     "result_code: 0 request_handle { handle: 8 } planes { id { handle: 9 } position { x: 1 y: 2 z: 3 } rotation { x: "
     "0 y: 0 z: 0 w: 1 } width: 2 height: 1 flags: 4 } boundaries { plane_id { handle: 9 } boundaries { polygon { "
     "vertices { x: 0 y: 0 z: 0 } } } }"},
    {"Pcf",
     "pcf { pcf_data { cfuid { data: 7 } transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 1 y: 2 z: 3 } } } "
     "}"},
    {"Controller System State", "state { accuracy: QVControllerCalibAccuracy_Value1 }"},
    {"Keyboard Data", "key_up_down { key_code: QVKeyCode_Value10 pressed: true modifiers: 3 }"},
};

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

struct Omission {
    // Built from field names only, without an index for repeated records. It serves as the trace
    // text when a check fails.
    std::string path;     // the field left out, e.g. "state.controller.touchpad_gesture.speed"
    std::string payload;  // the complete event without it
};

// One step from a record to a record inside it; index -1 for a singular field.
struct Step {
    // Belongs to the descriptor of the record one level up, so the steps can only be replayed in
    // order from the root.
    const FieldDescriptor* field;
    int index;
};

// Every way to leave exactly one required field out of `root`: a required field of the event itself, or of a record
// inside it (the first element of a repeated record stands for the others).
void CollectOmissions(const Message& root, const Message& message, std::vector<Step>& steps,
                      std::vector<Omission>& out) {
    // The recursion keeps `root` fixed as the whole event, while `message` is the record being
    // examined and `steps` is the way from one to the other. The first call passes the same event
    // for both, with no steps.
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (int i = 0; i < message.GetDescriptor()->field_count(); ++i) {
        const FieldDescriptor* field = message.GetDescriptor()->field(i);
        std::string path;
        // For the field x of a Transform event, the steps are transform and position, so the path
        // becomes "transform.position.x".
        for (const Step& step : steps) {
            path += step.field->name() + ".";
        }
        path += field->name();
        // HasField may only be asked of singular fields. A required field is never repeated, so
        // testing is_required first keeps repeated fields away from the call.
        if (field->is_required() && reflection->HasField(message, field)) {
            // Each omission starts from a fresh copy of the whole event. Clearing fields in one
            // shared copy would pile the gaps up, and a refusal could no longer be put down to a
            // single field.
            std::unique_ptr<Message> copy(root.New());
            copy->CopyFrom(root);
            Message* inner = copy.get();
            // Replays the steps inside the copy. The mutable accessors return pointers into the
            // copy itself, so the clearing below changes the event that is then serialised. The
            // records on the way exist already, because a step is only pushed for a record that is
            // present.
            for (const Step& step : steps) {
                const google::protobuf::Reflection* r = inner->GetReflection();
                inner = step.index < 0 ? r->MutableMessage(inner, step.field)
                                       : r->MutableRepeatedMessage(inner, step.field, step.index);
            }
            // When the required field is itself a record, everything inside it goes as well. Its
            // inner fields get their own omissions through the recursion.
            inner->GetReflection()->ClearField(inner, field);
            // The partial form is needed because the copy now lacks a required field, which the
            // ordinary serialising call expects to be set.
            out.push_back({path, copy->SerializePartialAsString()});
        }
        // Only records can contain further fields, so scalars, strings and enums end here.
        // Optional records carry on, since a required field inside one counts as soon as the
        // record is present.
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
            continue;
        }
        // Reflection has separate calls for the two kinds of field: FieldSize for repeated ones
        // and HasField for singular ones. An absent record is skipped, as its required fields are
        // not demanded then.
        if (field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field)) {
            // The step is pushed for the recursive call and popped after it, so `steps` is
            // unchanged when the loop moves on. Without the pop, later sibling fields would get a
            // wrong path and be cleared in the wrong record.
            steps.push_back({field, field->is_repeated() ? 0 : -1});
            CollectOmissions(root,
                             field->is_repeated() ? reflection->GetRepeatedMessage(message, field, 0)
                                                  : reflection->GetMessage(message, field),
                             steps, out);
            steps.pop_back();
        }
    }
}

}  // namespace

// Goes through both ways of asking for a channel: the producer by channel name, which the factory
// must resolve to a descriptor, and the observer with the descriptor pointer directly.
TEST_F(FactoryTest, MakesTheProducerAndObserverOfEveryType) {
    ChannelFactory factory(context.context.get(), sender, listener);
    // The count is read after a factory has been constructed, since that is what fills the
    // registrar. The registrar is shared by the factories of the process.
    ASSERT_EQ(ChannelFactory::GetRegistrar().ChannelCreatorCount(), 25u);
    for (const std::string& type : kTypeNames) {
        SCOPED_TRACE(type);
        ChannelDescriptor* descriptor = factory.CreateChannelDescriptor("channel " + type, type, "");
        // Shared-buffer channels ask the server only when used; constructing them sends nothing.
        std::unique_ptr<Channel> producer(factory.CreateChannel("channel " + type, kProducer));
        std::unique_ptr<Channel> observer(factory.CreateChannel(descriptor, kObserver));
        ASSERT_NE(producer, nullptr);
        ASSERT_NE(observer, nullptr);
        EXPECT_EQ(producer->role, 0);
        EXPECT_EQ(observer->role, 1);
        // Compares pointers: the channel refers to the factory's descriptor and has no copy of its
        // own. The channels must therefore go before the factory, which the scope of the loop body
        // ensures.
        EXPECT_EQ(producer->descriptor, descriptor);
        EXPECT_EQ(static_cast<ChannelProducer*>(producer.get())->eventSender, sender);
        EXPECT_EQ(static_cast<ChannelObserver*>(observer.get())->listener, listener);
        // Connects the registered name with the protobuf name used on the wire, for example "Vec3"
        // with "qv.ch.Vec3ChannelDataEvent". An observer is asked about the second, not the first.
        const qv::ch::ChannelType* channelType = qv::ch::FindChannelType(type);
        ASSERT_NE(channelType, nullptr);
        EXPECT_TRUE(
            static_cast<ChannelObserver*>(observer.get())->AcceptsMessageType(std::string(channelType->eventTypeName)));
        // Comparing each cast with this flag checks both directions: the shared-buffer type must
        // get its own channel classes, and the other 24 types must not.
        const bool sharedBuffer = type == "Shared Buffer Data";
        EXPECT_EQ(dynamic_cast<SharedBufferChannelProducerTemplate*>(producer.get()) != nullptr, sharedBuffer);
        EXPECT_EQ(dynamic_cast<SharedBufferChannelObserverTemplate*>(observer.get()) != nullptr, sharedBuffer);
    }
}

// A descriptor can be created with a type that no creator is registered for. The mistake only
// shows when a channel is requested, which is why the three descriptors are made before the cases
// run.
TEST_F(FactoryTest, RefusalsAreLoggedWithTheChannelName) {
    ChannelFactory factory(context.context.get(), sender, listener);
    factory.CreateChannelDescriptor("lower", "transform", "");
    factory.CreateChannelDescriptor("blank", "Transform ", "");
    factory.CreateChannelDescriptor("pose", "Transform", "");
    struct Case {
        const char* what;
        const char* channel;
        qv::ch::ChannelRole role;
        // The number of lines is also the exact number of records expected at warning level or
        // worse, so an additional complaint fails the case as well. Role 2 has two: the type's
        // creator rejects the role and returns null, then CreateChannel reports its own failure.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no descriptor",
         "missing",
         kProducer,
         {"Failed to create channel for missing - undefined channel descriptor"}},
        {"type differs in case", "lower", kProducer, {"Failed to create channel - lower"}},
        {"type with a trailing blank", "blank", kObserver, {"Failed to create channel - blank"}},
        {"role 2",
         "pose",
         kInvalidRole,
         {"Failed to create channel for pose - invalid channel role", "Failed to create channel - pose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the counts start from zero and do not include the
        // creation of the descriptors.
        LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(factory.CreateChannel(c.channel, c.role), nullptr);
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), c.lines.size()) << log.Dump();
        for (const std::string& line : c.lines) {
            // Neither of the two texts for "pose" contains the other, so each can be counted on
            // its own.
            EXPECT_EQ(log.CountMentions(line), 1) << line;
        }
    }
}

// A factory may be built with one pipe missing. Only the role that needs the missing pipe is
// refused, and the other one still works.
TEST_F(FactoryTest, EachRoleNeedsItsPipe) {
    struct Case {
        const char* what;
        bool withSender;
        bool withListener;
    };
    for (const Case& c : {Case{"no listener", true, false}, Case{"no sender", false, true}}) {
        SCOPED_TRACE(c.what);
        ChannelFactory factory(context.context.get(), c.withSender ? sender : nullptr,
                               c.withListener ? listener : nullptr);
        factory.CreateChannelDescriptor("pose", "Transform", "");
        // Starts after the factory and the descriptor exist, so only the two CreateChannel calls
        // are recorded.
        LogCapture log(kLogLevelVerbose);
        std::unique_ptr<Channel> producer(factory.CreateChannel("pose", kProducer));
        std::unique_ptr<Channel> observer(factory.CreateChannel("pose", kObserver));
        EXPECT_EQ(producer != nullptr, c.withSender);
        EXPECT_EQ(observer != nullptr, c.withListener);
        // The expected warning names the role whose pipe is missing. With a sender but no
        // listener, the producer is made, the observer is null and the Observer text must appear
        // once.
        EXPECT_EQ(
            log.CountMentions(c.withSender ? "Warning: ChannelFactory not configured for Observer production - no "
                                             "listenerPipe available"
                                           : "Warning: ChannelFactory not configured for Producer production - no "
                                             "senderPipe available"),
            1u);
    }
}

TEST_F(FactoryTest, FirstDescriptorOfANameWins) {
    // Held by pointer so that the factory can be destroyed inside the test, after the last channel
    // and before the test ends.
    auto factory = std::make_unique<ChannelFactory>(context.context.get(), sender, listener);
    // Both descriptors pass into the factory's ownership with AddChannelDescriptors, including the
    // one that loses. That is why the test never deletes them and does not touch `second` after
    // the call.
    auto* first = new ChannelDescriptor("pose", "First", "Quat", "head", true, false);
    auto* second = new ChannelDescriptor("pose", "Second", "Vec3", "", false, true);
    // The list holds the winner twice. The third entry has a name that is already taken, yet it is
    // the stored object itself, so discarding it like an ordinary duplicate would leave the
    // factory with a dangling pointer.
    std::vector<ChannelDescriptor*> list{first, second, first};
    LogCapture log(kLogLevelVerbose);
    factory->AddChannelDescriptors(list);
    // The caller's list is emptied, so it keeps no pointers to descriptors that now belong to the
    // factory.
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(factory->FindChannelDescriptor("pose"), first);
    // Two of the three entries collide: `second`, and `first` when it comes round again.
    EXPECT_EQ(log.CountMentions("Attempting to add channel descriptor for channel pose which already exists"), 2);
    EXPECT_EQ(first->label, "First") << "passing the stored pointer again does not delete it";

    EXPECT_EQ(factory->CreateChannelDescriptor("pose", "Vec3", ""), first) << "returned unchanged, type not compared";
    EXPECT_EQ(first->type, "Quat");

    // With a name that is not yet known, the factory makes the descriptor and fills in what the
    // caller did not give: the label, the resizable flag and the visibility.
    ChannelDescriptor* made = factory->CreateChannelDescriptor("made", "Vec3", "");
    EXPECT_EQ(made->label, "undefined");
    EXPECT_FALSE(made->resizable);
    EXPECT_TRUE(made->userVisible);
    std::unique_ptr<Channel> observer(factory->CreateChannel("made", kObserver));
    ASSERT_NE(observer, nullptr);
    qv::descriptors::data::ChannelDescription description;
    observer->FillChannelDescription(&description);
    // IsInitialized on the protobuf message turns false if FillChannelDescription leaves a
    // required field unset, even one that the checks below would read as its default.
    EXPECT_TRUE(description.IsInitialized()) << "all six fields set";
    EXPECT_EQ(description.name(), "made");
    EXPECT_EQ(description.type(), "Vec3");
    EXPECT_EQ(description.default_producer(), "");
    EXPECT_FALSE(description.resizable());
    EXPECT_TRUE(description.user_visible());
    EXPECT_EQ(description.role(), kObserver);
    // The observer still points to a descriptor owned by the factory, so it has to go first.
    observer.reset();
    factory.reset();  // deletes every descriptor (ASan would see a leak or a double delete)
}

TEST_F(FactoryTest, RegistryIsFilledOnceAndLooksNamesUpExactly) {
    // The second factory must not register the types again. If it did, the list of data creators
    // would grow to 50, while the channel creators, replaced by name, would still number 25.
    ChannelFactory first(context.context.get(), sender, listener);
    ChannelFactory second(context.context.get(), sender, listener);
    ChannelFactory::Registrar& registrar = ChannelFactory::GetRegistrar();
    EXPECT_EQ(registrar.ChannelCreatorCount(), 25u);
    EXPECT_EQ(registrar.DataCreatorCount(), 25u);
    for (const char* name : {"Pcf", "Hand Tracking Keypoint Data", "Keyboard Data"}) {
        EXPECT_TRUE(registrar.GetChannelCreator(name)) << name;
    }
    // Near misses of registered names: other case, a missing last letter, nothing at all, and a
    // prefix of a longer name. They show that the lookup neither folds case nor matches partly.
    for (const char* name : {"PCF", "Plane", "", "Hand Tracking Keypoint"}) {
        EXPECT_FALSE(registrar.GetChannelCreator(name)) << name;
    }

    // Lives on the stack and is never added to a factory. The creators are called directly with
    // its address, which bypasses the lookup by channel name.
    ChannelDescriptor descriptor("pose", "pose", "Transform", "", false, true);
    for (const std::string& type : kTypeNames) {
        descriptor.type = type;
        LogCapture log(kLogLevelVerbose);
        // Calling the creator directly gives only the complaint about the role. The second line
        // seen in RefusalsAreLoggedWithTheChannelName comes from CreateChannel, which is not
        // involved here.
        EXPECT_EQ(registrar.GetChannelCreator(type)(&first, &descriptor, kInvalidRole), nullptr) << type;
        EXPECT_EQ(log.CountMentions("Failed to create channel for pose - invalid channel role"), 1) << type;
        // Fatal, because the next line reads the first record.
        ASSERT_EQ(log.Records().size(), 1u);
        EXPECT_EQ(log.Records()[0].function, "ChannelFactory::CreateChannelOfType");
    }

    // A second registration of a name replaces its channel creator and still adds a data creator.
    LogCapture log(kLogLevelVerbose);
    // Pcf is registered with its own channel creator again, so channels of that type are made as
    // before. The additional data creator goes to the end of the list, so positions 0 to 24 still
    // match kTypeNames.
    registrar.Register(registrar.GetChannelCreator("Pcf"), registrar.GetDataCreators().back(), "Pcf");
    EXPECT_EQ(log.CountMentions("ChannelFactory Registrar received registration for Pcf"), 1);
    // Channel creators are kept by name and stay at 25, while data creators are a list and become
    // 26. The change lasts for the rest of the process because the registrar is shared.
    EXPECT_EQ(registrar.ChannelCreatorCount(), 25u);
    EXPECT_EQ(registrar.DataCreatorCount(), 26u);
}

TEST_F(FactoryTest, DataCreatorsDecodeOnlyTheirOwnType) {
    ChannelFactory factory(context.context.get(), sender, listener);
    const std::vector<ChannelFactory::DataCreator> creators = ChannelFactory::GetRegistrar().GetDataCreators();
    // At least 25 rather than exactly 25, since the registry test may already have appended one
    // more in the same process.
    ASSERT_GE(creators.size(), 25u);
    // Each row's data creator makes an item from a complete event of its own type, which names the row's type.
    for (size_t row = 0; row < kTypeNames.size(); ++row) {
        SCOPED_TRACE(kTypeNames[row]);
        const qv::ch::ChannelType* type = qv::ch::FindChannelType(kTypeNames[row]);
        ASSERT_NE(type, nullptr);
        std::unique_ptr<google::protobuf::MessageLite> event(type->eventPrototype().New());
        // An empty event is complete only if it has no required field of its own. Records inside
        // it are absent and so demand nothing.
        if (!event->IsInitialized()) {
            continue;  // an event with required fields is checked with a complete one below
        }
        auto wire = Wire(std::string(type->eventTypeName), event->SerializeAsString());
        // The creator is picked by position, which works because data creators are kept in
        // registration order. The same message then goes through CreateData, which must find the
        // right creator by itself.
        std::unique_ptr<IData> item(creators[row](context.context.get(), wire.get()));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetDataTypeName(), kTypeNames[row]);
        std::unique_ptr<IData> viaFactory(factory.CreateData(wire.get()));
        ASSERT_NE(viaFactory, nullptr);
        EXPECT_EQ(viaFactory->GetDataTypeName(), kTypeNames[row]);
    }

    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(1);
    vec.set_y(2);
    vec.set_z(3);
    qv::ch::QuatChannelDataEvent quat;
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    quat.set_w(1);
    const std::string vecBytes = vec.SerializeAsString();
    auto good = Wire("qv.ch.Vec3ChannelDataEvent", vecBytes);
    auto other = Wire("qv.ch.QuatChannelDataEvent", quat.SerializeAsString());
    // Right type name, but the first four bytes do not make a complete event, so the refusal comes
    // from decoding.
    auto broken = Wire("qv.ch.Vec3ChannelDataEvent", vecBytes.substr(0, 4));
    // The bytes are a valid Vec3 event, so only the unregistered type name can cause the refusal.
    auto unknown = Wire("qv.ch.NoSuchEvent", vecBytes);
    // Position 2 is "Vec3" in kTypeNames.
    const ChannelFactory::DataCreator& vec3 = creators[2];
    std::unique_ptr<IData> decoded(vec3(context.context.get(), good.get()));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->GetDataTypeName(), "Vec3");
    // A creator answers a foreign type with null, just as it does undecodable bytes. Callers
    // cannot tell the two apart from the result.
    EXPECT_EQ(vec3(context.context.get(), other.get()), nullptr);
    EXPECT_EQ(vec3(context.context.get(), broken.get()), nullptr);
    EXPECT_EQ(factory.CreateData(broken.get()), nullptr);
    EXPECT_EQ(factory.CreateData(unknown.get()), nullptr);

    qv::ch::SharedBufferChannelDataUpdatedEvent announcement;
    announcement.set_server_memory_id("Frames");
    announcement.mutable_descriptor()->set_buffersize(64);
    announcement.set_generation(2);
    announcement.set_updated_offset(0);
    announcement.set_updated_size(64);
    auto shared = Wire("qv.ch.SharedBufferChannelDataUpdatedEvent", announcement.SerializeAsString());
    std::unique_ptr<IData> sharedItem(factory.CreateData(shared.get()));
    // The shared-buffer type has its own item class. This fatal check also makes the static_cast
    // two lines down valid.
    ASSERT_NE(dynamic_cast<SharedBufferDataChannelData*>(sharedItem.get()), nullptr);
    EXPECT_EQ(sharedItem->GetDataTypeName(), "Shared Buffer Data");
    EXPECT_EQ(static_cast<SharedBufferDataChannelData*>(sharedItem.get())->generation, 2u);
    // The same message that the Vec3 creator refused above, now decoded because CreateData reaches
    // the Quat creator.
    std::unique_ptr<IData> quatItem(factory.CreateData(other.get()));
    ASSERT_NE(quatItem, nullptr);
    EXPECT_EQ(quatItem->GetDataTypeName(), "Quat");
}

TEST_F(FactoryTest, DataCreatorsNeedEveryRequiredField) {
    ChannelFactory factory(context.context.get(), sender, listener);
    // The schemas with descriptors, so that events can be written as text and their required fields found.
    const qvtest::SchemaPool& schemas = qvtest::SchemaPool::Instance();
    ASSERT_EQ(schemas.error(), "");
    // Must outlive the messages made from its prototypes, so it is declared outside the loop.
    google::protobuf::DynamicMessageFactory messages(&schemas.pool());
    std::set<std::string> covered;
    for (const CompleteEvent& row : kCompleteEvents) {
        SCOPED_TRACE(row.type);
        const qv::ch::ChannelType* type = qv::ch::FindChannelType(row.type);
        ASSERT_NE(type, nullptr);
        const std::string eventType(type->eventTypeName);
        const google::protobuf::Descriptor* descriptor = schemas.pool().FindMessageTypeByName(eventType);
        ASSERT_NE(descriptor, nullptr);
        std::unique_ptr<Message> complete(messages.GetPrototype(descriptor)->New());
        // The text parser also fails on an unknown field name or a missing required field, so a
        // schema change that affects a row shows up here first.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.text, complete.get()));
        ASSERT_TRUE(complete->IsInitialized()) << complete->InitializationErrorString();
        // Recorded only after the row has parsed and proved complete. The loop at the end relies
        // on this set.
        covered.insert(row.type);

        // A complete event makes an item of its type that gives the same event back.
        const std::string payload = complete->SerializeAsString();
        auto wire = Wire(eventType, payload);
        std::unique_ptr<IData> item(factory.CreateData(wire.get()));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetDataTypeName(), row.type);
        std::unique_ptr<google::protobuf::MessageLite> back(item->ToMessage());
        ASSERT_NE(back, nullptr);
        // The payload was written by the dynamic message and the result by the item's own message.
        // Equal bytes show that no field was lost on the way through the item.
        EXPECT_EQ(back->SerializeAsString(), payload);

        // Without any one required field, at any depth, there is no item.
        std::vector<Step> steps;
        std::vector<Omission> omissions;
        CollectOmissions(*complete, *complete, steps, omissions);
        // Without this check, a row with no required field would pass the loop below without
        // testing anything.
        EXPECT_FALSE(omissions.empty());
        for (const Omission& omission : omissions) {
            SCOPED_TRACE(omission.path);
            auto partial = Wire(eventType, omission.payload);
            // The unique_ptr frees an item that was made against expectation, so a failure does
            // not also leak.
            EXPECT_EQ(std::unique_ptr<IData>(factory.CreateData(partial.get())), nullptr);
        }
    }

    // The table leaves out no type whose empty event lacks a required field.
    for (const std::string& name : kTypeNames) {
        const qv::ch::ChannelType* type = qv::ch::FindChannelType(name);
        ASSERT_NE(type, nullptr);
        // An empty event reveals only the required fields of its own level. A type whose required
        // fields all sit inside optional records is not demanded by this check.
        if (!type->eventPrototype().IsInitialized()) {
            EXPECT_EQ(covered.count(name), 1u) << name;
        }
    }
}
