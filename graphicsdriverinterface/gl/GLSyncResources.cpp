/*
 * Init puts a sync object into the command stream, Wait waits on it in the thread or on the GPU as
 * clientWait_ says, and Release nulls it so that a later Wait returns false.
 */
#include "graphicsdriverinterface/gl/GLSyncResources.h"

namespace qv::graphics::DriverInterface {

bool GLFenceResource::Init(bool clientWait) {
    clientWait_ = clientWait;
    sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    return true;
}

bool GLFenceResource::Release() {
    glDeleteSync(sync_);
    sync_ = nullptr;
    return true;
}

bool GLFenceResource::Wait() {
    if (sync_ == nullptr) {
        return false;
    }
    if (clientWait_) {
        glClientWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
    } else {
        glWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
