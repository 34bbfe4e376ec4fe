// The request handler of the audio device: it answers the audio context request and gives the device its two
// hooks, Initialize (from the device's Init) and Update (every device tick). This base plays nothing: its hooks
// answer 8 and the request "not implemented"; MockAudioCommandHandler is the one the program uses.
#pragma once

#include <cstdint>

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class AudioSparseDevice;

class AudioCommandHandler : public DeviceCommandHandler<AudioSparseDevice> {
public:
    // The result of a hook that does nothing here.
    static constexpr int32_t kNotSupportedResult = 8;

    AudioCommandHandler() = default;
    ~AudioCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // SDK result codes: 0 success.
    virtual int32_t Initialize() { return kNotSupportedResult; }
    virtual int32_t Update() { return kNotSupportedResult; }
    // Stops and closes the output, so that nothing reads the device any more; the device calls it first thing
    // in its destructor. Nothing to stop here.
    virtual void StopOutput() {}

    virtual bool OnQVAudioInitializeContext(const AMessage& request);
};
