// Answers the requests of the input-controller device: the pose, connection, buttons, trigger, touches, touchpad
// gestures, type and degrees of freedom of either controller, and the controller reset. Every request is decoded
// leniently and acts on the controller its controller_id names; the three feedback-pattern requests are answered
// "not implemented" without being read.
#pragma once

#include "inputcommands.pb.h"
#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

// A forward declaration is enough here because messages are only passed by reference; the source
// file includes the full device class before calling it.
class AMessage;
class InputSparseDevice;

// Adds no data of its own: the device comes from the base class and everything else from the
// request, so no handler depends on what an earlier one left in this object.
class InputCommandHandler : public DeviceCommandHandler<InputSparseDevice> {
public:
    InputCommandHandler() = default;
    ~InputCommandHandler() override = default;

    // Declaring a handler below does not make it reachable; it also has to be bound in this
    // method. An override that leaves out the base version loses all the bindings made there.
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that a derived handler may replace a single request.
    virtual bool OnStartHapticsLED(const AMessage& request);
    // The raw handlers have no reply object, so the returned bool is their only result.
    virtual bool OnStartHapticsEffectLED(const AMessage& request);
    virtual bool OnStartHapticsBody(const AMessage& request);
    // Success means that the controller has a dispatcher, not that the pose was accepted.
    virtual void OnSetPosition(const qv::sd::input::SetPosition& request, qv::sd::input::SetPosition_Reply& reply);
    // Answers (0, 0, 0) when the controller has no dispatcher.
    virtual void OnGetPosition(const qv::sd::input::GetPosition& request, qv::sd::input::GetPosition_Reply& reply);
    virtual void OnSetOrientation(const qv::sd::input::SetOrientation& request,
                                  qv::sd::input::SetOrientation_Reply& reply);
    // Answers the identity rotation when the controller has no dispatcher.
    virtual void OnGetOrientation(const qv::sd::input::GetOrientation& request,
                                  qv::sd::input::GetOrientation_Reply& reply);
    virtual void OnSetConnected(const qv::sd::input::SetConnected& request, qv::sd::input::SetConnected_Reply& reply);
    virtual void OnGetConnected(const qv::sd::input::GetConnected& request, qv::sd::input::GetConnected_Reply& reply);
    // A button number outside the enumeration still reaches the device, and a request without any
    // button means button 0.
    virtual void OnSetButtonPressed(const qv::sd::input::SetButtonPressed& request,
                                    qv::sd::input::SetButtonPressed_Reply& reply);
    virtual void OnGetButtonPressed(const qv::sd::input::GetButtonPressed& request,
                                    qv::sd::input::GetButtonPressed_Reply& reply);
    virtual void OnSetTrigger(const qv::sd::input::SetTrigger& request, qv::sd::input::SetTrigger_Reply& reply);
    virtual void OnGetTrigger(const qv::sd::input::GetTrigger& request, qv::sd::input::GetTrigger_Reply& reply);
    // The force decides the course: 0 ends the touch, anything else begins or moves it. One
    // request can lead to up to three device calls, so an override replaces the whole sequence.
    virtual void OnSetTouchPosAndForce(const qv::sd::input::SetTouchPosAndForce& request,
                                       qv::sd::input::SetTouchPosAndForce_Reply& reply);
    virtual void OnGetTouchPosAndForce(const qv::sd::input::GetTouchPosAndForce& request,
                                       qv::sd::input::GetTouchPosAndForce_Reply& reply);
    virtual void OnStartTouchpadGesture(const qv::sd::input::StartTouchpadGesture& request,
                                        qv::sd::input::StartTouchpadGesture_Reply& reply);
    // Takes a complete gesture, as start and end do; nothing is carried over from the preceding
    // request.
    virtual void OnContinueTouchpadGesture(const qv::sd::input::ContinueTouchpadGesture& request,
                                           qv::sd::input::ContinueTouchpadGesture_Reply& reply);
    virtual void OnEndTouchpadGesture(const qv::sd::input::EndTouchpadGesture& request,
                                      qv::sd::input::EndTouchpadGesture_Reply& reply);
    virtual void OnGetTouchpadGesture(const qv::sd::input::GetTouchpadGesture& request,
                                      qv::sd::input::GetTouchpadGesture_Reply& reply);
    virtual void OnGetTouchpadGestureTypeActive(const qv::sd::input::GetTouchpadGestureTypeActive& request,
                                                qv::sd::input::GetTouchpadGestureTypeActive_Reply& reply);
    // The reply holds an enumeration value, so an override must supply a number that belongs to
    // it.
    virtual void OnGetActiveTouchpadGestureType(const qv::sd::input::GetActiveTouchpadGestureType& request,
                                                qv::sd::input::GetActiveTouchpadGestureType_Reply& reply);
    virtual void OnSetType(const qv::sd::input::SetType& request, qv::sd::input::SetType_Reply& reply);
    virtual void OnGetType(const qv::sd::input::GetType& request, qv::sd::input::GetType_Reply& reply);
    virtual void OnSetDof(const qv::sd::input::SetDof& request, qv::sd::input::SetDof_Reply& reply);
    virtual void OnGetDof(const qv::sd::input::GetDof& request, qv::sd::input::GetDof_Reply& reply);
    // The one decoded setter without a success flag: an unknown controller leaves no trace in the
    // reply.
    virtual void OnResetInputController(const qv::sd::input::ResetInputController& request,
                                        qv::sd::input::ResetInputController_Reply& reply);
};
