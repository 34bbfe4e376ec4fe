/*
 * Implements the parts of a sparse device that hold its state: default descriptor, started and
 * suspended flags, update rate, command handlers and teardown. Handlers are kept in a map by key,
 * with the common one installed by the constructor and others added through SetCommandHandler.
 * Both event senders lead to the device's QueueEvent, and GetPendingEvents copies the queue under
 * eventMutex_. The common handler and the device's own sender point back at the device, which
 * shapes the order of destruction.
 */
#include "sparsedevices/sparsedevice/SparseDevice.h"

#include <cmath>

#include <google/protobuf/message_lite.h>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/EventDispatcher.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceCommandHandler.h"

// ---------------------------------------------------------------------------------------------------------------
// ASparseDevice

ASparseDevice::ASparseDevice(SparseDeviceType type) : descriptor_(std::make_unique<SparseDeviceDescriptor>()) {
    descriptor_->name = "UnknownSparseDevice";
    descriptor_->label = "Unknown Device";
    descriptor_->type = type;
    creationTimeNs_ = StatsCollector::NowNs();
}

ASparseDevice::~ASparseDevice() = default;

bool ASparseDevice::Start() {
    started_ = true;
    return true;
}

bool ASparseDevice::Stop() {
    started_ = false;
    return true;
}

// Rebuilds from nothing: readers registered before are dropped, and the filter is left with one
// message name.
void ASparseDevice::UpdateMessageFilter() {
    readers_.clear();
    messageFilter_.clear();
    messageFilter_.insert("qv.ch.HelloDataEvent");
}

// ---------------------------------------------------------------------------------------------------------------
// SparseDevice: construction, destruction, accessors

SparseDevice::SparseDevice(SparseDeviceType type) : ASparseDevice(type) {
    nextUpdateTimeNs_ = StatsCollector::NowNs();
    lastStatsTimeNs_ = StatsCollector::NowNs();
    lastHelloTimeNs_ = StatsCollector::NowNs();
    // The map owns the handler before SetDevice is called, so it is already released properly if
    // that call throws. The sender takes a plain pointer because no weak_ptr to the device can be
    // had inside its constructor.
    auto* common = new SparseDeviceCommandHandler();
    commandHandlers_[ASparseDeviceCommandHandler::kCommonHandlerKey].reset(common);
    common->SetDevice(this);
    eventSender_ = std::make_shared<RawSparseDeviceEventSender>(this);
}

// The qualified call runs this class's Uninit; by now any derived part is already destroyed, so a
// derived class must do its own cleanup in its own destructor. Handlers go while the device's
// members still exist, since they may refer back to it, and the pipe is returned through the
// provider that the message context supplies.
SparseDevice::~SparseDevice() {
    SparseDevice::Uninit();
    commandHandlers_.clear();
    if (messageContext_ != nullptr && messageContext_->GetPipeProvider() != nullptr && serverClient_ != nullptr) {
        messageContext_->GetPipeProvider()->DisposePipe(serverClient_);
        serverClient_ = nullptr;
    }
    eventSender_.reset();
}

// The finite test comes first because NaN would pass the comparison with the maximum. A refused
// rate leaves the old one in force, while a low one is raised: 0.5 and -3 are both stored as 1.
bool SparseDevice::SetUpdateHertz(float rate) {
    if (!std::isfinite(rate)) {
        QV_LOG_WARNING_LIMITED("Refused the update rate %f of %s: not a finite number", static_cast<double>(rate),
                               descriptor_->name.c_str());
        return false;
    }
    if (rate > GetMaximumUpdateHertz()) {
        QV_LOG_WARNING_LIMITED("Refused the update rate %f of %s: above its largest rate of %f updates per second",
                               static_cast<double>(rate), descriptor_->name.c_str(),
                               static_cast<double>(GetMaximumUpdateHertz()));
        return false;
    }
    updateHertz_.store(rate < 1.0f ? 1.0f : rate);
    return true;
}

void SparseDevice::RequestApplicationUpdate() {
    if (application_ != nullptr) {
        application_->TriggerUpdate();
    }
}

bool SparseDevice::OnSuspend() {
    suspended_.store(true);
    return true;
}

bool SparseDevice::OnResume() {
    suspended_.store(false);
    return true;
}

void SparseDevice::OnPeerDeviceUnregistered(const std::string& /*deviceName*/) {}

// Acts for one device name only, and only if a handler is registered under the device key; the
// common handler is not told.
void SparseDevice::ForwardPerceptionShimUnregistered(const std::string& deviceName) {
    if (deviceName != kPerceptionShimDeviceName) {
        return;
    }
    if (ASparseDeviceCommandHandler* handler = GetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey)) {
        handler->OnPerceptionShimUnregistered();
    }
}

// Takes ownership and releases the handler previously under that key, so pointers to it from
// GetCommandHandler must no longer be used. It does not call SetDevice; the constructor does that
// itself for the common handler.
void SparseDevice::SetCommandHandler(int32_t key, ASparseDeviceCommandHandler* handler) {
    commandHandlers_[key].reset(handler);
}

// A null result covers both an unknown key and a key set to null. The map keeps ownership.
ASparseDeviceCommandHandler* SparseDevice::GetCommandHandler(int32_t key) const {
    auto found = commandHandlers_.find(key);
    return found == commandHandlers_.end() ? nullptr : found->second.get();
}

// Returns a copy, so the caller can walk it without the lock while other threads queue more; it
// does not empty the queue.
std::vector<SparseDevice::PendingEvent> SparseDevice::GetPendingEvents() const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return pendingEvents_;
}

// ---------------------------------------------------------------------------------------------------------------
// Event senders

void SparseDeviceEventSender::Send(const google::protobuf::MessageLite& message) {
    // The locked pointer keeps the device alive until QueueEvent returns, even if its last other
    // owner lets go meanwhile.
    if (std::shared_ptr<SparseDevice> device = device_.lock()) {
        device->QueueEvent(message);
    }
}

// The null check covers only a sender made without a device; a plain pointer cannot show that the
// device has gone, so the device must outlive every use of the sender.
void RawSparseDeviceEventSender::Send(const google::protobuf::MessageLite& message) {
    if (device_ != nullptr) {
        device_->QueueEvent(message);
    }
}
