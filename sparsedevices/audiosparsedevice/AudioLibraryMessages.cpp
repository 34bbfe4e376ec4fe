/*
 * Installs callbacks in ALSA and JACK that turn the libraries' messages into verbose log records.
 */
#include "sparsedevices/audiosparsedevice/AudioLibraryMessages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include "logging/Logger.h"

namespace {

// ALSA's handler gets a printf format with its arguments; JACK's gets a finished line.
void LogAlsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
    // Checked before formatting, so a message costs almost nothing while verbose logging is off.
    if (!Logger::Instance().IsLevelEnabled(kLogLevelVerbose))
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 1023 characters and still ends with a null.
    std::vsnprintf(text, sizeof text, format != nullptr ? format : "", arguments);
    va_end(arguments);
    QV_LOG_VERBOSE("ALSA %s:%d (%s): %s%s%s", file != nullptr ? file : "?", line, function != nullptr ? function : "?",
                   text, error != 0 ? ": " : "", error != 0 ? snd_strerror(error) : "");
}

void LogJackMessage(const char* text) {
    QV_LOG_VERBOSE("JACK: %s", text != nullptr ? text : "");
}

}  // namespace

void RouteAudioLibraryMessages() {
    // The callbacks are process-wide state; threads calling at the same time wait until the first
    // has installed them.
    static std::once_flag routed;
    std::call_once(routed, [] {
        snd_lib_error_set_handler(&LogAlsaMessage);
        jack_set_error_function(&LogJackMessage);
        jack_set_info_function(&LogJackMessage);
    });
}
