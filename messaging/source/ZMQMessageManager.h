// The message manager of the ZeroMQ transport.
#pragma once

#include <mutex>
#include <unordered_map>

#include <zmq.hpp>

#include "messaging/include/AMessageManager.h"

class ZMQMessageContext;

class ZMQMessageManager : public AMessageManager {
public:
    ZMQMessageManager() = default;
    // Forgets the contexts without closing them, so sockets still open do not hold up the end of the process;
    // closing everything in order is Shutdown's job.
    ~ZMQMessageManager() override = default;

    void Shutdown() override;

    MessageAddress GetDefaultLocalAddress() const override;
    MessageAddress GetServerAddress() override;
    MessageAddress GetDefaultServerAddress() const override;
    MessageAddress GetEmptyAddress() const override;
    AMessageContext* CreateContext(const MessageAddress& address) override;
    AMessageContext* FindContext(const MessageAddress& address) override;

private:
    // Recursive: CreateContext looks up through the public FindContext.
    std::recursive_mutex mutex;
    zmq::context_t* zmqContext = nullptr;
    std::unordered_map<MessageAddress, ZMQMessageContext*, MessageAddressHash> contexts;
};
