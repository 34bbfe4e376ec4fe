/*
 * Turns a serialized channel data event into one line of diagnostic text. ChannelDataEventToString
 * hands the type name and bytes to WriteChannelDataEvent, which tries the known event types in
 * turn through WriteIfType; the one whose name matches is parsed and passed to its writer. Writers
 * print optional fields through Labelled and lists through Joined, and fall back on the stream
 * operators defined further down for vectors, quaternions and poses. A single string stream is
 * shared along the whole path, so a format setting changed by one writer stays in force for what
 * is written after it.
 */
#include "shared/utils/protoutils/ProtoText.h"

#include <sstream>

#include "channels.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

// "label=value " when the field is present, nothing otherwise.
template <typename T>
void Labelled(std::ostream& os, const char* label, bool present, const T& value) {
    // The caller's getter has already run by this point. A protobuf getter returns the field's
    // default when the field is absent, so the argument is valid either way and is simply dropped
    // here. The space after the value separates it from the next label, so text made of such
    // fields ends in a space.
    if (present) {
        os << label << '=' << value << ' ';
    }
}

// The Euler angles of a quaternion message in degrees: "(ax, ay, az)".
void WriteDegrees(std::ostream& os, const qv::math::QVQuaternionf& q) {
    // The quaternion is used as received, without normalising. For w = x = 0.7071 and y = z = 0,
    // m12 is about 1 and m22 about 0 in QuaternionToEulerAngles, so the first angle comes out at
    // about 90 and the other two at zero.
    glm::quat rotation;
    ProtoUtilsDetail::ConvertTo(q, &rotation);
    const glm::vec3 angles = QuaternionToEulerAngles(rotation);
    os << '(' << angles.x * kRadiansToDegrees << ", " << angles.y * kRadiansToDegrees << ", "
       << angles.z * kRadiansToDegrees << ')';
}

// Reads a frame id word with a bound, because a peer may send fewer than two words and indexing a
// repeated field past its end is not allowed. An id holding just the word 7 gives 7 for index 0
// and 0 for index 1. The index must not be negative.
uint64_t Word(const qv::sd::QVCoordinateFrameUID& cfuid, int index) {
    return index < cfuid.data_size() ? cfuid.data(index) : 0;
}

// Puts the separator before an item rather than after it, so there is none at the end and an empty
// range writes nothing. The callback receives the item alone and has to capture the stream itself.
template <typename Range, typename Write>
void Joined(std::ostream& os, const Range& range, Write write) {
    bool first = true;
    for (const auto& item : range) {
        if (!first) {
            os << ", ";
        }
        first = false;
        write(item);
    }
}

// The pose comes first through the event's own operator, which marks missing parts, while the four
// fields after it vanish when absent. An event with no fields set therefore still gives "(no
// pos),(no rot) ".
void WriteTransformEvent(std::ostream& os, const qv::ch::TransformChannelDataEvent& event) {
    os << event << ' ';
    Labelled(os, "absolute_position", event.has_absolute_position(), event.absolute_position());
    Labelled(os, "absolute_orientation", event.has_absolute_orientation(), event.absolute_orientation());
    Labelled(os, "translate_relative", event.has_translate_relative(), event.translate_relative());
    Labelled(os, "rotate_relative", event.has_rotate_relative(), event.rotate_relative());
}

// Enum fields are cast to int here and in the other writers, so the text shows their numbers and a
// reader needs the message definitions to name them.
void WriteHeadTrackingState(std::ostream& os, const qv::ch::HeadTrackingStateDataEvent& event) {
    Labelled(os, "mode", event.has_mode(), static_cast<int>(event.mode()));
    Labelled(os, "confidence", event.has_confidence(), event.confidence());
    Labelled(os, "error", event.has_error(), static_cast<int>(event.error()));
    Labelled(os, "map_events", event.has_map_events(), event.map_events());
}

void WriteGraphicsContract(std::ostream& os, const qv::ch::GraphicsContractChannelDataEvent& event) {
    Labelled(os, "contract_id", event.has_contract_id(), event.contract_id());
    // Without the camera array the text ends after the contract id, and no empty
    // "virtual_cameras=[]" is written. An array that is present but empty does give the brackets.
    if (!event.has_virtual_cameras()) {
        return;
    }
    const qv::sd::VirtualCameraInfoArray& cameras = event.virtual_cameras();
    Labelled(os, "num_virtual_cameras", cameras.has_num_virtual_cameras(), cameras.num_virtual_cameras());
    Labelled(os, "viewport", cameras.has_viewport(), cameras.viewport());
    os << "virtual_cameras=[";
    // Walks the entries actually received, not num_virtual_cameras, so the printed count and the
    // number of braces can differ when the sender's count does not match its list.
    for (const qv::sd::VirtualCameraInfo& camera : cameras.virtual_cameras()) {
        os << '{';
        Labelled(os, "left_half_angle", camera.has_left_half_angle(), camera.left_half_angle());
        Labelled(os, "right_half_angle", camera.has_right_half_angle(), camera.right_half_angle());
        Labelled(os, "top_half_angle", camera.has_top_half_angle(), camera.top_half_angle());
        Labelled(os, "bottom_half_angle", camera.has_bottom_half_angle(), camera.bottom_half_angle());
        // The dots are literal text written for each camera, whatever it holds. A camera with just
        // a left half angle of 0.5 reads "{left_half_angle=0.5  ... }".
        os << " ... }";
    }
    os << ']';
}

void WriteHandState(std::ostream& os, const qv::sd::QVHandTrackingHandState& hand) {
    os << "{ ";
    Labelled(os, "keypose", hand.has_keypose(), static_cast<int>(hand.keypose()));
    Labelled(os, "hand_confidence", hand.has_hand_confidence(), hand.hand_confidence());
    Labelled(os, "hand_center_normalized", hand.has_hand_center_normalized(), hand.hand_center_normalized());
    os << "keypose_confidence=[";
    // The precision set here stays for the rest of the text, the other hand's numbers included.
    Joined(os, hand.keypose_confidence(), [&os](float value) {
        // Runs per entry, so a hand with an empty confidence list leaves the precision unchanged.
        // With three significant digits 0.98765 prints as 0.988. The left hand is written first,
        // so its own hand_confidence still has six digits while the right hand's has three once
        // the left list had an entry.
        os.precision(3);
        os << value;
    });
    os << "] keypoints_mask=[";
    Joined(os, hand.keypoints_mask(), [&os](bool flag) { os << flag; });
    os << "] }";
}

// Neither hand is checked for presence. A missing one reads as its default instance and prints as
// a block with empty lists, which keeps the left hand before the comma and the right hand after
// it.
void WriteHandTracking(std::ostream& os, const qv::ch::HandTrackingDataEvent& event) {
    WriteHandState(os, event.data().left_hand_state());
    os << ',';
    WriteHandState(os, event.data().right_hand_state());
}

void WriteKeypoints(std::ostream& os, const qv::ch::HandTrackingKeypointDataEvent& event) {
    os << "keypoints=[";
    Joined(os, event.keypoints(), [&os](const qv::ch::HandTrackingKeypoint& keypoint) { os << keypoint; });
    os << ']';
}

// Leaves the text empty when the result or its status is absent; the conversion as a whole still
// reports success.
void WriteImageTargetResult(std::ostream& os, const qv::ch::ImageTargetResultDataEvent& event) {
    Labelled(os, "status", event.result().has_status(), static_cast<int>(event.result().status()));
}

void WriteSharedBufferUpdate(std::ostream& os, const qv::ch::SharedBufferChannelDataUpdatedEvent& event) {
    Labelled(os, "generation", event.has_generation(), event.generation());
    Labelled(os, "server_memory_id", event.has_server_memory_id(), event.server_memory_id());
    Labelled(os, "updated_offset", event.has_updated_offset(), event.updated_offset());
    Labelled(os, "updated_size", event.has_updated_size(), event.updated_size());
    if (event.has_descriptor()) {
        const qv::bd::BufferDescriptor& descriptor = event.descriptor();
        os << "descriptor={";
        Labelled(os, "buffersize", descriptor.has_buffersize(), descriptor.buffersize());
        // Prints which member of the descriptor's oneof is set, as its field number, with 0
        // meaning that none is. The member's contents are not written.
        os << "case=" << static_cast<int>(descriptor.descriptor_case()) << '}';
    }
}

void WriteEyeTrackingState(std::ostream& os, const qv::ch::EyeTrackingStateDataEvent& event) {
    const qv::sd::QVEyeTrackingState& state = event.state();
    Labelled(os, "fixation_confidence", state.has_fixation_confidence(), state.fixation_confidence());
    Labelled(os, "left_center_confidence", state.has_left_center_confidence(), state.left_center_confidence());
    Labelled(os, "right_center_confidence", state.has_right_center_confidence(), state.right_center_confidence());
    Labelled(os, "left_blink", state.has_left_blink(), state.left_blink());
    Labelled(os, "right_blink", state.has_right_blink(), state.right_blink());
    Labelled(os, "error", state.has_error(), static_cast<int>(state.error()));
    Labelled(os, "calibration_status", state.has_calibration_status(), static_cast<int>(state.calibration_status()));
}

// Missing state or controller messages read as default instances, so the two bracketed lists
// appear even when empty. The lists are printed in full, whereas the conversion to
// SdkInputControllerState ignores touches and flags beyond two.
void WriteInputController(std::ostream& os, const qv::ch::InputControllerDataEvent& event) {
    const qv::sd::QVInputControllerState& state = event.state();
    Labelled(os, "controller_id", state.has_controller_id(), state.controller_id());
    const qv::sd::QVInputControllerState_Controller& controller = state.controller();
    os << "touch_pos_and_force=[";
    Joined(os, controller.touch_pos_and_force(), [&os](const qv::math::QVVec3f& touch) { os << touch; });
    os << "] ";
    Labelled(os, "trigger_normalized", controller.has_trigger_normalized(), controller.trigger_normalized());
    Labelled(os, "button_state_move", controller.has_button_state_move(), controller.button_state_move());
    Labelled(os, "button_state_app", controller.has_button_state_app(), controller.button_state_app());
    Labelled(os, "button_state_bumper", controller.has_button_state_bumper(), controller.button_state_bumper());
    Labelled(os, "button_state_home_tap", controller.has_button_state_home_tap(), controller.button_state_home_tap());
    os << "is_touch_active=[";
    Joined(os, controller.is_touch_active(), [&os](bool flag) { os << flag; });
    os << "] ";
    Labelled(os, "is_connected", controller.has_is_connected(), controller.is_connected());
    // The gesture's own fields need this outer check: without it an absent gesture would show up
    // as an empty pair of braces.
    if (controller.has_touchpad_gesture()) {
        const qv::sd::QVInputControllerTouchpadGesture& gesture = controller.touchpad_gesture();
        os << "touchpad_gesture={";
        Labelled(os, "pos_and_force", gesture.has_pos_and_force(), gesture.pos_and_force());
        Labelled(os, "type", gesture.has_type(), static_cast<int>(gesture.type()));
        Labelled(os, "direction", gesture.has_direction(), static_cast<int>(gesture.direction()));
        Labelled(os, "speed", gesture.has_speed(), gesture.speed());
        Labelled(os, "distance", gesture.has_distance(), gesture.distance());
        Labelled(os, "finger_gap", gesture.has_finger_gap(), gesture.finger_gap());
        Labelled(os, "radius", gesture.has_radius(), gesture.radius());
        Labelled(os, "angle", gesture.has_angle(), gesture.angle());
        os << "} ";
    }
    Labelled(os, "touchpad_gesture_state", controller.has_touchpad_gesture_state(),
             static_cast<int>(controller.touchpad_gesture_state()));
    Labelled(os, "type", controller.has_type(), static_cast<int>(controller.type()));
    Labelled(os, "dof", controller.has_dof(), static_cast<int>(controller.dof()));
    Labelled(os, "hardware_index", controller.has_hardware_index(), controller.hardware_index());
}

// Entries follow one another with no separator of their own; the next "cfuid={" marks where a new
// one begins. The id is written as "{word0-word1}", unlike the "[word0, word1]" of the stream
// operator.
void WritePcf(std::ostream& os, const qv::ch::PcfDataEvent& event) {
    for (const qv::sd::PcfData& data : event.pcf().pcf_data()) {
        os << "cfuid={" << Word(data.cfuid(), 0) << '-' << Word(data.cfuid(), 1) << "} ";
        const qv::math::QVTransform& transform = data.transform();
        Labelled(os, "position", transform.has_position(), transform.position());
        Labelled(os, "rotation", transform.has_rotation(), transform.rotation());
    }
}

void WriteControllerSystemState(std::ostream& os, const qv::ch::ControllerSystemStateDataEvent& event) {
    const qv::sd::QVControllerSystemState& system = event.state();
    // The numbers i and j are positions in the message. They are not identifiers: the controller's
    // own id is printed separately as controller_id, and may differ from i.
    for (int i = 0; i < system.controller_state_size(); ++i) {
        const qv::sd::QVControllerState& controller = system.controller_state(i);
        os << "Controller state " << i << ": {";
        Labelled(os, "controller_id", controller.has_controller_id(), controller.controller_id());
        Labelled(os, "accuracy", controller.has_accuracy(), static_cast<int>(controller.accuracy()));
        for (int j = 0; j < controller.stream_size(); ++j) {
            const qv::sd::QVControllerStream& stream = controller.stream(j);
            os << "Stream " << j << ": {";
            Labelled(os, "mode", stream.has_mode(), static_cast<int>(stream.mode()));
            Labelled(os, "is_active", stream.has_is_active(), stream.is_active());
            os << '}';
        }
        os << '}';
    }
}

// Parses the payload into a fresh event of the type and writes its text. Whatever parsed is printed: a diagnostic
// shows a damaged event as far as it goes.
template <typename Event, typename Write>
bool WriteIfType(const std::string& typeName, const std::string& payload, std::ostream& os, Write write) {
    // Compares against the full protobuf name, package included. The shared default instance
    // supplies it, so no event is constructed or parsed for the types that do not match.
    if (typeName != Event::default_instance().GetTypeName()) {
        return false;
    }
    Event event;
    (void)event.ParsePartialFromString(payload);
    write(os, event);
    // True means that the type was recognised, not that the payload was intact. Returning the
    // parse result instead would let the search run on after text had already been written.
    return true;
}

// Gives an overloaded operator<< a form that can be passed as the write argument: the overload set
// itself has no single type to deduce, but an instance of this template does.
template <typename Event>
void WriteWithOperator(std::ostream& os, const Event& event) {
    os << event;
}

// The || chain stops at the first type that matches, so at most one writer touches the stream and
// an unknown name falls through to false with nothing written. Supporting another event type takes
// one more link here.
bool WriteChannelDataEvent(const std::string& typeName, const std::string& payload, std::ostream& os) {
    using namespace qv::ch;
    return WriteIfType<Vec3ChannelDataEvent>(typeName, payload, os, WriteWithOperator<Vec3ChannelDataEvent>) ||
           WriteIfType<QuatChannelDataEvent>(typeName, payload, os, WriteWithOperator<QuatChannelDataEvent>) ||
           WriteIfType<TransformChannelDataEvent>(typeName, payload, os, WriteTransformEvent) ||
           WriteIfType<IndexedTransformChannelDataEvent>(typeName, payload, os,
                                                         WriteWithOperator<IndexedTransformChannelDataEvent>) ||
           WriteIfType<IntegerChannelDataEvent>(typeName, payload, os,
                                                [](std::ostream& out, const IntegerChannelDataEvent& event) {
                                                    // The bare number has no label, and an absent value
                                                    // gives empty text with a result of true. The
                                                    // timestamp below is written without such a check,
                                                    // so a missing one appears as its default.
                                                    if (event.has_value()) {
                                                        out << event.value();
                                                    }
                                                }) ||
           WriteIfType<TimestampChannelDataEvent>(
               typeName, payload, os,
               [](std::ostream& out, const TimestampChannelDataEvent& event) { out << event.timestamp().value(); }) ||
           WriteIfType<HeadTrackingStateDataEvent>(typeName, payload, os, WriteHeadTrackingState) ||
           WriteIfType<GraphicsContractChannelDataEvent>(typeName, payload, os, WriteGraphicsContract) ||
           WriteIfType<HandTrackingDataEvent>(typeName, payload, os, WriteHandTracking) ||
           WriteIfType<HandTrackingKeypoint>(typeName, payload, os, WriteWithOperator<HandTrackingKeypoint>) ||
           WriteIfType<HandTrackingKeypointDataEvent>(typeName, payload, os, WriteKeypoints) ||
           WriteIfType<ImageTargetResultDataEvent>(typeName, payload, os, WriteImageTargetResult) ||
           WriteIfType<SharedBufferChannelDataUpdatedEvent>(typeName, payload, os, WriteSharedBufferUpdate) ||
           WriteIfType<EyeTrackingStateDataEvent>(typeName, payload, os, WriteEyeTrackingState) ||
           WriteIfType<InputControllerDataEvent>(typeName, payload, os, WriteInputController) ||
           WriteIfType<PcfDataEvent>(typeName, payload, os, WritePcf) ||
           WriteIfType<ControllerSystemStateDataEvent>(typeName, payload, os, WriteControllerSystemState);
}

}  // namespace

namespace qv::math {

std::ostream& operator<<(std::ostream& os, const QVVec3f& v) {
    return os << '(' << v.x() << ", " << v.y() << ", " << v.z() << ')';
}

// The text puts w first, but the angles after the equals sign are in x, y, z order. Components are
// read without presence checks, so absent ones show their defaults.
std::ostream& operator<<(std::ostream& os, const QVQuaternionf& q) {
    os << '[' << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z() << "]=";
    WriteDegrees(os, q);
    return os;
}

// The "x" in the middle is a literal between position and size: x = 1, y = 2, w = 3, h = 4 gives
// "(1, 2 x 3, 4)".
std::ostream& operator<<(std::ostream& os, const QVRectf& r) {
    return os << '(' << r.x() << ", " << r.y() << " x " << r.w() << ", " << r.h() << ')';
}

}  // namespace qv::math

namespace qv::sd {

std::ostream& operator<<(std::ostream& os, const QVCoordinateFrameUID& cfuid) {
    return os << "cfuid=[" << Word(cfuid, 0) << ", " << Word(cfuid, 1) << ']';
}

}  // namespace qv::sd

namespace qv::ch {

// Position and rotation are not checked for presence, so a keypoint without a transform prints the
// default values and looks the same as one that was sent with them.
std::ostream& operator<<(std::ostream& os, const HandTrackingKeypoint& keypoint) {
    return os << "(index=" << keypoint.index() << ", position=" << keypoint.transform().position()
              << ", rotation=" << keypoint.transform().rotation() << ')';
}

std::ostream& operator<<(std::ostream& os, const TransformChannelDataEvent& event) {
    const qv::math::QVTransform& transform = event.transform();
    if (transform.has_position()) {
        os << "pos=" << transform.position() << ',';
    } else {
        os << "(no pos),";
    }
    if (transform.has_rotation()) {
        // Spelled out rather than streamed as a quaternion because the pose format joins the
        // angles with "~" where the quaternion operator writes "=".
        const qv::math::QVQuaternionf& q = transform.rotation();
        os << "rot=[" << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z() << "]~";
        WriteDegrees(os, q);
    } else {
        os << "(no rot)";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const IndexedTransformChannelDataEvent& event) {
    if (event.has_transform()) {
        os << event.transform();
    }
    // The comma belongs to the frame id, not to the pose, so an event without a transform starts
    // with ", cfuid=[".
    if (event.has_cfuid()) {
        os << ", " << event.cfuid();
    }
    return os;
}

// Copies into the math message so that the event shares its format. The copy sets all three
// components, so absent ones print as their defaults.
std::ostream& operator<<(std::ostream& os, const Vec3ChannelDataEvent& event) {
    qv::math::QVVec3f v;
    ProtoUtilsDetail::ConvertTo(event, &v);
    return os << v;
}

std::ostream& operator<<(std::ostream& os, const QuatChannelDataEvent& event) {
    qv::math::QVQuaternionf q;
    ProtoUtilsDetail::ConvertTo(event, &q);
    return os << q;
}

}  // namespace qv::ch

namespace ProtoUtils {

bool ChannelDataEventToString(const std::string& typeName, const std::string& payload, std::string* out) {
    // A null output ends the process here, before any parsing.
    CHECK(out != nullptr);
    // A new stream per call gives the default number format the text relies on, and confines the
    // precision change made for hand tracking to this one event.
    std::ostringstream os;
    if (!WriteChannelDataEvent(typeName, payload, os)) {
        return false;
    }
    *out = os.str();
    return true;
}

}  // namespace ProtoUtils
