// The update pass: pacing, keep-alive, channels, requests, server events, queued events and statistics.
#include <chrono>
#include <memory>
#include <thread>

#include "channels.pb.h"
#include "dov.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/Channel.h"
#include "messaging/include/EventDispatcher.h"
#include "messaging/protobuf/HelloTexts.h"
#include "shared/utils/StringUtils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceServerRequest.h"
#include "vdsrequests.pb.h"

namespace {
using MessagePtr = std::unique_ptr<AMessage>;
}  // namespace

// The rate is read on each call, so a change takes effect at the next pass. The period is cut to
// whole microseconds: 60 Hz gives 16666.67, then 16666, then 16666000 ns.
int64_t SparseDevice::PeriodNs() const {
    const float periodUs = 1000000.0f / updateHertz_.load();
    return static_cast<int64_t>(static_cast<int32_t>(periodUs)) * 1000;
}

// One pass of the device's loop. True means that the pass did its work or that the device was shut
// down on request; false means that a step failed or that the device is still waiting to register
// again.
bool SparseDevice::Update() {
    if (stopping_.load()) {
        Uninit();
        return true;
    }
    // The exchange clears the request before the call, so one request gives one OnPostInit call,
    // even if that call fails.
    if (postInitRequested_.exchange(false) && !OnPostInit()) {
        QV_LOG_ERROR("Failed to execute OnPostInit");
        return false;
    }

    // Passes are paced from the previous slot, not from the end of the previous work. With a slot
    // at 100 ms and a 10 ms period, a call at 104 sleeps 6 and stores 110. A call at 135 does not
    // sleep and stores 135, so missed passes are not made up in a burst. The time is taken before
    // the sleep, and the interval checks below use this same value.
    const int64_t now = StatsCollector::NowNs();
    const int64_t deadline = nextUpdateTimeNs_ + PeriodNs();
    nextUpdateTimeNs_ = std::max(now, deadline);
    if (deadline - now > 0) {
        StatsCollector::ScopedTimer sleepTimer(kStatsSparseDeviceUpdateSleepTime, &stats_);
        QV_LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>((deadline - now) / 1000000));
        std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
    }

    // A stop may have been requested during the sleep; without this second check a whole pass
    // would still run first.
    if (stopping_.load()) {
        Uninit();
        return true;
    }

    // Counted and timed from here on, so the pacing sleep is not part of the update and work
    // times.
    stats_.IncrementCounter(kStatsSparseDeviceUpdateCalls);
    StatsCollector::ScopedTimer updateTimer(kStatsSparseDeviceUpdateTime, &stats_);
    if (Logger::Instance().IsLevelEnabled(kLogLevelTrace)) {
        QV_LOG_TRACE("SparseDevice::Update: %s on %s", descriptor_->name.c_str(),
                     requestServer_ != nullptr ? requestServer_->GetAddress().ToString().c_str() : "");
    }
    StatsCollector::ScopedTimer workTimer(kStatsSparseDeviceUpdateWorkTime, &stats_);
    bool ok = true;

    // This copy picks the branch for the pass. The state itself can change while the pass runs,
    // which is why it is loaded again before OnUpdate.
    const SparseDeviceState state = state_.load();
    if (state == SparseDeviceState::Uninitialised) {
        if (now < nextReinitTimeNs_) {
            return false;
        }
        StatsCollector::ScopedTimer reinitTimer(kStatsSparseDeviceAutoReinit, &stats_);
        // A successful registration ends the pass; channel and request work starts with the next
        // one. After a failure the wait is counted from the start of this pass, not from the end
        // of the attempt.
        if (Reinitialise()) {
            return true;
        }
        nextReinitTimeNs_ = now + kReinitRetryIntervalNs;
        return false;
    }

    if (state == SparseDeviceState::Running) {
        // Set by ProcessEvents when the server pruned the device, so the first Running pass after
        // registering again repeats OnPostInit before any other work.
        if (postInitAfterReinit_.exchange(false) && !OnPostInit()) {
            return false;
        }
        if (now >= lastHelloTimeNs_ + kKeepAliveIntervalNs) {
            // Stored before sending, so a failed keep-alive is tried again after a full interval
            // and not on every pass.
            lastHelloTimeNs_ = now;
            ok = SendKeepAlive();
        }
        {
            StatsCollector::ScopedTimer producersTimer(kStatsSparseDeviceUpdateProducers, &stats_);
            for (const auto& [name, channel] : producerChannels_) {
                // The call stands left of "&& ok" here and in the steps below, so an earlier
                // failure is remembered but does not skip the later steps.
                ok = static_cast<ChannelProducer*>(channel)->Update() && ok;
            }
        }
        // Requests and server events are handled before the queue is sent, so events that their
        // handlers queue on this thread leave in the same pass.
        ok = DistributeEvents() && ok;
        ok = ProcessMessages() && ok;
        ok = ProcessEvents() && ok;
        ok = SendSparseDeviceEvents() && ok;
        if (now >= lastStatsTimeNs_ + kStatsIntervalNs) {
            StatsCollector::ScopedTimer statsTimer(kStatsSparseDeviceSendStatsUpdate, &stats_);
            lastStatsTimeNs_ = now;
            ConditionallySendStatsUpdate();
        }
    }

    // Loaded again because ProcessEvents may have found the device pruned and taken it down;
    // OnUpdate must not run on it then.
    if (state_.load() == SparseDeviceState::Running) {
        StatsCollector::ScopedTimer onUpdateTimer(kStatsSparseDeviceOnUpdateTime, &stats_);
        const bool updated = OnUpdate();
        // The second send takes out what OnUpdate queued. Its result is kept in a variable first,
        // so the events are sent even when OnUpdate failed.
        ok = SendSparseDeviceEvents() && ok && updated;
    }
    return ok;
}

// Channels are registered only after a successful Init. A device left half registered (its own Init failed after
// the base registered it, or the channel registration failed) unregisters again, so that a later pass starts over.
bool SparseDevice::Reinitialise() {
    if (Init(manifestEntry_, application_) && FinishInitialization()) {
        return true;
    }
    QV_LOG_ERROR("Failed to re-initialize sparse device %s", descriptor_->name.c_str());
    if (state_.load() != SparseDeviceState::Uninitialised) {
        Uninit();
    }
    return false;
}

// Sends a hello on each producer channel and then one for the device itself, carrying the device
// id. The first producer that fails ends the round: the remaining producers and the device hello
// are left out until the next interval.
bool SparseDevice::SendKeepAlive() {
    StatsCollector::ScopedTimer helloTimer(kStatsSparseDeviceSendHelloEvents, &stats_);
    for (const auto& [name, channel] : producerChannels_) {
        if (!static_cast<ChannelProducer*>(channel)->SendHello()) {
            return false;
        }
    }
    qv::ch::HelloDataEvent hello;
    hello.set_text(std::string(qv::ch::kDeviceHelloText));
    hello.set_value(deviceId_);
    return MessageUtils::SendEvent(dataEventSender_, 0, "", hello, kMessageWaitForeverMs, nullptr);
}

// Splits the messages for one channel, keeping their order on both sides. The returned messages
// now belong to the caller, who must delete them; the others stay in the given list for the next
// observer. From [a1, b1, a2], the channel of a1 and a2 gets [a1, a2] and leaves [b1].
std::vector<AChannelMessage*> ASparseDevice::FilterChannelMessages(ChannelObserver* channel,
                                                                   std::vector<ReceivedMessage>& messages) {
    std::vector<AChannelMessage*> taken;
    std::vector<ReceivedMessage> kept;
    kept.reserve(messages.size());
    const std::string& channelName = channel->descriptor->name;
    for (ReceivedMessage& entry : messages) {
        auto* channelMessage = dynamic_cast<AChannelMessage*>(entry.second);
        // The listener is converted to the reader base first, so that both sides compare the same
        // base address. The null test must come before GetChannelName, since the cast gives null
        // for a message that is not a channel message.
        if (entry.first == static_cast<AMessageReader*>(channel->listener) && channelMessage != nullptr &&
            channelMessage->GetChannelName() == channelName && channel->AcceptsMessageType(entry.second->GetType())) {
            QV_LOG_TRACE("Consuming message %s for channel %s", entry.second->ToString().c_str(), channelName.c_str());
            taken.push_back(channelMessage);
        } else {
            kept.push_back(entry);
        }
    }
    messages.swap(kept);
    return taken;
}

// Offers each received message to the observers in turn. The first one whose filter accepts it
// takes it, so a message reaches at most one observer.
bool SparseDevice::DistributeEvents() {
    StatsCollector::ScopedTimer timer(kStatsSparseDeviceDistributeEvents, &stats_);
    bool ok = true;
    std::vector<ReceivedMessage> received;
    if (messageContext_ != nullptr && !readers_.empty()) {
        bool timedOut = false;
        messageContext_->PollReaders(readers_, received, 1, &timedOut);
    }
    if (received.empty()) {
        // Observers are called with an empty list when nothing arrived, so their ProcessMessages
        // must accept one.
        for (const auto& [name, channel] : observerChannels_) {
            ok = static_cast<ChannelObserver*>(channel)->ProcessMessages({}) && ok;
        }
        return ok;
    }

    QV_LOG_TRACE("Checking %lu event messages from %lu readers (%lu channels)",
                 static_cast<unsigned long>(received.size()), static_cast<unsigned long>(readers_.size()),
                 static_cast<unsigned long>(observerChannels_.size()));
    for (const auto& [name, channel] : observerChannels_) {
        // The round ends once every message has been taken; observers further on get no call in
        // this pass, while earlier ones without a match got an empty list.
        if (received.empty()) {
            break;
        }
        auto* observer = static_cast<ChannelObserver*>(channel);
        std::vector<AChannelMessage*> mine = FilterChannelMessages(observer, received);
        ok = observer->ProcessMessages(mine) && ok;
        // Freed as soon as the observer returns, so an observer must not keep these pointers
        // beyond its call.
        for (AChannelMessage* message : mine) {
            delete message;
        }
    }
    bool reported = false;
    for (ReceivedMessage& entry : received) {
        // Takes ownership before any "continue", so that each leftover is freed whether or not it
        // is logged.
        MessagePtr message(entry.second);
        if (!ok || messageFilter_.count(message->GetType()) != 0) {
            continue;
        }
        // Remembers the type, so that a message kind nobody observes is logged once and not on
        // every pass. After an observer failure nothing is logged or remembered.
        messageFilter_.insert(message->GetType());
        if (!reported) {
            QV_LOG_VERBOSE("Some messages were not consumed by observers!");
            reported = true;
        }
        QV_LOG_VERBOSE("--> %s", message->ToString().c_str());
    }
    return ok;
}

// Answers waiting requests until none is left. A refusal for an unknown type or a shutdown ends
// the loop, and requests behind it wait for the next pass; a missing or failing handler does not.
// With three requests waiting, an unknown type in front leaves two, while a failing handler in
// front leaves none. These answers still return true, since a bad request is not a failure of the
// device.
bool SparseDevice::ProcessMessages() {
    StatsCollector::ScopedTimer timer(kStatsSparseDeviceProcessMessages, &stats_);
    if (requestServer_ == nullptr) {
        QV_LOG_ERROR("Failed to process messages, need to run Init() first");
        return false;
    }
    for (;;) {
        // A timeout of zero, so that an idle server does not hold up the pass.
        MessagePtr request(requestServer_->ReceiveNext(0, nullptr));
        if (!request) {
            return true;
        }
        // A reference into the request, valid only while this iteration holds it.
        const std::string& typeName = request->GetType();
        auto route = supportedCommands_.find(typeName);
        const std::string shownType = PeerText(typeName);  // for the error answer and its log line
        // Each refusal is a kind of line of its own, which a peer can repeat with every request.
        if (route == supportedCommands_.end()) {
            // A function-local static is shared by all devices in the process, so their repeats
            // count against the same limit.
            static LogRepeatLimiter unknownTypes;
            MessageUtils::SendErrorAndLog<qv::dov::Error>(
                requestServer_, "unhandled request: unknown command type: " + shownType, unknownTypes);
            return true;
        }
        // Checked for each request, because the flag can be set from outside while the loop runs.
        if (stopping_.load()) {
            static LogRepeatLimiter deviceStopping;
            MessageUtils::SendErrorAndLog<qv::dov::Error>(requestServer_,
                                                          "unhandled request: sparse device '" + descriptor_->label +
                                                              "'is shutting down, command type: " + shownType,
                                                          deviceStopping);
            return true;
        }
        if (application_ != nullptr && application_->IsExitRequested()) {
            static LogRepeatLimiter applicationStopping;
            MessageUtils::SendErrorAndLog<qv::dov::Error>(requestServer_,
                                                          "unhandled request: sparse device application '" +
                                                              application_->GetApplicationData().applicationLabel +
                                                              "' is shutting down, command type: " + shownType,
                                                          applicationStopping);
            return true;
        }
        ASparseDeviceCommandHandler* handler = GetCommandHandler(route->second);
        if (handler == nullptr) {
            static LogRepeatLimiter noHandler;
            MessageUtils::SendErrorAndLog<qv::dov::Error>(requestServer_,
                                                          "unhandled request: command type: " + shownType, noHandler);
        } else if (!handler->HandleCommand(*request)) {
            static LogRepeatLimiter failed;
            MessageUtils::SendErrorAndLog<qv::dov::Error>(
                requestServer_, "failed to process message: command type: " + shownType, failed);
        }
    }
}

// Dispatches the waiting server events and then deals with a prune. A failed dispatch returns at
// once: that event is freed, the ones behind it stay for the next pass, and the prune check is put
// off as well.
bool SparseDevice::ProcessEvents() {
    StatsCollector::ScopedTimer timer(kStatsSparseDeviceProcessEvents, &stats_);
    if (serverEventListener_ == nullptr) {
        QV_LOG_ERROR("Failed to process events, need to run Init() first");
        return false;
    }
    while (AMessage* received = serverEventListener_->ReceiveNext(0, nullptr)) {
        MessagePtr event(received);
        // Without a dispatcher an event is still taken, counted and freed, so the queue drains.
        if (eventDispatcher_ && !eventDispatcher_->Dispatch(event.get())) {
            QV_LOG_ERROR("Failed to process event message %s", PeerText(event->GetType()).c_str());
            return false;
        }
        ++eventsProcessed_;
    }
    if (state_.load() != SparseDeviceState::Pruned) {
        return true;
    }
    // Makes Update call OnPostInit again once the device is Running. Uninit then takes the device
    // down, so that a later pass can register it afresh.
    postInitAfterReinit_.store(true);
    QV_LOG_VERBOSE("My sparse device was PRUNED: %s", descriptor_->name.c_str());
    Uninit();
    return true;
}

// Stores the event as type name and bytes, so the caller may change or destroy the message
// afterwards. Nothing is sent here; SendSparseDeviceEvents does that.
void SparseDevice::QueueEvent(const google::protobuf::MessageLite& message) {
    // Every receiver parses an event whole: one that lacks a required field would be refused by all of them, unseen.
    if (!message.IsInitialized()) {
        QV_LOG_ERROR("Refusing to queue event %s: a required field is missing", message.GetTypeName().c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(eventMutex_);
    pendingEvents_.push_back(PendingEvent{message.GetTypeName(), message.SerializeAsString()});
    // The event lock is still held during this call. TriggerUpdate must not come back into
    // QueueEvent or SendSparseDeviceEvents on the same thread, as the mutex is not recursive.
    if (application_ != nullptr) {
        application_->TriggerUpdate();
    }
}

// The pending list is taken out under the lock and sent without it, so that threads queueing events never wait
// for the server; events queued meanwhile stay for the next call, after these, in order.
bool SparseDevice::SendSparseDeviceEvents() {
    std::vector<PendingEvent> sending;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        sending.swap(pendingEvents_);
    }
    bool ok = true;
    for (const PendingEvent& pending : sending) {
        qv::dov::SendSparseDeviceEvent request;
        request.set_device_id(deviceId_);
        request.set_type_name(pending.typeName);
        request.set_data(pending.payload);
        qv::dov::SendSparseDeviceEvent_Reply reply;
        qv::dov::SendSparseDeviceEvent_Error error;
        // Two ways to fail: the exchange itself did not succeed, or it did and the server answered
        // with an error. Either way the event is dropped, not queued again, and the loop goes on
        // with the rest.
        if (!ServerRequest(request, reply, error) || error.has_message()) {
            QV_LOG_ERROR("Failed to issue sparse device event %s : %s", pending.typeName.c_str(),
                         PeerText(error.message()).c_str());
            ok = false;
        }
    }
    return ok;
}

// Returns nothing, so a failed statistics update never makes the pass fail.
void SparseDevice::ConditionallySendStatsUpdate() {
    if (!automaticStats_) {
        return;
    }
    QV_LOG_TRACE("SparseDevice::SendStatsUpdate");
    qv::dov::SparseDeviceStatsUpdate request;
    request.set_device_id(deviceId_);
    request.set_device_name(descriptor_->name);
    // The collector is not reset after sending, so each update carries running totals, not the
    // differences since the last one.
    stats_.ToProto(request.mutable_stats());
    qv::dov::SparseDeviceStatsUpdate_Reply reply;
    qv::dov::SparseDeviceStatsUpdate_Error error;
    if (!ServerRequest(request, reply, error)) {
        QV_LOG_ERROR("Failed to send stats update");
        return;
    }
    // A failed exchange leaves automatic updates on and is tried again after the interval. An
    // error answer clears the flag, and later calls return at the top.
    if (error.has_message()) {
        QV_LOG_ERROR("Received stats error from server: %s. Disabling automatic stats updates...",
                     PeerText(error.message()).c_str());
        automaticStats_ = false;
    }
}

// Reports one setting as changed or removed, followed by the full current set. If "x" was removed
// and "a" and "b" remain, removed_settings holds "x" and settings holds "a" and "b".
void SparseDevice::OnConfigurationSettingChanged(const std::string& name) {
    qv::sd::ConfigurationChangedEvent event;
    ConfigurationState& configuration = manifestEntry_.configuration;
    if (auto setting = configuration.GetSettings().Find(name)) {
        *event.add_changed_settings() = *setting;
    } else {
        qv::cfg::ConfigurationSetting* removed = event.add_removed_settings();
        removed->set_name(name);
        // A placeholder: the setting can no longer be found, so its former value is not available
        // here.
        removed->mutable_value()->set_int_value(0);
    }
    for (const auto& setting : configuration.GetSettings().GetValues()) {
        *event.add_settings() = *setting;
    }
    if (eventSender_) {
        eventSender_->Send(event);
    }
    if (application_ != nullptr) {
        application_->TriggerUpdate();
    }
    // Runs after the event was handed to the sender, so observers are notified before the device's
    // own reaction.
    OnConfigurationUpdated();
}

// Queues the message and sends at once on the calling thread, without waiting for the next pass.
// The result covers everything pending at that moment: an older queued event that fails also gives
// false.
bool SparseDevice::SendUserMessage(int32_t category, const std::string& text, uint64_t value, uint64_t messageId) {
    if (!qv::sd::UserMessageCategory_IsValid(category)) {
        QV_LOG_ERROR("Invalid user message category %d", category);
        return false;
    }
    qv::sd::UserMessageEvent event;
    event.set_text(text);
    event.set_category(static_cast<qv::sd::UserMessageCategory>(category));
    event.set_value(value);
    event.set_message_id(messageId);
    QueueEvent(event);
    return SendSparseDeviceEvents();
}

// Goes through the same queue as SendUserMessage, so a cancel queued after its message is also
// sent after it when both are pending.
bool SparseDevice::CancelUserMessage(uint64_t messageId) {
    qv::sd::CancelUserMessageEvent event;
    event.set_message_id(messageId);
    QueueEvent(event);
    return SendSparseDeviceEvents();
}
