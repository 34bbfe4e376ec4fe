/*
 * Binds each request type to a handler and answers it from the input-controller device. A handler
 * reads its request, calls the object behind GetDevice() and writes the outcome into the reply, so
 * the device must be attached before requests arrive. Positions and orientations go through the
 * controller's TransformDispatcher, the rest straight to the device. Most setters answer with a
 * success flag, while getters answer with a value alone. Button requests take an extra step
 * through the unknown fields, and setting a touch is split into begin, move and end calls.
 */
#include "sparsedevices/inputsparsedevice/InputCommandHandler.h"

#include <climits>
#include <cmath>
#include <memory>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/TransformDispatcher.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/inputsparsedevice/InputSparseDevice.h"

namespace {

// The last value of a varint field that parsing kept among the unknown fields: an enum number outside its enum.
std::optional<int64_t> UnknownVarint(const std::string& unknown, int field) {
    using google::protobuf::internal::WireFormatLite;
    // The stream reads the string's bytes in place, so the string must outlive it; here the
    // caller's message holds it.
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(unknown.data()),
                                                 static_cast<int>(unknown.size()));
    // Later occurrences overwrite earlier ones, as protobuf does for a field that is not repeated.
    std::optional<int64_t> found;
    // ReadTag gives 0 at the end of the data and also for an invalid tag, so both end the loop
    // with whatever was found so far.
    while (const uint32_t tag = input.ReadTag()) {
        // A tag packs the field number and the wire type: field 2 as a varint is 2 * 8 + 0 = 16.
        // Fields that do not match must be skipped whole, or their payload would be read as tags.
        if (WireFormatLite::GetTagFieldNumber(tag) == field &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
            uint64_t value = 0;
            if (!input.ReadVarint64(&value)) {
                break;
            }
            // Protobuf sends a negative enum number as a sign-extended 64-bit varint, so this cast
            // restores it: 2^64 - 1 becomes -1.
            found = static_cast<int64_t>(value);
        } else if (!WireFormatLite::SkipField(&input, tag)) {
            break;
        }
    }
    return found;
}

// The button a request names. A number outside the button enumeration does not set the field; it is taken from
// the unknown fields as it was sent, so that the device refuses it instead of acting on button 0. A request
// without a button names button 0.
template <class Request>
int32_t ButtonOf(const Request& request) {
    // A number the enumeration knows wins, even when the same message also carries one it does not
    // know.
    if (request.has_button()) {
        return request.button();
    }
    const std::optional<int64_t> sent = UnknownVarint(request.unknown_fields(), Request::kButtonFieldNumber);
    if (!sent) {
        return 0;
    }
    // A plain narrowing could turn a huge number into a real button: 4294967296 would become 0.
    // Numbers outside the int32 range therefore become -1, while one such as 99 passes unchanged.
    return *sent >= INT32_MIN && *sent <= INT32_MAX ? static_cast<int32_t>(*sent) : -1;
}

// The struct is value-initialised before the conversion, so a field that the conversion leaves
// untouched still has a defined value.
TouchpadGestureData GestureFrom(const qv::sd::QVInputControllerTouchpadGesture& message) {
    TouchpadGestureData gesture{};
    ProtoUtils::ConvertTo(message, &gesture);
    return gesture;
}

}  // namespace

void InputCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = InputCommandHandler;
    using namespace qv::sd::input;
    // Undecoded entries take a handler that receives the AMessage and returns a bool; Lenient
    // entries take one that receives a decoded request and fills a reply. A new request needs a
    // line here as well as its method, with the signature that matches its kind.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<qv::sd::QVInputStartControllerFeedbackPatternLED>(&H::OnStartHapticsLED);
    on.Undecoded<qv::sd::QVInputStartControllerFeedbackPatternEffectLED>(&H::OnStartHapticsEffectLED);
    on.Undecoded<qv::sd::QVInputStartControllerFeedbackPatternVibe>(&H::OnStartHapticsBody);
    on.Lenient<SetPosition>(&H::OnSetPosition);
    on.Lenient<GetPosition>(&H::OnGetPosition);
    on.Lenient<SetOrientation>(&H::OnSetOrientation);
    on.Lenient<GetOrientation>(&H::OnGetOrientation);
    on.Lenient<SetConnected>(&H::OnSetConnected);
    on.Lenient<GetConnected>(&H::OnGetConnected);
    on.Lenient<SetButtonPressed>(&H::OnSetButtonPressed);
    on.Lenient<GetButtonPressed>(&H::OnGetButtonPressed);
    on.Lenient<SetTrigger>(&H::OnSetTrigger);
    on.Lenient<GetTrigger>(&H::OnGetTrigger);
    on.Lenient<SetTouchPosAndForce>(&H::OnSetTouchPosAndForce);
    on.Lenient<GetTouchPosAndForce>(&H::OnGetTouchPosAndForce);
    on.Lenient<StartTouchpadGesture>(&H::OnStartTouchpadGesture);
    on.Lenient<ContinueTouchpadGesture>(&H::OnContinueTouchpadGesture);
    on.Lenient<EndTouchpadGesture>(&H::OnEndTouchpadGesture);
    on.Lenient<GetTouchpadGestureTypeActive>(&H::OnGetTouchpadGestureTypeActive);
    on.Lenient<GetTouchpadGesture>(&H::OnGetTouchpadGesture);
    on.Lenient<GetActiveTouchpadGestureType>(&H::OnGetActiveTouchpadGestureType);
    on.Lenient<SetType>(&H::OnSetType);
    on.Lenient<GetType>(&H::OnGetType);
    on.Lenient<SetDof>(&H::OnSetDof);
    on.Lenient<GetDof>(&H::OnGetDof);
    on.Lenient<ResetInputController>(&H::OnResetInputController);
}

// This handler and the next two return the result of NotImplemented and leave the message unread,
// so an override that supports a pattern has to decode the message itself.
bool InputCommandHandler::OnStartHapticsLED(const AMessage& /*request*/) {
    return NotImplemented("OnStartHapticsLED");
}

bool InputCommandHandler::OnStartHapticsEffectLED(const AMessage& /*request*/) {
    return NotImplemented("OnStartHapticsEffectLED");
}

bool InputCommandHandler::OnStartHapticsBody(const AMessage& /*request*/) {
    return NotImplemented("OnStartHapticsBody");
}

// success reports that the controller exists: a pose the dispatcher refuses (a NaN) still answers true.
void InputCommandHandler::OnSetPosition(const qv::sd::input::SetPosition& request,
                                        qv::sd::input::SetPosition_Reply& reply) {
    // The shared pointer is held for the whole handler, which keeps the dispatcher alive while it
    // is used.
    std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher(request.controller_id());
    if (dispatcher) {
        glm::vec3 position;
        ProtoUtils::ConvertTo(request.position(), &position);
        dispatcher->SetPosition(position);
    }
    reply.set_success(static_cast<bool>(dispatcher));
}

void InputCommandHandler::OnGetPosition(const qv::sd::input::GetPosition& request,
                                        qv::sd::input::GetPosition_Reply& reply) {
    // The reply has no success flag, so a controller without a dispatcher reads as the origin and
    // cannot be told from one that really is there.
    glm::vec3 position(0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher =
            GetDevice()->GetTransformDispatcher(request.controller_id())) {
        position = dispatcher->GetPosition();
    }
    ProtoUtils::ConvertTo(position, reply.mutable_position());
}

void InputCommandHandler::OnSetOrientation(const qv::sd::input::SetOrientation& request,
                                           qv::sd::input::SetOrientation_Reply& reply) {
    std::shared_ptr<TransformDispatcher> dispatcher = GetDevice()->GetTransformDispatcher(request.controller_id());
    if (dispatcher) {
        glm::quat orientation;
        ProtoUtils::ConvertTo(request.orientation(), &orientation);
        dispatcher->SetOrientation(orientation);
    }
    // As for the position, the answer depends only on whether the dispatcher exists; nothing that
    // SetOrientation does can change it.
    reply.set_success(static_cast<bool>(dispatcher));
}

void InputCommandHandler::OnGetOrientation(const qv::sd::input::GetOrientation& request,
                                           qv::sd::input::GetOrientation_Reply& reply) {
    // This glm constructor takes w first, so the values form the identity. A controller without a
    // dispatcher thus reports a valid rotation instead of a zero quaternion.
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher =
            GetDevice()->GetTransformDispatcher(request.controller_id())) {
        orientation = dispatcher->GetOrientation();
    }
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
}

void InputCommandHandler::OnSetConnected(const qv::sd::input::SetConnected& request,
                                         qv::sd::input::SetConnected_Reply& reply) {
    reply.set_success(GetDevice()->SetInputControllerConnected(request.controller_id(), request.connected()));
}

void InputCommandHandler::OnGetConnected(const qv::sd::input::GetConnected& request,
                                         qv::sd::input::GetConnected_Reply& reply) {
    reply.set_connected(GetDevice()->GetInputControllerConnected(request.controller_id()));
}

void InputCommandHandler::OnSetButtonPressed(const qv::sd::input::SetButtonPressed& request,
                                             qv::sd::input::SetButtonPressed_Reply& reply) {
    const uint32_t controller = request.controller_id();
    const int32_t button = ButtonOf(request);
    // One request type serves both edges: pressed chooses between press and release, and the
    // device's own verdict becomes the answer.
    reply.set_success(request.pressed() ? GetDevice()->PressButton(controller, button)
                                        : GetDevice()->ReleaseButton(controller, button));
}

void InputCommandHandler::OnGetButtonPressed(const qv::sd::input::GetButtonPressed& request,
                                             qv::sd::input::GetButtonPressed_Reply& reply) {
    // Uses the same button lookup as the setter, so a number outside the enumeration is asked
    // about as sent and not as button 0.
    reply.set_pressed(GetDevice()->GetButtonPressed(request.controller_id(), ButtonOf(request)));
}

void InputCommandHandler::OnSetTrigger(const qv::sd::input::SetTrigger& request,
                                       qv::sd::input::SetTrigger_Reply& reply) {
    // The value is passed on as sent and the device does the clamping, so a trigger set to 1.5
    // reads back as 1.
    reply.set_success(GetDevice()->SetInputControllerTrigger(request.controller_id(), request.trigger_normalized()));
}

void InputCommandHandler::OnGetTrigger(const qv::sd::input::GetTrigger& request,
                                       qv::sd::input::GetTrigger_Reply& reply) {
    reply.set_trigger_normalized(GetDevice()->GetInputControllerTrigger(request.controller_id()));
}

// A touch that gets force begins, one that keeps it moves, and a request without force ends it: at the place where it
// already is, or after a move to the new place (which first begins a touch that had no force). Comparisons are exact,
// against the stored (clamped) values.
void InputCommandHandler::OnSetTouchPosAndForce(const qv::sd::input::SetTouchPosAndForce& request,
                                                qv::sd::input::SetTouchPosAndForce_Reply& reply) {
    const uint32_t controller = request.controller_id();
    const uint32_t touch = request.touch_index();
    const float x = request.touch_pos_and_force().x();
    const float y = request.touch_pos_and_force().y();
    // The z component carries the force. A NaN here would compare unequal to 0 and be taken for a
    // touch with force.
    const float force = request.touch_pos_and_force().z();
    // A NaN is refused before any step, so that no part of the sequence runs; the device clamps infinities.
    if (std::isnan(x) || std::isnan(y) || std::isnan(force)) {
        QV_LOG_WARNING_LIMITED("Refused touch (%f, %f, %f) for touch %u of controller %u", static_cast<double>(x),
                               static_cast<double>(y), static_cast<double>(force), touch, controller);
        reply.set_success(false);
        return;
    }
    // Taken once, before any step, and not refreshed afterwards: every choice below rests on the
    // touch as it was when the request arrived.
    const glm::vec3 current = GetDevice()->GetInputControllerTouch(controller, touch);
    bool success = true;
    if (force == 0.0f) {
        // With (0.2, 0.3, 1) stored, a request for (0.2, 0.3, 0) only ends the touch. A coordinate
        // that the device clamped when storing it no longer equals the value sent, so repeating
        // that value takes the longer path.
        if (x == current.x && y == current.y) {
            success = GetDevice()->EndTouch(controller, touch);
        } else {
            // From a stored (0, 0, 0), a request for (0.5, 0, 0) runs begin, move and end, all
            // without force. With force already stored, the begin is left out.
            if (current.z == 0.0f) {
                success = GetDevice()->BeginTouch(controller, touch, x, y, force) && success;
            }
            // The call stands before success so that it runs even after an earlier step failed.
            // With the operands swapped, a failed begin would short-circuit the move and the end.
            success = GetDevice()->MoveTouch(controller, touch, x, y, force) && success;
            success = GetDevice()->EndTouch(controller, touch) && success;
        }
    } else if (current.z == 0.0f) {
        // Stored force 0 and requested 0.5 begins a touch; stored 0.5 and requested 0.8 moves it.
        // Any force other than 0 counts, including a negative one.
        success = GetDevice()->BeginTouch(controller, touch, x, y, force);
    } else {
        success = GetDevice()->MoveTouch(controller, touch, x, y, force);
    }
    // In the sequence of several steps one refusal makes the answer false, although the other
    // steps may have taken effect.
    reply.set_success(success);
}

void InputCommandHandler::OnGetTouchPosAndForce(const qv::sd::input::GetTouchPosAndForce& request,
                                                qv::sd::input::GetTouchPosAndForce_Reply& reply) {
    // The reply has the same layout as the set request: x and y are the position and z is the
    // force.
    const glm::vec3 touch = GetDevice()->GetInputControllerTouch(request.controller_id(), request.touch_index());
    ProtoUtils::ConvertTo(touch, reply.mutable_touch_pos_and_force());
}

void InputCommandHandler::OnStartTouchpadGesture(const qv::sd::input::StartTouchpadGesture& request,
                                                 qv::sd::input::StartTouchpadGesture_Reply& reply) {
    // Start, continue and end differ only in the device call. No order is checked here, so whether
    // a continue without a start is accepted is for the device to decide.
    reply.set_success(
        GetDevice()->StartTouchpadGesture(request.controller_id(), GestureFrom(request.touchpad_gesture())));
}

void InputCommandHandler::OnContinueTouchpadGesture(const qv::sd::input::ContinueTouchpadGesture& request,
                                                    qv::sd::input::ContinueTouchpadGesture_Reply& reply) {
    reply.set_success(
        GetDevice()->ContinueTouchpadGesture(request.controller_id(), GestureFrom(request.touchpad_gesture())));
}

void InputCommandHandler::OnEndTouchpadGesture(const qv::sd::input::EndTouchpadGesture& request,
                                               qv::sd::input::EndTouchpadGesture_Reply& reply) {
    reply.set_success(
        GetDevice()->EndTouchpadGesture(request.controller_id(), GestureFrom(request.touchpad_gesture())));
}

void InputCommandHandler::OnGetTouchpadGesture(const qv::sd::input::GetTouchpadGesture& request,
                                               qv::sd::input::GetTouchpadGesture_Reply& reply) {
    // The conversion writes straight into the reply's own submessage, which
    // mutable_touchpad_gesture creates when it is not there yet.
    ProtoUtils::ConvertTo(GetDevice()->GetTouchpadGesture(request.controller_id()), reply.mutable_touchpad_gesture());
}

void InputCommandHandler::OnGetTouchpadGestureTypeActive(const qv::sd::input::GetTouchpadGestureTypeActive& request,
                                                         qv::sd::input::GetTouchpadGestureTypeActive_Reply& reply) {
    // Asks about one given gesture type, whereas the next handler returns the type itself.
    reply.set_active(GetDevice()->GetTouchpadGestureTypeActive(request.controller_id(), request.gesture_type()));
}

// The device stores only gesture types, controller types and degrees of freedom of their enumerations.
void InputCommandHandler::OnGetActiveTouchpadGestureType(const qv::sd::input::GetActiveTouchpadGestureType& request,
                                                         qv::sd::input::GetActiveTouchpadGestureType_Reply& reply) {
    // The device hands back a plain number, and the cast does not check it. Should the device ever
    // store other numbers, this reply and those for type and degrees of freedom would need a check
    // first.
    reply.set_gesture_type(static_cast<qv::sd::QVInputControllerTouchpadGestureType>(
        GetDevice()->GetInputControllerActiveTouchpadGestureType(request.controller_id())));
}

void InputCommandHandler::OnSetType(const qv::sd::input::SetType& request, qv::sd::input::SetType_Reply& reply) {
    // The handler does not judge the type; a refusal by the device comes back as success = false.
    reply.set_success(GetDevice()->SetType(request.controller_id(), request.type()));
}

void InputCommandHandler::OnGetType(const qv::sd::input::GetType& request, qv::sd::input::GetType_Reply& reply) {
    reply.set_type(static_cast<qv::sd::QVInputControllerType>(GetDevice()->GetType(request.controller_id())));
}

void InputCommandHandler::OnSetDof(const qv::sd::input::SetDof& request, qv::sd::input::SetDof_Reply& reply) {
    reply.set_success(GetDevice()->SetDof(request.controller_id(), request.dof()));
}

void InputCommandHandler::OnGetDof(const qv::sd::input::GetDof& request, qv::sd::input::GetDof_Reply& reply) {
    // Relies on the same guarantee as the gesture type: the stored number belongs to the
    // enumeration.
    reply.set_dof(static_cast<qv::sd::QVInputControllerDof>(GetDevice()->GetDof(request.controller_id())));
}

void InputCommandHandler::OnResetInputController(const qv::sd::input::ResetInputController& request,
                                                 qv::sd::input::ResetInputController_Reply& /*reply*/) {
    // The device call yields nothing to report, so the reply stays empty. It confirms that the
    // reset was requested, not that it has been carried out, since the device announces the reset
    // in its next pass.
    GetDevice()->ResetInputController(request.controller_id());
}
