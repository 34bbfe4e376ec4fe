// Input controller, controller system state, touchpad gesture and keyboard conversions.

#include <algorithm>
#include <chrono>

#include "channels.pb.h"
#include "input.pb.h"
#include "qvkeycodes.pb.h"
#include "shared/utils/protoutils/EnumCheck.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

using Controller = qv::sd::QVInputControllerState_Controller;

// Milliseconds on the monotonic clock, which wall-clock changes do not move. Its starting point is
// unspecified, so the values serve for differences and ordering, not for dates. The cast
// truncates: 1,999,999 ns gives 1.
uint64_t SteadyClockMilliseconds() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

// Shared by the system state's own accuracy and that of each controller, so both fall back to the
// same default, the one declared for QVControllerState.
qv::sd::QVControllerCalibAccuracy CheckedAccuracy(int32_t value) {
    return ProtoUtilsDetail::CheckedEnum(value, qv::sd::QVControllerCalibAccuracy_IsValid,
                                         qv::sd::QVControllerState::default_instance().accuracy(),
                                         "controller accuracy");
}

}  // namespace

namespace ProtoUtils {

// Splits one record into two events: buttons, touches, gesture and type go to `event`, position
// and orientation to `pose`. The controller id is set on `event` alone. The two touch lists are
// appended to, not cleared, so `event` must come in with empty lists; a reused one would grow with
// each call.
void ConvertTo(const SdkInputControllerState& from, qv::ch::InputControllerDataEvent* event,
               qv::ch::TransformChannelDataEvent* pose, uint32_t controllerId) {
    CHECK(event != nullptr);
    CHECK(pose != nullptr);
    qv::sd::QVInputControllerState* state = event->mutable_state();
    Controller* controller = state->mutable_controller();
    // The stamp is the moment of conversion, not of the input sample.
    state->set_timestamp_ms(SteadyClockMilliseconds());

    // The pose travels on the transform event only; the controller's position and orientation stay unset.
    ProtoUtilsDetail::ConvertTo(SdkTransform{from.orientation, from.position}, pose->mutable_transform());

    for (const SdkVec3f& touch : from.touch_pos_and_force) {
        ProtoUtilsDetail::ConvertTo(touch, controller->add_touch_pos_and_force());
    }
    controller->set_trigger_normalized(from.trigger_normalized);
    // button_state is indexed by the protobuf enum's numbers, so the record's array layout and
    // that enum have to change together.
    controller->set_button_state_move(from.button_state[qv::sd::QVInputControllerButton_Move]);
    controller->set_button_state_app(from.button_state[qv::sd::QVInputControllerButton_App]);
    controller->set_button_state_bumper(from.button_state[qv::sd::QVInputControllerButton_Bumper]);
    controller->set_button_state_home_tap(from.button_state[qv::sd::QVInputControllerButton_HomeTap]);
    // A touch is active while it has force; the record's own flags are not what is published.
    for (const SdkVec3f& touch : from.touch_pos_and_force) {
        // z is the force component: z = 0.2 gives true, z = 0 gives false. One flag is added per
        // touch, in the order of the touches above, so index i means the same touch in both lists.
        controller->add_is_touch_active(touch.z > 0.0f);
    }
    controller->set_is_connected(from.is_connected);
    ProtoUtilsDetail::ConvertTo(from.touchpad_gesture, controller->mutable_touchpad_gesture());

    // CheckedEnum needs a fallback for each enum below; taking them from the default instance
    // keeps them in step with the message definition.
    const Controller& defaults = Controller::default_instance();
    controller->set_touchpad_gesture_state(ProtoUtilsDetail::CheckedEnum(
        from.touchpad_gesture_state, qv::sd::QVInputControllerTouchpadGestureState_IsValid,
        defaults.touchpad_gesture_state(), "touchpad gesture state"));
    controller->set_type(ProtoUtilsDetail::CheckedEnum(from.type, qv::sd::QVInputControllerType_IsValid,
                                                       defaults.type(), "controller type"));
    controller->set_dof(ProtoUtilsDetail::CheckedEnum(from.dof, qv::sd::QVInputControllerDof_IsValid, defaults.dof(),
                                                      "controller dof"));
    controller->set_hardware_index(from.hardware_index);
    state->set_controller_id(controllerId);
}

}  // namespace ProtoUtils

namespace ProtoUtilsDetail {

// The pose is not filled here: it arrives on its own event and goes through the
// TransformChannelDataEvent overload below, so a complete record needs both calls. The event's
// timestamp and controller id are not copied. Touch slots and flags beyond those received keep
// their earlier values, so start from an initialized record.
void ConvertTo(const qv::ch::InputControllerDataEvent& from, SdkInputControllerState* to) {
    const Controller& controller = from.state().controller();

    // Peers may send any number of touches: never more than the record holds.
    const int touches = std::min<int>(controller.touch_pos_and_force_size(), kSdkControllerTouchCount);
    for (int i = 0; i < touches; ++i) {
        ConvertTo(controller.touch_pos_and_force(i), &to->touch_pos_and_force[i]);
    }
    to->trigger_normalized = controller.trigger_normalized();
    to->button_state[qv::sd::QVInputControllerButton_Move] = controller.button_state_move();
    to->button_state[qv::sd::QVInputControllerButton_App] = controller.button_state_app();
    to->button_state[qv::sd::QVInputControllerButton_Bumper] = controller.button_state_bumper();
    to->button_state[qv::sd::QVInputControllerButton_HomeTap] = controller.button_state_home_tap();
    // The flags have their own length, since a peer may send fewer flags than touches. They are
    // taken as sent, not worked out again from the force.
    const int flags = std::min<int>(controller.is_touch_active_size(), kSdkControllerTouchCount);
    for (int i = 0; i < flags; ++i) {
        to->is_touch_active[i] = controller.is_touch_active(i);
    }
    to->is_connected = controller.is_connected();
    ConvertTo(controller.touchpad_gesture(), &to->touchpad_gesture);
    to->touchpad_gesture_state = controller.touchpad_gesture_state();
    to->type = controller.type();
    to->dof = controller.dof();
    // For example, 258 (0x102) is stored as 2.
    to->hardware_index = static_cast<uint8_t>(controller.hardware_index());  // low 8 bits
}

// Writes position and orientation alone, so it can be applied before or after the controller data
// event.
void ConvertTo(const qv::ch::TransformChannelDataEvent& from, SdkInputControllerState* to) {
    ConvertTo(from.transform().position(), &to->position);
    ConvertTo(from.transform().rotation(), &to->orientation);
}

void ConvertTo(const SdkTouchpadGesture& from, qv::sd::QVInputControllerTouchpadGesture* to) {
    const auto& defaults = qv::sd::QVInputControllerTouchpadGesture::default_instance();
    ConvertTo(from.pos_and_force, to->mutable_pos_and_force());
    to->set_type(CheckedEnum(from.type, qv::sd::QVInputControllerTouchpadGestureType_IsValid, defaults.type(),
                             "touchpad gesture type"));
    to->set_direction(CheckedEnum(from.direction, qv::sd::QVInputControllerTouchpadGestureDirection_IsValid,
                                  defaults.direction(), "touchpad gesture direction"));
    to->set_speed(from.speed);
    to->set_distance(from.distance);
    to->set_finger_gap(from.finger_gap);
    to->set_radius(from.radius);
    to->set_angle(from.angle);
}

// Type and direction become plain numbers here and are not checked, unlike in the other direction.
void ConvertTo(const qv::sd::QVInputControllerTouchpadGesture& from, SdkTouchpadGesture* to) {
    ConvertTo(from.pos_and_force(), &to->pos_and_force);
    to->type = from.type();
    to->direction = from.direction();
    to->speed = from.speed();
    to->distance = from.distance();
    to->finger_gap = from.finger_gap();
    to->radius = from.radius();
    to->angle = from.angle();
}

void ConvertTo(const SdkControllerSystemState& from, qv::sd::QVControllerSystemState* to) {
    to->set_accuracy(CheckedAccuracy(from.accuracy));
    // Exactly two controllers of three streams each; Add() reuses the cleared entries.
    to->clear_controller_state();
    // The loops run over the record's fixed arrays, so unused controllers and streams are sent
    // too, with whatever the record holds for them.
    for (const SdkControllerState& controllerFrom : from.controller_state) {
        qv::sd::QVControllerState* controllerTo = to->add_controller_state();
        controllerTo->set_controller_id(controllerFrom.controller_id);
        controllerTo->set_accuracy(CheckedAccuracy(controllerFrom.accuracy));
        controllerTo->clear_stream();
        for (const SdkControllerStream& streamFrom : controllerFrom.stream) {
            qv::sd::QVControllerStream* streamTo = controllerTo->add_stream();
            streamTo->set_is_active(streamFrom.is_active);
            streamTo->set_mode(CheckedEnum(streamFrom.mode, qv::sd::QVControllerMode_IsValid,
                                           qv::sd::QVControllerStream::default_instance().mode(), "controller mode"));
        }
    }
}

// Slots past the received controllers or streams are not reset. If a peer sends one controller,
// controller_state[0] is written and the rest keep their earlier contents, so the caller should
// pass an initialized record.
void ConvertTo(const qv::sd::QVControllerSystemState& from, SdkControllerSystemState* to) {
    to->accuracy = from.accuracy();
    // Peers may send any number of controllers and streams: never more than the record holds.
    const int controllers = std::min<int>(from.controller_state_size(), kSdkControllerCount);
    for (int i = 0; i < controllers; ++i) {
        const qv::sd::QVControllerState& controllerFrom = from.controller_state(i);
        SdkControllerState& controllerTo = to->controller_state[i];
        controllerTo.controller_id = static_cast<uint8_t>(controllerFrom.controller_id());
        controllerTo.accuracy = controllerFrom.accuracy();
        const int streams = std::min<int>(controllerFrom.stream_size(), kSdkControllerStreamCount);
        for (int j = 0; j < streams; ++j) {
            controllerTo.stream[j].is_active = controllerFrom.stream(j).is_active();
            controllerTo.stream[j].mode = controllerFrom.stream(j).mode();
        }
    }
}

// The character code and key_up_down exclude each other in the message, so one event carries one
// of them. An event of another kind is logged and leaves the message unchanged, which the caller
// cannot see from the void return.
void ConvertTo(const KeyboardEvent& from, qv::ch::KeyboardDataEvent* to) {
    switch (from.GetKind()) {
        case KeyboardEvent::kKindCharacter:
            to->set_char_code(from.GetCharCode());  // clears a key_up_down member
            break;
        case KeyboardEvent::kKindKeyUpDown: {
            qv::ch::KeyboardDataEvent_KeyUpDownData* key = to->mutable_key_up_down();
            key->set_key_code(CheckedEnum(from.GetKeyCode(), qv::sd::QVKeyCode_IsValid,
                                          qv::ch::KeyboardDataEvent_KeyUpDownData::default_instance().key_code(),
                                          "key code"));
            key->set_pressed(from.GetPressed());
            key->set_modifiers(from.GetModifiers());
            break;
        }
        default:
            QV_LOG_ERROR("Encountered wrong event type");
            break;
    }
}

// The has_ tests tell which member is set, so a character code of 0 still counts as a character.
// With neither set, `to` keeps its earlier value and the error is just logged.
void ConvertTo(const qv::ch::KeyboardDataEvent& from, KeyboardEvent* to) {
    if (from.has_char_code()) {
        *to = KeyboardEvent(from.char_code());
    } else if (from.has_key_up_down()) {
        const qv::ch::KeyboardDataEvent_KeyUpDownData& key = from.key_up_down();
        *to = KeyboardEvent(key.key_code(), key.pressed(), key.modifiers());
    } else {
        QV_LOG_ERROR("Encountered wrong event type");
    }
}

}  // namespace ProtoUtilsDetail
