// Answers the head-pose requests: get and set the tracking confidence, error and mode, the head position and
// orientation, and reset the head pose. Every request is decoded leniently; its handler acts on the device and
// fills the reply, which the table sends.
#pragma once

#include "headposecommands.pb.h"
#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class HeadposeSparseDevice;

class HeadposeCommandHandler : public DeviceCommandHandler<HeadposeSparseDevice> {
public:
    HeadposeCommandHandler() = default;
    ~HeadposeCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that a derived handler may replace a single request.
    virtual void OnHeadposeGetConfidence(const qv::sd::HeadposeGetConfidence& request,
                                         qv::sd::HeadposeGetConfidence_Reply& reply);
    virtual void OnHeadposeSetConfidence(const qv::sd::HeadposeSetConfidence& request,
                                         qv::sd::HeadposeSetConfidence_Reply& reply);
    virtual void OnHeadposeGetError(const qv::sd::HeadposeGetError& request, qv::sd::HeadposeGetError_Reply& reply);
    virtual void OnHeadposeSetError(const qv::sd::HeadposeSetError& request, qv::sd::HeadposeSetError_Reply& reply);
    virtual void OnHeadposeGetMode(const qv::sd::HeadposeGetMode& request, qv::sd::HeadposeGetMode_Reply& reply);
    virtual void OnHeadposeSetMode(const qv::sd::HeadposeSetMode& request, qv::sd::HeadposeSetMode_Reply& reply);
    virtual void OnHeadposeGetPosition(const qv::sd::HeadposeGetPosition& request,
                                       qv::sd::HeadposeGetPosition_Reply& reply);
    virtual void OnHeadposeSetPosition(const qv::sd::HeadposeSetPosition& request,
                                       qv::sd::HeadposeSetPosition_Reply& reply);
    virtual void OnHeadposeGetOrientation(const qv::sd::HeadposeGetOrientation& request,
                                          qv::sd::HeadposeGetOrientation_Reply& reply);
    virtual void OnHeadposeSetOrientation(const qv::sd::HeadposeSetOrientation& request,
                                          qv::sd::HeadposeSetOrientation_Reply& reply);
    virtual void OnResetHeadpose(const qv::sd::ResetHeadpose& request, qv::sd::ResetHeadpose_Reply& reply);
};
