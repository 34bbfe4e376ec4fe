// The headset's audio output. Client applications publish audio buffers on the observer channel named by the
// setting "AudioDataChannel"; every update moves what arrived into a ring of 8 buffers, and the command handler's
// output stream plays one buffer per callback from that ring, on the audio library's own thread. The server's
// channel-mapping events for the channel named by "AudioOutputStatusChannel" say whether the output is connected:
// while it is not, buffers are still taken from the ring, but silence plays. The device also produces the audio
// output status channel.
//
// The device thread is the ring's only producer and the audio callback its only consumer; the connected flag is
// written by the device thread and read by the callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio.pb.h"
#include "shared/utils/SPSCRingBuffer.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class AudioCommandHandler;
namespace qv::dov {
class ChannelMappingChangedEvent;
}

class AudioSparseDevice : public SparseDevice {
public:
    static constexpr const char* kDataChannelProperty = "AudioDataChannel";
    static constexpr const char* kStatusChannelProperty = "AudioOutputStatusChannel";
    static constexpr size_t kRingSlots = 8;
    using AudioBuffer = std::vector<uint8_t>;

    // Takes the handler, which the device owns from here on.
    explicit AudioSparseDevice(AudioCommandHandler* handler);
    // Has the handler stop its output first: the audio callback reads the ring, which goes with this object.
    ~AudioSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    // Keeps the output running (the handler's Update), then queues every buffer that arrived.
    bool OnUpdate() override;
    // The output's sample rate: a buffer at a faster update rate would hold no frame.
    float GetMaximumUpdateHertz() const override;

    // The audio callback's entry: pops the oldest buffer; true only when one was popped and the output is
    // connected (a buffer popped while disconnected is the caller's to discard).
    bool TryPopAudioBuffer(AudioBuffer& out);
    // Publishes the output device on the status channel; false when the device has no status channel.
    bool PublishOutputDevice(qv::sd::QVAudioOutputDevice value);

    // Device thread: queues a copy of one buffer; a full ring drops it (the queued ones stay), counts and logs it.
    bool QueueAudioBuffer(const std::string& bytes);
    // Device thread: a mapping change of the status channel connects the output when it lists the device's name
    // and disconnects it otherwise; a change of any other channel changes nothing.
    void ApplyChannelMapping(const qv::dov::ChannelMappingChangedEvent& event, const std::string& statusChannel,
                             const std::string& deviceName);

    bool IsConnected() const;
    uint64_t GetDroppedBuffers() const { return droppedBuffers_; }

private:
    SPSCRingBuffer<AudioBuffer, kRingSlots> ring_;
    uint64_t droppedBuffers_ = 0;
    std::atomic<bool> connected_{true};
    // Owned by the base's channel maps; null until Init finds them.
    ChannelProducer* statusProducer_ = nullptr;
    ChannelObserver* bufferObserver_ = nullptr;
    AudioCommandHandler* handler_ = nullptr;  // owned by the base's handler map
};
