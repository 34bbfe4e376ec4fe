// Makes, reuses and disposes of the pipes of one message context, by logical address and identity.
#pragma once

#include <string>

#include "shared/utils/MessageAddress.h"

class AMessageContext;
class AMessagePipe;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class AMessagePipeRequestReply;
class RemoteDeviceHandler;

class AMessagePipeProvider {
public:
    virtual ~AMessagePipeProvider() = default;

    // Disposes of every pipe; the provider stays usable.
    virtual void Cleanup() = 0;
    virtual AMessageContext* GetContext() const = 0;
    virtual RemoteDeviceHandler* GetRemoteDeviceHandler() = 0;
    // The concrete address of a logical one, or a NONE address.
    virtual MessageAddress Resolve(const MessageAddress& logicalAddress, bool retry) = 0;

    // The pipe kept under (address, identity), made on first request; null when no pipe could be made.
    virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                            const std::string& identity) = 0;
    // Client pipes are also kept per asking thread: a request/reply client belongs to the thread that made it.
    virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                            const std::string& identity) = 0;
    // A new event socket connects when `connect` is not 0 and binds otherwise.
    virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                                    int connect) = 0;
    virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& identity,
                                                        int connect) = 0;

    // Deletes a pipe made by this provider and forgets it.
    virtual void DisposePipe(AMessagePipe* pipe) = 0;
    // Makes every pipe of the provider inert.
    virtual void MarkPipesClosing() = 0;
};
