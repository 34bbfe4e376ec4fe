// Answers the eye-tracking requests: the positions of the fixation point and of the two eye centres, the three
// confidences, the two blink flags, the error and the calibration status. The six orientation requests are
// answered as not implemented. Every other handler decodes its request without testing the result (an unparsed
// field acts as its default), acts on the device and sends exactly one reply.
#pragma once

#include <memory>

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class EyeTrackingSparseDevice;
class TransformDispatcher;

class EyeTrackingCommandHandler : public ASparseDeviceCommandHandler {
public:
    EyeTrackingCommandHandler() = default;
    ~EyeTrackingCommandHandler() override = default;

    void SetDevice(SparseDevice* device) override;
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that a derived handler may replace a single request.
    virtual bool OnGetEyeFixationPosition(const AMessage& message);
    virtual bool OnSetEyeFixationPosition(const AMessage& message);
    virtual bool OnGetEyeLeftCenterPosition(const AMessage& message);
    virtual bool OnSetEyeLeftCenterPosition(const AMessage& message);
    virtual bool OnGetEyeRightCenterPosition(const AMessage& message);
    virtual bool OnSetEyeRightCenterPosition(const AMessage& message);
    virtual bool OnGetEyeFixationOrientation(const AMessage& message);
    virtual bool OnSetEyeFixationOrientation(const AMessage& message);
    virtual bool OnGetEyeLeftCenterOrientation(const AMessage& message);
    virtual bool OnSetEyeLeftCenterOrientation(const AMessage& message);
    virtual bool OnGetEyeRightCenterOrientation(const AMessage& message);
    virtual bool OnSetEyeRightCenterOrientation(const AMessage& message);
    virtual bool OnGetFixationConfidence(const AMessage& message);
    virtual bool OnSetFixationConfidence(const AMessage& message);
    virtual bool OnGetLeftCenterConfidence(const AMessage& message);
    virtual bool OnSetLeftCenterConfidence(const AMessage& message);
    virtual bool OnGetRightCenterConfidence(const AMessage& message);
    virtual bool OnSetRightCenterConfidence(const AMessage& message);
    virtual bool OnGetLeftBlink(const AMessage& message);
    virtual bool OnSetLeftBlink(const AMessage& message);
    virtual bool OnGetRightBlink(const AMessage& message);
    virtual bool OnSetRightBlink(const AMessage& message);
    virtual bool OnGetError(const AMessage& message);
    virtual bool OnSetError(const AMessage& message);
    virtual bool OnGetCalibrationStatus(const AMessage& message);
    virtual bool OnSetCalibrationStatus(const AMessage& message);

private:
    bool SendReply(const google::protobuf::MessageLite& reply);
    template <class Request>
    bool GetPosition(const AMessage& message, const std::shared_ptr<TransformDispatcher>& dispatcher);
    template <class Request>
    bool SetPosition(const AMessage& message, const std::shared_ptr<TransformDispatcher>& dispatcher);
    template <class Request>
    bool GetConfidence(const AMessage& message, float confidence);
    template <class Request>
    bool SetConfidence(const AMessage& message, bool (EyeTrackingSparseDevice::*setter)(float));
    template <class Request>
    bool GetBlink(const AMessage& message, bool blink);
    template <class Request>
    bool SetBlink(const AMessage& message, bool (EyeTrackingSparseDevice::*setter)(bool));

    EyeTrackingSparseDevice* eyeTrackingDevice = nullptr;  // the device owns the handler
};
