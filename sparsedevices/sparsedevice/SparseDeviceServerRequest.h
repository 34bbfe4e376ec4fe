// The request/reply exchange of a device with the server (internal to the device's sources).
#pragma once

#include "messaging/include/AMessagePipe.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

// A client that the messaging layer marked closing would fail every exchange at once; it fails here without
// touching the pipe.
template <class Request, class Reply>
bool SparseDevice::ServerRequest(const Request& request, Reply& reply, int64_t timeoutMs) {
    if (serverClient_ == nullptr || serverClient_->IsClosing()) {
        return false;
    }
    bool timedOut = false;
    return MessageUtils::SendReceive(serverClient_, request, reply, timeoutMs, &timedOut);
}

template <class Request, class Reply, class Third>
bool SparseDevice::ServerRequest(const Request& request, Reply& reply, Third& third, int64_t timeoutMs) {
    if (serverClient_ == nullptr || serverClient_->IsClosing()) {
        return false;
    }
    bool timedOut = false;
    return MessageUtils::SendReceive(serverClient_, request, reply, third, timeoutMs, &timedOut);
}
