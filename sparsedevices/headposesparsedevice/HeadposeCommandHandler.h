// Answers the head-pose requests: get and set the tracking confidence, error and mode, the head position and
// orientation, and reset the head pose. Every handler decodes its request without testing the result (an
// unparsed field acts as its default), acts on the device and sends exactly one reply.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class HeadposeSparseDevice;

class HeadposeCommandHandler : public ASparseDeviceCommandHandler {
public:
    HeadposeCommandHandler() = default;
    ~HeadposeCommandHandler() override = default;

    void SetDevice(SparseDevice* device) override;
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that a derived handler may replace a single request.
    virtual bool OnHeadposeGetConfidence(const AMessage& message);
    virtual bool OnHeadposeSetConfidence(const AMessage& message);
    virtual bool OnHeadposeGetError(const AMessage& message);
    virtual bool OnHeadposeSetError(const AMessage& message);
    virtual bool OnHeadposeGetMode(const AMessage& message);
    virtual bool OnHeadposeSetMode(const AMessage& message);
    virtual bool OnHeadposeGetPosition(const AMessage& message);
    virtual bool OnHeadposeSetPosition(const AMessage& message);
    virtual bool OnHeadposeGetOrientation(const AMessage& message);
    virtual bool OnHeadposeSetOrientation(const AMessage& message);
    virtual bool OnResetHeadpose(const AMessage& message);

private:
    bool SendReply(const google::protobuf::MessageLite& reply);

    HeadposeSparseDevice* headposeDevice = nullptr;  // the device owns the handler
};
