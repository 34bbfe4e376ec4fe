#include "messaging/source/ZMQMessage.h"

#include <sstream>
#include <typeinfo>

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

std::string ZMQMessage::ToString() const {
    std::ostringstream out;
    out << static_cast<const void*>(this) << ": (" << PeerText(type) << ")\n\t" << DumpFrame(payload);
    return out.str();
}

std::string ZMQChannelMessage::ToString() const {
    std::ostringstream out;
    out << static_cast<const void*>(this) << ": (" << PeerText(type) << ") -> " << PeerText(channelName) << " : "
        << channelId << "\n\t" << DumpFrame(payload);
    return out.str();
}

ZMQMessage* AsZMQMessage(AMessage* message) {
    return message != nullptr && typeid(*message) == typeid(ZMQMessage) ? static_cast<ZMQMessage*>(message) : nullptr;
}

ZMQChannelMessage* AsZMQChannelMessage(AMessage* message) {
    return message != nullptr && typeid(*message) == typeid(ZMQChannelMessage)
               ? static_cast<ZMQChannelMessage*>(message)
               : nullptr;
}

zmq::message_t* PayloadOf(AMessage* message) {
    if (auto* channel = AsZMQChannelMessage(message)) {
        return &channel->payload;
    }
    if (auto* plain = AsZMQMessage(message)) {
        return &plain->payload;
    }
    return nullptr;
}

const zmq::message_t* PayloadOf(const AMessage* message) {
    return PayloadOf(const_cast<AMessage*>(message));
}
