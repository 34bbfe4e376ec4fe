// The process-wide entry to messaging: the ZeroMQ context, one message context per address, the default
// addresses and the server lookup.
#pragma once

#include "shared/utils/MessageAddress.h"

class AMessageContext;

class AMessageManager {
public:
    // Closes every context (and with it every pipe), then the transport's own context.
    virtual void Shutdown() = 0;
    virtual ~AMessageManager() = default;

    virtual MessageAddress GetDefaultLocalAddress() const = 0;
    // The server to talk to, from the environment or the server registry; read anew on every call.
    virtual MessageAddress GetServerAddress() = 0;
    virtual MessageAddress GetDefaultServerAddress() const = 0;
    virtual MessageAddress GetEmptyAddress() const = 0;
    // The context of the address, made on first request and kept; callers never delete it.
    virtual AMessageContext* CreateContext(const MessageAddress& address) = 0;
    virtual AMessageContext* FindContext(const MessageAddress& address) = 0;
};

// The process's message manager, made on first use (safe from several threads); callers never delete it.
AMessageManager* GetMessageManager();
