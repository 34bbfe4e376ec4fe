// The requests every sparse device answers besides its own: logging switches, configuration, update rate,
// quit and server-stopping notices, refresh, recording and playback, statistics.
#pragma once

#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Bound through the virtual call, so a derived handler's override is what runs.
    virtual bool OnStartRecording(const qv::sd::StartRecording& request);
    virtual bool OnStopRecording(const AMessage& message);
    virtual bool OnStartPlayback(const AMessage& message);
    virtual bool OnStopPlayback(const AMessage& message);

    bool OnGetLogParameters(const AMessage& message);
    bool OnSetLogParameters(const AMessage& message);
    void OnGetConfigurationPropertyInfo(const qv::sd::GetConfigurationPropertyInfo& request,
                                        qv::sd::GetConfigurationPropertyInfo_Reply& reply);
    void OnGetDeviceConfiguration(const qv::sd::GetDeviceConfiguration& request,
                                  qv::sd::GetDeviceConfiguration_Reply& reply);
    // Decodes the request leniently and handles it; once the request is gone, the memory of a large one goes back
    // to the system.
    bool OnSetDeviceConfigurationMessage(const AMessage& message);
    bool OnSetDeviceConfiguration(const qv::sd::SetDeviceConfiguration& request);
    bool OnResetDeviceConfiguration(const qv::sd::ResetDeviceConfiguration& request);
    bool OnDeserializeDeviceConfiguration(const qv::sd::DeserializeDeviceConfiguration& request);
    void OnSerializeDeviceConfiguration(const qv::sd::SerializeDeviceConfiguration& request,
                                        qv::sd::SerializeDeviceConfiguration_Reply& reply);
    bool OnDeserializeMultiDeviceConfiguration(const qv::sd::DeserializeMultiDeviceConfiguration& request);
    void OnSerializeMultiDeviceConfiguration(const qv::sd::SerializeMultiDeviceConfiguration& request,
                                             qv::sd::SerializeMultiDeviceConfiguration_Reply& reply);
    bool OnSetDeviceMaximumUpdateRate(const qv::sd::SetDeviceMaximumUpdateRate& request);
    void OnGetDeviceMaximumUpdateRate(const qv::sd::GetDeviceMaximumUpdateRate& request,
                                      qv::sd::GetDeviceMaximumUpdateRate_Reply& reply);
    bool OnNotifyServerStopping(const qv::sd::NotifyServerStopping& request);
    bool OnRefreshDevice(const AMessage& message);
    bool OnQuitDevice(const AMessage& message);
    bool OnQuitApplication(const AMessage& message);
    bool OnRequestStats(const AMessage& message);
    void OnEnableAutomaticStatsCollection(const qv::sd::EnableAutomaticStatsCollection& request,
                                          qv::sd::EnableAutomaticStatsCollection_Reply& reply);
};
