/*
 * Registers the audio context request under the device handler key; the registered method is
 * virtual, so a derived handler can answer it in its own way.
 */
#include "sparsedevices/audiosparsedevice/AudioCommandHandler.h"

#include "audio.pb.h"
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"

void AudioCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Undecoded<qv::sd::QVAudioInitializeContext>(&AudioCommandHandler::OnQVAudioInitializeContext);
}

bool AudioCommandHandler::OnQVAudioInitializeContext(const AMessage&) {
    return NotImplemented("OnQVAudioInitializeContext");
}
