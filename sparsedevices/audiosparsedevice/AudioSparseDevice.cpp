/*
 * Carries audio buffers from the data channel to the output stream. OnUpdate empties the channel's
 * observer into a ring of limited size, and the stream's callback takes the buffers out through
 * TryPopAudioBuffer. Channel mapping events set connected_, which decides whether a popped buffer
 * counts as playable. Init has to succeed before data flows: it starts the handler, then finds the
 * observer and the status producer, and subscribes to the mapping events last.
 */
#include "sparsedevices/audiosparsedevice/AudioSparseDevice.h"

#include <memory>

#include "channels.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "messaging/include/EventDispatcher.h"
#include "sparsedevices/audiosparsedevice/AudioCommandHandler.h"
#include "sparsedevices/audiosparsedevice/MockAudioCommandHandler.h"
#include "vdsevents.pb.h"

namespace {

using BufferData = ProtoMessageDataTemplate<qv::ch::AudioBufferChannelDataEvent>;
using StatusData = ProtoMessageDataTemplate<qv::ch::AudioOutputStatusChannelDataEvent>;
using BufferObserver = ChannelObserverTemplate<qv::ch::AudioBufferChannelDataEvent, BufferData>;
using StatusProducer = ChannelProducerTemplate<qv::ch::AudioOutputStatusChannelDataEvent, StatusData>;

// The last failing result of the handler's Update that was logged, for the whole process: a failure repeated on
// every tick is logged once, until another failing result comes.
std::atomic<int32_t> g_lastLoggedUpdateResult{0};

// The %X format expects an unsigned argument; a negative result prints as its two's complement, so
// -1 shows as FFFFFFFF.
unsigned Hex(int32_t result) {
    return static_cast<unsigned>(result);
}

}  // namespace

// The handler must not be null, as it is used at once. The base class deletes it later, so the
// caller must not.
AudioSparseDevice::AudioSparseDevice(AudioCommandHandler* handler)
    : SparseDevice(SparseDeviceType::Audio), handler_(handler) {
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

AudioSparseDevice::~AudioSparseDevice() {
    // The stream's callback pops from the ring: it must be stopped before the ring goes, which happens before the
    // base class deletes the handler.
    if (handler_ != nullptr) {
        handler_->StopOutput();
    }
    statusProducer_ = nullptr;
    bufferObserver_ = nullptr;
}

float AudioSparseDevice::GetMaximumUpdateHertz() const {
    return static_cast<float>(MockAudioCommandHandler::kSampleRate);
}

bool AudioSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // Cleared first so that a repeated Init that fails early leaves no channel ends from the
    // earlier run; OnUpdate and PublishOutputDevice both check for null.
    statusProducer_ = nullptr;
    bufferObserver_ = nullptr;
    if (!SparseDevice::Init(entry, application)) {
        QV_LOG_ERROR("Failed to initialize audio");
        return false;
    }
    // The status producer is still null while this runs, so a PublishOutputDevice call made from
    // Initialize returns false.
    const int32_t result = handler_->Initialize();
    if (result != 0) {
        QV_LOG_ERROR("Audio Sparse Device initialization failed with QVResult 0x%X", Hex(result));
        return false;
    }
    bufferObserver_ = ObserverForProperty<BufferObserver>(kDataChannelProperty);
    if (bufferObserver_ == nullptr) {
        QV_LOG_ERROR("Failed to find audio data channel property %s", kDataChannelProperty);
        return false;
    }
    statusProducer_ = ProducerForProperty<StatusProducer>(kStatusChannelProperty);
    if (statusProducer_ == nullptr) {
        QV_LOG_ERROR("Failed to find audio output status channel property %s", kStatusChannelProperty);
        return false;
    }
    if (EventDispatcher* dispatcher = GetEventDispatcher()) {
        // The handler reads the status channel's name and the device's name from its own copy of the entry.
        auto entryCopy = std::make_shared<ManifestProcessor::ManifestData>(entry);
        // The lambda shares ownership of the copy, which therefore lives as long as the registered
        // handler, whereas the entry reference is only good during Init.
        dispatcher->AddHandler(
            qv::dov::ChannelMappingChangedEvent().GetTypeName(), [this, entryCopy](AMessage* message) {
                qv::dov::ChannelMappingChangedEvent event;
                if (!DecodeServerEvent(message, event)) {
                    QV_LOG_WARNING_LIMITED("Channel mapping event that does not decode ignored");
                    return true;
                }
                const qv::cfg::Variant& value = entryCopy->configuration.GetValue(kStatusChannelProperty);
                const std::string statusChannel = value.has_string_value() ? value.string_value() : std::string();
                ApplyChannelMapping(event, statusChannel, entryCopy->deviceName);
                return true;
            });
    }
    QV_LOG_VERBOSE("Successfully initialized audio");
    return true;
}

// The event's device list is taken as complete: with devices A and B listed, device B becomes
// connected, and a later event listing only A disconnects it. Events for other channels change
// nothing.
void AudioSparseDevice::ApplyChannelMapping(const qv::dov::ChannelMappingChangedEvent& event,
                                            const std::string& statusChannel, const std::string& deviceName) {
    if (event.channel_name() != statusChannel) {
        return;
    }
    for (const std::string& name : event.device_names()) {
        if (name == deviceName) {
            QV_LOG_VERBOSE("Audio Connected!");
            connected_.store(true);
            return;
        }
    }
    QV_LOG_VERBOSE("Audio Disconnected!");
    connected_.store(false);
}

bool AudioSparseDevice::OnUpdate() {
    const int32_t result = handler_->Update();
    if (result != 0) {
        // The exchange stores and compares in one step. Results 8, 8, 5, 8 give three log lines; a
        // success in between does not reset the value, so 8, 0, 8 gives one.
        if (g_lastLoggedUpdateResult.exchange(result) != result) {
            QV_LOG_ERROR("Audio Sparse Device update failed with QVResult 0x%X", Hex(result));
        }
        // Returning here leaves the waiting buffers in the channel observer.
        return false;
    }
    if (bufferObserver_ == nullptr) {
        return true;
    }
    // Takes everything that is waiting, not one buffer per tick. The result of QueueAudioBuffer is
    // not used, so with a full ring the loop still empties the channel and the surplus is dropped.
    while (std::shared_ptr<IData> item = bufferObserver_->PopOldestData()) {
        if (auto* buffer = dynamic_cast<BufferData*>(item.get())) {
            QueueAudioBuffer(buffer->event.buffer());
        }
    }
    return true;
}

bool AudioSparseDevice::QueueAudioBuffer(const std::string& bytes) {
    // When the ring is full the new buffer is lost and those already queued stay in order. The
    // size in the log is the fill of the ring, not the bytes of the buffer.
    if (ring_.Full()) {
        ++droppedBuffers_;
        QV_LOG_VERBOSE("Dropping audio buffer; size=%zu; dropped buffers: %zu", ring_.Size(),
                       static_cast<size_t>(droppedBuffers_));
        return false;
    }
    return ring_.TryPush(AudioBuffer(bytes.begin(), bytes.end()));
}

bool AudioSparseDevice::TryPopAudioBuffer(AudioBuffer& out) {
    // Pops even while disconnected, so old audio drains away instead of playing after a reconnect.
    // In that case out has been filled although the result is false, so callers must go by the
    // result.
    const bool popped = ring_.TryPop(out);
    return popped && connected_.load();
}

bool AudioSparseDevice::IsConnected() const {
    return connected_.load();
}

bool AudioSparseDevice::PublishOutputDevice(qv::sd::QVAudioOutputDevice value) {
    if (statusProducer_ == nullptr) {
        return false;
    }
    auto item = std::make_shared<StatusData>();
    item->event.set_output_device(value);
    statusProducer_->PushData(item);
    return true;
}
