// The requests every sparse device answers besides its own: logging switches, configuration, update rate,
// quit and server-stopping notices, refresh, recording and playback, statistics.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    void RegisterHandlers(SupportedCommandsMap& supportedCommands) override;

    // Bound through the virtual call, so a derived handler's override is what runs.
    virtual bool OnStartRecording(AMessage* message);
    virtual bool OnStopRecording(AMessage* message);
    virtual bool OnStartPlayback(AMessage* message);
    virtual bool OnStopPlayback(AMessage* message);

    bool OnGetLogParameters(AMessage* message);
    bool OnSetLogParameters(AMessage* message);
    bool OnGetConfigurationPropertyInfo(AMessage* message);
    bool OnGetDeviceConfiguration(AMessage* message);
    bool OnSetDeviceConfiguration(AMessage* message);
    bool OnResetDeviceConfiguration(AMessage* message);
    bool OnDeserializeDeviceConfiguration(AMessage* message);
    bool OnSerializeDeviceConfiguration(AMessage* message);
    bool OnDeserializeMultiDeviceConfiguration(AMessage* message);
    bool OnSerializeMultiDeviceConfiguration(AMessage* message);
    bool OnSetDeviceMaximumUpdateRate(AMessage* message);
    bool OnGetDeviceMaximumUpdateRate(AMessage* message);
    bool OnNotifyServerStopping(AMessage* message);
    bool OnRefreshDevice(AMessage* message);
    bool OnQuitDevice(AMessage* message);
    bool OnQuitApplication(AMessage* message);
    bool OnRequestStats(AMessage* message);
    bool OnEnableAutomaticStatsCollection(AMessage* message);
};
