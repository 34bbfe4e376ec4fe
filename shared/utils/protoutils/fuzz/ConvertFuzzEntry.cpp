/*
 * Feeds one byte string through one group of message conversions. FuzzConversions splits off a
 * selector byte and a bending value, keeps the rest as payload and calls the chosen entry of
 * kTargets. A target parses that payload as one or more message types, converts them to plain
 * records or glm values, and in places overwrites members with the bending value before converting
 * back. Consume and Print then read the results. Nothing is compared with an expected value, so a
 * problem shows only as a crash, a failed fatal check or a sanitizer report.
 */
#include "shared/utils/protoutils/fuzz/ConvertFuzzEntry.h"

#include <array>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "channels.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "properties.pb.h"
#include "raycast.pb.h"
#include "shared/utils/protoutils/ProtoText.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

// The targets only read it, so one payload can be parsed several times as different message types.
struct FuzzInput {
    int32_t bend;         // bends counts and enum members of the plain records
    std::string payload;  // the received message's bytes
};

// Parses like a lenient receiver: whatever was read is used, missing required fields read as defaults.
template <typename Message>
Message Parse(const FuzzInput& input) {
    Message message;
    (void)message.ParsePartialFromString(input.payload);
    return message;
}

// Serializes and prints, so that everything the conversion wrote is read once.
template <typename Message>
void Consume(const Message& message) {
    // The partial variant skips the check for required fields, which a message built from a
    // damaged payload may lack. The volatile store keeps the compiler from dropping the result.
    volatile size_t sink = message.SerializePartialAsString().size();
    (void)sink;
}

template <typename Message>
void Print(const Message& message) {
    std::ostringstream os;
    os << message;
    volatile size_t sink = os.str().size();
    (void)sink;
}

// Round trip of a message through its plain record; `bend` may change the record before it goes back.
template <typename Message, typename Record>
void RoundTrip(const FuzzInput& input, const std::function<void(Record&, int32_t)>& bend = nullptr) {
    const Message received = Parse<Message>(input);
    // Zero-filled because the records have no default member values: a member the conversion
    // leaves alone would otherwise be read uninitialized on the way back.
    Record record{};
    ProtoUtils::ConvertTo(received, &record);
    // The default is an empty std::function, and calling one throws std::bad_function_call.
    if (bend) {
        bend(record, input.bend);
    }
    Message sent;
    ProtoUtils::ConvertTo(record, &sent);
    Consume(sent);
}

void FuzzMath(const FuzzInput& input) {
    const auto vec = Parse<qv::math::QVVec3f>(input);
    glm::vec3 v;
    ProtoUtils::ConvertTo(vec, &v);
    Print(vec);
    RoundTrip<qv::math::QVVec3f, SdkVec3f>(input);

    const auto quat = Parse<qv::math::QVQuaternionf>(input);
    glm::quat q;
    ProtoUtils::ConvertTo(quat, &q);
    // The payload can hold any float bits, so the quaternion may be zero, NaN or far from unit
    // length when the angles are extracted.
    volatile float angle = QuaternionToEulerAngles(q).y;
    (void)angle;
    Print(quat);
    RoundTrip<qv::math::QVQuaternionf, SdkQuaternionf>(input);
}

void FuzzTransformAndRect(const FuzzInput& input) {
    RoundTrip<qv::math::QVTransform, SdkTransform>(input);
    const auto rect = Parse<qv::math::QVRectf>(input);
    Print(rect);
    qv::math::QVRectf sent;
    // Only the direction from record to message is run for rectangles, so the record is filled by
    // hand from the parsed fields.
    ProtoUtils::ConvertTo(SdkRectf{rect.x(), rect.y(), rect.w(), rect.h()}, &sent);
    Consume(sent);
}

void FuzzMatrix(const FuzzInput& input) {
    const auto matrix = Parse<qv::math::QVMat4f>(input);
    glm::mat4 m;
    ProtoUtils::ConvertTo(matrix, &m);
    RoundTrip<qv::math::QVMat4f, SdkMat4f>(input);
}

void FuzzCoordinateFrame(const FuzzInput& input) {
    Print(Parse<qv::sd::QVCoordinateFrameUID>(input));
    RoundTrip<qv::sd::QVCoordinateFrameUID, SdkCoordinateFrameUID>(input);
}

void FuzzVectorEvents(const FuzzInput& input) {
    qv::math::QVQuaternionf q;
    ProtoUtils::ConvertTo(Parse<qv::ch::QuatChannelDataEvent>(input), &q);
    Print(Parse<qv::ch::QuatChannelDataEvent>(input));
    qv::math::QVVec3f v;
    ProtoUtils::ConvertTo(Parse<qv::ch::Vec3ChannelDataEvent>(input), &v);
    Print(Parse<qv::ch::Vec3ChannelDataEvent>(input));
    Consume(q);
    Consume(v);
}

// Two messages fill one record: the controller event gives the input members and the transform
// event the pose. Both are parsed from the same bytes, and the record is then split into two
// messages again.
void FuzzInputController(const FuzzInput& input) {
    SdkInputControllerState state{};
    ProtoUtils::ConvertTo(Parse<qv::ch::InputControllerDataEvent>(input), &state);
    const auto poseEvent = Parse<qv::ch::TransformChannelDataEvent>(input);
    ProtoUtils::ConvertTo(poseEvent, &state);
    Print(poseEvent);
    // Members a device sets itself may hold any value by the time they are published.
    state.type = input.bend;
    // The shifts give each member a different part of the value. A bend of 0x01020304 makes dof
    // 0x010203, the gesture state 0x0102 and the gesture type 1, while the direction gets the
    // complement, 0xFEFDFCFB. Nothing is masked, so most bends put several members outside their
    // enum ranges at once.
    state.dof = input.bend >> 8;
    state.touchpad_gesture_state = input.bend >> 16;
    state.touchpad_gesture.type = input.bend >> 24;
    state.touchpad_gesture.direction = ~input.bend;
    qv::ch::InputControllerDataEvent event;
    qv::ch::TransformChannelDataEvent pose;
    ProtoUtils::ConvertTo(state, &event, &pose, static_cast<uint32_t>(input.bend));
    Consume(event);
    Consume(pose);
}

void FuzzControllerSystem(const FuzzInput& input) {
    RoundTrip<qv::sd::QVControllerSystemState, SdkControllerSystemState>(
        input, [](SdkControllerSystemState& state, int32_t bend) {
            state.accuracy = bend;
            // These are the last entries of both fixed arrays, so the write stays in bounds
            // whatever the message held. The shift lets a valid mode meet an invalid accuracy: a
            // bend of 0x20 gives mode 2 and accuracy 32.
            state.controller_state[1].stream[2].mode = bend >> 4;
        });
    RoundTrip<qv::sd::QVInputControllerTouchpadGesture, SdkTouchpadGesture>(input);
}

void FuzzKeyboard(const FuzzInput& input) {
    KeyboardEvent event;
    ProtoUtils::ConvertTo(Parse<qv::ch::KeyboardDataEvent>(input), &event);
    qv::ch::KeyboardDataEvent sent;
    ProtoUtils::ConvertTo(event, &sent);
    // The message is not cleared between the conversions, so this one and the next write over
    // fields that an earlier event left. A bend of -1 gives key code -1, pressed, with all
    // modifier bits set.
    ProtoUtils::ConvertTo(KeyboardEvent(input.bend, input.bend < 0, static_cast<uint32_t>(input.bend)), &sent);
    ProtoUtils::ConvertTo(KeyboardEvent(static_cast<uint32_t>(input.bend)), &sent);
    Consume(sent);
}

void FuzzHandTracking(const FuzzInput& input) {
    // Only the right hand is bent; the left one goes back with what the payload gave it.
    RoundTrip<qv::sd::QVHandTrackingData, SdkHandTrackingData>(
        input, [](SdkHandTrackingData& data, int32_t bend) { data.right_hand_state.keypose = bend; });
    RoundTrip<qv::sd::QVHandTrackingHandState, SdkHandTrackingHandState>(input);
    SdkHandTrackingConfiguration configuration{};
    ProtoUtils::ConvertTo(Parse<qv::sd::QVHandTrackingConfiguration>(input), &configuration);
}

void FuzzConfigurationSetting(const FuzzInput& input) {
    const auto variant = Parse<qv::cfg::Variant>(input);
    glm::quat q;
    ProtoUtils::ConvertTo(variant, &q);
    glm::vec3 v3;
    ProtoUtils::ConvertTo(variant, &v3);
    glm::vec4 v4;
    ProtoUtils::ConvertTo(variant, &v4);

    // SdkSurfaceFormat has a fixed int32_t underlying type, so the cast can carry any bend into
    // the check, including values that name no format.
    qv::sd::SurfaceFormat format = qv::sd::SurfaceFormat_None;
    (void)ProtoUtils::ConvertToChecked(static_cast<SdkSurfaceFormat>(input.bend), &format);
    SdkSurfaceFormat api = SdkSurfaceFormat_None;
    (void)ProtoUtils::ConvertToChecked(static_cast<qv::sd::SurfaceFormat>(input.bend), &api);
}

void FuzzGraphics(const FuzzInput& input) {
    RoundTrip<qv::sd::ClipExtentsInfoArray, SdkClipExtentsInfoArray>(
        input, [](SdkClipExtentsInfoArray& array, int32_t bend) {
            // An even bend keeps the count that came from the message. An odd one replaces it: 1
            // still fits the two entries of virtual_camera_extents, while 3 or -1 (4294967295 once
            // unsigned) claims more cameras than the array holds.
            if (bend & 1) {
                array.num_virtual_cameras = static_cast<uint32_t>(bend);
            }
        });
    RoundTrip<qv::sd::ClipExtentsInfo, SdkClipExtentsInfo>(input);
    RoundTrip<qv::sd::FrameParams, SdkFrameParams>(input);
}

void FuzzEnvironment(const FuzzInput& input) {
    RoundTrip<qv::sd::QVMeshingExtents, SdkMeshingExtents>(input);
    RoundTrip<qv::sd::QVPlanesQueryBegin, SdkPlanesQuery>(input);
    RoundTrip<qv::sd::QVRaycastQuery, SdkRaycastQuery>(input);
    RoundTrip<qv::sd::QVRaycastResult, SdkRaycastResult>(input, [](SdkRaycastResult& result, int32_t bend) {
        // Of the odd values only -1 and 1 are valid states; an even bend keeps the state from the
        // message.
        if (bend & 1) {
            result.state = bend;
        }
    });
    RoundTrip<qv::sd::QVImageTrackerSettings, SdkImageTrackerSettings>(input);
}

void FuzzImageTargetAndIdentity(const FuzzInput& input) {
    uint32_t status = 0;
    ProtoUtils::ConvertTo(Parse<qv::sd::QVImageTrackerTargetResult>(input), &status);
    qv::sd::QVImageTrackerTargetResult result;
    ProtoUtils::ConvertTo(static_cast<SdkImageTrackerTargetStatus>(status), &result);
    ProtoUtils::ConvertTo(SdkImageTrackerTargetStatus{input.bend}, &result);
    Consume(result);

    // Must stay a named local: target.name points into this message, and the attribute below still
    // reads it.
    const auto settings = Parse<qv::sd::QVImageTrackerTargetSettings>(input);
    SdkImageTrackerTargetSettings target{};
    ProtoUtils::ConvertTo(settings, &target);
    // The two low bits choose which strings are null: 0 both, 1 the value, 2 the name, 3 neither.
    // The key takes the whole bend and so is often outside 0..7.
    const SdkIdentityAttribute attribute{input.bend, (input.bend & 1) ? target.name : nullptr,
                                         (input.bend & 2) ? target.name : nullptr, true, false};
    qv::sd::QVIdentityAttribute sent;
    ProtoUtils::ConvertTo(attribute, &sent);
    Consume(sent);
}

void FuzzChannelEventText(const FuzzInput& input) {
    // The size is written out, so removing a name without lowering it would leave a null entry at
    // the end. The last name stands for a type that does not exist.
    static const std::array<const char*, 19> typeNames = {
        "qv.ch.Vec3ChannelDataEvent",
        "qv.ch.QuatChannelDataEvent",
        "qv.ch.TransformChannelDataEvent",
        "qv.ch.IndexedTransformChannelDataEvent",
        "qv.ch.IntegerChannelDataEvent",
        "qv.ch.TimestampChannelDataEvent",
        "qv.ch.HeadTrackingStateDataEvent",
        "qv.ch.GraphicsContractChannelDataEvent",
        "qv.ch.HandTrackingDataEvent",
        "qv.ch.HandTrackingKeypoint",
        "qv.ch.HandTrackingKeypointDataEvent",
        "qv.ch.ImageTargetResultDataEvent",
        "qv.ch.SharedBufferChannelDataUpdatedEvent",
        "qv.ch.EyeTrackingStateDataEvent",
        "qv.ch.InputControllerDataEvent",
        "qv.ch.PcfDataEvent",
        "qv.ch.ControllerSystemStateDataEvent",
        "qv.ch.KeyboardDataEvent",
        "no.such.Event",
    };
    // The index depends on the 32 bits taken as unsigned: 18 picks the unknown name, 19 wraps to
    // the first entry, and -1 gives 5.
    const size_t index = static_cast<uint32_t>(input.bend) % typeNames.size();
    std::string text;
    (void)ProtoUtils::ChannelDataEventToString(typeNames[index], input.payload, &text);
}

using Target = void (*)(const FuzzInput&);

// The position in this table is part of the input format, because byte 0 selects by index.
// Reordering makes existing seeds run other targets, and a new entry also changes the modulo: byte
// 14 selects FuzzMath with the present 14 entries but would select a fifteenth. SeedCorpusTest
// expects a seed for each entry.
constexpr Target kTargets[] = {
    FuzzMath,
    FuzzTransformAndRect,
    FuzzMatrix,
    FuzzCoordinateFrame,
    FuzzVectorEvents,
    FuzzInputController,
    FuzzControllerSystem,
    FuzzKeyboard,
    FuzzHandTracking,
    FuzzConfigurationSetting,
    FuzzGraphics,
    FuzzEnvironment,
    FuzzImageTargetAndIdentity,
    FuzzChannelEventText,
};

}  // namespace

// The level is set on the logger's shared instance, so it applies beyond the conversions in the
// same process.
void InitConversionFuzzing() {
    Logger::Instance().SetLevel(kLogLevelFatal);
}

int ConversionFuzzTargetCount() {
    return static_cast<int>(std::size(kTargets));
}

int FuzzConversions(const uint8_t* data, size_t size) {
    // Shorter inputs lack the full header and are skipped, also with 0. Exactly five bytes are
    // enough: the payload is then empty and parses to a message with no fields set.
    if (size < 5) {
        return 0;
    }
    FuzzInput input;
    uint32_t bend = 0;
    // Copied with memcpy because data + 1 need not be aligned. The bytes 01 02 03 04 become
    // 0x04030201 on a little-endian machine.
    std::memcpy(&bend, data + 1, sizeof(bend));
    input.bend = static_cast<int32_t>(bend);
    input.payload.assign(reinterpret_cast<const char*>(data + 5), size - 5);
    kTargets[data[0] % std::size(kTargets)](input);
    return 0;
}
