#include "tools/sdctl/SdctlAudio.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace sdctl {

namespace {

constexpr double kSampleRate = 48000.0;
constexpr double kMaxSeconds = 3600.0;

bool ParseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

uint32_t Read16(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
}

uint32_t Read32(const std::string& bytes, size_t at) {
    return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

}  // namespace

bool ParseAudioCommand(const std::vector<std::string>& words, AudioCommand& command, std::string& error) {
    size_t at = 0;
    for (; at + 1 < words.size() && words[at].rfind("--", 0) == 0; at += 2) {
        double rate = 0;
        if (words[at] == "--channel") {
            command.channel = words[at + 1];
        } else if (words[at] == "--hz" && ParseNumber(words[at + 1], rate) && rate >= 1 && rate <= 48000) {
            command.updateHertz = static_cast<float>(rate);
        } else {
            error = "audio: " + words[at] + " needs " + (words[at] == "--hz" ? "a rate from 1 to 48000" : "a value");
            return false;
        }
    }
    const std::vector<std::string> rest(words.begin() + static_cast<long>(at), words.end());
    if (rest.size() == 2 && rest[0] == "wav") {
        command.wavPath = rest[1];
        return true;
    }
    if (rest.size() >= 2 && rest.size() <= 4 && rest[0] == "tone") {
        if (!ParseNumber(rest[1], command.toneHz) || command.toneHz <= 0 || command.toneHz > kSampleRate / 2) {
            error = "audio tone: the frequency is a number of Hz from above 0 to 24000";
            return false;
        }
        if (rest.size() >= 3 &&
            (!ParseNumber(rest[2], command.seconds) || command.seconds <= 0 || command.seconds > kMaxSeconds)) {
            error = "audio tone: the duration is a number of seconds from above 0 to 3600";
            return false;
        }
        if (rest.size() == 4 &&
            (!ParseNumber(rest[3], command.amplitude) || command.amplitude < 0 || command.amplitude > 1)) {
            error = "audio tone: the amplitude is a number from 0 to 1";
            return false;
        }
        return true;
    }
    error = "audio: wav FILE or tone FREQ [SECONDS [AMPLITUDE]]";
    return false;
}

size_t AudioBufferBytes(float updateHertz) {
    return static_cast<size_t>(static_cast<float>(kSampleRate) / updateHertz) * 4;
}

bool ReadWavSamples(const std::string& fileBytes, std::string& samples, std::string& error) {
    if (fileBytes.size() < 12 || fileBytes.compare(0, 4, "RIFF") != 0 || fileBytes.compare(8, 4, "WAVE") != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= fileBytes.size()) {
        const std::string id = fileBytes.substr(at, 4);
        const size_t declared = Read32(fileBytes, at + 4);
        const size_t body = at + 8;
        const size_t size = std::min(declared, fileBytes.size() - body);  // a stream's writer may leave it open
        if (id == "fmt ") {
            if (size < 16) {
                error = "the WAV format chunk is too short";
                return false;
            }
            uint32_t format = Read16(fileBytes, body);
            if (format == 0xFFFE && size >= 26) {
                format = Read16(fileBytes, body + 24);  // the extensible form's sub-format
            }
            const uint32_t channels = Read16(fileBytes, body + 2);
            const uint32_t rate = Read32(fileBytes, body + 4);
            const uint32_t bits = Read16(fileBytes, body + 14);
            if (format != 1 || channels != 2 || rate != 48000 || bits != 16) {
                error = "the WAV file holds format " + std::to_string(format) + ", " + std::to_string(channels) +
                        " channels, " + std::to_string(rate) + " Hz, " + std::to_string(bits) +
                        " bits; the audio device plays PCM (format 1), 2 channels, 48000 Hz, 16 bits (e.g. sox IN -r "
                        "48000 -c 2 -b 16 OUT.wav)";
                return false;
            }
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) {
                error = "the WAV data chunk comes before its format chunk";
                return false;
            }
            samples = fileBytes.substr(body, size - size % 4);
            return true;
        }
        at = body + size + size % 2;
    }
    error = haveFormat ? "the WAV file has no data chunk" : "the WAV file has no format chunk";
    return false;
}

std::string MakeTone(double frequencyHz, double seconds, double amplitude) {
    const size_t frames = static_cast<size_t>(std::llround(seconds * kSampleRate));
    std::string samples(frames * 4, '\0');
    const double scale = amplitude * 32767.0;
    for (size_t frame = 0; frame < frames; ++frame) {
        const double phase = 2.0 * M_PI * frequencyHz * static_cast<double>(frame) / kSampleRate;
        const auto value = static_cast<uint16_t>(static_cast<int16_t>(std::lround(scale * std::sin(phase))));
        for (size_t channel = 0; channel < 2; ++channel) {
            samples[frame * 4 + channel * 2] = static_cast<char>(value & 0xFF);
            samples[frame * 4 + channel * 2 + 1] = static_cast<char>(value >> 8);
        }
    }
    return samples;
}

std::vector<std::string> SplitIntoBuffers(const std::string& samples, size_t bufferBytes) {
    std::vector<std::string> buffers;
    for (size_t at = 0; at < samples.size() && bufferBytes > 0; at += bufferBytes) {
        std::string buffer = samples.substr(at, bufferBytes);
        buffer.resize(bufferBytes, '\0');
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

}  // namespace sdctl
