// The audio that `sdctl audio` publishes on the audio device's data channel: 48 kHz, 2 interleaved channels of
// 16-bit little-endian samples, cut into buffers of one device update each (48000 / rate frames, the length the
// device's stream plays per callback).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sdctl {

struct AudioCommand {
    std::string channel = "AudioData";
    float updateHertz = 50.0f;  // the audio device's update rate
    std::string wavPath;        // publish this file's samples, or
    double toneHz = 0.0;        // a sine tone of this frequency
    double seconds = 1.0;       // lasting this long
    double amplitude = 0.5;     // of full scale
};

// The words after "audio": [--channel NAME] [--hz RATE] (wav FILE | tone FREQ [SECONDS [AMPLITUDE]]). False with a
// reason in `error`.
bool ParseAudioCommand(const std::vector<std::string>& words, AudioCommand& command, std::string& error);

// Bytes of one buffer at the device's update rate: 48000 / rate frames (truncated) of 4 bytes.
size_t AudioBufferBytes(float updateHertz);

// The samples of a WAV file's bytes, which must hold uncompressed 16-bit PCM, 2 channels at 48000 Hz. False with a
// reason in `error` for anything else.
bool ReadWavSamples(const std::string& fileBytes, std::string& samples, std::string& error);

// A sine tone, the same on both channels.
std::string MakeTone(double frequencyHz, double seconds, double amplitude);

// The samples cut into buffers of that size; the last one is filled up with silence.
std::vector<std::string> SplitIntoBuffers(const std::string& samples, size_t bufferBytes);

}  // namespace sdctl
