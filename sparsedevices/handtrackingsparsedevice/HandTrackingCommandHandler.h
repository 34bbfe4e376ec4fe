// Answers the hand-tracking requests: get and set the state of one hand, and the three tracker life-cycle
// requests (create, destroy, set configuration), which this handler answers as not implemented and the mock
// handler, the one the program uses, with fixed replies. Get and set are decoded leniently; the life-cycle requests
// are not decoded at all.
#pragma once

#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class HandTrackingSparseDevice;

class HandTrackingCommandHandler : public DeviceCommandHandler<HandTrackingSparseDevice> {
public:
    HandTrackingCommandHandler() = default;
    ~HandTrackingCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so that the mock handler's overrides answer.
    virtual bool OnQVHandTrackingCreate(const AMessage& message);
    virtual bool OnQVHandTrackingDestroy(const AMessage& message);
    virtual bool OnQVHandTrackingSetConfiguration(const AMessage& message);
    virtual void OnSetHandTrackingState(const qv::sd::SetHandTrackingState& request,
                                        qv::sd::SetHandTrackingState_Reply& reply);
    // The hand's state, or the error "Invalid hand index".
    virtual bool OnGetHandTrackingState(const qv::sd::GetHandTrackingState& request);
};

// The tracker life-cycle requests answered with result 0 (and the handle 2 for a create), whatever they carry;
// they touch neither the device's tracker handle nor its configuration.
class MockHandTrackingCommandHandler : public HandTrackingCommandHandler {
public:
    static constexpr uint64_t kTrackerHandle = 2;

    bool OnQVHandTrackingCreate(const AMessage& message) override;
    bool OnQVHandTrackingDestroy(const AMessage& message) override;
    bool OnQVHandTrackingSetConfiguration(const AMessage& message) override;
};
