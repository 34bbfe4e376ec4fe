// One request sent with raw ZeroMQ, below the messaging layer: for the tests of dovlite and of sdctl that check the
// frames themselves.
#pragma once

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "tools/dovlite/wire/WireFormat.h"

namespace qvtest {

// Sends the frames on a REQ socket to the address text ("SOCKET:host:port") and returns the answer's frames;
// empty when the address does not resolve or no answer comes within the time.
inline std::vector<std::string> RawRequest(zmq::context_t& context, const std::string& addressText,
                                           const std::vector<std::string>& frames, int timeoutMs = 5000) {
    std::string endpoint;
    if (!qv::wire::ConnectEndpoint(addressText, endpoint))
        return {};
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);
    for (size_t index = 0; index < frames.size(); ++index) {
        socket.send(zmq::buffer(frames[index]),
                    index + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0)
        return {};
    std::vector<zmq::message_t> parts;
    if (!zmq::recv_multipart(socket, std::back_inserter(parts), zmq::recv_flags::dontwait))
        return {};
    std::vector<std::string> texts;
    for (auto& part : parts)
        texts.push_back(part.to_string());
    return texts;
}

}  // namespace qvtest
