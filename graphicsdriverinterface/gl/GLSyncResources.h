// OpenGL fences (sync objects that mark the command stream when they are made) and semaphores (placeholders: the
// OpenGL context orders its own work; semaphores shared with other APIs belong to shared memory).
#pragma once

#include <cstdint>

#include <glad/gl.h>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

class GLFenceResource : public FenceResource {
public:
    // Marks the command stream. With client wait, Wait blocks the calling thread until the work before the mark is
    // done; without, the GPU of the waiting context waits and the thread goes on.
    [[nodiscard]] bool Init(bool clientWait);
    uint64_t GetNativeHandle() const override { return reinterpret_cast<uint64_t>(sync_); }
    [[nodiscard]] bool Release() override;
    // False for a fence without a sync (released); else true.
    [[nodiscard]] bool Wait() override;

    bool IsClientWait() const { return clientWait_; }

private:
    GLsync sync_ = nullptr;
    bool clientWait_ = false;
};

class GLSemaphoreResource : public SemaphoreResource {
public:
    [[nodiscard]] bool Init() { return true; }
    uint64_t GetNativeHandle() const override { return 0; }
    [[nodiscard]] bool Release() override { return true; }
};

}  // namespace qv::graphics::DriverInterface
