/*
 * Holds an address and a pipe provider; the context owns the provider and deletes it when
 * destroyed.
 */
#include "messaging/include/AMessageContext.h"

#include "messaging/include/AMessagePipeProvider.h"

AMessageContext::AMessageContext(const MessageAddress& address, AMessagePipeProvider* pipeProvider)
    : address(address), pipeProvider(pipeProvider) {}

AMessageContext::~AMessageContext() {
    delete pipeProvider;
    pipeProvider = nullptr;
}
