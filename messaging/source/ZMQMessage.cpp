#include "messaging/source/ZMQMessage.h"

#include <sstream>

#include "shared/utils/SocketUtils.h"
#include "shared/utils/StringUtils.h"

std::ostream& operator<<(std::ostream& out, const AMessage& message) {
    return out << message.ToString();
}

namespace {
std::string DumpFrame(const zmq::message_t& frame) {
    return HexDump(frame.data<uint8_t>(), frame.size());
}
}  // namespace

void ZMQMessage::SetType(const std::string& newType) {
    if (&newType != &type) {
        type = newType;
    }
}

std::string ZMQMessage::ToString() const {
    std::ostringstream out;
    out << static_cast<const void*>(this) << ": (" << PeerText(type) << ")\n\t" << DumpFrame(payload);
    return out.str();
}

void ZMQChannelMessage::SetType(const std::string& newType) {
    if (&newType != &type) {
        type = newType;
    }
}

void ZMQChannelMessage::SetChannelName(const std::string& newChannelName) {
    if (&newChannelName != &channelName) {
        channelName = newChannelName;
    }
}

std::string ZMQChannelMessage::ToString() const {
    std::ostringstream out;
    out << static_cast<const void*>(this) << ": (" << PeerText(type) << ") -> " << PeerText(channelName) << " : "
        << channelId << "\n\t" << DumpFrame(payload);
    return out.str();
}

zmq::message_t* PayloadOf(AMessage* message) {
    if (auto* plain = dynamic_cast<ZMQMessage*>(message)) {
        return &plain->payload;
    }
    if (auto* channel = dynamic_cast<ZMQChannelMessage*>(message)) {
        return &channel->payload;
    }
    return nullptr;
}

const zmq::message_t* PayloadOf(const AMessage* message) {
    return PayloadOf(const_cast<AMessage*>(message));
}
