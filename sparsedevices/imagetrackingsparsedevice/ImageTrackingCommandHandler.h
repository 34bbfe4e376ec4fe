// Answers the requests of the image tracking device. The tracker requests (create, destroy, targets from images,
// settings) are answered as not implemented, undecoded. The six target requests read and set a registered
// target's position, orientation and status: a set reply says whether the target exists; a get reply carries the
// value, and for a handle that is not registered stays empty, so that it cannot be sent and the framework answers
// the request with its own error.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class ImageTrackingSparseDevice;

namespace qv::sd {
class SetTargetPosition;
class SetTargetPosition_Reply;
class SetTargetOrientation;
class SetTargetOrientation_Reply;
class SetTargetResult;
class SetTargetResult_Reply;
class GetTargetPosition;
class GetTargetPosition_Reply;
class GetTargetOrientation;
class GetTargetOrientation_Reply;
class GetTargetResult;
class GetTargetResult_Reply;
}  // namespace qv::sd

class ImageTrackingCommandHandler : public DeviceCommandHandler<ImageTrackingSparseDevice> {
public:
    ImageTrackingCommandHandler() = default;
    ~ImageTrackingCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVImageTrackerInitSettings(const AMessage& request);
    virtual bool OnQVImageTrackerCreate(const AMessage& request);
    virtual bool OnQVImageTrackerDestroy(const AMessage& request);
    virtual bool OnQVImageTrackerAddTargetFromImageFile(const AMessage& request);
    virtual bool OnQVImageTrackerAddTargetFromArray(const AMessage& request);
    virtual bool OnQVImageTrackerRemoveTarget(const AMessage& request);
    virtual bool OnQVImageTrackerUpdateTargetSettings(const AMessage& request);
    virtual bool OnQVImageTrackerGetTargetStaticData(const AMessage& request);
    virtual bool OnQVImageTrackerUpdateSettings(const AMessage& request);
    // The requests decoded leniently: an absent field reads as its default (handle 0, the origin, the identity,
    // status 1).
    virtual void OnSetTargetPosition(const qv::sd::SetTargetPosition& request, qv::sd::SetTargetPosition_Reply& reply);
    virtual void OnSetTargetOrientation(const qv::sd::SetTargetOrientation& request,
                                        qv::sd::SetTargetOrientation_Reply& reply);
    virtual void OnSetTargetResult(const qv::sd::SetTargetResult& request, qv::sd::SetTargetResult_Reply& reply);
    virtual void OnGetTargetPosition(const qv::sd::GetTargetPosition& request, qv::sd::GetTargetPosition_Reply& reply);
    virtual void OnGetTargetOrientation(const qv::sd::GetTargetOrientation& request,
                                        qv::sd::GetTargetOrientation_Reply& reply);
    virtual void OnGetTargetResult(const qv::sd::GetTargetResult& request, qv::sd::GetTargetResult_Reply& reply);
};
