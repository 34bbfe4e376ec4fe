// clientlite_framebuffer_holder: a writer of the graphics view device's frame-buffer channel that dies holding the
// lock of its block, for the client stand-in's tests. It finds the block through the server (QV_DOV_ADDRESS), locks
// it for writing, answers "result holding" (or "result failed: ...") and waits until it is killed.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "shared/utils/ServerRegistry.h"

namespace {

int Fail(const std::string& why) {
    std::printf("result failed: %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main() {
    const MessageAddress server = ServerRegistry::GetUserServerAddress();
    AMessageContext* context = GetMessageManager()->CreateContext(server);
    if (context == nullptr)
        return Fail("no messaging context for the server at " + server.ToString());
    AMessagePipeRequestReply* pipe = context->GetPipeProvider()->GetRequestReplyClient(server, "holder");
    SharedMemoryAccessor accessor(pipe, "FrameBuffer", false);
    if (!accessor.Exists())
        return Fail("the server has no block FrameBuffer");
    bool timedOut = false;
    if (accessor.Lock(SharedMemory::ReadWrite, 10000, &timedOut) == nullptr)
        return Fail(timedOut ? "the lock stayed held" : "the block cannot be locked");
    std::printf("result holding\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
