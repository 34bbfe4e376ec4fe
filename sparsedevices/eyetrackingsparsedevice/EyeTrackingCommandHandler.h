// Answers the eye-tracking requests: the positions of the fixation point and of the two eye centres, the three
// confidences, the two blink flags, the error and the calibration status. The six orientation requests are
// answered as not implemented, without being decoded. Every other request is decoded leniently; its handler acts
// on the device and fills the reply, which the table sends.
#pragma once

#include <memory>

#include "eyetrackingcommands.pb.h"
#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

// Both types are used here only by name, as a template argument and behind a shared pointer, so
// their full headers are needed only in the source file.
class EyeTrackingSparseDevice;
class TransformDispatcher;

// Keeps no eye state of its own: each handler goes through the attached device. The device's
// constructor creates the handler and calls SetDevice before installing it, and that order matters
// because the handlers use the device pointer without testing it.
class EyeTrackingCommandHandler : public DeviceCommandHandler<EyeTrackingSparseDevice> {
public:
    EyeTrackingCommandHandler() = default;
    ~EyeTrackingCommandHandler() override = default;

    // Binds the methods below to their message types. An override that leaves out the call to this
    // one loses those bindings.
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that a derived handler may replace a single request.
    virtual void OnGetEyeFixationPosition(const qv::sd::GetEyeFixationPosition& request,
                                          qv::sd::GetEyeFixationPosition_Reply& reply);
    // Success is false while the device has no fixation dispatcher; otherwise it is what the
    // dispatcher reports.
    virtual void OnSetEyeFixationPosition(const qv::sd::SetEyeFixationPosition& request,
                                          qv::sd::SetEyeFixationPosition_Reply& reply);
    // Answers with the origin while the left eye's dispatcher doesn't exist.
    virtual void OnGetEyeLeftCenterPosition(const qv::sd::GetEyeLeftCenterPosition& request,
                                            qv::sd::GetEyeLeftCenterPosition_Reply& reply);
    virtual void OnSetEyeLeftCenterPosition(const qv::sd::SetEyeLeftCenterPosition& request,
                                            qv::sd::SetEyeLeftCenterPosition_Reply& reply);
    virtual void OnGetEyeRightCenterPosition(const qv::sd::GetEyeRightCenterPosition& request,
                                             qv::sd::GetEyeRightCenterPosition_Reply& reply);
    virtual void OnSetEyeRightCenterPosition(const qv::sd::SetEyeRightCenterPosition& request,
                                             qv::sd::SetEyeRightCenterPosition_Reply& reply);
    // The six orientation methods get the undecoded message and return a bool. A derived handler
    // that wants to support one has to decode the request and send the reply itself, because no
    // reply object is passed in.
    virtual bool OnGetEyeFixationOrientation(const AMessage& message);
    virtual bool OnSetEyeFixationOrientation(const AMessage& message);
    virtual bool OnGetEyeLeftCenterOrientation(const AMessage& message);
    virtual bool OnSetEyeLeftCenterOrientation(const AMessage& message);
    virtual bool OnGetEyeRightCenterOrientation(const AMessage& message);
    virtual bool OnSetEyeRightCenterOrientation(const AMessage& message);
    virtual void OnGetFixationConfidence(const qv::sd::GetFixationConfidence& request,
                                         qv::sd::GetFixationConfidence_Reply& reply);
    // Values outside 0..1 are clamped by the device, and the reply reports success all the same.
    virtual void OnSetFixationConfidence(const qv::sd::SetFixationConfidence& request,
                                         qv::sd::SetFixationConfidence_Reply& reply);
    virtual void OnGetLeftCenterConfidence(const qv::sd::GetLeftCenterConfidence& request,
                                           qv::sd::GetLeftCenterConfidence_Reply& reply);
    virtual void OnSetLeftCenterConfidence(const qv::sd::SetLeftCenterConfidence& request,
                                           qv::sd::SetLeftCenterConfidence_Reply& reply);
    virtual void OnGetRightCenterConfidence(const qv::sd::GetRightCenterConfidence& request,
                                            qv::sd::GetRightCenterConfidence_Reply& reply);
    virtual void OnSetRightCenterConfidence(const qv::sd::SetRightCenterConfidence& request,
                                            qv::sd::SetRightCenterConfidence_Reply& reply);
    // Returns the device's current flag, which a blink action may also have set.
    virtual void OnGetLeftBlink(const qv::sd::GetLeftBlink& request, qv::sd::GetLeftBlink_Reply& reply);
    virtual void OnSetLeftBlink(const qv::sd::SetLeftBlink& request, qv::sd::SetLeftBlink_Reply& reply);
    virtual void OnGetRightBlink(const qv::sd::GetRightBlink& request, qv::sd::GetRightBlink_Reply& reply);
    virtual void OnSetRightBlink(const qv::sd::SetRightBlink& request, qv::sd::SetRightBlink_Reply& reply);
    // A stored number that the enum doesn't define is replaced in the reply only; the device keeps
    // it.
    virtual void OnGetError(const qv::sd::GetError& request, qv::sd::GetError_Reply& reply);
    // Repeating the same error is not ignored: the state is published again.
    virtual void OnSetError(const qv::sd::SetError& request, qv::sd::SetError_Reply& reply);
    virtual void OnGetCalibrationStatus(const qv::sd::GetCalibrationStatus& request,
                                        qv::sd::GetCalibrationStatus_Reply& reply);
    virtual void OnSetCalibrationStatus(const qv::sd::SetCalibrationStatus& request,
                                        qv::sd::SetCalibrationStatus_Reply& reply);

private:
    // Both templates are defined in the source file, so they can be instantiated only there. Code
    // elsewhere that needs them would require the definitions to move into this header.
    template <class Reply>
    static void GetPosition(const std::shared_ptr<TransformDispatcher>& dispatcher, Reply& reply);
    // Relies on the nested Reply type of the request message, so it fits only messages that
    // declare one and that have a position field.
    template <class Request>
    static void SetPosition(const Request& request, const std::shared_ptr<TransformDispatcher>& dispatcher,
                            typename Request::Reply& reply);
};
