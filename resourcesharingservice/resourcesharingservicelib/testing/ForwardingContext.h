// A render device context that hands every call to another context, except the surface creations and submissions a
// test tells to fail: for the paths where a driver cannot make a surface or submit work, which a real driver does not
// do on demand.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

// The fail flags are read at each call, so a test can let its setup succeed, then switch a failure
// on and off again between calls. They are plain bools: set them while no other thread is using
// the context.
class ForwardingContext : public di::RenderDeviceContext {
public:
    // The inner context must not be null, as the calls are passed to it without a check. It is
    // held by shared pointer and so lives at least as long as this wrapper.
    explicit ForwardingContext(std::shared_ptr<di::RenderDeviceContext> inner) : inner_(std::move(inner)) {}

    bool failPlainSurfaces = false;     // CreateSurfaceResource yields nothing
    bool failExternalSurfaces = false;  // CreateSurfaceResourceFromExternalMemory yields nothing
    bool failFlushes = false;           // Flush fails (after handing the call on: the recorded work is gone)

    di::RenderContextType GetRenderContextType() const override { return inner_->GetRenderContextType(); }
    // Releases the inner context itself, not just the wrapper, so a test that also holds the inner
    // one must not count on it afterwards.
    [[nodiscard]] bool Release() override { return inner_->Release(); }
    // The new context comes back unwrapped: the fail flags here have no effect on surfaces or
    // flushes made through it.
    std::shared_ptr<di::RenderDeviceContext> CreateSharedContext() override { return inner_->CreateSharedContext(); }
    void* GetNativeContext() override { return inner_->GetNativeContext(); }
    std::shared_ptr<di::RenderDevice> GetRenderDevice() const override { return inner_->GetRenderDevice(); }
    bool MakeCurrent() override { return inner_->MakeCurrent(); }
    [[nodiscard]] bool Flush(std::shared_ptr<di::FenceResource> fence,
                             const di::SemaphoreSet& signalSemaphores) override {
        // The inner flush runs first, whatever the flag says, and gets the caller's fence and
        // semaphores. The flag can only turn a success into a failure: an inner flush that fails
        // is reported as failed with the flag off too.
        const bool flushed = inner_->Flush(std::move(fence), signalSemaphores);
        return flushed && !failFlushes;
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResource(uint32_t width, uint32_t height,
                                                               di::TextureFormat format, uint32_t layers) override {
        // When told to fail, the inner context is not called at all, so no driver surface is made
        // that somebody would have to release.
        return failPlainSurfaces ? nullptr : inner_->CreateSurfaceResource(width, height, format, layers);
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromNative(void* nativeTexture, uint32_t width,
                                                                         uint32_t height) override {
        return inner_->CreateSurfaceResourceFromNative(nativeTexture, width, height);
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromExternalMemory(
        uint32_t width, uint32_t height, di::TextureFormat format, uint32_t layers, di::ExternalHandle memoryHandle,
        di::ExternalHandle semaphoreHandle, uint64_t allocationSize) override {
        // Checked before anything is handed on: on this path the inner context sees neither the
        // memory handle nor the semaphore handle, so it imports nothing from them.
        if (failExternalSurfaces) {
            return nullptr;
        }
        return inner_->CreateSurfaceResourceFromExternalMemory(width, height, format, layers, memoryHandle,
                                                               semaphoreHandle, allocationSize);
    }
    std::shared_ptr<di::Adapter> CreateAdapter(di::ExternalHandle planeTexture, uint32_t width, uint32_t height,
                                               di::TextureFormat format) override {
        return inner_->CreateAdapter(planeTexture, width, height, format);
    }
    void SetSharingGate(std::shared_ptr<di::SharingGate> gate) override { inner_->SetSharingGate(std::move(gate)); }
    bool IsGPUSharingEnabled() override { return inner_->IsGPUSharingEnabled(); }
    std::shared_ptr<di::FenceResource> CreateFenceResource(const di::SemaphoreSet& waitSemaphores) override {
        return inner_->CreateFenceResource(waitSemaphores);
    }
    std::shared_ptr<di::SemaphoreResource> CreateSemaphoreResource() override {
        return inner_->CreateSemaphoreResource();
    }
    std::shared_ptr<di::TextureDownloadTask> CreateTextureDownloadTask() override {
        return inner_->CreateTextureDownloadTask();
    }
    std::shared_ptr<di::TextureUploadTask> CreateTextureUploadTask() override {
        return inner_->CreateTextureUploadTask();
    }
    std::shared_ptr<di::TextureClearTask> CreateTextureClearTask() override { return inner_->CreateTextureClearTask(); }
    di::PassThroughRecord PassThrough(di::PassThroughRecord record) override { return inner_->PassThrough(record); }

private:
    std::shared_ptr<di::RenderDeviceContext> inner_;
};

}  // namespace qvtest
