// The requests every sparse device answers besides its own: logging switches, configuration, update rate,
// quit and server-stopping notices, refresh, recording and playback, statistics.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so a derived handler's override is what runs.
    virtual bool OnStartRecording(const AMessage& message);
    virtual bool OnStopRecording(const AMessage& message);
    virtual bool OnStartPlayback(const AMessage& message);
    virtual bool OnStopPlayback(const AMessage& message);

    bool OnGetLogParameters(const AMessage& message);
    bool OnSetLogParameters(const AMessage& message);
    bool OnGetConfigurationPropertyInfo(const AMessage& message);
    bool OnGetDeviceConfiguration(const AMessage& message);
    bool OnSetDeviceConfiguration(const AMessage& message);
    bool OnResetDeviceConfiguration(const AMessage& message);
    bool OnDeserializeDeviceConfiguration(const AMessage& message);
    bool OnSerializeDeviceConfiguration(const AMessage& message);
    bool OnDeserializeMultiDeviceConfiguration(const AMessage& message);
    bool OnSerializeMultiDeviceConfiguration(const AMessage& message);
    bool OnSetDeviceMaximumUpdateRate(const AMessage& message);
    bool OnGetDeviceMaximumUpdateRate(const AMessage& message);
    bool OnNotifyServerStopping(const AMessage& message);
    bool OnRefreshDevice(const AMessage& message);
    bool OnQuitDevice(const AMessage& message);
    bool OnQuitApplication(const AMessage& message);
    bool OnRequestStats(const AMessage& message);
    bool OnEnableAutomaticStatsCollection(const AMessage& message);

private:
    // Sends a reply on the device's reply pipe without time-out.
    bool Reply(const google::protobuf::MessageLite& reply) const;
};
