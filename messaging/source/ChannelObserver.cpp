/*
 * Watches for the hello event of a channel's producer and remembers in helloReceived that one
 * came. The constructor subscribes on the listener by the hello's protobuf type name, and the same
 * cached name then decides which messages are accepted and processed. A null listener is allowed
 * and leaves the observer without a subscription.
 */
#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/Channel.h"

namespace {

const std::string& HelloTypeName() {
    static const std::string name = qv::ch::HelloDataEvent::default_instance().GetTypeName();
    return name;
}

}  // namespace

ChannelObserver::ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener)
    : listener(listener), context(context) {
    role = qv::ch::ChannelRole_Observer;
    // A subscription is a prefix of the event header: this one lets in the hellos of every channel.
    if (listener != nullptr) {
        listener->Subscribe(HelloTypeName());
    }
}

bool ChannelObserver::AcceptsMessageType(const std::string& typeName) const {
    return typeName == HelloTypeName();
}

bool ChannelObserver::ProcessMessage(AChannelMessage* message) {
    if (message != nullptr && message->GetType() == HelloTypeName()) {
        helloReceived = true;
        return true;
    }
    return false;
}

// A message that is not a hello does not fail the batch: the single results are dropped, and an
// empty list gives true as well.
bool ChannelObserver::ProcessMessages(const std::vector<AChannelMessage*>& messages) {
    for (AChannelMessage* message : messages) {
        ProcessMessage(message);
    }
    return true;
}

void ChannelObserver::RequestInitialDataState() {
    QV_LOG_WARNING("ChannelObserver::RequestInitialDataState() Not Implemented");
}
